#ifndef NUVIK_KMEANS_SEARCH_H
#define NUVIK_KMEANS_SEARCH_H

// Reading the k-means tree for a query: the exact depth-first walk, the
// best-bin-first walk under a budget of checks, and the leaf scan. Stands on
// kmeans_tree.h; never includes KMeansIndex.h or the build.

#include <cstddef>
#include <utility>
#include <vector>

#include "../core/DynamicBitset.h"
#include "../core/dist.h"
#include "../core/heap.h"
#include "../core/params.h"
#include "../exec/worker_scratch.h"
#include "../nn_index.h"
#include "kmeans_tree.h"

namespace nuvik {
namespace kmeans {

// One search over a finished tree: the root, the settings the walks read,
// the distance and the removed set. Searches draw nothing and change nothing.
template <typename Distance>
struct Walk {
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;
    typedef NodeStore<Distance> Store;
    typedef typename Store::PointInfo PointInfo;
    typedef typename Store::Node Node;
    typedef typename Store::NodePtr NodePtr;
    typedef BranchStruct<NodePtr, DistanceType> BranchSt;

    NodePtr root;                       // null before a build
    std::size_t veclen;
    std::size_t positions;              // rows in the point table
    int branching;
    float cb_index;                     // weight of a cluster's variance in the search
    const Distance& distance;
    const DynamicBitset& removed_points;

    template <bool with_removed>
    void findNeighborsWithRemoved(ResultSet<DistanceType>& result, const ElementType* vec,
                                  const SearchParams& searchParams) const
    {
        if (root == nullptr) return;
        const int maxChecks = searchParams.checks;
        with_collector(result, [&](auto& collector) {
            ChildScratch<DistanceType> scratch(branching);
            if (maxChecks == CHECKS_UNLIMITED) {
                findExactNN<with_removed>(collector, vec, scratch);
            } else {
                findApproximateNN<with_removed>(collector, vec, maxChecks, scratch);
            }
        });
    }

    // A queued branch also carries the two numbers of its ball test (the
    // query's distance to its centre, found when its parent was explored,
    // and its radius), so a branch pruned when it is taken costs no look at
    // its node. The heap orders it by min_dist_ alone, as any branch.
    struct Branch : BranchSt {
        Branch() {}
        Branch(NodePtr node, DistanceType priority, DistanceType b, DistanceType r)
            : BranchSt(node, priority), bsq(b), rsq(r) {}
        DistanceType bsq;
        DistanceType rsq;
    };

    // What an approximate query queues, kept by the worker across queries.
    struct SearchState {
        Heap<Branch> heap;
    };

    // Best-bin-first: one descent from the root, then the queued branches by
    // priority until the budget is spent and the collector is full (or
    // nothing more can be taken). The queue's capacity is positions.
    template <bool with_removed, typename Collector>
    void findApproximateNN(Collector& result, const ElementType* vec, int maxChecks,
                           ChildScratch<DistanceType>& scratch) const
    {
        QueryState<SearchState> state;
        Heap<Branch>& heap = state->heap;
        heap.reset(static_cast<int>(positions));
        int checks = 0;
        findNN<with_removed>(root, distance(vec, root->center, veclen), root->radius, result, vec,
                             checks, maxChecks, heap, scratch);
        Branch branch;
        while (heap.popMin(branch)) {
            if (checks >= maxChecks && result.full()) break;
            if (result.worstDist() <= 0) break;  // nothing more can be taken (see scanLeaf)
            findNN<with_removed>(branch.node_, branch.bsq, branch.rsq, result, vec, checks,
                                 maxChecks, heap, scratch);
        }
    }

    // Depth-first search, nearest centre first, skipping every subtree whose
    // ball lies wholly beyond the current worst distance. The stack holds each
    // pending child with its centre distance, visited in the recursive order.
    template <bool with_removed, typename Collector>
    void findExactNN(Collector& result, const ElementType* vec,
                     ChildScratch<DistanceType>& scratch) const
    {
        std::vector<std::pair<NodePtr, DistanceType> > todo;
        todo.reserve(64);
        todo.push_back(std::make_pair(root, distance(vec, root->center, veclen)));
        while (!todo.empty()) {
            NodePtr node = todo.back().first;
            const DistanceType bsq = todo.back().second;
            todo.pop_back();
            const DistanceType worst = result.worstDist();
            if (worst <= 0) return;  // nothing more can be taken (see scanLeaf)
            if (ballPruned(bsq, node->radius, worst)) continue;
            if (node->children.empty()) {
                scanLeaf<with_removed>(node, result, vec);
                continue;
            }
            getCenterOrdering(node, vec, scratch.order, scratch.dist);
            for (int k = branching; k-- > 0;) {
                todo.push_back(std::make_pair(node->children[scratch.order[k]], scratch.dist[k]));
            }
        }
    }

    // One best-bin-first descent from `node` (at squared distance bsq from
    // the query, of radius rsq) to a leaf; every child not taken is queued.
    // Stops before a leaf once the budget is spent and the result set is full.
    template <bool with_removed, typename Collector>
    void findNN(NodePtr node, DistanceType bsq, DistanceType rsq, Collector& result,
                const ElementType* vec, int& checks, int maxChecks, Heap<Branch>& heap,
                ChildScratch<DistanceType>& scratch) const
    {
        for (;;) {
            if (ballPruned(bsq, rsq, result.worstDist())) return;
            if (node->children.empty()) {
                if (checks >= maxChecks && result.full()) return;
                checks += scanLeaf<with_removed>(node, result, vec);
                return;
            }
            int best = exploreNodeBranches(node, vec, heap, scratch.dist);
            bsq = scratch.dist[best];
            node = node->children[best];
            rsq = node->radius;
        }
    }

    // Queues every child but the nearest (ties to the lowest number) under
    // the priority d - cb_index * variance, in ascending child order, and
    // returns the nearest. dists receives the children's centre distances.
    int exploreNodeBranches(NodePtr node, const ElementType* q, Heap<Branch>& heap,
                            DistanceType* dists) const
    {
        childDistances(node, q, dists);
        int best = 0;
        for (int i = 1; i < branching; ++i) {
            if (dists[i] < dists[best]) best = i;
        }
        const DistanceType cb = static_cast<DistanceType>(cb_index);
        for (int i = 0; i < branching; ++i) {
            if (i == best) continue;
            const Node* child = node->children[i];
            heap.insert(Branch(node->children[i], dists[i] - cb * child->variance, dists[i],
                               child->radius));
        }
        return best;
    }

    // Children by ascending centre distance: an insertion sort in which a
    // child goes in front of the first stored distance that is >= its own,
    // so equidistant children come highest number first. dists[k] is the
    // distance of child order[k].
    void getCenterOrdering(NodePtr node, const ElementType* q, int* order,
                           DistanceType* dists) const
    {
        // Sorted in place: entries from i on still hold the raw distances.
        childDistances(node, q, dists);
        for (int i = 0; i < branching; ++i) {
            const DistanceType d = dists[i];
            int j = 0;
            while (j < i && dists[j] < d) ++j;
            for (int k = i; k > j; --k) {
                dists[k] = dists[k - 1];
                order[k] = order[k - 1];
            }
            dists[j] = d;
            order[j] = i;
        }
    }

    // dists[i] = the query's distance to child i's centre, for every child.
    void childDistances(const Node* node, const ElementType* q, DistanceType* dists) const
    {
        const typename Store::ChildList& children = node->children;
        distance.to_each(q, [&children](int i) { return Store::centreOf(children[i]); }, branching,
                         veclen, dists);
    }

    // Pruned when no point of the ball can be nearer than the worst distance
    // (the distance's own ball test).
    static bool ballPruned(DistanceType bsq, DistanceType rsq, DistanceType wsq)
    {
        return Distance::beyondBall(bsq, rsq, wsq);
    }

    // Offers the leaf's live points; returns how many were offered. Every
    // collector takes a point only when its distance is not at or above the
    // worst distance, so only those are handed over; once the worst is 0
    // (no squared distance is below it) the rest of the leaf cannot count.
    // The distances come four at a time, bounded by the worst distance as
    // the four begin: the worst only shrinks, so a point whose partial sum
    // passed that bound would have been refused, and every other distance
    // is exact; the points are still offered one by one, in leaf order.
    //
    // The leaf's rows are scattered over the point table: they are fetched a
    // few entries ahead.
    template <bool with_removed, typename Collector>
    int scanLeaf(NodePtr node, Collector& result, const ElementType* vec) const
    {
        int offered = 0;
        DistanceType worst = result.worstDist();
        const PointInfo* points = node->points.data();
        const int size = node->size;
        for (int i = 0; i < kAhead && i < size; ++i) prefetch_row(points[i].point, veclen);
        const PointInfo* four[4];
        DistanceType dist[4];
        int held = 0;
        for (int i = 0; i < size; ++i) {
            if (i + kAhead < size) prefetch_row(points[i + kAhead].point, veclen);
            const PointInfo& info = points[i];
            if (with_removed && removed_points.test(info.index)) continue;
            four[held++] = &info;
            if (held < 4) continue;
            held = 0;
            distances_of_four(distance, vec, four[0]->point, four[1]->point, four[2]->point,
                              four[3]->point, veclen, worst, dist, 0);
            for (int j = 0; j < 4; ++j) {
                ++offered;
                if (offer(result, dist[j], *four[j], worst)) return offered;
            }
        }
        for (int j = 0; j < held; ++j) {
            ++offered;
            if (offer(result, distance(four[j]->point, vec, veclen, worst), *four[j], worst)) {
                break;
            }
        }
        return offered;
    }

    // Hands a point below the worst distance to the collector and updates
    // worst; true once nothing more can be taken.
    template <typename Collector>
    static bool offer(Collector& result, DistanceType dist, const PointInfo& info,
                      DistanceType& worst)
    {
        if (dist >= worst) return false;
        result.addPoint(dist, static_cast<std::size_t>(static_cast<int>(info.index)));
        worst = result.worstDist();
        return worst <= 0;
    }
};

}  // namespace kmeans
}  // namespace nuvik

#endif
