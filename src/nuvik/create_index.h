/*
 * Turns an index kind known only at run time into a concrete index class for a distance fixed at
 * compile time. create_index_by_type switches on the kind and calls create_index_ with the
 * matching class template, where valid_combination selects the overload that constructs the object
 * or the one that yields null. The switch turns that null into an exception, so a caller gets
 * either a usable pointer or a throw.
 */
#ifndef NUVIK_CREATE_INDEX_H
#define NUVIK_CREATE_INDEX_H

// The factory: an index kind value to a newly constructed (unbuilt) index.

#include <type_traits>

#include "LinearIndex.h"
#include "extra/meta/AutotunedIndex.h"
#include "extra/meta/CompositeIndex.h"
#include "extra/HierarchicalClusteringIndex.h"
#include "extra/KDTreeIndex.h"
#include "extra/LshIndex.h"
#include "graph/GraphIndex.h"
#include "kdtree_single/KDTreeSingleIndex.h"
#include "kmeans/KMeansIndex.h"
#include "nn_index.h"

namespace nuvik {

// Whether an index kind works with a distance and an element type: every
// kind with L2<double>, every kind but LSH with L1<double> (instances.h).
template <template <typename> class Index, typename Distance, typename ElemType>
struct valid_combination {
    static const bool value = true;
};

// Matches only when the element type of L1 equals ElemType; LshIndex with L2<double> still falls
// to the primary template and stays true.
template <typename ElemType>
struct valid_combination<LshIndex, L1<ElemType>, ElemType> {
    static const bool value = false;
};

// T is deduced from dataset. When the trait is false, enable_if has no type and this overload
// silently drops out; the two conditions are opposites, so exactly one overload remains.
template <template <typename> class Index, typename Distance, typename T>
inline NNIndex<Distance>* create_index_(
    Matrix<T> dataset, const IndexParams& params, const Distance& distance,
    typename std::enable_if<valid_combination<Index, Distance, T>::value, void>::type* = 0)
{
    return new Index<Distance>(dataset, params, distance);
}

// The switch compiles every case for each Distance, whatever index_type turns out to be. This body
// never names Index<Distance>, so LshIndex<L1<double>> is not instantiated.
template <template <typename> class Index, typename Distance, typename T>
inline NNIndex<Distance>* create_index_(
    Matrix<T>, const IndexParams&, const Distance&,
    typename std::enable_if<!valid_combination<Index, Distance, T>::value, void>::type* = 0)
{
    return nullptr;
}

// The caller owns the result.
template <typename Distance>
NNIndex<Distance>* create_index_by_type(const nuvik_algorithm_t index_type,
                                        const Matrix<typename Distance::ElementType>& dataset,
                                        const IndexParams& params,
                                        const Distance& distance)
{
    NNIndex<Distance>* nnIndex = nullptr;
    switch (index_type) {
    case INDEX_LINEAR:
        nnIndex = create_index_<LinearIndex, Distance>(dataset, params, distance);
        break;
    case INDEX_KDTREE:
        nnIndex = create_index_<KDTreeIndex, Distance>(dataset, params, distance);
        break;
    case INDEX_KMEANS:
        nnIndex = create_index_<KMeansIndex, Distance>(dataset, params, distance);
        break;
    case INDEX_KDTREE_SINGLE:
        nnIndex = create_index_<KDTreeSingleIndex, Distance>(dataset, params, distance);
        break;
    case INDEX_LSH:
        nnIndex = create_index_<LshIndex, Distance>(dataset, params, distance);
        break;
    case INDEX_HIERARCHICAL:
        nnIndex = create_index_<HierarchicalClusteringIndex, Distance>(dataset, params, distance);
        break;
    case INDEX_GRAPH:
        nnIndex = create_index_<GraphIndex, Distance>(dataset, params, distance);
        break;
    case INDEX_COMPOSITE:
        nnIndex = create_index_<CompositeIndex, Distance>(dataset, params, distance);
        break;
    case INDEX_AUTOTUNED:
        nnIndex = create_index_<AutotunedIndex, Distance>(dataset, params, distance);
        break;
    default:
        throw NUVIKException("Unknown index type");
    }
    // Plain new throws on failure instead of returning null, so null comes only from the second
    // overload, as for INDEX_LSH with L1<double>.
    if (nnIndex == nullptr) {
        throw NUVIKException("Unsupported index/distance combination");
    }
    return nnIndex;
}

}  // namespace nuvik

#endif
