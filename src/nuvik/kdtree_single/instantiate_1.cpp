// The single k-d tree for the second distance of instances.h (see
// instantiate.cpp).

#include "../instances.h"

namespace nuvik {
NUVIK_KDTREE_SINGLE_CLASSES(template, NUVIK_DISTANCE_1)
}  // namespace nuvik
