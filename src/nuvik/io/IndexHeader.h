#ifndef NUVIK_INDEX_HEADER_H
#define NUVIK_INDEX_HEADER_H

// The 56-byte header that opens every index file: signature, version,
// data type, index kind, rows and columns. The archives' floor: includes only core/.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../core/defines.h"

namespace nuvik {

// The first 56 bytes of a saved index.
struct IndexHeader {
    char signature[16];       // "NUVIK_INDEX" and zero bytes
    char version[16];         // "1.8.4" and zero bytes
    std::int32_t data_type;   // element type code; 9 for double
    std::int32_t index_type;  // nuvik_algorithm_t of the saved kind
    std::uint64_t rows;
    std::uint64_t cols;

    template <typename Archive>
    void serialize(Archive& ar)
    {
        ar.values(signature, sizeof(signature));
        ar.values(version, sizeof(version));
        ar & data_type & index_type & rows & cols;
    }
};

static_assert(sizeof(IndexHeader) == 56, "the index header is 56 bytes");

inline const char* index_signature() { return "NUVIK_INDEX"; }

// The version written into every file; readers ignore it.
inline const char* index_version() { return "1.8.4"; }

// The header a saved index of `index_type` over rows x cols points starts with.
inline IndexHeader make_index_header(int index_type, std::size_t rows, std::size_t cols)
{
    IndexHeader header;
    std::memset(&header, 0, sizeof(header));
    std::strcpy(header.signature, index_signature());
    std::strcpy(header.version, index_version());
    header.data_type = NUVIK_TYPE_FLOAT64;
    header.index_type = index_type;
    header.rows = rows;
    header.cols = cols;
    return header;
}

// The signature and its terminating zero byte.
inline bool has_index_signature(const IndexHeader& header)
{
    return std::memcmp(header.signature, index_signature(), 12) == 0;
}

}  // namespace nuvik

#endif
