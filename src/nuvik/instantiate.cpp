// The one instantiation, for L2<double>, of the index base, the scan, the
// kinds made of kinds and the facade; each kind family has its own unit
// (kdtree_single/, kmeans/, extra/instantiate.cpp). instances.h declares them all.

#include "instances.h"

namespace nuvik {
template class NNIndex<L2<double> >;
template class LinearIndex<L2<double> >;
template class CompositeIndex<L2<double> >;
template class AutotunedIndex<L2<double> >;
template class Index<L2<double> >;
}  // namespace nuvik
