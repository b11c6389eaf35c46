#ifndef NUVIK_INDEX_HEADER_H
#define NUVIK_INDEX_HEADER_H

// The 56-byte header that opens every index file: signature, version,
// distance, data type, index kind, rows and columns. The archives' floor: includes only core/.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../core/defines.h"

namespace nuvik {

// The first 56 bytes of a saved index.
struct IndexHeader {
    char signature[16];       // "NUVIK_INDEX" and zero bytes
    char version[12];         // "1.8.4" and zero bytes
    std::int32_t distance;    // nuvik_distance_t; 0 (DISTANCE_L2) in files before it
    std::int32_t data_type;   // element type code; 9 for double
    std::int32_t index_type;  // nuvik_algorithm_t of the saved kind
    std::uint64_t rows;
    std::uint64_t cols;

    template <typename Archive>
    void serialize(Archive& ar)
    {
        ar.values(signature, sizeof(signature));
        ar.values(version, sizeof(version));
        ar & distance & data_type & index_type & rows & cols;
    }
};

static_assert(sizeof(IndexHeader) == 56, "the index header is 56 bytes");

inline const char* index_signature() { return "NUVIK_INDEX"; }

// The version written into every file; readers ignore it. (Its field held
// 16 bytes before the distance took the last four, which were zero.)
inline const char* index_version() { return "1.8.4"; }

// The header a saved index of `index_type` over rows x cols points, of the
// distance `distance`, starts with. A squared Euclidean index's header is
// the one files had before the distance was recorded, byte for byte.
inline IndexHeader make_index_header(int index_type, std::size_t rows, std::size_t cols,
                                     std::int32_t distance = DISTANCE_L2)
{
    IndexHeader header;
    std::memset(&header, 0, sizeof(header));
    std::strcpy(header.signature, index_signature());
    std::strcpy(header.version, index_version());
    header.data_type = NUVIK_TYPE_FLOAT64;
    header.index_type = index_type;
    header.rows = rows;
    header.cols = cols;
    header.distance = distance;
    return header;
}

// The signature and its terminating zero byte.
inline bool has_index_signature(const IndexHeader& header)
{
    return std::memcmp(header.signature, index_signature(), 12) == 0;
}

}  // namespace nuvik

#endif
