#ifndef NUVIK_KMEANS_BUILD_H
#define NUVIK_KMEANS_BUILD_H

// Writing the k-means tree: the splits by Lloyd iterations from chosen
// centres, a node's statistics, and the insertion of one point. Stands on
// kmeans_tree.h; never includes KMeansIndex.h or the search.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "../core/dist.h"
#include "../exec/interrupt.h"
#include "../exec/parallel.h"
#include "CenterChooser.h"
#include "kmeans_tree.h"

namespace nuvik {
namespace kmeans {

// What a build reads of its index (the point table, the dimension, the
// distance, the chooser and the settings) and what it writes: the nodes,
// and memory_counter_, which it raises by every centre array it makes.
template <typename Distance>
struct Builder {
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;
    typedef NodeStore<Distance> Store;
    typedef typename Store::PointInfo PointInfo;
    typedef typename Store::ChildList ChildList;
    typedef typename Store::NodePtr NodePtr;

    Store& nodes;
    const std::vector<ElementType*>& points;
    std::size_t veclen;
    const Distance& distance;
    CenterChooser<Distance>& chooser;
    int branching;
    int iterations;                     // negative settings are stored as INT_MAX
    int& memory_counter;                // centre bytes ever allocated; never decreases

    // A split waiting on the build stack. `settled` marks a child that must
    // stay a leaf (see computeClustering).
    struct Pending {
        Pending(NodePtr n, int* i, int l, bool s) : node(n), indices(i), length(l), settled(s) {}
        NodePtr node;
        int* indices;
        int length;
        bool settled;
    };

    // Mean, radius and variance of the given points; the mean replaces the
    // node's centre (counted as a new centre array).
    void computeNodeStatistics(NodePtr node, const std::vector<int>& indices)
    {
        const std::size_t m = indices.size();
        DistanceType* mean = node->center;
        memory_counter += static_cast<int>(veclen * sizeof(DistanceType));
        std::fill(mean, mean + veclen, DistanceType(0));
        for (std::size_t i = 0; i < m; ++i) {
            const ElementType* vec = points[indices[i]];
            for (std::size_t k = 0; k < veclen; ++k) mean[k] += vec[k];
        }
        const DistanceType div_factor = DistanceType(1) / static_cast<DistanceType>(m);
        for (std::size_t k = 0; k < veclen; ++k) mean[k] *= div_factor;

        DistanceType radius = 0;
        DistanceType variance = 0;
        for (std::size_t i = 0; i < m; ++i) {
            DistanceType d = distance(mean, points[indices[i]], veclen);
            if (d > radius) radius = d;
            variance += d;
        }
        variance /= static_cast<DistanceType>(m);

        node->radius = radius;
        node->variance = variance;
    }

    // The working state of the splits of one computeClustering: the centre
    // rows, per-cluster radii and counts, and per position its cluster, the
    // nearest centre found and its distance; and each worker's own numbers,
    // held for the threads a split runs on, never for those it may ask for.
    struct SplitWork {
        SplitWork(int b_, std::size_t veclen, int max_threads_)
            : b(b_), max_threads(max_threads_ > 1 ? max_threads_ : 1), threads(1), chunk(1),
              dcenters(static_cast<std::size_t>(b_) * veclen), radiuses(b_), count(b_),
              starts(b_ + 1), cursor(b_) {}

        // Threads for a split of n positions: as its work pays for (see
        // piece_threads), in runs of positions of some kLeastPieceWork
        // coordinates each.
        void resize(int n, std::size_t veclen)
        {
            belongs_to.resize(n);
            winner.resize(n);
            best.resize(n);
            const double per_position = static_cast<double>(b) * (veclen > 0 ? veclen : 1);
            threads = piece_threads(n * per_position, max_threads);
            chunk = piece_positions(n, per_position, threads);
            const std::size_t t = static_cast<std::size_t>(threads);
            if (dists.size() < worker_block<DistanceType>(b) * t) {
                dists.resize(worker_block<DistanceType>(b) * t);
            }
            // One thread sums the means in one block; several use the
            // clusters' lists of positions (sumByCluster).
            const std::size_t rows = static_cast<std::size_t>(b) * veclen;
            if (sums.size() < rows) sums.resize(rows);
            if (threads > 1) members.resize(n);
        }

        // Bytes of the split's scratch: the workers' own numbers, the means'
        // rows and the positions by cluster.
        std::size_t scratchBytes() const
        {
            return (dists.size() + sums.size()) * sizeof(DistanceType) +
                   members.size() * sizeof(int);
        }

        int b;
        int max_threads;
        int threads;                     // for the split at hand
        int chunk;                       // positions per run of its passes
        std::vector<DistanceType> dcenters;  // b rows of veclen_
        std::vector<DistanceType> radiuses;
        std::vector<int> count;
        std::vector<int> belongs_to;
        std::vector<int> saved;          // an earlier assignment (see refine)
        std::vector<int> winner;         // per position: the nearest centre row
        std::vector<DistanceType> best;  // and its distance
        std::vector<DistanceType> dists; // b per worker (worker_block)
        std::vector<DistanceType> sums;  // b rows of veclen, the means on one thread
        std::vector<int> starts;         // b + 1: where each cluster's positions begin in members
        std::vector<int> cursor;         // b
        std::vector<int> members;        // positions by cluster, in order (several threads)
    };

    static const int kChunkCoordinates = 8;   // least coordinates per item of the means' pass

    // A split whose children are all leaves, its clustering left for the
    // end of the build: its node, its positions and its chosen centres.
    struct Deferred {
        NodePtr node;
        int* indices;
        int length;
        std::size_t centres;  // offset of its b centre indices in the build's list
    };

    // Makes `node` stand for indices[0 .. indices_length-1] and builds its
    // subtree, reordering those entries so that every cluster's points form
    // one contiguous run. Splits are processed from an explicit stack in
    // depth-first, child-0-first order, the order of the chooser's draws.
    // The passes over the points of a large split run on up to `threads`
    // threads, each pass the same arithmetic in the same order as on one.
    //
    // On several threads, a split all of whose children must be leaves is
    // clustered after the stack is done, side by side with the other such
    // splits: with at least one iteration every cluster keeps a point, so
    // no child of a split of at most 2b - 2 points reaches b points, and its
    // clustering then decides nothing that a later draw depends on (the
    // later splits' sizes and positions, and the count of draws before
    // them). Its children are made where the one-thread build makes them,
    // so the pool hands out the same memory in the same order.
    void computeClustering(NodePtr node, int* indices, int indices_length, int threads = 1)
    {
        const int b = branching;

        std::vector<Pending> pending(1, Pending(node, indices, indices_length, false));
        std::vector<int> centers_idx(b);
        SplitWork w(b, veclen, threads);
        ProgressTally placed;
        const bool defer = threads > 1 && iterations >= 1;
        std::vector<Deferred> deferred;
        std::vector<int> deferred_centres;

        while (!pending.empty()) {
            check_interrupt();
            const Pending item = pending.back();
            pending.pop_back();
            NodePtr nd = item.node;
            int* idx = item.indices;
            const int n = item.length;
            nd->size = n;

            if (n < b || item.settled) {
                makeLeaf(nd, idx, n);
                placed.add(n);
                continue;
            }
            int centers_length = 0;
            chooser(b, idx, n, centers_idx.data(), centers_length);
            if (centers_length < b) {
                makeLeaf(nd, idx, n);
                placed.add(n);
                continue;
            }
            if (defer && n <= 2 * b - 2) {
                makeChildren(nd);
                deferred.push_back(Deferred{nd, idx, n, deferred_centres.size()});
                deferred_centres.insert(deferred_centres.end(), centers_idx.begin(),
                                        centers_idx.end());
                placed.add(n);
                continue;
            }

            w.resize(n, veclen);
            cluster(idx, n, centers_idx.data(), w);
            makeChildren(nd);
            const std::size_t first_child = pending.size();
            arrangeChildren(nd, idx, n, w, [&](NodePtr child, int* run, int length, bool settled) {
                pending.push_back(Pending(child, run, length, settled));
            });
            std::reverse(pending.begin() + first_child, pending.end());
        }
        clusterDeferred(deferred, deferred_centres, threads);
    }

    // The splits left for the end, each on one thread; their children are
    // leaves.
    void clusterDeferred(const std::vector<Deferred>& deferred, const std::vector<int>& centres,
                         int threads)
    {
        if (deferred.empty()) return;
        std::vector<SplitWork> works;
        const int workers = std::max(1, std::min(threads, static_cast<int>(deferred.size())));
        works.reserve(workers);
        for (int t = 0; t < workers; ++t) works.push_back(SplitWork(branching, veclen, 1));
        for_each_item(static_cast<int>(deferred.size()), workers, [&](int i, int worker) {
            const Deferred& d = deferred[i];
            SplitWork& w = works[worker];
            w.resize(d.length, veclen);
            cluster(d.indices, d.length, &centres[d.centres], w);
            arrangeChildren(d.node, d.indices, d.length, w,
                            [this](NodePtr child, int* run, int length, bool) {
                child->size = length;
                makeLeaf(child, run, length);
            });
        });
    }

    // The b children of a split node, with their centre arrays counted.
    void makeChildren(NodePtr nd)
    {
        nd->children = nodes.newChildren(branching, veclen);
        std::vector<PointInfo>().swap(nd->points);
        memory_counter += branching * static_cast<int>(veclen * sizeof(DistanceType));
    }

    // Clusters positions 0 .. n-1 from the chosen centres: w.dcenters, the
    // radii, counts and belongs_to of the final assignment, and in w.best
    // each position's distance to its own centre. w was resized for n.
    void cluster(const int* idx, int n, const int* centers_idx, SplitWork& w) const
    {
        const int b = w.b;
        for (int j = 0; j < b; ++j) {
            const ElementType* c = points[centers_idx[j]];
            std::copy(c, c + veclen, &w.dcenters[j * veclen]);
        }
        std::fill(w.radiuses.begin(), w.radiuses.end(), DistanceType(0));
        std::fill(w.count.begin(), w.count.end(), 0);

        // Ties go to the lowest cluster number (strictly smaller wins).
        nearestCenters(w, idx, n);
        for (int i = 0; i < n; ++i) {
            const int winner = w.winner[i];
            w.belongs_to[i] = winner;
            if (w.best[i] > w.radiuses[winner]) w.radiuses[winner] = w.best[i];
            ++w.count[winner];
        }

        refine(idx, n, w);

        // Each position's distance to its own centre, for the variances.
        for_each_chunk(n, w.chunk, w.threads, [&](int begin, int end, int) {
            for (int i = begin; i < end; ++i) {
                w.best[i] = distance(&w.dcenters[w.belongs_to[i] * veclen], points[idx[i]], veclen);
            }
        });
    }

    // Gives each child of the clustered `nd` its centre, radius and
    // variance, moves its points into one run of idx, and hands it to
    // take(child, run, length, settled), child 0 first.
    template <typename Take>
    void arrangeChildren(NodePtr nd, int* idx, int n, SplitWork& w, Take take) const
    {
        int end = 0;
        for (int q = 0; q < branching; ++q) {
            NodePtr child = nd->children[q];
            std::copy(&w.dcenters[q * veclen], &w.dcenters[q * veclen] + veclen, child->center);

            const int start = end;
            DistanceType variance = 0;
            // Positions before `end` belong to lower clusters already.
            for (int i = end; i < n; ++i) {
                if (w.belongs_to[i] != q) continue;
                variance += w.best[i];
                std::swap(idx[i], idx[end]);
                std::swap(w.belongs_to[i], w.belongs_to[end]);
                std::swap(w.best[i], w.best[end]);
                ++end;
            }
            variance /= static_cast<DistanceType>(w.count[q]);

            child->radius = w.radiuses[q];
            child->variance = variance;

            // Without refinement, coinciding centres can hand one child
            // every point; if those points all coincide, splitting it
            // again would repeat this split forever, so it is a leaf.
            const bool settled = (end - start == n) && allCoincide(idx + start, n);
            take(child, idx + start, end - start, settled);
        }
    }

    // Inserts the point at `index` below `node`, whose centre lies at
    // `dist_to_pivot` from it; a leaf that reaches branching points is split.
    void addPointToTree(NodePtr node, std::size_t index, DistanceType dist_to_pivot)
    {
        const ElementType* point = points[index];
        for (;;) {
            if (dist_to_pivot > node->radius) node->radius = dist_to_pivot;
            node->variance = (node->size * node->variance + dist_to_pivot) / (node->size + 1);
            node->size++;

            if (node->children.empty()) {
                PointInfo info;
                info.index = index;
                info.point = point;
                node->points.push_back(info);
                std::vector<int> indices(node->points.size());
                for (std::size_t i = 0; i < node->points.size(); ++i) {
                    indices[i] = static_cast<int>(node->points[i].index);
                }
                computeNodeStatistics(node, indices);
                if (static_cast<int>(indices.size()) >= branching) {
                    computeClustering(node, indices.data(), static_cast<int>(indices.size()));
                }
                return;
            }

            int closest = 0;
            DistanceType dist = distance(node->children[0]->center, point, veclen);
            for (int i = 1; i < branching; ++i) {
                DistanceType d = distance(node->children[i]->center, point, veclen);
                if (d < dist) {
                    dist = d;
                    closest = i;
                }
            }
            node = node->children[closest];
            dist_to_pivot = dist;
        }
    }

    // The nearest of the b centre rows (strictly smaller wins, so ties go to
    // the lowest number); its distance in `best`. dists: room for b numbers.
    int nearestCenter(const ElementType* p, const DistanceType* centers, int b,
                      DistanceType& best, DistanceType* dists) const
    {
        const std::size_t stride = veclen;
        distance.to_each(p, [centers, stride](int j) { return centers + j * stride; }, b, veclen,
                         dists);
        best = dists[0];
        int winner = 0;
        for (int j = 1; j < b; ++j) {
            if (dists[j] < best) {
                best = dists[j];
                winner = j;
            }
        }
        return winner;
    }

    // w.winner and w.best of positions 0 .. n-1, against the centre rows.
    void nearestCenters(SplitWork& w, const int* idx, int n) const
    {
        for_each_chunk(n, w.chunk, w.threads, [&](int begin, int end, int worker) {
            DistanceType* dists = &w.dists[worker_block<DistanceType>(w.b) * worker];
            for (int i = begin; i < end; ++i) {
                if (i + kAhead < end) prefetch_row(points[idx[i + kAhead]], veclen);
                w.winner[i] = nearestCenter(points[idx[i]], w.dcenters.data(), w.b, w.best[i],
                                            dists);
            }
        });
    }

    // The Lloyd iterations of one split, at most iterations of them. One
    // iteration is a function of the assignment it starts from alone, so
    // once an assignment recurs (found with Brent's cycle detection: rounding
    // can make coincident points alternate between two clusters) the rest of
    // the iterations repeat a known cycle; only the iterations that set the
    // final state within that cycle are run. The outcome equals that of
    // running every iteration.
    void refine(const int* idx, int n, SplitWork& w) const
    {
        w.saved.assign(w.belongs_to.begin(), w.belongs_to.begin() + n);
        long long power = 1, lam = 0;
        int done = 0;
        while (done < iterations) {
            check_interrupt();
            const bool converged = lloydStep(idx, n, w);
            ++done;
            if (converged) return;
            ++lam;
            if (std::equal(w.saved.begin(), w.saved.end(), w.belongs_to.begin())) {
                const long long rest = (static_cast<long long>(iterations) - done) % lam;
                for (long long r = 0; r < rest; ++r) lloydStep(idx, n, w);
                return;
            }
            if (lam == power) {
                w.saved.assign(w.belongs_to.begin(), w.belongs_to.begin() + n);
                power *= 2;
                lam = 0;
            }
        }
    }

    // The sums of every cluster's points into w.dcenters on `threads`
    // threads: each item a cluster and a run of its coordinates, summed over
    // the cluster's positions in increasing order.
    void sumByCluster(const int* idx, int n, SplitWork& w, int threads) const
    {
        const int b = w.b;
        w.starts[0] = 0;
        for (int j = 0; j < b; ++j) w.starts[j + 1] = w.starts[j] + w.count[j];
        std::copy(w.starts.begin(), w.starts.end() - 1, w.cursor.begin());
        for (int i = 0; i < n; ++i) w.members[w.cursor[w.belongs_to[i]]++] = i;

        // Runs of kChunkCoordinates at least: a row's cache line is read by
        // one item.
        const int dims = static_cast<int>(veclen);
        const int most = (dims + kChunkCoordinates - 1) / kChunkCoordinates;
        const int runs = std::max(1, std::min(most, (4 * threads + b - 1) / b));
        const int width = (dims + runs - 1) / runs;
        for_each_item(b * runs, threads, [&](int item, int) {
            const int j = item / runs;
            const int first = (item % runs) * width;
            const int last = std::min(dims, first + width);
            if (first >= last) return;
            DistanceType* sum = &w.dcenters[j * veclen + first];
            std::fill(sum, sum + (last - first), DistanceType(0));
            const int end = w.starts[j + 1];
            for (int m = w.starts[j]; m < end; ++m) {
                if (m + kAhead < end) {
                    prefetch_row(points[idx[w.members[m + kAhead]]] + first, last - first);
                }
                const ElementType* vec = points[idx[w.members[m]]] + first;
                for (int k = 0; k < last - first; ++k) sum[k] += vec[k];
            }
        });
    }

    // One iteration: means of the current assignment (one reciprocal per
    // cluster), reassignment to the nearest mean (ties to the lowest number),
    // then the empty-cluster repair. Returns whether nothing changed.
    bool lloydStep(const int* idx, int n, SplitWork& w) const
    {
        const int b = w.b;
        std::fill(w.radiuses.begin(), w.radiuses.end(), DistanceType(0));
        // Each coordinate of a mean sums its cluster's points in position
        // order. One thread does it in one pass over the positions; several
        // share the clusters and runs of their coordinates, each summing
        // over its cluster's list of positions, in order.
        const int mean_threads = piece_threads(static_cast<double>(n) * veclen, w.threads);
        if (mean_threads <= 1) {
            DistanceType* sums = w.sums.data();
            std::fill(sums, sums + b * veclen, DistanceType(0));
            for (int i = 0; i < n; ++i) {
                if (i + kAhead < n) prefetch_row(points[idx[i + kAhead]], veclen);
                const ElementType* vec = points[idx[i]];
                DistanceType* sum = sums + w.belongs_to[i] * veclen;
                for (std::size_t k = 0; k < veclen; ++k) sum[k] += vec[k];
            }
            std::copy(sums, sums + b * veclen, w.dcenters.begin());
        } else {
            sumByCluster(idx, n, w, mean_threads);
        }
        for (int j = 0; j < b; ++j) {
            const DistanceType div_factor = DistanceType(1) / static_cast<DistanceType>(w.count[j]);
            DistanceType* center = &w.dcenters[j * veclen];
            for (std::size_t k = 0; k < veclen; ++k) center[k] *= div_factor;
        }

        nearestCenters(w, idx, n);
        bool converged = true;
        for (int i = 0; i < n; ++i) {
            const int winner = w.winner[i];
            if (w.best[i] > w.radiuses[winner]) w.radiuses[winner] = w.best[i];
            if (winner != w.belongs_to[i]) {
                --w.count[w.belongs_to[i]];
                ++w.count[winner];
                w.belongs_to[i] = winner;
                converged = false;
            }
        }

        // Give every empty cluster the first point of the next cluster
        // (cyclically) that has more than one; n >= b guarantees one exists.
        // The radius takes the point in: after the last iteration it is
        // the child's, and the exact search must not prune the point away.
        for (int j = 0; j < b; ++j) {
            if (w.count[j] != 0) continue;
            int donor = (j + 1) % b;
            while (w.count[donor] <= 1) donor = (donor + 1) % b;
            for (int i = 0; i < n; ++i) {
                if (w.belongs_to[i] == donor) {
                    w.belongs_to[i] = j;
                    --w.count[donor];
                    ++w.count[j];
                    const DistanceType d = distance(&w.dcenters[j * veclen], points[idx[i]], veclen);
                    if (d > w.radiuses[j]) w.radiuses[j] = d;
                    break;
                }
            }
            converged = false;
        }
        return converged;
    }

    bool allCoincide(const int* idx, int n) const
    {
        const ElementType* first = points[idx[0]];
        for (int i = 1; i < n; ++i) {
            if (distance(first, points[idx[i]], veclen) != 0) return false;
        }
        return true;
    }

    void makeLeaf(NodePtr node, const int* idx, int n)
    {
        node->points.resize(n);
        for (int i = 0; i < n; ++i) {
            node->points[i].index = static_cast<std::size_t>(idx[i]);
            node->points[i].point = points[idx[i]];
        }
        node->children = ChildList();
    }
};

}  // namespace kmeans
}  // namespace nuvik

#endif
