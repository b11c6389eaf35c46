// The further leaf kinds' one instantiation, for L2<double>: a unit of their
// own, so that a parallel build compiles them beside the other families.

#include "../instances.h"

namespace nuvik {
template class LshIndex<L2<double> >;
template class HierarchicalClusteringIndex<L2<double> >;
template class KDTreeIndex<L2<double> >;
}  // namespace nuvik
