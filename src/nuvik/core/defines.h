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

// Element type codes carried by Matrix::type_code.
enum {
    NUVIK_TYPE_SIZE_T = 7,
    NUVIK_TYPE_FLOAT64 = 9
};

}  // namespace nuvik

#endif
