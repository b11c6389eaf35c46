#ifndef NUVIK_HIERARCHICALCLUSTERINGINDEX_H
#define NUVIK_HIERARCHICALCLUSTERINGINDEX_H

// The hierarchical clustering index: trees of clusters around chosen pivots,
// searched together. A leaf kind: below the factory, it may use kmeans/CenterChooser.h.

#include <cstddef>
#include <utility>
#include <vector>

#include "../core/DynamicBitset.h"
#include "../core/allocator.h"
#include "../core/heap.h"
#include "../kmeans/CenterChooser.h"
#include "../nn_index.h"

namespace nuvik {

// Several trees whose inner nodes split their points into branching_
// clusters around pivots picked by a centre chooser, with no refinement:
// every point joins its nearest pivot. A query descends every tree towards
// the nearest pivot and explores the other children from one shared heap,
// nearest pivot first, until it has examined `checks` points and its
// collector is full. All random draws happen in the chooser, at build or
// insertion time.
//
// Building, inserting, copying and releasing walk the trees with explicit
// stacks, so no shape of the data can exhaust the C stack.
template <typename Distance>
class HierarchicalClusteringIndex : public NNIndex<Distance> {
public:
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;
    typedef NNIndex<Distance> BaseClass;

    HierarchicalClusteringIndex(const Matrix<ElementType>& dataset,
                                const IndexParams& params = IndexParams(),
                                Distance d = Distance())
        : BaseClass(params, d), branching_(32), trees_(4), centers_init_(CENTERS_RANDOM),
          leaf_max_size_(100), chooser_(nullptr)
    {
        branching_ = get_param(params, "branching", 32);
        centers_init_ = get_param(params, "centers_init", CENTERS_RANDOM);
        trees_ = get_param(params, "trees", 4);
        leaf_max_size_ = get_param(params, "leaf_max_size", 100);
        chooser_ = createCenterChooser<Distance>(centers_init_, this->points_, this->veclen_,
                                                 this->distance_);
        this->setDataset(dataset);
    }

    HierarchicalClusteringIndex(const HierarchicalClusteringIndex& other)
        : BaseClass(other), branching_(other.branching_), trees_(other.trees_),
          centers_init_(other.centers_init_), leaf_max_size_(other.leaf_max_size_),
          chooser_(nullptr)
    {
        // The copy's chooser reads the copy's own point table.
        chooser_ = createCenterChooser<Distance>(centers_init_, this->points_, this->veclen_,
                                                 this->distance_);
        try {
            roots_.resize(other.roots_.size(), nullptr);
            for (std::size_t t = 0; t < roots_.size(); ++t) copyTree(roots_[t], other.roots_[t]);
        } catch (...) {
            freeIndex();
            delete chooser_;
            throw;
        }
    }

    virtual ~HierarchicalClusteringIndex()
    {
        delete chooser_;
        freeIndex();
    }

    BaseClass* clone() const { return new HierarchicalClusteringIndex(*this); }

    nuvik_algorithm_t getType() const { return INDEX_HIERARCHICAL; }

    int usedMemory() const { return pool_.used_bytes_ + pool_.wasted_bytes_; }

    void saveIndex(FILE* stream) { this->template saveAs<HierarchicalClusteringIndex>(stream); }

    void loadIndex(FILE* stream)
    {
        freeIndex();
        this->template loadAs<HierarchicalClusteringIndex>(stream);
    }

    // The kind's part of a saved index, after the common part: settings,
    // then each tree's nodes. The leaf size is stored as "leaf_size"; the
    // refreshed map also carries it as "leaf_max_size", the key this kind
    // reads, so that a copy made from the map builds the same trees.
    template <typename Archive>
    void serialize(Archive& ar)
    {
        using serialization::require_valid;
        if (!Archive::is_loading && (trees_ < 0 || roots_.size() != static_cast<std::size_t>(trees_))) {
            throw NUVIKException("An index must be built before it is saved");
        }
        BaseClass::serialize(ar);
        ar & branching_ & trees_ & centers_init_ & leaf_max_size_;
        if (Archive::is_loading) {
            require_valid(branching_ >= 2, "the branching factor is below 2");
            require_valid(trees_ >= 0, "the number of trees is negative");
            replaceChooserFromFile(chooser_, centers_init_, this->points_, this->veclen_,
                                   this->distance_);
            // A tree is at least a root's pivot and counts.
            ar.expect(static_cast<std::size_t>(trees_), 24);
            roots_.assign(trees_, nullptr);
        }
        bool any_inner = false;
        for (std::size_t t = 0; t < roots_.size(); ++t) {
            if (Archive::is_loading) roots_[t] = new (pool_) Node();
            any_inner = serializeTree(ar, roots_[t]) || any_inner;
        }
        if (Archive::is_loading) {
            // Only an inner node shows the branching factor, whose room a
            // search makes per query.
            require_valid(any_inner || branching_ <= kMaxLeafTreeBranching,
                          "the branching factor is too large");
            checkClusters();
            this->index_params_["branching"] = branching_;
            this->index_params_["trees"] = trees_;
            this->index_params_["centers_init"] = centers_init_;
            this->index_params_["leaf_size"] = leaf_max_size_;
            this->index_params_["leaf_max_size"] = leaf_max_size_;
        }
    }

    // Inserts the rows one by one into every tree, or rebuilds once size_
    // exceeds rebuild_threshold times the size at the last build (in float).
    void addPoints(const Matrix<ElementType>& points, float rebuild_threshold = 2)
    {
        const std::size_t old_size = this->size_;
        if (this->appendPoints(points, rebuild_threshold)) return;
        // Not built yet (no trees): the next build covers the new rows.
        if (roots_.empty()) return;
        std::vector<DistanceType> dists(branching_);
        for (std::size_t r = 0; r < points.rows; ++r) {
            for (std::size_t t = 0; t < roots_.size(); ++t) {
                addPointToTree(roots_[t], old_size + r, dists.data());
            }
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

    // A leaf has no children; an inner node has exactly branching_. Nodes
    // live in pool_, but their vectors do not: freeIndex runs every node's
    // destructor before the pool is released.
    struct Node {
        const ElementType* pivot;   // row of pivot_index; null for a root
        std::size_t pivot_index;
        std::vector<Node*> children;
        std::vector<PointInfo> points;  // leaves only
    };
    typedef Node* NodePtr;
    typedef BranchStruct<NodePtr, DistanceType> BranchSt;

    static const int kAhead = 4;              // rows fetched ahead of a pass over points

    // A group of candidates waiting on the build stack for its node.
    struct Pending {
        Pending(NodePtr n, int* i, int l) : node(n), indices(i), length(l) {}
        NodePtr node;
        int* indices;
        int length;
    };

    long long buildUnits() const
    {
        return trees_ > 0 ? static_cast<long long>(trees_) * static_cast<long long>(this->size_) : 0;
    }

    void buildIndexImpl()
    {
        if (branching_ < 2) throw NUVIKException("Branching factor must be at least 2");
        if (trees_ < 0) throw NUVIKException("Number of trees must not be negative");
        try {
            const int n = static_cast<int>(this->size_);
            roots_.assign(trees_, nullptr);
            std::vector<int> ind(n);
            const int threads = thread_request(this->buildCores());
            for (int t = 0; t < trees_; ++t) {
                for (int i = 0; i < n; ++i) ind[i] = i;
                roots_[t] = new (pool_) Node();
                computeClustering(roots_[t], ind.data(), n, threads);
            }
        } catch (...) {
            // A partial forest is never searched.
            freeIndex();
            throw;
        }
    }

    // Destroys every node of every tree, then returns the pool's blocks.
    void freeIndex()
    {
        std::vector<NodePtr> todo;
        for (std::size_t t = 0; t < roots_.size(); ++t) {
            if (roots_[t] != nullptr) todo.push_back(roots_[t]);
        }
        while (!todo.empty()) {
            NodePtr node = todo.back();
            todo.pop_back();
            for (std::size_t j = 0; j < node->children.size(); ++j) {
                if (node->children[j] != nullptr) todo.push_back(node->children[j]);
            }
            node->~Node();
        }
        roots_.clear();
        pool_.free();
    }

    // Makes `node` stand for indices[0 .. indices_length-1] and builds its
    // subtree, reordering those entries so that every cluster's points form
    // one run. Groups are taken from an explicit stack, child 0 first, so
    // that a child's subtree (and its chooser draws) is complete before its
    // next sibling is split.
    // The labels of a large group are found on up to `threads` threads.
    void computeClustering(NodePtr node, int* indices, int indices_length, int threads = 1)
    {
        const int b = branching_;
        std::vector<Pending> pending(1, Pending(node, indices, indices_length));
        std::vector<int> centers(b);
        std::vector<const ElementType*> pivots(b);
        const int workers = threads > 1 ? threads : 1;
        std::vector<DistanceType> dists(worker_block<DistanceType>(b) * workers);
        std::vector<int> starts(b + 1);
        std::vector<int> labels;
        ProgressTally placed;

        while (!pending.empty()) {
            check_interrupt();
            const Pending item = pending.back();
            pending.pop_back();
            NodePtr nd = item.node;
            int* ind = item.indices;
            const int n = item.length;

            // No candidates: nothing for a chooser to choose from.
            if (n == 0 || n < leaf_max_size_) {
                makeLeaf(nd, ind, n);
                placed.add(n);
                continue;
            }
            int m = 0;
            (*chooser_)(b, ind, n, centers.data(), m);
            if (m < b) {
                makeLeaf(nd, ind, n);
                placed.add(n);
                continue;
            }
            for (int j = 0; j < b; ++j) pivots[j] = this->points_[centers[j]];
            labels.resize(n);
            const double per_point =
                static_cast<double>(b) * (this->veclen_ > 0 ? this->veclen_ : 1);
            const int label_threads = piece_threads(n * per_point, workers);
            for_each_chunk(n, piece_positions(n, per_point, label_threads), label_threads,
                           [&](int begin, int end, int worker) {
                DistanceType* d = &dists[worker_block<DistanceType>(b) * worker];
                for (int i = begin; i < end; ++i) {
                    if (i + kAhead < end) prefetchRow(this->points_[ind[i + kAhead]]);
                    labels[i] = nearestPivot(this->points_[ind[i]], pivots.data(), d);
                }
            });
            if (groupByLabel(ind, labels.data(), n, starts.data())) {
                // Every candidate joined one pivot (coinciding centres, or
                // distances that are not numbers): splitting that child
                // would meet the same candidates again, so this is a leaf.
                makeLeaf(nd, ind, n);
                placed.add(n);
                continue;
            }

            std::vector<NodePtr> children(b);
            for (int j = 0; j < b; ++j) {
                NodePtr child = new (pool_) Node();
                child->pivot_index = static_cast<std::size_t>(centers[j]);
                child->pivot = pivots[j];
                children[j] = child;
            }
            nd->children.swap(children);
            std::vector<PointInfo>().swap(nd->points);
            for (int j = b; j-- > 0;) {
                pending.push_back(Pending(nd->children[j], ind + starts[j],
                                          starts[j + 1] - starts[j]));
            }
        }
    }

    // Groups ind[0 .. n-1] by label 0, 1, ...: each entry of label j found
    // (scanning from the end of the groups before it) is swapped to the end
    // of group j, its label along. starts[j] .. starts[j+1] is group j.
    // Returns whether one group holds all n entries.
    bool groupByLabel(int* ind, int* labels, int n, int* starts) const
    {
        int end = 0;
        bool one_group = false;
        for (int j = 0; j < branching_; ++j) {
            starts[j] = end;
            for (int i = end; i < n; ++i) {
                if (labels[i] != j) continue;
                std::swap(ind[i], ind[end]);
                std::swap(labels[i], labels[end]);
                ++end;
            }
            one_group = one_group || end - starts[j] == n;
        }
        starts[branching_] = end;
        return one_group;
    }

    // Sends the point at `index` down to the leaf of the nearest pivots; a
    // leaf that reaches branching_ entries is clustered again.
    void addPointToTree(NodePtr node, std::size_t index, DistanceType* dists)
    {
        const ElementType* point = this->points_[index];
        while (!node->children.empty()) node = node->children[nearestChild(node, point, dists)];
        PointInfo info;
        info.index = index;
        info.point = point;
        node->points.push_back(info);
        if (static_cast<int>(node->points.size()) >= branching_) {
            std::vector<int> ind(node->points.size());
            for (std::size_t i = 0; i < ind.size(); ++i) {
                ind[i] = static_cast<int>(node->points[i].index);
            }
            computeClustering(node, ind.data(), static_cast<int>(ind.size()));
        }
    }

    // Deep copy of `src` into this index's pool; pivots and leaf entries
    // point at this index's own rows.
    void copyTree(NodePtr& dst, const Node* src)
    {
        dst = nullptr;
        if (src == nullptr) return;
        std::vector<std::pair<NodePtr*, const Node*> > todo(1, std::make_pair(&dst, src));
        while (!todo.empty()) {
            NodePtr* slot = todo.back().first;
            const Node* s = todo.back().second;
            todo.pop_back();

            NodePtr d = new (pool_) Node();
            *slot = d;
            d->pivot_index = s->pivot_index;
            if (s->pivot != nullptr) d->pivot = this->points_[s->pivot_index];
            d->points = s->points;
            for (std::size_t i = 0; i < d->points.size(); ++i) {
                d->points[i].point = this->points_[d->points[i].index];
            }
            d->children.resize(s->children.size(), nullptr);
            for (std::size_t j = s->children.size(); j-- > 0;) {
                if (s->children[j] != nullptr) {
                    todo.push_back(std::make_pair(&d->children[j], s->children[j]));
                }
            }
        }
    }

    // What a query queues and examines, kept by the worker across queries.
    struct SearchState {
        Heap<BranchSt> heap;
        ExaminedSet examined;
    };

    template <bool with_removed>
    void findNeighborsWithRemoved(ResultSet<DistanceType>& result, const ElementType* vec,
                                  const SearchParams& searchParams) const
    {
        if (roots_.empty()) return;
        with_collector(result, [&](auto& collector) {
            search<with_removed>(collector, vec, searchParams.checks);
        });
    }

    // Every tree's descent, then the queued branches by pivot distance. The
    // heap holds up to size_ branches and the examined set covers size_ points.
    template <bool with_removed, typename Collector>
    void search(Collector& result, const ElementType* vec, int maxChecks) const
    {
        QueryState<SearchState> state;
        Heap<BranchSt>& heap = state->heap;
        ExaminedSet& examined = state->examined;
        heap.reset(static_cast<int>(this->size_));
        examined.reset(this->size_);
        ChildScratch<DistanceType> scratch(branching_);
        int checkCount = 0;
        for (std::size_t t = 0; t < roots_.size(); ++t) {
            findNN<with_removed>(roots_[t], result, vec, checkCount, maxChecks, heap, examined,
                                 scratch.dist);
        }
        BranchSt branch;
        while (heap.popMin(branch)) {
            if (checkCount >= maxChecks && result.full()) break;
            findNN<with_removed>(branch.node_, result, vec, checkCount, maxChecks, heap, examined,
                                 scratch.dist);
        }
    }

    // Descends from `node` to a leaf through the nearest pivots, queueing
    // every other child under its pivot distance, then scans that leaf in
    // full unless the budget is spent and the collector full. Nothing is
    // pruned by the collector's worst distance.
    template <bool with_removed, typename Collector>
    void findNN(NodePtr node, Collector& result, const ElementType* vec, int& checkCount,
                int maxChecks, Heap<BranchSt>& heap, ExaminedSet& examined,
                DistanceType* dists) const
    {
        while (!node->children.empty()) {
            const int best = nearestChild(node, vec, dists);
            for (int j = 0; j < branching_; ++j) {
                if (j != best) heap.insert(BranchSt(node->children[j], dists[j]));
            }
            node = node->children[best];
        }
        if (checkCount >= maxChecks && result.full()) return;
        checkCount += scanLeaf<with_removed>(node, result, vec, examined);
    }

    // Offers every live point of the leaf not examined yet and returns how
    // many. The points are scattered over the point table: their rows are
    // fetched a few entries ahead, and their distances computed four at a
    // time, bounded by the worst distance as the four begin (the worst only
    // shrinks, and every collector refuses a distance at or above it, so a
    // partial sum past the bound is refused as the whole distance would
    // be); each is offered in the leaf's order.
    template <bool with_removed, typename Collector>
    int scanLeaf(NodePtr node, Collector& result, const ElementType* vec,
                 ExaminedSet& examined) const
    {
        const PointInfo* entries = node->points.data();
        const std::size_t count = node->points.size();
        const std::size_t veclen = this->veclen_;
        const std::size_t ahead = kAhead;
        for (std::size_t i = 0; i < ahead && i < count; ++i) prefetchRow(entries[i].point);
        const PointInfo* four[4];
        DistanceType dist[4];
        int held = 0;
        int offered = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (i + ahead < count) prefetchRow(entries[i + ahead].point);
            const PointInfo& entry = entries[i];
            if (with_removed && this->removed_points_.test(entry.index)) continue;
            if (examined.test(entry.index)) continue;
            examined.set(entry.index);
            ++offered;
            four[held++] = &entry;
            if (held < 4) continue;
            held = 0;
            distances_of_four(this->distance_, vec, four[0]->point, four[1]->point,
                              four[2]->point, four[3]->point, veclen, result.worstDist(), dist, 0);
            for (int j = 0; j < 4; ++j) result.addPoint(dist[j], four[j]->index);
        }
        for (int j = 0; j < held; ++j) {
            result.addPoint(this->distance_(four[j]->point, vec, veclen, result.worstDist()),
                            four[j]->index);
        }
        return offered;
    }

    void prefetchRow(const ElementType* row) const { prefetch_row(row, this->veclen_); }

private:
    // The number of the nearest of the branching_ pivots (a later one wins
    // only when strictly closer, so ties and distances that are not numbers
    // go to the lowest number); dists receives every pivot's distance.
    template <typename PivotOf>
    int nearestOf(const ElementType* vec, PivotOf pivot, DistanceType* dists) const
    {
        this->distance_.to_each(vec, pivot, branching_, this->veclen_, dists);
        int best = 0;
        for (int j = 1; j < branching_; ++j) {
            if (dists[j] < dists[best]) best = j;
        }
        return best;
    }

    int nearestPivot(const ElementType* vec, const ElementType* const* pivots,
                     DistanceType* dists) const
    {
        return nearestOf(vec, [pivots](int j) { return pivots[j]; }, dists);
    }

    // The children's pivots are scattered over the point table: their rows
    // are all requested before the first distance is computed.
    int nearestChild(const Node* node, const ElementType* vec, DistanceType* dists) const
    {
        const NodePtr* children = node->children.data();
        for (int j = 0; j < branching_; ++j) prefetchRow(children[j]->pivot);
        return nearestOf(vec, [children](int j) { return children[j]->pivot; }, dists);
    }

    // One tree's nodes in pre-order through an explicit stack: the pivot's
    // position and the number of children, and for a leaf its points'
    // positions. The root's pivot position is kept as read but names no
    // point. Returns whether the tree has an inner node.
    template <typename Archive>
    bool serializeTree(Archive& ar, NodePtr root)
    {
        using serialization::require_valid;
        const bool loading = Archive::is_loading;
        const std::size_t n = this->size_;
        std::vector<bool> seen(loading ? n : 0, false);
        std::size_t entries = 0, inner = 0;
        std::vector<NodePtr> todo(1, root);
        while (!todo.empty()) {
            NodePtr node = todo.back();
            todo.pop_back();
            ar & node->pivot_index;
            if (loading && node != root) {
                require_valid(node->pivot_index < n, "a pivot is beyond the points");
                node->pivot = this->points_[node->pivot_index];
            }
            std::size_t children = node->children.size();
            ar & children;
            if (children > 0) {
                if (loading) {
                    require_valid(children == static_cast<std::size_t>(branching_),
                                  "an inner node does not have as many children as the branching factor");
                    // Every split leaves at least two groups of points.
                    require_valid(++inner < std::max<std::size_t>(n, 1),
                                  "the tree has more nodes than its points allow");
                    // A child is at least its pivot and two counts.
                    ar.expect(children, 24);
                    node->children.resize(children, nullptr);
                    for (std::size_t j = 0; j < children; ++j) node->children[j] = new (pool_) Node();
                }
                for (std::size_t j = children; j-- > 0;) todo.push_back(node->children[j]);
                continue;
            }
            std::size_t count = node->points.size();
            ar & count;
            if (loading) {
                ar.expect(count, sizeof(std::size_t));
                node->points.resize(count);
            }
            for (std::size_t i = 0; i < count; ++i) {
                PointInfo& entry = node->points[i];
                ar & entry.index;
                if (loading) {
                    require_valid(entry.index < n && !seen[entry.index],
                                  "a leaf holds a position twice or beyond the points");
                    seen[entry.index] = true;
                    entry.point = this->points_[entry.index];
                }
            }
            entries += count;
        }
        require_valid(!loading || entries == n, "the leaves do not hold every point");
        return !root->children.empty();
    }

    // What a build leaves and every insertion keeps: a point under a child
    // is nearest that child's pivot among its siblings' (as the points are
    // now: the saved ones, or the caller's). Checked, within rounding, for
    // one point under each child (the pivot of its first child, or a leaf's
    // first entry), level by level from every root, for as many distances
    // as the index has points (at least kClusterDistances): the top levels,
    // which route the most points, in full; a small part of a read of the
    // file. Removed points are left out: a caller need not keep their rows.
    void checkClusters() const
    {
        // Null rows (the first look at a file without its points) and rows
        // that are all one row (a table of stride 0) are nearest every pivot
        // alike: there is nothing to check.
        if (this->size_ == 0 || this->points_.front() == nullptr) return;
        if (this->size_ > 1 && this->points_.front() == this->points_.back()) return;
        std::vector<DistanceType> dists(branching_);
        const std::size_t trees = std::max<std::size_t>(roots_.size(), 1);
        const std::size_t least = kClusterDistances;
        const std::size_t budget = std::max(this->size_, least);
        const std::size_t per_tree = budget / trees;
        std::vector<const Node*> level;
        for (std::size_t t = 0; t < roots_.size(); ++t) {
            std::size_t spent = 0;
            level.assign(1, roots_[t]);
            for (std::size_t next = 0; next < level.size() && spent < per_tree; ++next) {
                const Node* node = level[next];
                if (node->children.empty()) continue;
                check_interrupt();
                for (int j = 0; j < branching_; ++j) {
                    const Node* child = node->children[j];
                    level.push_back(child);
                    const std::size_t witness = firstLive(child);
                    if (isRemoved(child->pivot_index) || witness == kNone) continue;
                    checkNearest(node, j, witness, dists.data());
                    spent += branching_;
                }
            }
        }
    }

    // The position of a live point under `node`: the pivot of one of its
    // children, or an entry of the leaf; kNone when there is none.
    std::size_t firstLive(const Node* node) const
    {
        for (std::size_t k = 0; k < node->children.size(); ++k) {
            if (!isRemoved(node->children[k]->pivot_index)) return node->children[k]->pivot_index;
        }
        for (std::size_t i = 0; i < node->points.size(); ++i) {
            if (!isRemoved(node->points[i].index)) return node->points[i].index;
        }
        return kNone;
    }

    // The point at `position`, under child j of `node`, is not nearer a
    // live sibling's pivot by more than rounding; distances that are not
    // numbers compare with nothing.
    void checkNearest(const Node* node, int j, std::size_t position, DistanceType* dists) const
    {
        const NodePtr* children = node->children.data();
        this->distance_.to_each(this->points_[position],
                                [children](int i) { return children[i]->pivot; }, branching_,
                                this->veclen_, dists);
        DistanceType nearest = dists[j];
        for (int i = 0; i < branching_; ++i) {
            if (dists[i] < nearest && !isRemoved(children[i]->pivot_index)) nearest = dists[i];
        }
        serialization::require_valid(!(dists[j] > nearest + nearest * kClusterRounding),
                                     "a point is nearer another pivot than its cluster's");
    }

    bool isRemoved(std::size_t position) const
    {
        return this->removed_ && this->removed_points_.test(position);
    }

    static constexpr double kClusterRounding = 1e-6;  // relative
    static const std::size_t kClusterDistances = std::size_t(1) << 16;
    static const std::size_t kNone = ~std::size_t(0);

    void makeLeaf(NodePtr node, const int* ind, int n)
    {
        node->points.resize(n);
        for (int i = 0; i < n; ++i) {
            node->points[i].index = static_cast<std::size_t>(ind[i]);
            node->points[i].point = this->points_[ind[i]];
        }
        node->children.clear();
    }

    HierarchicalClusteringIndex& operator=(const HierarchicalClusteringIndex&);

protected:
    std::vector<NodePtr> roots_;        // one per tree
    PooledAllocator pool_;              // owns every node
    int branching_;
    int trees_;
    nuvik_centers_init_t centers_init_;
    int leaf_max_size_;                 // a group of fewer points is a leaf
    CenterChooser<Distance>* chooser_;  // owned; reads this index's points_
};

}  // namespace nuvik

#endif
