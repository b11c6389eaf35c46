// The index base, the scan, the kinds made of kinds and the facade, once
// for each distance of instances.h; each kind family has its own unit
// (kdtree_single/, kmeans/, extra/instantiate.cpp).

#include "instances.h"

#define NUVIK_INSTANTIATE(D) NUVIK_CORE_CLASSES(template, D)

namespace nuvik {
NUVIK_FOR_EACH_DISTANCE(NUVIK_INSTANTIATE)
}  // namespace nuvik
