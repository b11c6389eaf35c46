#ifndef NUVIK_KMEANSINDEX_H
#define NUVIK_KMEANSINDEX_H

#include <algorithm>
#include <climits>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "../core/allocator.h"
#include "../core/heap.h"
#include "../nn_index.h"
#include "../core/random.h"
#include "CenterChooser.h"

namespace nuvik {

// Hierarchical k-means tree: every inner node splits its points into
// branching_ clusters by a few Lloyd iterations from chosen centres; a
// cluster of fewer than branching_ points is a leaf. Each node keeps its
// centre, radius (largest squared distance of its points from the centre)
// and variance (mean squared distance). All random draws happen in the
// chooser, at build or insertion time; searches draw nothing.
//
// Building, copying, releasing and searching walk the tree with explicit
// stacks, so a degenerate tree (many coincident points with k-means++
// centres peel off one point per level) cannot exhaust the C stack.
template <typename Distance>
class KMeansIndex : public NNIndex<Distance> {
public:
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;
    typedef NNIndex<Distance> BaseClass;

    KMeansIndex(const Matrix<ElementType>& dataset,
                const IndexParams& params = KMeansIndexParams(), Distance d = Distance())
        : BaseClass(params, d), branching_(32), iterations_(11), centers_init_(CENTERS_RANDOM),
          cb_index_(0.4f), root_node_(nullptr), memory_counter_(0), chooser_(nullptr),
          pool_centre_bytes_(0)
    {
        branching_ = get_param(params, "branching", 32);
        iterations_ = get_param(params, "iterations", 11);
        if (iterations_ < 0) iterations_ = INT_MAX;
        centers_init_ = get_param(params, "centers_init", CENTERS_RANDOM);
        cb_index_ = get_param(params, "cb_index", 0.4f);
        chooser_ = createCenterChooser<Distance>(centers_init_, this->points_, this->veclen_,
                                                 this->distance_);
        this->setDataset(dataset);
    }

    KMeansIndex(const KMeansIndex& other)
        : BaseClass(other), branching_(other.branching_), iterations_(other.iterations_),
          centers_init_(other.centers_init_), cb_index_(other.cb_index_), root_node_(nullptr),
          memory_counter_(other.memory_counter_), chooser_(nullptr), pool_centre_bytes_(0)
    {
        // The copy's chooser reads the copy's own point table.
        chooser_ = createCenterChooser<Distance>(centers_init_, this->points_, this->veclen_,
                                                 this->distance_);
        try {
            copyTree(root_node_, other.root_node_);
        } catch (...) {
            releaseTree();
            delete chooser_;
            throw;
        }
    }

    virtual ~KMeansIndex()
    {
        delete chooser_;
        releaseTree();
    }

    BaseClass* clone() const { return new KMeansIndex(*this); }

    nuvik_algorithm_t getType() const { return INDEX_KMEANS; }

    // Pool bytes plus every centre array ever made by a build or an insertion
    // (memory_counter_ never decreases, also across rebuilds). The pool holds
    // the centres too, beside their nodes; they count once, in memory_counter_.
    int usedMemory() const
    {
        return pool_.used_bytes_ + pool_.wasted_bytes_ - pool_centre_bytes_ + memory_counter_;
    }

    void saveIndex(FILE* stream) { this->template saveAs<KMeansIndex>(stream); }

    void loadIndex(FILE* stream)
    {
        freeIndex();
        this->template loadAs<KMeansIndex>(stream);
    }

    // The kind's part of a saved index, after the common part: settings,
    // then the nodes.
    template <typename Archive>
    void serialize(Archive& ar)
    {
        if (!Archive::is_loading && root_node_ == nullptr) {
            throw NUVIKException("An index must be built before it is saved");
        }
        BaseClass::serialize(ar);
        ar & branching_ & iterations_ & memory_counter_ & cb_index_ & centers_init_;
        if (Archive::is_loading) {
            serialization::require_valid(branching_ >= 2, "the branching factor is below 2");
            replaceChooserFromFile(chooser_, centers_init_, this->points_, this->veclen_,
                                   this->distance_);
        }
        serializeTree(ar);
        if (Archive::is_loading) {
            // usedMemory adds it to the pool's bytes as an int.
            serialization::require_valid(
                memory_counter_ >= 0 && memory_counter_ <= INT_MAX - pool_.used_bytes_ - pool_.wasted_bytes_,
                "the memory count is out of range");
            this->index_params_["branching"] = branching_;
            this->index_params_["iterations"] = iterations_;
            this->index_params_["centers_init"] = centers_init_;
            this->index_params_["cb_index"] = cb_index_;
        }
    }

    // Inserts the rows one by one, or rebuilds once size_ exceeds
    // rebuild_threshold times the size at the last build (in float).
    void addPoints(const Matrix<ElementType>& points, float rebuild_threshold = 2)
    {
        const std::size_t old_size = this->size_;
        if (this->appendPoints(points, rebuild_threshold)) return;
        // Not built yet: the next build covers the new rows.
        if (root_node_ == nullptr) return;
        for (std::size_t i = 0; i < points.rows; ++i) {
            DistanceType d = this->distance_(root_node_->center, this->points_[old_size + i],
                                             this->veclen_);
            addPointToTree(root_node_, old_size + i, d);
        }
    }

    void findNeighbors(ResultSet<DistanceType>& result, const ElementType* vec,
                       const SearchParams& searchParams) const
    {
        if (this->removed_) {
            findNeighborsWithRemoved<true>(result, vec, searchParams);
        } else {
            findNeighborsWithRemoved<false>(result, vec, searchParams);
        }
    }

protected:
    struct PointInfo {
        std::size_t index;          // position in points_
        const ElementType* point;   // that point's coordinates
    };

    struct Node;

    // The children of an inner node. A node and its centre make one record
    // in pool_, and the records of siblings lie side by side, `stride` bytes
    // apart, so a search that compares a query with every child reads one
    // block of memory.
    class ChildList {
    public:
        ChildList() : first_(nullptr), count_(0), stride_(0) {}
        ChildList(Node* first, int count, int stride) : first_(first), count_(count), stride_(stride) {}

        std::size_t size() const { return static_cast<std::size_t>(count_); }
        bool empty() const { return count_ == 0; }
        Node* operator[](std::size_t i) const
        {
            return reinterpret_cast<Node*>(reinterpret_cast<char*>(first_) + i * stride_);
        }

    private:
        Node* first_;
        int count_;
        int stride_;
    };

    // A leaf has no children. Nodes live in pool_, each followed by its
    // centre; the index runs their destructors itself (releaseTree), walking
    // the tree without recursion.
    struct Node {
        DistanceType* center;       // veclen_ coordinates, right after the node
        DistanceType radius;
        DistanceType variance;
        int size;                   // points in the subtree
        ChildList children;
        std::vector<PointInfo> points;  // leaves only
    };
    typedef Node* NodePtr;
    typedef BranchStruct<NodePtr, DistanceType> BranchSt;

    // A split waiting on the build stack. `settled` marks a child that must
    // stay a leaf (see computeClustering).
    struct Pending {
        Pending(NodePtr n, int* i, int l, bool s) : node(n), indices(i), length(l), settled(s) {}
        NodePtr node;
        int* indices;
        int length;
        bool settled;
    };

    void buildIndexImpl()
    {
        if (branching_ < 2) throw NUVIKException("Branching factor must be at least 2");
        const int n = static_cast<int>(this->size_);
        std::vector<int> indices(n);
        for (int i = 0; i < n; ++i) indices[i] = i;
        root_node_ = newRecords(1);
        computeNodeStatistics(root_node_, indices);
        computeClustering(root_node_, indices.data(), n, branching_,
                          thread_request(this->buildCores()));
    }

    void freeIndex() { releaseTree(); }

    // Mean, radius and variance of the given points; the mean replaces the
    // node's centre (counted as a new centre array).
    void computeNodeStatistics(NodePtr node, const std::vector<int>& indices)
    {
        const std::size_t veclen = this->veclen_;
        const std::size_t m = indices.size();
        DistanceType* mean = node->center;
        memory_counter_ += static_cast<int>(veclen * sizeof(DistanceType));
        std::fill(mean, mean + veclen, DistanceType(0));
        for (std::size_t i = 0; i < m; ++i) {
            const ElementType* vec = this->points_[indices[i]];
            for (std::size_t k = 0; k < veclen; ++k) mean[k] += vec[k];
        }
        const DistanceType div_factor = DistanceType(1) / static_cast<DistanceType>(m);
        for (std::size_t k = 0; k < veclen; ++k) mean[k] *= div_factor;

        DistanceType radius = 0;
        DistanceType variance = 0;
        for (std::size_t i = 0; i < m; ++i) {
            DistanceType d = this->distance_(mean, this->points_[indices[i]], veclen);
            if (d > radius) radius = d;
            variance += d;
        }
        variance /= static_cast<DistanceType>(m);

        node->radius = radius;
        node->variance = variance;
    }

    // The working state of the splits of one computeClustering: the centre
    // rows, per-cluster radii and counts, and per position its cluster, the
    // nearest centre found and its distance.
    struct SplitWork {
        SplitWork(int b_, std::size_t veclen, int max_threads_)
            : b(b_), max_threads(max_threads_ > 1 ? max_threads_ : 1), threads(1),
              dcenters(static_cast<std::size_t>(b_) * veclen), radiuses(b_), count(b_),
              dists(worker_block<DistanceType>(b_) * max_threads),
              sums(worker_block<DistanceType>(b_ * veclen) * max_threads) {}

        void resize(int n, std::size_t veclen)
        {
            belongs_to.resize(n);
            winner.resize(n);
            best.resize(n);
            threads = threads_for(static_cast<double>(n) * b * (veclen > 0 ? veclen : 1),
                                  max_threads);
        }

        int b;
        int max_threads;
        int threads;                     // for the split at hand
        std::vector<DistanceType> dcenters;  // b rows of veclen_
        std::vector<DistanceType> radiuses;
        std::vector<int> count;
        std::vector<int> belongs_to;
        std::vector<int> saved;          // an earlier assignment (see refine)
        std::vector<int> winner;         // per position: the nearest centre row
        std::vector<DistanceType> best;  // and its distance
        std::vector<DistanceType> dists; // b per worker (worker_block)
        std::vector<DistanceType> sums;  // b rows of veclen_ per worker (worker_block)
    };

    static const int kChunkPoints = 512;      // positions per item of a shared pass
    static const int kAhead = 8;              // rows fetched ahead of a pass over points

    // Makes `node` stand for indices[0 .. indices_length-1] and builds its
    // subtree, reordering those entries so that every cluster's points form
    // one contiguous run. Splits are processed from an explicit stack in
    // depth-first, child-0-first order, the order of the chooser's draws.
    // The passes over the points of a large split run on up to `threads`
    // threads, each pass the same arithmetic in the same order as on one.
    void computeClustering(NodePtr node, int* indices, int indices_length, int branching,
                           int threads = 1)
    {
        const std::size_t veclen = this->veclen_;
        const int b = branching;

        std::vector<Pending> pending(1, Pending(node, indices, indices_length, false));
        std::vector<int> centers_idx(b);
        SplitWork w(b, veclen, threads);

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
                continue;
            }
            int centers_length = 0;
            (*chooser_)(b, idx, n, centers_idx.data(), centers_length);
            if (centers_length < b) {
                makeLeaf(nd, idx, n);
                continue;
            }

            for (int j = 0; j < b; ++j) {
                const ElementType* c = this->points_[centers_idx[j]];
                std::copy(c, c + veclen, &w.dcenters[j * veclen]);
            }
            std::fill(w.radiuses.begin(), w.radiuses.end(), DistanceType(0));
            std::fill(w.count.begin(), w.count.end(), 0);
            w.resize(n, veclen);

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
            for_each_chunk(n, kChunkPoints, w.threads, [&](int begin, int end, int) {
                for (int i = begin; i < end; ++i) {
                    w.best[i] = this->distance_(&w.dcenters[w.belongs_to[i] * veclen],
                                                this->points_[idx[i]], veclen);
                }
            });

            nd->children = newChildren(b);
            std::vector<PointInfo>().swap(nd->points);
            const std::size_t first_child = pending.size();
            int end = 0;
            for (int q = 0; q < b; ++q) {
                NodePtr child = nd->children[q];
                DistanceType* center = child->center;
                memory_counter_ += static_cast<int>(veclen * sizeof(DistanceType));
                std::copy(&w.dcenters[q * veclen], &w.dcenters[q * veclen] + veclen, center);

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
                pending.push_back(Pending(child, idx + start, end - start, settled));
            }
            std::reverse(pending.begin() + first_child, pending.end());
        }
    }

    // Inserts the point at `index` below `node`, whose centre lies at
    // `dist_to_pivot` from it; a leaf that reaches branching_ points is split.
    void addPointToTree(NodePtr node, std::size_t index, DistanceType dist_to_pivot)
    {
        const ElementType* point = this->points_[index];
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
                if (static_cast<int>(indices.size()) >= branching_) {
                    computeClustering(node, indices.data(), static_cast<int>(indices.size()),
                                      branching_);
                }
                return;
            }

            int closest = 0;
            DistanceType dist = this->distance_(node->children[0]->center, point, this->veclen_);
            for (int i = 1; i < branching_; ++i) {
                DistanceType d = this->distance_(node->children[i]->center, point, this->veclen_);
                if (d < dist) {
                    dist = d;
                    closest = i;
                }
            }
            node = node->children[closest];
            dist_to_pivot = dist;
        }
    }

    // Deep copy of `src` into this index's pool; the centres are copied
    // without counting them in memory_counter_, and leaf entries point at
    // this index's rows.
    void copyTree(NodePtr& dst, const Node* src)
    {
        dst = nullptr;
        if (src == nullptr) return;
        const std::size_t veclen = this->veclen_;
        dst = newRecords(1);
        std::vector<std::pair<NodePtr, const Node*> > todo(1, std::make_pair(dst, src));
        while (!todo.empty()) {
            NodePtr d = todo.back().first;
            const Node* s = todo.back().second;
            todo.pop_back();

            std::copy(s->center, s->center + veclen, d->center);
            d->radius = s->radius;
            d->variance = s->variance;
            d->size = s->size;
            if (s->children.empty()) {
                d->points = s->points;
                for (std::size_t i = 0; i < d->points.size(); ++i) {
                    d->points[i].point = this->points_[d->points[i].index];
                }
            } else {
                d->children = newChildren(static_cast<int>(s->children.size()));
                for (std::size_t i = s->children.size(); i-- > 0;) {
                    todo.push_back(std::make_pair(d->children[i], s->children[i]));
                }
            }
        }
    }

    // The nodes in pre-order through an explicit stack, each inner node with
    // the number of its children done and the sizes they hold.
    struct FileFrame {
        NodePtr node;
        std::size_t next_child;
        long long child_sizes;
    };

    template <typename Archive>
    void serializeTree(Archive& ar)
    {
        std::vector<bool> seen(Archive::is_loading ? this->size_ : 0, false);
        std::size_t entries = 0;
        if (Archive::is_loading) root_node_ = newRecords(1);
        serializeNode(ar, root_node_, seen, entries);
        std::vector<FileFrame> todo;
        if (!root_node_->children.empty()) todo.push_back(FileFrame{root_node_, 0, 0});
        while (!todo.empty()) {
            const NodePtr parent = todo.back().node;
            if (todo.back().next_child == parent->children.size()) {
                serialization::require_valid(todo.back().child_sizes == parent->size,
                                             "a node's size is not the sum of its children's");
                todo.pop_back();
                if (!todo.empty()) todo.back().child_sizes += parent->size;
                continue;
            }
            const NodePtr child = parent->children[todo.back().next_child++];
            serializeNode(ar, child, seen, entries);
            if (child->children.empty()) {
                todo.back().child_sizes += child->size;
            } else {
                todo.push_back(FileFrame{child, 0, 0});
            }
        }
        serialization::require_valid(!Archive::is_loading || entries == this->size_,
                                     "the leaves do not hold every point");
    }

    // One node: centre, radius, variance, size, children count, and for a
    // leaf its point positions. On loading, a leaf's size is its number of
    // entries, each position is below size_ and in one leaf only, and an
    // inner node has exactly branching_ children and at least that many points.
    template <typename Archive>
    void serializeNode(Archive& ar, NodePtr node, std::vector<bool>& seen, std::size_t& entries)
    {
        using serialization::require_valid;
        const bool loading = Archive::is_loading;
        const std::size_t veclen = this->veclen_;
        if (loading) ar.expect(veclen, sizeof(DistanceType));
        ar.values(node->center, veclen);
        ar & node->radius & node->variance & node->size;
        std::size_t children = node->children.size();
        ar & children;
        if (children > 0) {
            if (loading) {
                require_valid(children == static_cast<std::size_t>(branching_),
                              "an inner node does not have as many children as the branching factor");
                require_valid(node->size >= branching_, "an inner node holds too few points");
                // A child is at least its centre, four numbers and a count.
                ar.expect(children, veclen * sizeof(DistanceType) + 36);
                node->children = newChildren(static_cast<int>(children));
            }
            return;
        }
        // A tree that is one leaf shows branching_ nowhere else; the search
        // makes room for that many children per query.
        require_valid(!loading || node != root_node_ || branching_ <= kMaxLeafTreeBranching,
                      "the branching factor is too large");
        std::size_t count = node->points.size();
        ar & count;
        if (loading) {
            require_valid(node->size >= 0 && count == static_cast<std::size_t>(node->size),
                          "a leaf's size is not its number of points");
            ar.expect(count, sizeof(std::size_t));
            node->points.resize(count);
        }
        for (std::size_t i = 0; i < count; ++i) {
            PointInfo& info = node->points[i];
            ar & info.index;
            if (loading) {
                require_valid(info.index < this->size_ && !seen[info.index],
                              "a leaf holds a position twice or beyond the points");
                seen[info.index] = true;
                info.point = this->points_[info.index];
            }
        }
        entries += count;
    }

    // Runs every node's destructor (freeing the leaves' point lists), then
    // returns the pool's blocks, centres included. memory_counter_ is left
    // as it is.
    void releaseTree()
    {
        if (root_node_ != nullptr) {
            std::vector<NodePtr> todo(1, root_node_);
            while (!todo.empty()) {
                NodePtr node = todo.back();
                todo.pop_back();
                for (std::size_t i = 0; i < node->children.size(); ++i) {
                    if (node->children[i] != nullptr) todo.push_back(node->children[i]);
                }
                node->~Node();
            }
            root_node_ = nullptr;
        }
        pool_.free();
        pool_centre_bytes_ = 0;
    }

    // `count` zero records side by side in pool_, each a node whose centre
    // (veclen_ numbers, set by the caller) follows it.
    NodePtr newRecords(int count)
    {
        const std::size_t stride = recordBytes();
        if (count < 0 || static_cast<std::size_t>(count) > (INT_MAX / 2) / stride) {
            throw std::bad_alloc();
        }
        // Blocks of more than an eighth of a pool block get a block of their
        // own, so that at most an eighth of the pool is left unused.
        const int bytes = static_cast<int>(count * stride);
        char* block = static_cast<char*>(bytes > 1024 ? pool_.allocateAside(bytes)
                                                      : pool_.allocateMemory(bytes));
        for (int i = 0; i < count; ++i) {
            NodePtr node = ::new (static_cast<void*>(block + i * stride)) Node();
            node->center = centreOf(node);
        }
        pool_centre_bytes_ += static_cast<int>(count * this->veclen_ * sizeof(DistanceType));
        return reinterpret_cast<NodePtr>(block);
    }

    ChildList newChildren(int count)
    {
        return ChildList(newRecords(count), count, static_cast<int>(recordBytes()));
    }

    std::size_t recordBytes() const
    {
        return (sizeof(Node) + this->veclen_ * sizeof(DistanceType) + 15) & ~std::size_t(15);
    }

    static DistanceType* centreOf(const Node* node)
    {
        return reinterpret_cast<DistanceType*>(const_cast<char*>(reinterpret_cast<const char*>(node)) +
                                               sizeof(Node));
    }

    template <bool with_removed>
    void findNeighborsWithRemoved(ResultSet<DistanceType>& result, const ElementType* vec,
                                  const SearchParams& searchParams) const
    {
        if (root_node_ == nullptr) return;
        const int maxChecks = searchParams.checks;
        with_collector(result, [&](auto& collector) {
            ChildScratch<DistanceType> scratch(branching_);
            if (maxChecks == CHECKS_UNLIMITED) {
                findExactNN<with_removed>(root_node_, collector, vec, scratch);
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
    // nothing more can be taken). The queue's capacity is size_.
    template <bool with_removed, typename Collector>
    void findApproximateNN(Collector& result, const ElementType* vec, int maxChecks,
                           ChildScratch<DistanceType>& scratch) const
    {
        QueryState<SearchState> state;
        Heap<Branch>& heap = state->heap;
        heap.reset(static_cast<int>(this->size_));
        int checks = 0;
        findNN<with_removed>(root_node_, this->distance_(vec, root_node_->center, this->veclen_),
                             root_node_->radius, result, vec, checks, maxChecks, heap, scratch);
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
    void findExactNN(NodePtr root, Collector& result, const ElementType* vec,
                     ChildScratch<DistanceType>& scratch) const
    {
        std::vector<std::pair<NodePtr, DistanceType> > todo;
        todo.reserve(64);
        todo.push_back(std::make_pair(root, this->distance_(vec, root->center, this->veclen_)));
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
            for (int k = branching_; k-- > 0;) {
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
    // the priority d - cb_index_ * variance, in ascending child order, and
    // returns the nearest. dists receives the children's centre distances.
    int exploreNodeBranches(NodePtr node, const ElementType* q, Heap<Branch>& heap,
                            DistanceType* dists) const
    {
        childDistances(node, q, dists);
        int best = 0;
        for (int i = 1; i < branching_; ++i) {
            if (dists[i] < dists[best]) best = i;
        }
        const DistanceType cb = static_cast<DistanceType>(cb_index_);
        for (int i = 0; i < branching_; ++i) {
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
        for (int i = 0; i < branching_; ++i) {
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
        const ChildList& children = node->children;
        this->distance_.to_each(q, [&children](int i) { return centreOf(children[i]); },
                                branching_, this->veclen_, dists);
    }

private:
    // Pruned when the query's distance to the centre exceeds the radius plus
    // the worst distance, tested on squares: sqrt(bsq) > sqrt(rsq) + sqrt(wsq).
    // Values that are not numbers never prune.
    static bool ballPruned(DistanceType bsq, DistanceType rsq, DistanceType wsq)
    {
        DistanceType val = bsq - rsq - wsq;
        if (val > 0) {
            DistanceType val2 = val * val - rsq * 4 * wsq;
            if (val2 > 0) return true;
        }
        return false;
    }

    // Offers the leaf's live points; returns how many were offered. Every
    // collector takes a point only when its distance is not at or above the
    // worst distance, so only those are handed over; once the worst is 0
    // (no squared distance is below it) the rest of the leaf cannot count.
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
        for (int i = 0; i < kAhead && i < size; ++i) prefetch_row(points[i].point, this->veclen_);
        for (int i = 0; i < size; ++i) {
            if (i + kAhead < size) prefetch_row(points[i + kAhead].point, this->veclen_);
            const PointInfo& info = points[i];
            if (with_removed && this->removed_points_.test(info.index)) continue;
            ++offered;
            const DistanceType dist = this->distance_(info.point, vec, this->veclen_);
            if (dist >= worst) continue;
            result.addPoint(dist, static_cast<std::size_t>(static_cast<int>(info.index)));
            worst = result.worstDist();
            if (worst <= 0) break;
        }
        return offered;
    }

    // The nearest of the b centre rows (strictly smaller wins, so ties go to
    // the lowest number); its distance in `best`. dists: room for b numbers.
    int nearestCenter(const ElementType* p, const DistanceType* centers, int b,
                      DistanceType& best, DistanceType* dists) const
    {
        const std::size_t veclen = this->veclen_;
        this->distance_.to_each(p, [centers, veclen](int j) { return centers + j * veclen; }, b,
                                veclen, dists);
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
        for_each_chunk(n, kChunkPoints, w.threads, [&](int begin, int end, int worker) {
            DistanceType* dists = &w.dists[worker_block<DistanceType>(w.b) * worker];
            for (int i = begin; i < end; ++i) {
                if (i + kAhead < end) prefetch_row(this->points_[idx[i + kAhead]], this->veclen_);
                w.winner[i] = nearestCenter(this->points_[idx[i]], w.dcenters.data(), w.b,
                                            w.best[i], dists);
            }
        });
    }

    // The Lloyd iterations of one split, at most iterations_ of them. One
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
        while (done < iterations_) {
            check_interrupt();
            const bool converged = lloydStep(idx, n, w);
            ++done;
            if (converged) return;
            ++lam;
            if (std::equal(w.saved.begin(), w.saved.end(), w.belongs_to.begin())) {
                const long long rest = (static_cast<long long>(iterations_) - done) % lam;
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

    // One iteration: means of the current assignment (one reciprocal per
    // cluster), reassignment to the nearest mean (ties to the lowest number),
    // then the empty-cluster repair. Returns whether nothing changed.
    bool lloydStep(const int* idx, int n, SplitWork& w) const
    {
        const std::size_t veclen = this->veclen_;
        const int b = w.b;
        std::fill(w.radiuses.begin(), w.radiuses.end(), DistanceType(0));
        // Each coordinate of a mean sums its cluster's points in position
        // order; threads share the coordinates, in runs of eight, each
        // summing into a block of its own (apart from the others' cache lines).
        for_each_chunk(static_cast<int>(veclen), 8, w.threads, [&](int first, int last, int worker) {
            const int width = last - first;
            DistanceType* sums = &w.sums[worker_block<DistanceType>(b * veclen) * worker];
            std::fill(sums, sums + b * width, DistanceType(0));
            for (int i = 0; i < n; ++i) {
                if (i + kAhead < n) prefetch_row(this->points_[idx[i + kAhead]] + first, width);
                const ElementType* vec = this->points_[idx[i]] + first;
                DistanceType* sum = sums + w.belongs_to[i] * width;
                for (int k = 0; k < width; ++k) sum[k] += vec[k];
            }
            for (int j = 0; j < b; ++j) {
                std::copy(sums + j * width, sums + (j + 1) * width, &w.dcenters[j * veclen + first]);
            }
        });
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
        for (int j = 0; j < b; ++j) {
            if (w.count[j] != 0) continue;
            int donor = (j + 1) % b;
            while (w.count[donor] <= 1) donor = (donor + 1) % b;
            for (int i = 0; i < n; ++i) {
                if (w.belongs_to[i] == donor) {
                    w.belongs_to[i] = j;
                    --w.count[donor];
                    ++w.count[j];
                    break;
                }
            }
            converged = false;
        }
        return converged;
    }

    bool allCoincide(const int* idx, int n) const
    {
        const ElementType* first = this->points_[idx[0]];
        for (int i = 1; i < n; ++i) {
            if (this->distance_(first, this->points_[idx[i]], this->veclen_) != 0) return false;
        }
        return true;
    }

    void makeLeaf(NodePtr node, const int* idx, int n)
    {
        node->points.resize(n);
        for (int i = 0; i < n; ++i) {
            node->points[i].index = static_cast<std::size_t>(idx[i]);
            node->points[i].point = this->points_[idx[i]];
        }
        node->children = ChildList();
    }

    KMeansIndex& operator=(const KMeansIndex&);

protected:
    int branching_;
    int iterations_;                    // negative settings are stored as INT_MAX
    nuvik_centers_init_t centers_init_;
    float cb_index_;                    // weight of a cluster's variance in the search
    NodePtr root_node_;
    PooledAllocator pool_;
    int memory_counter_;                // centre bytes ever allocated; never decreases
    CenterChooser<Distance>* chooser_;  // owned; reads this index's points_
    int pool_centre_bytes_;             // bytes of the centres pool_ holds now
};

}  // namespace nuvik

#endif
