#ifndef NUVIK_KDTREE_SINGLE_SEARCH_H
#define NUVIK_KDTREE_SINGLE_SEARCH_H

// The walks of the single k-d tree: depth-first descents that prune with
// each cell's exact distance, by recursion, one loop or an explicit stack.
// A walk file: never includes the kind's header or a build file.

#include <cstddef>
#include <vector>

#include "leaf_scan.h"
#include "tree_layout.h"
#include "tuning.h"

namespace nuvik {
namespace kdtree_single {

// One search of a finished tree with a collector of type Collector (an
// adapter of collector_dispatch.h); the search steers by its worstDist().
template <typename Distance, typename Collector>
class Walk : public LeafScan<Distance> {
public:
    typedef LeafScan<Distance> Base;
    typedef typename Base::ElementType ElementType;
    typedef typename Base::DistanceType DistanceType;
    typedef typename Base::Node Node;

    Walk(const Tree<Distance>& tree, const DynamicBitset* removed, ElementType* const* points,
         const Distance& distance)
        : Base(tree, removed, points, distance) {}

    // Offers the collector the points the search for vec finds; of the search
    // parameters only eps is read.
    void search(Collector& collector, const ElementType* vec, float eps) const
    {
        const float eps_error = 1 + eps;
        // Per-dimension squared distances from the query to the current cell;
        // on the stack for the usual dimensionalities.
        DistanceType local[kStackDims];
        std::vector<DistanceType> heap_dists;
        DistanceType* dists = local;
        if (veclen_ > kStackDims) {
            heap_dists.resize(veclen_);
            dists = &heap_dists[0];
        }
        DistanceType distsq = distancesToRootBox(vec, dists);

        const int n = static_cast<int>(tree_.point_order_.size());
        const int limit = tree_.leafLimit();
        if (removed_ != nullptr) {
            searchLevel<true, 0, false>(collector, vec, 0, 0, n, distsq, dists, eps_error, limit, 0);
            return;
        }
        // The drivers' collectors on leaves of one point in the usual low
        // dimensions: all of it fixed, so that each step is a few instructions.
        const bool ones = Collector::direct && limit == 1;
        if (ones && reorder_ && tree_.max_depth_ <= kOnesLevels) {
            switch (veclen_) {
            case 2: searchOnes<2>(collector, vec, n, distsq, dists, eps_error); break;
            case 3: searchOnes<3>(collector, vec, n, distsq, dists, eps_error); break;
            case 4: searchOnes<4>(collector, vec, n, distsq, dists, eps_error); break;
            case 5: searchOnes<5>(collector, vec, n, distsq, dists, eps_error); break;
            case 6: searchOnes<6>(collector, vec, n, distsq, dists, eps_error); break;
            case 7: searchOnes<7>(collector, vec, n, distsq, dists, eps_error); break;
            case 8: searchOnes<8>(collector, vec, n, distsq, dists, eps_error); break;
            case 9: searchOnes<9>(collector, vec, n, distsq, dists, eps_error); break;
            case 10: searchOnes<10>(collector, vec, n, distsq, dists, eps_error); break;
            default: searchOnes<0>(collector, vec, n, distsq, dists, eps_error); break;
            }
        } else if (ones) {
            searchLevel<false, 0, true>(collector, vec, 0, 0, n, distsq, dists, eps_error, 1, 0);
        } else {
            searchLevel<false, 0, false>(collector, vec, 0, 0, n, distsq, dists, eps_error, limit, 0);
        }
    }

private:
    // Squared distance from vec to the root box, one term per dimension in dists.
    DistanceType distancesToRootBox(const ElementType* vec, DistanceType* dists) const
    {
        DistanceType distsq = 0;
        const std::size_t veclen = veclen_;
        for (std::size_t i = 0; i < veclen; ++i) {
            dists[i] = 0;
            if (vec[i] < tree_.root_bounds_[i].low_) {
                dists[i] = distance_.accum_dist(vec[i], tree_.root_bounds_[i].low_, i);
                distsq += dists[i];
            }
            if (vec[i] > tree_.root_bounds_[i].high_) {
                dists[i] = distance_.accum_dist(vec[i], tree_.root_bounds_[i].high_, i);
                distsq += dists[i];
            }
        }
        return distsq;
    }

    // searchLevel over leaves of one point, in one loop: each far child is
    // put on a stack as its parent is left for the near one, with its cell's
    // distance (and that times e, the visit bound) and the term of dists to
    // restore once its subtree is done. The same nodes in the same order,
    // the same bounds read at the same moments. The stack holds one entry
    // per inner node on the path. Reordered rows only.
    template <std::size_t D>
#if defined(__GNUC__)
    __attribute__((flatten))
#endif
    void searchOnes(Collector& result, const ElementType* vec, int n, DistanceType mindist,
                    DistanceType* dists, float eps_error) const
    {
        // With few dimensions a waiting child carries its cell's terms
        // whole, so that none has to be restored once its subtree is done.
        static const bool carried = D > 0 && D <= kCarriedDims;
        struct Waiting {
            int slot, first, last, dim;
            DistanceType mindist, bound, cut, saved;
            bool entered;
            DistanceType cell[carried ? D : 1];
        };
        Waiting stack[kOnesLevels];
        int top = 0;
        // With few coordinates a walk through a small subtree costs little
        // more than the distances of all its points.
        const std::size_t veclen = D != 0 ? D : veclen_;
        const bool bucket = veclen >= kBucketDims && veclen <= kWholeDistanceDims;
        // In every dimension: whole distances of a small subtree's points,
        // two at a time, cost less than the walk's steps through it, even
        // where the walk's distances stop early (beyond kWholeDistanceDims).
        const bool scan = Collector::sorted_by_arrival && eps_error == 1 && tree_.finite_cuts_;
        const bool prefetch =
            static_cast<std::size_t>(n) * (veclen * sizeof(ElementType) + sizeof(Node)) > kPrefetchBytes;
        const int scan_points = tree_.scan_points_;
        int slot = 0, first = 0, last = n;
        for (;;) {
            while (last - first > 1) {
                if (!scan && bucket && last - first <= kBucketPoints &&
                    !this->template anyNearer<D>(vec, first, last, result.worstDist())) {
                    last = first;
                    break;
                }
                if (scan && last - first <= scan_points) {
                    this->template offerSubtree<D>(result, vec, slot, first, last);
                    last = first;
                    break;
                }
                Frame near, far;
                children<true>(vec, slot, first, last, near, far);
                const DistanceType saved = dists[far.dim];
                const DistanceType far_dist = mindist + far.cut - saved;
                const DistanceType bound = far_dist * eps_error;
                if (last - first == 2) {
                    // Two leaves: the far one's turn comes right after the near one.
                    this->template offerPlace<D>(result, vec, near.first, result.worstDist());
                    const DistanceType worst = result.worstDist();
                    if (!(worst > 0)) return;
                    if (bound <= worst) this->template offerPlace<D>(result, vec, far.first, worst);
                    last = first;
                    break;
                }
                Waiting& w = stack[top];
                w.slot = far.slot;
                w.first = far.first;
                w.last = far.last;
                w.mindist = far_dist;
                w.bound = bound;
                if (carried) {
                    for (std::size_t j = 0; j < D; ++j) w.cell[j] = dists[j];
                    w.cell[far.dim] = far.cut;
                } else {
                    w.dim = far.dim;
                    w.cut = far.cut;
                    w.saved = saved;
                    w.entered = false;
                }
                // The worst distance only falls: a far child already out of
                // reach now would be passed over in its turn, so it is not kept.
                top += bound <= result.worstDist() ? 1 : 0;
                if (prefetch && near.last - near.first <= kPrefetchPoints && last - first > kPrefetchPoints) {
                    this->prefetchSubtree(near.slot, near.first, near.last);
                }
                slot = near.slot;
                first = near.first;
                last = near.last;
            }
            if (last > first) this->template offerPlace<D>(result, vec, first, result.worstDist());
            for (;;) {
                if (top == 0) return;
                Waiting& w = stack[top - 1];
                if (!carried && w.entered) {
                    dists[w.dim] = w.saved;
                    --top;
                    continue;
                }
                // As in searchLevel: nothing below a worst of 0. The worst
                // then stays as it is, so every child still waiting would be
                // passed over: the search ends here.
                const DistanceType worst = result.worstDist();
                if (!(worst > 0)) return;
                if (!(w.bound <= worst)) {
                    --top;
                    continue;
                }
                if (w.last - w.first <= 1) {
                    this->template offerPlace<D>(result, vec, w.first, worst);
                    --top;
                    continue;
                }
                if (carried) {
                    for (std::size_t j = 0; j < D; ++j) dists[j] = w.cell[j];
                    --top;
                } else {
                    w.entered = true;
                    dists[w.dim] = w.cut;
                }
                slot = w.slot;
                first = w.first;
                last = w.last;
                mindist = w.mindist;
                break;
            }
        }
    }

    // A child of the current node: its slot and places, and for the far
    // child its cell's squared distance, the term of its cut dimension and
    // where the undo record stood when it was left for later.
    struct Frame {
        int slot, first, last, dim, undo_mark;
        DistanceType mindist, cut;
    };
    // A term of dists to restore once a far child's subtree is done.
    struct Undo {
        int dim;
        DistanceType value;
    };

    // The near and the far child of the inner node (slot, first, last) for
    // vec, and the far child's term of the cut dimension (its cell's
    // distance is left to the caller: mindist + far.cut - dists[far.dim]).
    template <bool ones>
    void children(const ElementType* vec, int slot, int first, int last, Frame& near,
                  Frame& far) const
    {
        const Node& node = nodes_[slot];
        const int split = node.split_;
        const int idx = node.cut_dim_;
        const ElementType val = vec[idx];
        const int low_slot = slot + 1;
        const int high_slot = ones || leaf_max_size_ == 1 ? slot + (split - first) : high_child_[slot];
        // Selections rather than branches: the side is a coin toss.
        const bool low_near = tree_.lowIsNear(val, node);
        near.slot = low_near ? low_slot : high_slot;
        near.first = low_near ? first : split;
        near.last = low_near ? split : last;
        far.dim = idx;
        far.slot = low_near ? high_slot : low_slot;
        far.first = low_near ? split : first;
        far.last = low_near ? last : split;
        far.cut = distance_.accum_dist(val, low_near ? node.cut_high_ : node.cut_low_, idx);
    }

    // Depth-first descent: at an inner node the near child is searched
    // first; the far child then only if the collector's worst distance,
    // read once the near side is done, is at least the far cell's distance
    // times e (equality visits it). mindist is the squared distance from vec
    // to the cell of (slot, first, last) and dists its per-dimension terms,
    // as they were on return. Recursive for the first kRecursionLevels
    // levels below the root; deeper subtrees (only data made for it reaches
    // them) continue through an explicit stack in the same order.
    //
    // ones: every leaf holds one point (leaf_max_size_ 1), so that `limit`
    // is 1 and the slots follow from the ranges.
    template <bool with_removed, std::size_t D, bool ones>
#if defined(__GNUC__)
    // The leaves' scans, the distance and the collector's insertion are
    // inlined here: a leaf of one point is a few instructions.
    __attribute__((flatten))
#endif
    void searchLevel(Collector& result, const ElementType* vec, int slot, int first, int last,
                     DistanceType mindist, DistanceType* dists, float eps_error, int limit,
                     int level) const
    {
        if (ones) limit = 1;
        if (last - first <= limit) {
            this->template searchLeaf<with_removed, D>(result, vec, first, last);
            return;
        }
        if (level >= kRecursionLevels) {
            searchDeep<with_removed, D>(result, vec, slot, first, last, mindist, dists, eps_error);
            return;
        }
        Frame near, far;
        children<ones>(vec, slot, first, last, near, far);
        // Leaves are searched here rather than by a call (they read no cell terms).
        if (near.last - near.first <= limit) {
            this->template searchLeaf<with_removed, D>(result, vec, near.first, near.last);
        } else {
            searchLevel<with_removed, D, ones>(result, vec, near.slot, near.first, near.last, mindist,
                                               dists, eps_error, limit, level + 1);
        }
        const DistanceType dst = dists[far.dim];
        const DistanceType far_dist = mindist + far.cut - dst;
        // A collector takes only distances below its worst, and no squared
        // distance is below 0: once the worst is 0, nothing is left to find.
        const DistanceType worst = result.worstDist();
        if (!(worst > 0 && far_dist * eps_error <= worst)) return;
        if (far.last - far.first <= limit) {
            this->template searchLeaf<with_removed, D>(result, vec, far.first, far.last);
            return;
        }
        dists[far.dim] = far.cut;
        searchLevel<with_removed, D, ones>(result, vec, far.slot, far.first, far.last, far_dist, dists,
                                           eps_error, limit, level + 1);
        dists[far.dim] = dst;
    }

    // searchLevel below an inner node through an explicit stack; dists is
    // as it was on return.
    template <bool with_removed, std::size_t D>
    void searchDeep(Collector& result, const ElementType* vec, int slot, int first, int last,
                    DistanceType mindist, DistanceType* dists, float eps_error) const
    {
        const std::size_t capacity = static_cast<std::size_t>(tree_.max_depth_) + 1;
        std::vector<Frame> frames(capacity);
        std::vector<Undo> undo(capacity);
        int top = 0, undone = 0;
        for (;;) {
            while (last - first > tree_.leafLimit()) {
                Frame near, far;
                children<false>(vec, slot, first, last, near, far);
                far.mindist = mindist + far.cut - dists[far.dim];
                far.undo_mark = undone;
                frames[top++] = far;
                slot = near.slot;
                first = near.first;
                last = near.last;
            }
            this->template searchLeaf<with_removed, D>(result, vec, first, last);
            for (;;) {
                if (top == 0) {
                    while (undone > 0) {
                        --undone;
                        dists[undo[undone].dim] = undo[undone].value;
                    }
                    return;
                }
                const Frame& waiting = frames[--top];
                while (undone > waiting.undo_mark) {
                    --undone;
                    dists[undo[undone].dim] = undo[undone].value;
                }
                const DistanceType worst = result.worstDist();
                if (worst > 0 && waiting.mindist * eps_error <= worst) {
                    undo[undone].dim = waiting.dim;
                    undo[undone].value = dists[waiting.dim];
                    ++undone;
                    dists[waiting.dim] = waiting.cut;
                    slot = waiting.slot;
                    first = waiting.first;
                    last = waiting.last;
                    mindist = waiting.mindist;
                    break;
                }
            }
        }
    }

    using Base::tree_;
    using Base::nodes_;
    using Base::high_child_;
    using Base::removed_;
    using Base::distance_;
    using Base::veclen_;
    using Base::leaf_max_size_;
    using Base::reorder_;
};

}  // namespace kdtree_single
}  // namespace nuvik

#endif
