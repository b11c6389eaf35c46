#ifndef NUVIK_INSTANCES_H
#define NUVIK_INSTANCES_H

// The engine is compiled once, for L2<double>, in the instantiate.cpp of
// each family (kdtree_single/, kmeans/, extra/ and this folder's); every other
// translation unit uses those instances.

#include "Index.h"

namespace nuvik {
extern template class NNIndex<L2<double> >;
extern template class LinearIndex<L2<double> >;
extern template class KDTreeSingleIndex<L2<double> >;
extern template class KMeansIndex<L2<double> >;
extern template class LshIndex<L2<double> >;
extern template class HierarchicalClusteringIndex<L2<double> >;
extern template class KDTreeIndex<L2<double> >;
extern template class CompositeIndex<L2<double> >;
extern template class AutotunedIndex<L2<double> >;
extern template class Index<L2<double> >;
}  // namespace nuvik

#endif
