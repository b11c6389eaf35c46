// The k-means tree's one instantiation, for L2<double>: a unit of its own,
// so that a parallel build compiles it beside the other families.

#include "../instances.h"

namespace nuvik {
template class KMeansIndex<L2<double> >;
}  // namespace nuvik
