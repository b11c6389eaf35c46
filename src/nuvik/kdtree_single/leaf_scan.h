#ifndef NUVIK_KDTREE_SINGLE_LEAF_SCAN_H
#define NUVIK_KDTREE_SINGLE_LEAF_SCAN_H

// How a walk of the single k-d tree offers points to a collector: a leaf's
// scan, a small subtree's offers from one pass of distances, the prefetch.
// A walk file: never includes the kind's header or a build file.

#include <cstddef>

#include "../core/DynamicBitset.h"
#include "../core/dist.h"
#include "tree_layout.h"
#include "tuning.h"

namespace nuvik {
namespace kdtree_single {

// The point offers of a walk, over a finished tree, the removed positions
// (null when none is removed), the point table and the distance. It keeps
// the tree's arrays as plain pointers: the walks read them at every step.
template <typename Distance>
class LeafScan {
public:
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;
    typedef typename Tree<Distance>::Node Node;

    LeafScan(const Tree<Distance>& tree, const DynamicBitset* removed, ElementType* const* points,
             const Distance& distance)
        : tree_(tree), nodes_(tree.nodes_.data()), high_child_(tree.high_child_.data()),
          order_(tree.point_order_.data()), rows_(tree.reordered_data_.data), points_(points),
          removed_(removed), distance_(distance), veclen_(tree.veclen_),
          leaf_max_size_(tree.leaf_max_size_), reorder_(tree.reorder_) {}

protected:
    // Leaves of one point: a subtree of places [first, last) has its inner
    // nodes in the slots from `slot` on and its rows side by side.
    void prefetchSubtree(int slot, int first, int last) const
    {
        prefetch_row(nodes_ + slot, static_cast<std::size_t>(last - first - 1));
        prefetch_row(rows_ + static_cast<std::size_t>(first) * veclen_,
                     static_cast<std::size_t>(last - first) * veclen_);
    }

    // Whether a point of places [first, last) (at most kBucketPoints) is
    // nearer than worst_dist. When none is, a search of their subtree offers
    // nothing the collector takes (its worst only falls), and changes nothing
    // else: it is skipped. Their distances are summed two at a time.
    template <std::size_t D>
    bool anyNearer(const ElementType* vec, int first, int last, DistanceType worst_dist) const
    {
        DistanceType dist[kBucketPoints];
        const int n = last - first;
        subtreeDistances<D>(vec, first, n, dist);
        bool any = false;
        for (int j = 0; j < n; ++j) any = any || dist[j] < worst_dist;
        return any;
    }

    // dist[j] = the distance from vec to the reordered row at place first + j,
    // j < n, two rows at a time.
    template <std::size_t D>
    void subtreeDistances(const ElementType* vec, int first, int n, DistanceType* dist) const
    {
        const std::size_t veclen = D != 0 ? D : veclen_;
        const ElementType* rows = rows_ + static_cast<std::size_t>(first) * veclen;
        const auto row = [rows, veclen](int j) { return rows + static_cast<std::size_t>(j) * veclen; };
        distance_.to_each(vec, row, n, veclen, dist);
    }

    // An exact search's walk through the subtree (slot, first, last) of
    // leaves of one point (at most kScanPoints) offers its points together,
    // leaving out only points farther than the collector's worst. A
    // collector that holds the first k of its offers sorted by distance,
    // ties in the order offered, ends up the same whatever the order of
    // these offers, as long as points at the same distance keep theirs. So
    // the points nearer than the worst are offered nearest first, or where
    // two of them lie at the same distance, in the walk's order.
    template <std::size_t D, typename Collector>
    void offerSubtree(Collector& result, const ElementType* vec, int slot, int first, int last) const
    {
        DistanceType dist[kScanPoints];
        const int n = last - first;
        subtreeDistances<D>(vec, first, n, dist);
        const DistanceType worst = result.worstDist();
        // Copies of one point, or points all at one distance: the walk's
        // order is the order of the offers.
        int same = 1;
        while (same < n && dist[same] == dist[0]) ++same;
        if (same == n) {
            if (dist[0] < worst) offerInWalkOrder(result, vec, slot, first, last, dist[0]);
            return;
        }
        // The points nearer than the worst, nearest first, and of two at the
        // same distance the one the walk reaches first; their distances are
        // moved with them, so that each step of the sort reads one value.
        // Only the first `keep` of them can stay in the collector.
        int near[kScanPoints];
        DistanceType sorted[kScanPoints];
        const int keep = result.keeps(n);
        int count = 0;
        for (int j = 0; j < n; ++j) {
            const DistanceType d = dist[j];
            if (!(d < worst)) continue;
            int a;
            if (count < keep) {
                a = count++;
            } else {
                // Once `keep` are held, a point comes in only ahead of the last, which leaves.
                const DistanceType behind = sorted[keep - 1];
                if (behind < d || (behind == d && !walksBefore(vec, slot, first, first + j, first + near[keep - 1]))) {
                    continue;
                }
                a = keep - 1;
            }
            for (; a > 0 && sorted[a - 1] > d; --a) {
                near[a] = near[a - 1];
                sorted[a] = sorted[a - 1];
            }
            for (; a > 0 && sorted[a - 1] == d && walksBefore(vec, slot, first, first + j, first + near[a - 1]);
                 --a) {
                near[a] = near[a - 1];
                sorted[a] = d;
            }
            near[a] = j;
            sorted[a] = d;
        }
        for (int a = 0; a < count; ++a) {
            if (sorted[a] < result.worstDist()) {
                result.addPoint(sorted[a], static_cast<std::size_t>(order_[first + near[a]]));
            }
        }
    }

    // Offers the points of the subtree (slot, first, last) of leaves of one
    // point, all at distance dist, in the order of the walk for vec through
    // it, as many as the collector can keep. (Out of line: the search's
    // inlined loop stays small.)
    template <typename Collector>
#if defined(__GNUC__)
    __attribute__((noinline))
#endif
    void offerInWalkOrder(Collector& result, const ElementType* vec, int slot, int first, int last,
                          DistanceType dist) const
    {
        struct Part {
            int slot, first, last;
        };
        // Every child left waiting holds at least one point of its own.
        Part waiting[kScanPoints];
        int top = 0;
        int offers = result.keeps(last - first);
        Part part = {slot, first, last};
        for (;;) {
            while (part.last - part.first > 1) {
                const Node& node = nodes_[part.slot];
                const int split = node.split_;
                const Part low = {part.slot + 1, part.first, split};
                const Part high = {part.slot + (split - part.first), split, part.last};
                const bool low_near = tree_.lowIsNear(vec[node.cut_dim_], node);
                waiting[top++] = low_near ? high : low;
                part = low_near ? low : high;
            }
            if (dist < result.worstDist()) {
                result.addPoint(dist, static_cast<std::size_t>(order_[part.first]));
            }
            if (--offers == 0 || top == 0) return;
            part = waiting[--top];
        }
    }

    // Whether the walk for vec through the subtree of leaves of one point
    // at (slot, first) reaches place a before place b, both in the subtree
    // and a != b: the near child of the node where their paths part.
    bool walksBefore(const ElementType* vec, int slot, int first, int a, int b) const
    {
        for (;;) {
            const Node& node = nodes_[slot];
            const int split = node.split_;
            const bool a_low = a < split;
            if (a_low != (b < split)) return a_low == tree_.lowIsNear(vec[node.cut_dim_], node);
            // The child both are in, chosen without a branch: which it is
            // cannot be foreseen.
            slot += a_low ? 1 : split - first;
            first = a_low ? first : split;
        }
    }

    // Offers the point at `place` of the reordered rows to the collector if
    // it is nearer than worst_dist; its position is looked up only then.
    template <std::size_t D, typename Collector>
    void offerPlace(Collector& result, const ElementType* vec, int place,
                    DistanceType worst_dist) const
    {
        const std::size_t veclen = D != 0 ? D : veclen_;
        const ElementType* point = rows_ + static_cast<std::size_t>(place) * veclen;
        const DistanceType dist = distance_(vec, point, veclen, leafBound(veclen, worst_dist));
        if (dist < worst_dist) result.addPoint(dist, static_cast<std::size_t>(order_[place]));
    }

    // The early-exit bound of a leaf's distances. A short distance is summed
    // whole: its early exit would cost more in mispredicted branches than it
    // saves, and a sum that would have stopped above worst_dist ends above it
    // all the same.
    static DistanceType leafBound(std::size_t veclen, DistanceType worst_dist)
    {
        return veclen > kWholeDistanceDims ? worst_dist : DistanceType(-1);
    }

    // Offers the points of places [first, last) to the collector. The bound
    // is read once per leaf; the collector applies its own too.
    template <bool with_removed, std::size_t D, typename Collector>
#if defined(__GNUC__)
    // The distance and the collector's insertion are inlined here.
    __attribute__((flatten))
#endif
    void searchLeaf(Collector& result, const ElementType* vec, int first, int last) const
    {
        const DistanceType worst_dist = result.worstDist();
        const std::size_t veclen = D != 0 ? D : veclen_;
        if (reorder_ && !with_removed) {
            for (int i = first; i < last; ++i) offerPlace<D>(result, vec, i, worst_dist);
            return;
        }
        for (int i = first; i < last; ++i) {
            const int index = order_[i];
            if (with_removed && removed_->test(index)) continue;
            const ElementType* point =
                reorder_ ? rows_ + static_cast<std::size_t>(i) * veclen
                         : points_[index];
            DistanceType dist = distance_(vec, point, veclen, leafBound(veclen, worst_dist));
            if (dist < worst_dist) result.addPoint(dist, static_cast<std::size_t>(index));
        }
    }

    const Tree<Distance>& tree_;
    const Node* nodes_;
    const int* high_child_;
    const int* order_;           // the tree's point_order_
    const ElementType* rows_;    // the reordered rows, or null
    ElementType* const* points_;
    const DynamicBitset* removed_;
    Distance distance_;
    std::size_t veclen_;
    int leaf_max_size_;
    bool reorder_;
};

}  // namespace kdtree_single
}  // namespace nuvik

#endif
