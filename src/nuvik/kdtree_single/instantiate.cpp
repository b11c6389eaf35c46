// The single k-d tree for the first distance of instances.h; each distance
// has a unit of its own (instantiate_1.cpp for the second), so that a
// parallel build compiles them side by side and each unit's build code is
// inlined as when it was alone.

#include "../instances.h"

namespace nuvik {
NUVIK_KDTREE_SINGLE_CLASSES(template, NUVIK_DISTANCE_0)
}  // namespace nuvik
