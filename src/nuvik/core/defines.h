#ifndef NUVIK_DEFINES_H
#define NUVIK_DEFINES_H

// The engine's enumerations: index kinds, centre choices, tristates, the
// special `checks` values and element type codes. Includes nothing of the engine.

#include <cstdint>

namespace nuvik {

// Index kinds, stored under "algorithm" and returned by getType().
// The fixed 32-bit underlying type lets any int value be held (the factory
// rejects the ones it does not know).
enum nuvik_algorithm_t : std::int32_t {
    INDEX_LINEAR = 0,
    INDEX_KDTREE = 1,
    INDEX_KMEANS = 2,
    INDEX_COMPOSITE = 3,
    INDEX_KDTREE_SINGLE = 4,
    INDEX_HIERARCHICAL = 5,
    INDEX_LSH = 6,
    INDEX_GRAPH = 7,
    INDEX_SAVED = 254,
    INDEX_AUTOTUNED = 255
};

// Methods of choosing the initial centres of a clustering ("centers_init").
enum nuvik_centers_init_t : std::int32_t {
    CENTERS_RANDOM = 0,
    CENTERS_GONZALES = 1,
    CENTERS_KMEANSPP = 2
};

// Type of SearchParams::use_heap; any value other than 1 and 2 acts as false.
enum nuvik_tristate_t : std::int32_t {
    TRISTATE_FALSE = 0,
    TRISTATE_TRUE = 1,
    TRISTATE_UNDEFINED = 2
};

// Special values of SearchParams::checks.
enum {
    CHECKS_UNLIMITED = -1,  // exact search
    CHECKS_AUTOTUNED = -2   // the autotuned index uses the settings it chose
};

// The distance an index searches, as its file records it (bytes 28 to 31
// of the header; files written before distances were recorded hold 0
// there). The engine computes two: the squared Euclidean one (L2) and the
// Manhattan one (L1). The Euclidean distance and 1 - cosine are searched as
// the squared Euclidean distance over rows the caller prepares (unit rows
// for cosine) and told apart only by what the file records.
enum nuvik_distance_t : std::int32_t {
    DISTANCE_L2 = 0,
    DISTANCE_EUCLIDEAN = 1,
    DISTANCE_MANHATTAN = 2,
    DISTANCE_COSINE = 3
};

// The name of a distance as R gives it ("l2", "euclidean", "manhattan",
// "cosine"); null for a code that is none of them.
inline const char* distance_name(std::int32_t code)
{
    switch (code) {
    case DISTANCE_L2: return "l2";
    case DISTANCE_EUCLIDEAN: return "euclidean";
    case DISTANCE_MANHATTAN: return "manhattan";
    case DISTANCE_COSINE: return "cosine";
    default: return nullptr;
    }
}

// Element type codes carried by Matrix::type_code.
enum {
    NUVIK_TYPE_SIZE_T = 7,
    NUVIK_TYPE_FLOAT64 = 9
};

}  // namespace nuvik

#endif
