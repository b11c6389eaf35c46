#ifndef NUVIK_INDEX_HEADER_H
#define NUVIK_INDEX_HEADER_H

#include <cstdint>
#include <cstring>

#include "../defines.h"

namespace nuvik {

// The first 56 bytes of a saved index.
struct IndexHeader {
    char signature[16];       // "NUVIK_INDEX" and zero bytes
    char version[16];         // "1.8.4" and zero bytes
    std::int32_t data_type;   // element type code; 9 for double
    std::int32_t index_type;  // nuvik_algorithm_t of the saved kind
    std::uint64_t rows;
    std::uint64_t cols;
};

static_assert(sizeof(IndexHeader) == 56, "the index header is 56 bytes");

inline const char* index_signature() { return "NUVIK_INDEX"; }

// The signature and its terminating zero byte.
inline bool has_index_signature(const IndexHeader& header)
{
    return std::memcmp(header.signature, index_signature(), 12) == 0;
}

}  // namespace nuvik

#endif
