#ifndef NUVIK_INSTANCES_H
#define NUVIK_INSTANCES_H

// The distances the engine is compiled for, listed once here: every kind
// for each distance it can search, in the instantiate.cpp of each family
// (kdtree_single/, kmeans/, extra/, graph/ and this folder's), which expand the
// lists below; every other translation unit uses those instances.

#include "Index.h"

// The distances by number, for a family that compiles each in a unit of its
// own (the single k-d tree: in one unit with both, the compiler inlined
// less of its build, some 40% slower in 32 dimensions).
#define NUVIK_DISTANCE_0 L2<double>
#define NUVIK_DISTANCE_1 L1<double>

// X(Distance) for each distance every kind but LSH searches: the squared
// Euclidean one (also behind the Euclidean and cosine distances of the
// host) and the Manhattan one.
#define NUVIK_FOR_EACH_DISTANCE(X) X(NUVIK_DISTANCE_0) X(NUVIK_DISTANCE_1)
// X(Distance) for each distance the LSH index takes: its hash tables are
// built for the squared Euclidean index alone.
#define NUVIK_FOR_EACH_LSH_DISTANCE(X) X(L2<double>)

// The classes of each family, for one distance, after `prefix` (`extern
// template` or `template`).
#define NUVIK_CORE_CLASSES(prefix, D)                                     \
    prefix class NNIndex<D>;                                              \
    prefix class LinearIndex<D>;                                          \
    prefix class CompositeIndex<D>;                                       \
    prefix class AutotunedIndex<D>;                                       \
    prefix class Index<D>;
#define NUVIK_KDTREE_SINGLE_CLASSES(prefix, D) prefix class KDTreeSingleIndex<D>;
#define NUVIK_KMEANS_CLASSES(prefix, D) prefix class KMeansIndex<D>;
#define NUVIK_EXTRA_CLASSES(prefix, D)                                    \
    prefix class HierarchicalClusteringIndex<D>;                          \
    prefix class KDTreeIndex<D>;
#define NUVIK_LSH_CLASSES(prefix, D) prefix class LshIndex<D>;
#define NUVIK_GRAPH_CLASSES(prefix, D) prefix class GraphIndex<D>;

#define NUVIK_DECLARE_INSTANCES(D)                                        \
    NUVIK_CORE_CLASSES(extern template, D)                                \
    NUVIK_KDTREE_SINGLE_CLASSES(extern template, D)                       \
    NUVIK_KMEANS_CLASSES(extern template, D)                              \
    NUVIK_EXTRA_CLASSES(extern template, D)                               \
    NUVIK_GRAPH_CLASSES(extern template, D)
#define NUVIK_DECLARE_LSH_INSTANCE(D) NUVIK_LSH_CLASSES(extern template, D)

namespace nuvik {
NUVIK_FOR_EACH_DISTANCE(NUVIK_DECLARE_INSTANCES)
NUVIK_FOR_EACH_LSH_DISTANCE(NUVIK_DECLARE_LSH_INSTANCE)
}  // namespace nuvik

#endif
