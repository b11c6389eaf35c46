// The neighbour graph, once for each distance of instances.h: a unit of its
// own, so that a parallel build compiles it beside the other families.

#include "../instances.h"

#define NUVIK_INSTANTIATE(D) NUVIK_GRAPH_CLASSES(template, D)

namespace nuvik {
NUVIK_FOR_EACH_DISTANCE(NUVIK_INSTANTIATE)
}  // namespace nuvik
