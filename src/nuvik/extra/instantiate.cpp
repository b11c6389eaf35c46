// The further leaf kinds, once for each distance of instances.h: a unit of
// their own, so that a parallel build compiles them beside the other families.

#include "../instances.h"

#define NUVIK_INSTANTIATE(D) NUVIK_EXTRA_CLASSES(template, D)
#define NUVIK_INSTANTIATE_LSH(D) NUVIK_LSH_CLASSES(template, D)

namespace nuvik {
NUVIK_FOR_EACH_DISTANCE(NUVIK_INSTANTIATE)
NUVIK_FOR_EACH_LSH_DISTANCE(NUVIK_INSTANTIATE_LSH)
}  // namespace nuvik
