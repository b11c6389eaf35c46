#ifndef NUVIK_KDTREEINDEX_H
#define NUVIK_KDTREEINDEX_H

// The randomized k-d forest: trees split on dimensions of high variance,
// searched together from one branch heap. A leaf kind: includes no other kind.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "../core/allocator.h"
#include "../core/heap.h"
#include "../nn_index.h"
#include "../core/random.h"
#include "forest_partition.h"

namespace nuvik {

// A forest of randomized k-d trees over the same points. Each tree splits at
// the sample mean of one of the five highest-variance dimensions, chosen at
// random, and every leaf holds exactly one point. A query descends every
// tree once, queues the branches it did not take in one shared priority
// queue, and goes on with the most promising one until it has examined
// `checks` points and its collector is full.
//
// checks = -1 searches the first tree only, depth-first and without a budget:
// a single-tree search, not an exact one. Its bound adds each cut's squared
// distance to the parent's bound even where the path already cut that
// dimension, so it can prune a branch that holds a nearer point.
//
// Every draw happens at build time on R's generator: per tree, size_ - 1 for
// the shuffle, then one per split in pre-order. Building, copying and
// searching walk the trees with explicit stacks, so a skewed tree cannot
// exhaust the C stack.
template <typename Distance>
class KDTreeIndex : public NNIndex<Distance> {
public:
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;
    typedef NNIndex<Distance> BaseClass;

    // A leaf has both children null; its cut_dim_ is then the position of its
    // point and point_ that point's row.
    struct Node {
        int cut_dim_;
        DistanceType cut_value_;
        ElementType* point_;
        Node* low_child_;
        Node* high_child_;
    };
    typedef Node* NodePtr;
    typedef BranchStruct<NodePtr, DistanceType> BranchSt;

    KDTreeIndex(const Matrix<ElementType>& dataset, const IndexParams& params,
                Distance d = Distance())
        : BaseClass(params, d), trees_(get_param(params, "trees", 4)), sample_mean_(nullptr),
          sample_var_(nullptr), split_threads_(1)
    {
        this->setDataset(dataset);
    }

    // Deep copy into a pool of its own; leaves point at the copy's own rows.
    KDTreeIndex(const KDTreeIndex& other)
        : BaseClass(other), trees_(other.trees_), sample_mean_(nullptr), sample_var_(nullptr),
          split_threads_(1), roots_(other.roots_.size(), nullptr)
    {
        for (std::size_t t = 0; t < roots_.size(); ++t) copyTree(roots_[t], other.roots_[t]);
    }

    virtual ~KDTreeIndex() { freeIndex(); }

    BaseClass* clone() const { return new KDTreeIndex(*this); }

    nuvik_algorithm_t getType() const { return INDEX_KDTREE; }

    int usedMemory() const
    {
        return static_cast<int>(pool_.used_bytes_ + pool_.wasted_bytes_ + 4 * this->size_);
    }

    void saveIndex(FILE* stream) { this->template saveAs<KDTreeIndex>(stream); }

    void loadIndex(FILE* stream)
    {
        freeIndex();
        this->template loadAs<KDTreeIndex>(stream);
    }

    // The kind's part of a saved index, after the common part: the number
    // of trees, then each tree's nodes.
    template <typename Archive>
    void serialize(Archive& ar)
    {
        if (!Archive::is_loading && roots_.size() != treesToBuild()) {
            throw NUVIKException("An index must be built before it is saved");
        }
        BaseClass::serialize(ar);
        ar & trees_;
        if (Archive::is_loading) {
            // A tree is at least one node of 13 bytes.
            ar.expect(treesToBuild(), 13);
            roots_.assign(treesToBuild(), nullptr);
        }
        for (std::size_t t = 0; t < roots_.size(); ++t) serializeTree(ar, roots_[t]);
        if (Archive::is_loading) {
            checkCuts();
            this->index_params_["trees"] = trees_;
        }
    }

    // Inserts the rows into every tree, or rebuilds once size_ exceeds
    // rebuild_threshold times the size at the last build (in float).
    void addPoints(const Matrix<ElementType>& points, float rebuild_threshold = 2)
    {
        const std::size_t old_size = this->size_;
        if (this->appendPoints(points, rebuild_threshold)) return;
        for (std::size_t i = old_size; i < this->size_; ++i) {
            for (std::size_t t = 0; t < roots_.size(); ++t) addPointToTree(roots_[t], i);
        }
    }

    // Reads checks and eps of the search parameters.
    void findNeighbors(ResultSet<DistanceType>& result, const ElementType* vec,
                       const SearchParams& searchParams) const
    {
        const float epsError = 1 + searchParams.eps;
        // Points without coordinates are all at the origin; the cuts read it.
        if (this->veclen_ == 0) vec = origin();
        if (searchParams.checks == CHECKS_UNLIMITED) {
            // The first tree only: a single-tree search, not an exact one.
            if (roots_.empty() || roots_[0] == nullptr) return;
            with_collector(result, [&](auto& collector) {
                if (this->removed_) {
                    searchLevelExact<true>(collector, vec, roots_[0], 0, epsError);
                } else {
                    searchLevelExact<false>(collector, vec, roots_[0], 0, epsError);
                }
            });
            return;
        }
        with_collector(result, [&](auto& collector) {
            if (this->removed_) {
                getNeighbors<true>(collector, vec, searchParams.checks, epsError);
            } else {
                getNeighbors<false>(collector, vec, searchParams.checks, epsError);
            }
        });
    }

protected:
    long long buildUnits() const
    {
        return trees_ > 0 ? static_cast<long long>(trees_) * static_cast<long long>(this->size_) : 0;
    }

    void buildIndexImpl()
    {
        const int n = static_cast<int>(this->size_);
        std::vector<int> ind(n);
        for (int i = 0; i < n; ++i) ind[i] = i;

        // A negative tree count builds no tree; an empty dataset gives null
        // roots without a draw, and every search then finds nothing.
        roots_.assign(trees_ > 0 ? trees_ : 0, nullptr);
        if (n == 0) return;

        SplitScratch scratch(*this);
        std::vector<Pending> pending;
        const int threads = n >= 2 * kSplitPoints ? thread_request(this->buildCores()) : 1;
        if (threads > 1) {
            buildTreesParallel(ind, threads);
            return;
        }
        for (std::size_t t = 0; t < roots_.size(); ++t) {
            shuffle(ind);
            roots_[t] = divideTree(ind.data(), n, pending);
        }
    }

    void freeIndex()
    {
        pool_.free();
        roots_.clear();
    }

private:
    static const int SAMPLE_MEAN = 101;  // points sampled for a split's statistics
    static const int RAND_DIM = 5;       // widest dimensions the cut is drawn from

    // Subtrees of fewer points are built whole by one worker of a parallel
    // build; larger ones are split one node at a time.
    static const int kSplitPoints = 2048;

    // Scans of at least this many points share their work when the split
    // runs with split_threads_ (the top splits of a parallel build).
    static const int kSharedPartition = 32768;

    // The threads of the splits made while it lives, on the calling thread.
    struct SplitThreads {
        KDTreeIndex& index;
        SplitThreads(KDTreeIndex& i, int threads) : index(i) { index.split_threads_ = threads; }
        ~SplitThreads() { index.split_threads_ = 1; }
    };

    // A subtree still to be built: its slot in the parent, its points, and
    // where its root stands in the tree's pre-order, among all nodes and
    // among the inner nodes (whose splits draw one number each). A subtree
    // of m points has 2m - 1 nodes, m - 1 of them inner.
    struct Pending {
        NodePtr* slot;
        int* ind;
        int count;
        int node;
        int draw;
    };

    // The nodes and draws of a tree built on one thread: taken as they come,
    // which is in pre-order.
    struct OnTheFly {
        KDTreeIndex& index;
        NodePtr node(int) { return new (index.pool_) Node(); }
        int draw(int, int num) const
        {
            const int rnd = randomIndex(num);
            NUVIK_CHECK(rnd >= 0 && rnd < num);
            return rnd;
        }
        static void poll(int count)
        {
            if (count >= 4096) check_interrupt();
        }
    };

    // The nodes and draws of a tree built on several threads, made on the
    // calling thread beforehand in the same order, and looked up by place.
    struct Prepared {
        std::vector<NodePtr> nodes;
        std::vector<int> draws;
        NodePtr node(int i) const { return nodes[i]; }
        int draw(int i, int) const { return draws[i]; }
        static void poll(int) {}
    };

    // sample_mean_ and sample_var_ live for one build, in one block that is
    // released also when the build fails.
    struct SplitScratch {
        KDTreeIndex& index;
        explicit SplitScratch(KDTreeIndex& i) : index(i)
        {
            index.sample_mean_ = new DistanceType[2 * index.veclen_];
            index.sample_var_ = index.sample_mean_ + index.veclen_;
        }
        ~SplitScratch()
        {
            delete[] index.sample_mean_;
            index.sample_mean_ = nullptr;
            index.sample_var_ = nullptr;
        }
    };

    static const ElementType* origin()
    {
        static const ElementType zero[1] = {0};
        return zero;
    }

    // In place, continuing from the order the previous tree left; one
    // unif_rand per swap, for i = 1 .. n - 1.
    static void shuffle(std::vector<int>& ind)
    {
        const int n = static_cast<int>(ind.size());
        for (int i = 1; i < n; ++i) std::swap(ind[i], ind[shuffleDraw(i)]);
    }

    // The draws of a shuffle of n entries, swaps[i] for i = 1 .. n - 1.
    static void shuffleDraws(int n, std::vector<int>& swaps)
    {
        swaps.resize(n > 0 ? n : 0);
        for (int i = 1; i < n; ++i) swaps[i] = shuffleDraw(i);
    }

    // The place that entry i swaps with: one unif_rand.
    static int shuffleDraw(int i)
    {
        const double j = std::floor(unif_rand() * (i + 1));
        // R's own generators stay below 1; a user-supplied one may not.
        NUVIK_CHECK(j >= 0 && j <= i);
        return static_cast<int>(j);
    }

    // Builds the tree over ind[0 .. count-1] (count >= 1) and returns its
    // root. Splits are decided in pre-order (node, low subtree, high
    // subtree), the order of the draws; `pending` is the reusable stack.
    NodePtr divideTree(int* ind, int count, std::vector<Pending>& pending)
    {
        NodePtr root = nullptr;
        OnTheFly source = {*this};
        Pending whole = {&root, ind, count, 0, 0};
        buildSubtree(whole, source, sample_mean_, sample_var_, pending);
        return root;
    }

    // The same tree on several threads (forest_parallel.h). Its 2 count - 1
    // nodes and count - 1 draws come prepared; `next()` runs on the calling
    // thread while the others build the small subtrees.
    template <typename Next>
    NodePtr divideTreeParallel(int* ind, int count, int threads, const Prepared& source, Next next);

    // The nodes and draws of a tree built on several threads (forest_parallel.h).
    void prepareTree(int count, Prepared& source);

    // Every tree on several threads (forest_parallel.h).
    void buildTreesParallel(std::vector<int>& ind, int threads);

    // Builds the subtree of `whole` in pre-order; `pending` is the stack.
    template <typename Source>
    void buildSubtree(const Pending& whole, Source& source, DistanceType* mean,
                      DistanceType* var, std::vector<Pending>& pending)
    {
        pending.clear();
        pending.push_back(whole);
        ProgressTally placed;
        while (!pending.empty()) {
            const Pending p = pending.back();
            pending.pop_back();
            source.poll(p.count);
            Pending low, high;
            if (makeNode(p, source, mean, var, low, high)) {
                pending.push_back(high);
                pending.push_back(low);
            } else {
                placed.add(1);
            }
        }
    }

    // Makes the root of p: a leaf for one point, otherwise an inner node
    // split with its draw, whose two subtrees (low, high) are returned still
    // to be built. Returns whether it split.
    template <typename Source>
    bool makeNode(const Pending& p, Source& source, DistanceType* mean, DistanceType* var,
                  Pending& low, Pending& high)
    {
        NodePtr node = source.node(p.node);
        *p.slot = node;
        if (p.count == 1) {
            node->cut_dim_ = p.ind[0];
            node->point_ = this->points_[p.ind[0]];
            return false;
        }
        int m, cut_dim;
        DistanceType cut_value;
        meanSplit(p.ind, p.count, m, cut_dim, cut_value, mean, var,
                  [&source, &p](int num) { return source.draw(p.draw, num); });
        node->cut_dim_ = cut_dim;
        node->cut_value_ = cut_value;
        low = Pending{&node->low_child_, p.ind, m, p.node + 1, p.draw + 1};
        high = Pending{&node->high_child_, p.ind + m, p.count - m, p.node + 2 * m, p.draw + m};
        return true;
    }

    // Chooses the cut of ind[0 .. count-1] (count >= 2), partitions ind
    // around it and returns the split offset in index, always in [1, count).
    // sample_mean and sample_var are veclen_ numbers of scratch; draw(num)
    // gives the split's random place among num dimensions.
    template <typename Draw>
    void meanSplit(int* ind, int count, int& index, int& cutfeat, DistanceType& cutval,
                   DistanceType* sample_mean, DistanceType* sample_var, Draw draw)
    {
        const std::size_t veclen = this->veclen_;
        if (veclen == 0) {
            // Every point is the same point and there is no dimension to
            // draw: halves, without a draw.
            cutfeat = 0;
            cutval = 0;
            index = count / 2;
            return;
        }
        std::fill(sample_mean, sample_mean + veclen, DistanceType(0));
        std::fill(sample_var, sample_var + veclen, DistanceType(0));

        // The first entries are a random sample: ind was shuffled.
        const int cnt = count < SAMPLE_MEAN ? count : SAMPLE_MEAN;
        for (int j = 0; j < cnt; ++j) {
            const ElementType* v = this->points_[ind[j]];
            for (std::size_t k = 0; k < veclen; ++k) sample_mean[k] += v[k];
        }
        const DistanceType div_factor = DistanceType(1) / cnt;
        for (std::size_t k = 0; k < veclen; ++k) sample_mean[k] *= div_factor;

        // The spread is not divided by cnt: only the ranking matters.
        for (int j = 0; j < cnt; ++j) {
            const ElementType* v = this->points_[ind[j]];
            for (std::size_t k = 0; k < veclen; ++k) {
                const DistanceType dist = v[k] - sample_mean[k];
                sample_var[k] += dist * dist;
            }
        }

        cutfeat = selectDivision(sample_var, draw);
        cutval = sample_mean[cutfeat];

        int lim1, lim2;
        planeSplit(ind, count, cutfeat, cutval, lim1, lim2);

        if (lim1 > count / 2) index = lim1;
        else if (lim2 < count / 2) index = lim2;
        else index = count / 2;

        // Every point on one side of the mean (also when it is not a
        // number): halves, so that the split always makes progress.
        if (lim1 == count || lim2 == 0) index = count / 2;
    }

    // One of the (at most) RAND_DIM dimensions of largest spread, drawn with
    // one randomIndex (draw); among equal spreads the lower dimension stays
    // in front.
    template <typename Draw>
    int selectDivision(const DistanceType* v, Draw draw) const
    {
        int num = 0;
        int topind[RAND_DIM];
        const int veclen = static_cast<int>(this->veclen_);
        for (int i = 0; i < veclen; ++i) {
            if (num < RAND_DIM || v[i] > v[topind[num - 1]]) {
                if (num < RAND_DIM) topind[num++] = i;
                else topind[num - 1] = i;
                int j = num - 1;
                while (j > 0 && v[topind[j]] > v[topind[j - 1]]) {
                    std::swap(topind[j], topind[j - 1]);
                    --j;
                }
            }
        }
        return topind[draw(num)];
    }

    // Reorders ind so that, along dimension cutfeat, [0, lim1) < cutval,
    // [lim1, lim2) == cutval and [lim2, count) > cutval. With coordinates
    // that are not numbers each scan still ends: every step moves a bound.
    void planeSplit(int* ind, int count, int cutfeat, DistanceType cutval, int& lim1, int& lim2)
    {
        lim1 = partitionPass<false>(ind, 0, count, cutfeat, cutval);
        lim2 = partitionPass<true>(ind, lim1, count, cutfeat, cutval);
    }

    // One scan from both ends over ind[left .. count-1]: points below the
    // cut (or at it, with or_equal) go to the front. Returns the boundary.
    // The front test is x < cut (x <= cut), the back test x >= cut (x > cut):
    // a coordinate that is not a number passes neither.
    template <bool or_equal>
    int partitionPass(int* ind, int left, int count, int cutfeat, DistanceType cutval) const
    {
        const auto stop_left = [&](int p) {
            return !below<or_equal>(coordinate(p, cutfeat), cutval);
        };
        const auto stop_right = [&](int p) {
            return !above<or_equal>(coordinate(p, cutfeat), cutval);
        };
        if (split_threads_ > 1 && count - left >= kSharedPartition) {
            return partition_from_both_ends(ind, left, count, stop_left, stop_right,
                                            split_threads_);
        }
        return scan_from_both_ends(ind, left, count, stop_left, stop_right);
    }

    template <bool or_equal>
    static bool below(DistanceType x, DistanceType cut) { return or_equal ? x <= cut : x < cut; }
    template <bool or_equal>
    static bool above(DistanceType x, DistanceType cut) { return or_equal ? x > cut : x >= cut; }

    DistanceType coordinate(int position, int dim) const { return this->points_[position][dim]; }

    // Descends to the leaf the point at `position` falls into and splits it
    // in the dimension where the two points differ most; a null root (a tree
    // built over no points) becomes a leaf.
    void addPointToTree(NodePtr& root, std::size_t position)
    {
        ElementType* point = this->points_[position];
        const ElementType* x = this->veclen_ == 0 ? origin() : point;
        if (root == nullptr) {
            root = newLeaf(static_cast<int>(position), point);
            return;
        }
        NodePtr node = root;
        while (node->low_child_ != nullptr || node->high_child_ != nullptr) {
            node = node->cut_value_ > x[node->cut_dim_] ? node->low_child_ : node->high_child_;
        }
        const ElementType* y = this->veclen_ == 0 ? origin() : node->point_;

        int div_feat = 0;
        DistanceType max_span = 0;
        for (std::size_t i = 0; i < this->veclen_; ++i) {
            const DistanceType span = std::abs(x[i] - y[i]);
            if (span > max_span) {
                max_span = span;
                div_feat = static_cast<int>(i);
            }
        }
        NodePtr mine = newLeaf(static_cast<int>(position), point);
        NodePtr theirs = newLeaf(node->cut_dim_, node->point_);
        const bool below = x[div_feat] < y[div_feat];
        node->low_child_ = below ? mine : theirs;
        node->high_child_ = below ? theirs : mine;
        node->cut_value_ = (x[div_feat] + y[div_feat]) * 0.5;
        node->cut_dim_ = div_feat;
        node->point_ = nullptr;
    }

    NodePtr newLeaf(int position, ElementType* point)
    {
        NodePtr leaf = new (pool_) Node();
        leaf->cut_dim_ = position;
        leaf->point_ = point;
        return leaf;
    }

    static bool isLeaf(const Node* node)
    {
        return node->low_child_ == nullptr && node->high_child_ == nullptr;
    }

    // What an approximate query queues and examines, kept by the worker
    // across queries.
    struct SearchState {
        Heap<BranchSt> heap;
        ExaminedSet checked;
    };

    // One descent of every tree, then the queued branches by increasing
    // bound while the budget lasts or the collector is not full. The heap
    // holds up to size_ branches and the examined set covers size_ points.
    template <bool with_removed, typename Collector>
    void getNeighbors(Collector& result, const ElementType* vec, int maxCheck,
                      float epsError) const
    {
        int checkCount = 0;
        QueryState<SearchState> state;
        Heap<BranchSt>& heap = state->heap;
        ExaminedSet& checked = state->checked;
        heap.reset(static_cast<int>(this->size_));
        checked.reset(this->size_);

        for (std::size_t t = 0; t < roots_.size(); ++t) {
            if (roots_[t] == nullptr) continue;
            searchLevel<with_removed>(result, vec, roots_[t], 0, checkCount, maxCheck,
                                      epsError, heap, checked);
        }
        BranchSt branch;
        while (heap.popMin(branch) && (checkCount < maxCheck || !result.full())) {
            searchLevel<with_removed>(result, vec, branch.node_, branch.min_dist_, checkCount,
                                      maxCheck, epsError, heap, checked);
        }
    }

    // Descends from node to one leaf, queuing every branch not taken under
    // its bound (the parent's bound plus the squared distance to the cut).
    template <bool with_removed, typename Collector>
    void searchLevel(Collector& result, const ElementType* vec, NodePtr node,
                     DistanceType mindist, int& checkCount, int maxCheck, float epsError,
                     Heap<BranchSt>& heap, ExaminedSet& checked) const
    {
        if (result.worstDist() < mindist) return;
        while (!isLeaf(node)) {
            const ElementType val = vec[node->cut_dim_];
            const DistanceType diff = val - node->cut_value_;
            NodePtr bestChild = diff < 0 ? node->low_child_ : node->high_child_;
            NodePtr otherChild = diff < 0 ? node->high_child_ : node->low_child_;
            const DistanceType new_distsq =
                mindist + this->distance_.accum_dist(val, node->cut_value_, node->cut_dim_);
            if (new_distsq * epsError < result.worstDist() || !result.full()) {
                heap.insert(BranchSt(otherChild, new_distsq));
            }
            node = bestChild;
        }
        // A point reached through several trees is examined and counted once.
        const int index = node->cut_dim_;
        if (with_removed && this->removed_points_.test(index)) return;
        if (checked.test(index)) return;
        if (checkCount >= maxCheck && result.full()) return;
        checked.set(index);
        ++checkCount;
        result.addPoint(this->distance_(node->point_, vec, this->veclen_),
                        static_cast<std::size_t>(index));
    }

    // A branch of searchLevelExact waiting for the nearer side to finish:
    // entered only if the worst distance is then still at least epsError
    // times the bound of its parent (not its own, larger bound).
    struct Deferred {
        NodePtr node;
        DistanceType parent_dist;
        DistanceType mindist;
    };

    // Holds the deferred branches of one query: on the C stack for the depths
    // balanced trees reach, on the heap beyond.
    class DeferredStack {
    public:
        DeferredStack() : size_(0) {}
        bool empty() const { return size_ == 0; }
        void push(const Deferred& d)
        {
            if (size_ < INLINE) local_[size_] = d;
            else spill_.push_back(d);
            ++size_;
        }
        Deferred pop()
        {
            --size_;
            if (size_ < INLINE) return local_[size_];
            Deferred d = spill_.back();
            spill_.pop_back();
            return d;
        }

    private:
        static const std::size_t INLINE = 96;
        Deferred local_[INLINE];
        std::vector<Deferred> spill_;
        std::size_t size_;
    };

    // Depth-first over one tree, nearer child first, without a budget and
    // without the examined set.
    template <bool with_removed, typename Collector>
    void searchLevelExact(Collector& result, const ElementType* vec, NodePtr node,
                          DistanceType mindist, float epsError) const
    {
        DeferredStack deferred;
        for (;;) {
            while (!isLeaf(node)) {
                const ElementType val = vec[node->cut_dim_];
                const DistanceType diff = val - node->cut_value_;
                NodePtr bestChild = diff < 0 ? node->low_child_ : node->high_child_;
                NodePtr otherChild = diff < 0 ? node->high_child_ : node->low_child_;
                Deferred d = {otherChild, mindist,
                              mindist + this->distance_.accum_dist(val, node->cut_value_, node->cut_dim_)};
                deferred.push(d);
                node = bestChild;
            }
            const int index = node->cut_dim_;
            if (!(with_removed && this->removed_points_.test(index))) {
                result.addPoint(this->distance_(node->point_, vec, this->veclen_),
                                static_cast<std::size_t>(index));
            }
            for (;;) {
                if (deferred.empty()) return;
                const Deferred d = deferred.pop();
                if (result.worstDist() >= epsError * d.parent_dist) {
                    node = d.node;
                    mindist = d.mindist;
                    break;
                }
            }
        }
    }

    // Trees a build makes: none for a count below 1.
    std::size_t treesToBuild() const { return trees_ > 0 ? static_cast<std::size_t>(trees_) : 0; }

    // One tree's nodes in pre-order through an explicit stack: cut_dim_
    // (for a leaf its point's position), cut_value_, the leaf flag. Both
    // children of an inner node are taken from the pool before the low one
    // is read. A tree over no points has no root; its file holds one leaf
    // in its place.
    template <typename Archive>
    void serializeTree(Archive& ar, NodePtr& root)
    {
        const bool loading = Archive::is_loading;
        Node placeholder = Node();
        if (loading && this->size_ > 0) root = new (pool_) Node();
        TreeCheck check(this->size_);
        std::vector<NodePtr> todo(1, root != nullptr ? root : &placeholder);
        while (!todo.empty()) {
            NodePtr node = todo.back();
            todo.pop_back();
            ar & node->cut_dim_ & node->cut_value_;
            bool leaf = isLeaf(node);
            ar & leaf;
            if (loading) {
                check.node(*node, leaf, this->veclen_);
                if (leaf) {
                    if (node != &placeholder) node->point_ = this->points_[node->cut_dim_];
                    continue;
                }
                node->low_child_ = new (pool_) Node();
                node->high_child_ = new (pool_) Node();
            }
            if (!leaf) {
                todo.push_back(node->high_child_);
                todo.push_back(node->low_child_);
            }
        }
        if (loading) check.finish();
    }

    // The checks of a loaded tree's nodes and of its splits against the
    // points (forest_checks.h).
    struct TreeCheck;
    class CutCheck;

    // Every loaded tree's splits against the points it is loaded over,
    // when they can be read.
    void checkCuts() const
    {
        if (!this->pointsReadable() || this->veclen_ == 0 || this->size_ == 0) return;
        CutCheck check(*this);
        for (std::size_t t = 0; t < roots_.size(); ++t) check.tree(roots_[t]);
        check.finish();
    }

    // Copies the tree under src into this index's pool, node by node, low
    // child before high child.
    void copyTree(NodePtr& dst, const Node* src)
    {
        dst = nullptr;
        if (src == nullptr) return;
        std::vector<std::pair<NodePtr*, const Node*> > todo(1, std::make_pair(&dst, src));
        while (!todo.empty()) {
            NodePtr* slot = todo.back().first;
            const Node* s = todo.back().second;
            todo.pop_back();
            NodePtr d = new (pool_) Node(*s);
            *slot = d;
            if (isLeaf(s)) {
                d->point_ = this->points_[s->cut_dim_];
                continue;
            }
            todo.push_back(std::make_pair(&d->high_child_, s->high_child_));
            todo.push_back(std::make_pair(&d->low_child_, s->low_child_));
        }
    }

    KDTreeIndex& operator=(const KDTreeIndex&);

protected:
    int trees_;                    // key "trees"
    DistanceType* sample_mean_;    // veclen_ entries, during a build only
    DistanceType* sample_var_;     // as above
    int split_threads_;            // threads of a split's scans (SplitThreads); 1 otherwise
    std::vector<NodePtr> roots_;   // one per tree; empty until built
    PooledAllocator pool_;         // owns every node of every tree
};

}  // namespace nuvik

#include "forest_checks.h"
#include "forest_parallel.h"

#endif
