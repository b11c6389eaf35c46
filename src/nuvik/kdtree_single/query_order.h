#ifndef NUVIK_KDTREE_SINGLE_QUERY_ORDER_H
#define NUVIK_KDTREE_SINGLE_QUERY_ORDER_H

// The landing order of a k-NN batch over a single k-d tree: each query's
// place at the end of its near-side walk, and the queries sorted by it.
// A walk file: never includes the kind's header or a build file.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../core/Matrix.h"
#include "../core/dist.h"
#include "../exec/parallel.h"
#include "tree_layout.h"
#include "tuning.h"

namespace nuvik {
namespace kdtree_single {

// key[i] = place << 32 | i for the queries begin .. end - 1 (at most
// kLandingGroup), place the first of the subtree of at most
// kLandingPoints points (or the leaf) that query i reaches by the near
// side of every node. The walks go down a level each in turn, so that
// the nodes they miss in the cache are fetched together.
template <typename Distance>
void landingKeys(const Tree<Distance>& tree, const Matrix<typename Distance::ElementType>& queries,
                 std::size_t begin, std::size_t end, std::uint64_t* key)
{
    typedef typename Distance::ElementType ElementType;
    typedef typename Tree<Distance>::Node Node;
    const int limit = std::max(tree.leafLimit(), kLandingPoints);
    const int count = static_cast<int>(end - begin);
    int slot[kLandingGroup], first[kLandingGroup], last[kLandingGroup];
    for (int j = 0; j < count; ++j) {
        slot[j] = 0;
        first[j] = 0;
        last[j] = static_cast<int>(tree.point_order_.size());
    }
    const bool dense = tree.leaf_max_size_ == 1;
    for (bool walking = true; walking;) {
        walking = false;
        for (int j = 0; j < count; ++j) {
            if (last[j] - first[j] <= limit) continue;
            const Node& node = tree.nodes_[slot[j]];
            const ElementType val = queries[begin + j][node.cut_dim_];
            const int split = node.split_;
            const int high = dense ? slot[j] + (split - first[j]) : tree.high_child_[slot[j]];
            // Masks rather than branches: the side is a coin toss.
            const int low = -static_cast<int>(tree.lowIsNear(val, node));
            slot[j] = ((slot[j] + 1) & low) | (high & ~low);
            first[j] = (first[j] & low) | (split & ~low);
            last[j] = (split & low) | (last[j] & ~low);
            if (last[j] - first[j] > limit) {
                prefetch_row(&tree.nodes_[slot[j]], 1);
                walking = true;
            }
        }
    }
    for (int j = 0; j < count; ++j) {
        key[begin + j] = (static_cast<std::uint64_t>(first[j]) << 32) |
                         static_cast<std::uint64_t>(begin + j);
    }
}

// Sorts (place << 32 | query) keys by place, queries of one place in
// the order given: passes of 11 bits from the lowest, each stable.
inline void sortByPlace(std::vector<std::uint64_t>& keys, std::size_t places)
{
    const int bits = 11;
    const std::size_t buckets = std::size_t(1) << bits;
    std::vector<std::uint64_t> other(keys.size());
    std::vector<std::size_t> start(buckets);
    for (int shift = 32; (places - 1) >> (shift - 32) != 0; shift += bits) {
        std::fill(start.begin(), start.end(), 0);
        for (std::uint64_t key : keys) ++start[(key >> shift) & (buckets - 1)];
        std::size_t sum = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::size_t count = start[b];
            start[b] = sum;
            sum += count;
        }
        for (std::uint64_t key : keys) other[start[(key >> shift) & (buckets - 1)]++] = key;
        keys.swap(other);
    }
}

// The queries in the order of their landing places, or none (taken as they
// come) for a batch too small or a tree too small to gain from it.
template <typename Distance>
std::vector<int> landingOrder(const Tree<Distance>& tree,
                              const Matrix<typename Distance::ElementType>& queries, int cores)
{
    typedef typename Distance::ElementType ElementType;
    typedef typename Tree<Distance>::Node Node;
    std::vector<int> order;
    const std::size_t nq = queries.rows;
    // Queries in order gain in cache hits and in branches that the
    // previous query predicts. A tree this small stays in the cache and
    // gains only the branches, which pay for the order in a long batch.
    const double tree_bytes = static_cast<double>(tree.point_order_.size()) *
                              (sizeof(Node) + sizeof(ElementType) * tree.veclen_);
    const std::size_t least = tree_bytes < kOrderedTreeBytes ? kOrderedSmallQueries : kOrderedQueries;
    if (!tree.has_tree_ || nq < least ||
        queries.cols != tree.veclen_ || nq > static_cast<std::size_t>(INT_MAX)) {
        return order;
    }
    std::vector<std::uint64_t> keys(nq);
    std::uint64_t* key = keys.data();
    const long long groups = static_cast<long long>((nq + kLandingGroup - 1) / kLandingGroup);
    parallel_for(groups, thread_request(cores), [&](long long g) {
        const std::size_t begin = static_cast<std::size_t>(g) * kLandingGroup;
        landingKeys(tree, queries, begin, std::min(nq, begin + kLandingGroup), key);
    });
    sortByPlace(keys, tree.point_order_.size());
    order.resize(nq);
    for (std::size_t i = 0; i < nq; ++i) order[i] = static_cast<int>(keys[i] & 0xffffffffu);
    return order;
}

}  // namespace kdtree_single
}  // namespace nuvik

#endif
