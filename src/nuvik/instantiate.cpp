// The engine's one instantiation of every kind, for L2<double>; instances.h
// declares them for every other translation unit.

#include "Index.h"

namespace nuvik {
template class NNIndex<L2<double> >;
template class LinearIndex<L2<double> >;
template class KDTreeSingleIndex<L2<double> >;
template class KMeansIndex<L2<double> >;
template class LshIndex<L2<double> >;
template class HierarchicalClusteringIndex<L2<double> >;
template class KDTreeIndex<L2<double> >;
template class CompositeIndex<L2<double> >;
template class AutotunedIndex<L2<double> >;
template class Index<L2<double> >;
}  // namespace nuvik
