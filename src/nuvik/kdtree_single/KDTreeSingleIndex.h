#ifndef NUVIK_KDTREESINGLEINDEX_H
#define NUVIK_KDTREESINGLEINDEX_H

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "../core/collector_dispatch.h"
#include "../nn_index.h"
#include "query_order.h"
#include "search.h"
#include "tree_file.h"
#include "tree_layout.h"
#include "tuning.h"

namespace nuvik {

namespace kdtree_detail {

// Raised in a worker of a parallel build to abandon its subtree once the
// build is stopping (an interrupt, or another worker's failure).
struct BuildStopped {};

}  // namespace kdtree_detail

// One k-d tree over all points: each node splits its widest dimension at the
// middle of its points' exact range; leaves hold at most leaf_max_size_
// points. The search descends depth-first and prunes with the exact squared
// distance from the query to each cell (approximate only when eps > 0).
// The tree as stored is a kdtree_single::Tree (tree_layout.h).
template <typename Distance>
class KDTreeSingleIndex : public NNIndex<Distance> {
public:
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;
    typedef NNIndex<Distance> BaseClass;

    typedef kdtree_single::Tree<Distance> Tree;
    typedef typename Tree::Interval Interval;
    typedef typename Tree::BoundingBox BoundingBox;
    typedef typename Tree::IntVector IntVector;
    typedef typename Tree::Node Node;
    typedef typename Tree::NodeRef NodeRef;

    KDTreeSingleIndex(const Matrix<ElementType>& dataset,
                      const IndexParams& params = KDTreeSingleIndexParams(),
                      Distance d = Distance())
        : BaseClass(params, d),
          tree_(get_param(params, "leaf_max_size", 10), get_param(params, "reorder", true)),
          own_rows_(nullptr),
          own_rows_count_(0)
    {
        this->setDataset(dataset);
        tree_.veclen_ = this->veclen_;
    }

    // Deep copy: the copy owns its nodes, its reordered copy and, if this
    // index owns its points, their rows.
    KDTreeSingleIndex(const KDTreeSingleIndex& other)
        : BaseClass(other),
          tree_(other.tree_),
          own_rows_(nullptr),
          own_rows_count_(0)
    {
        const std::size_t veclen = this->veclen_;
        if (other.own_rows_ != nullptr) {
            const std::size_t count = other.own_rows_count_ * veclen;
            own_rows_ = new ElementType[count];
            own_rows_count_ = other.own_rows_count_;
            std::copy(other.own_rows_, other.own_rows_ + count, own_rows_);
            // Rows that lived in the other's block live at the same place in ours.
            std::less<const ElementType*> before;
            const ElementType* end = other.own_rows_ + count;
            for (std::size_t i = 0; i < other.points_.size(); ++i) {
                const ElementType* p = other.points_[i];
                if (!before(p, other.own_rows_) && before(p, end)) {
                    this->points_[i] = own_rows_ + (p - other.own_rows_);
                }
            }
        }
        const ElementType* copy = other.tree_.reordered_data_.data;
        if (copy != nullptr) {
            if (copy == other.own_rows_) {
                tree_.reordered_data_ = Matrix<ElementType>(own_rows_, other.tree_.reordered_data_.rows, veclen);
            } else {
                const std::size_t n = other.tree_.reordered_data_.rows * other.tree_.reordered_data_.cols;
                ElementType* block = new ElementType[n];
                std::copy(copy, copy + n, block);
                tree_.reordered_data_ = Matrix<ElementType>(block, other.tree_.reordered_data_.rows, veclen);
            }
        }
    }

    virtual ~KDTreeSingleIndex()
    {
        freeIndex();
        delete[] own_rows_;
    }

    BaseClass* clone() const { return new KDTreeSingleIndex(*this); }

    nuvik_algorithm_t getType() const { return INDEX_KDTREE_SINGLE; }

    // Nodes plus the permutation; the reordered copy of the points is not
    // counted. The largest int when the count does not fit.
    int usedMemory() const
    {
        const double bytes = static_cast<double>(tree_.nodes_.size()) * sizeof(Node) +
                             static_cast<double>(tree_.high_child_.size()) * sizeof(int) +
                             4.0 * static_cast<double>(this->size_);
        return bytes >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(bytes);
    }

    void saveIndex(FILE* stream) { this->template saveAs<KDTreeSingleIndex>(stream); }

    void loadIndex(FILE* stream)
    {
        freeIndex();
        this->template loadAs<KDTreeSingleIndex>(stream);
    }

    // The kind's part of a saved index, after the common part: settings,
    // root box, permutation, the reordered copy when kept, then the nodes.
    template <typename Archive>
    void serialize(Archive& ar)
    {
        if (!Archive::is_loading && !tree_.has_tree_ && this->size_ > 0) {
            throw NUVIKException("An index must be built before it is saved");
        }
        // The reordered copy stands in for the caller's points.
        if (tree_.reorder_) this->index_params_["save_dataset"] = false;
        BaseClass::serialize(ar);
        tree_.veclen_ = this->veclen_;
        ar & tree_.reorder_ & tree_.leaf_max_size_ & tree_.root_bounds_ & tree_.point_order_;
        if (Archive::is_loading) kdtree_single::checkPermutation(tree_, this->size_);
        if (tree_.reorder_) kdtree_single::serializeReordered(ar, tree_, this->size_);
        if (Archive::is_loading) {
            kdtree_single::loadTree(ar, tree_, this->size_);
            tree_.settleSearch(passThreads());
            this->index_params_["leaf_max_size"] = tree_.leaf_max_size_;
            this->index_params_["reorder"] = tree_.reorder_;
        } else {
            kdtree_single::saveTree(ar, tree_);
        }
    }

    // Every addition rebuilds the whole tree; rebuild_threshold is ignored.
    void addPoints(const Matrix<ElementType>& points, float /*rebuild_threshold*/ = 2)
    {
        NUVIK_CHECK_MSG(points.cols == this->veclen_, "1");
        this->extendDataset(points);
        this->buildIndex();
    }

    // Hands the index the block that holds its dataset's rows, exactly as
    // attached (row i of the dataset at block + i * veclen), allocated with
    // new[]: the index frees it. The next build then puts those rows in tree
    // order where they are, instead of copying them: with reordering on,
    // the block becomes the reordered copy, and the index's points refer to
    // it, so the caller may drop its own rows.
    void adoptDataset(ElementType* block)
    {
        NUVIK_CHECK(own_rows_ == nullptr);
        NUVIK_CHECK(pointsInBlock(block));
        own_rows_ = block;
        own_rows_count_ = this->size_;
    }

    // Of the search parameters only eps is read. The drivers' collectors are
    // searched through direct calls; any other collector through its
    // virtual interface.
    void findNeighbors(ResultSet<DistanceType>& result, const ElementType* vec,
                       const SearchParams& searchParams) const
    {
        if (!tree_.has_tree_) return;
        const DynamicBitset* removed = this->removed_ ? &this->removed_points_ : nullptr;
        with_collector(result, [&](auto& collector) {
            typedef typename std::remove_reference<decltype(collector)>::type Collector;
            kdtree_single::Walk<Distance, Collector> walk(tree_, removed, this->points_.data(), this->distance_);
            walk.search(collector, vec, searchParams.eps);
        });
    }

    // A k-NN batch takes its queries in the order of the places where they
    // land when they follow the near side of every node down to a subtree of
    // few points: queries that meet the same nodes and points then follow
    // each other, and find them in the cache.
    std::vector<int> knnOrder(const Matrix<ElementType>& queries, const SearchParams& params) const
    {
        return kdtree_single::landingOrder(tree_, queries, params.cores);
    }

    // Sorts (place << 32 | query) keys by place, queries of one place in
    // the order given.
    void sortByPlace(std::vector<std::uint64_t>& keys) const
    {
        kdtree_single::sortByPlace(keys, tree_.point_order_.size());
    }

    // Read-only views for inspection; no tree before the first build.
    bool hasTree() const { return tree_.has_tree_; }
    NodeRef rootNode() const { return tree_.rootNode(); }
    NodeRef lowChild(const NodeRef& parent) const { return tree_.lowChild(parent); }
    NodeRef highChild(const NodeRef& parent) const { return tree_.highChild(parent); }
    const Node& node(const NodeRef& ref) const { return tree_.node(ref); }
    // Most inner nodes on a path from the root to a leaf.
    int depth() const { return tree_.depth(); }
    const BoundingBox& rootBounds() const { return tree_.root_bounds_; }
    const IntVector& pointOrder() const { return tree_.point_order_; }
    const Matrix<ElementType>& reorderedData() const { return tree_.reordered_data_; }

protected:
    void buildIndexImpl()
    {
        const std::size_t n = this->size_;
        const std::size_t veclen = this->veclen_;
        NUVIK_CHECK(n <= static_cast<std::size_t>(INT_MAX));
        tree_.veclen_ = veclen;
        const int threads = passThreads();
        const long long count = static_cast<long long>(n);
        reserve_large(tree_.point_order_, n);
        tree_.point_order_.resize(n);
        int* order = tree_.point_order_.data();
        parallel_for(count, threads, [order](long long i) { order[i] = static_cast<int>(i); });

        // An empty dataset gives an empty tree: nothing is read and every
        // search returns at once.
        if (n == 0) {
            tree_.root_bounds_.clear();
            return;
        }

        // The rows in the order of point_order_: every swap there is made
        // here too, so that the scans of a node read contiguous rows and the
        // finished block is the reordered copy. An adopted block in position
        // order is used where it is; otherwise the rows are copied.
        const bool in_place = own_rows_ != nullptr && own_rows_count_ == n && pointsInBlock(own_rows_);
        ElementType* rows = in_place ? own_rows_ : new ElementType[n * veclen];
        if (!in_place) advise_huge_pages(rows, n * veclen * sizeof(ElementType));
        try {
            if (!in_place) copyRows(rows);
            const bool has_nan = computeBoundingBox(rows, tree_.root_bounds_);
            const std::size_t slots = static_cast<std::size_t>(tree_.reservedSlots(static_cast<int>(n)));
            reserve_large(tree_.nodes_, slots);
            tree_.nodes_.resize(slots);
            tree_.high_child_.clear();
            BuildState state(rows, tree_.point_order_.data(), tree_.nodes_.data(), veclen, tree_.leafLimit(), has_nan);
            tree_.max_depth_ = buildTree(state, static_cast<int>(n));
            if (tree_.leaf_max_size_ != 1) compactNodes();
        } catch (...) {
            // Rows and places moved together, so the points stay where they are found.
            if (in_place) {
                pointIntoRows(rows);
            } else {
                delete[] rows;
            }
            tree_.nodes_ = NodeVector();
            tree_.high_child_ = IntVector();
            tree_.max_depth_ = 0;
            throw;
        }
        if (in_place) pointIntoRows(rows);
        if (tree_.reorder_) {
            tree_.reordered_data_ = Matrix<ElementType>(rows, n, veclen);
        } else if (!in_place) {
            delete[] rows;
        }
        tree_.has_tree_ = true;
        tree_.settleSearch(passThreads());
    }

    void freeIndex()
    {
        if (tree_.reordered_data_.data != nullptr && tree_.reordered_data_.data != own_rows_) {
            delete[] tree_.reordered_data_.data;
        }
        tree_.reordered_data_ = Matrix<ElementType>();
        tree_.nodes_ = NodeVector();
        tree_.high_child_ = IntVector();
        tree_.has_tree_ = false;
        tree_.max_depth_ = 0;
    }

private:
    typedef typename Tree::NodeVector NodeVector;

    // Threads for a build's passes over all points: those of the build once
    // there are many points.
    int passThreads() const
    {
        return this->size_ >= (std::size_t(1) << 16) ? thread_request(this->buildCores()) : 1;
    }

    // Whether point i is row i of `block`, for every i.
    bool pointsInBlock(const ElementType* block) const
    {
        ElementType* const* points = this->points_.data();
        const std::size_t veclen = this->veclen_;
        std::atomic<bool> all(true);
        parallel_for(static_cast<long long>(this->points_.size()), passThreads(), [&](long long i) {
            if (points[i] != block + static_cast<std::size_t>(i) * veclen) all.store(false, std::memory_order_relaxed);
        });
        return all.load();
    }

    // Row i of `rows` is the point at place i of point_order_.
    void pointIntoRows(ElementType* rows)
    {
        const std::size_t veclen = this->veclen_;
        const int* order = tree_.point_order_.data();
        ElementType** points = this->points_.data();
        const long long count = static_cast<long long>(tree_.point_order_.size());
        parallel_for(count, passThreads(), [&](long long i) {
            points[order[i]] = rows + static_cast<std::size_t>(i) * veclen;
        });
    }

    // The points in position order into `rows`, a run of consecutive rows
    // at a time, in a piece of the positions per thread.
    void copyRows(ElementType* rows) const
    {
        const std::size_t n = this->size_, veclen = this->veclen_;
        if (veclen == 0) return;
        ElementType* const* points = this->points_.data();
        const int threads = passThreads();
        parallel_for(threads, threads, [&](long long t) {
            const std::size_t end = n * (t + 1) / threads;
            std::size_t i = n * t / threads;
            while (i < end) {
                std::size_t j = i + 1;
                while (j < end && points[j] == points[j - 1] + veclen) ++j;
                std::memcpy(rows + i * veclen, points[i], (j - i) * veclen * sizeof(ElementType));
                i = j;
            }
        });
    }

    // The box of the rows (in position order); whether a coordinate is NaN.
    // On several threads each takes a run of rows and the runs' boxes are
    // joined in order, so that each bound is again the first row's to reach
    // it; NaN breaks that, and the rows are then taken in one run.
    bool computeBoundingBox(const ElementType* rows, BoundingBox& bbox) const
    {
        const std::size_t n = this->size_, veclen = this->veclen_;
        bbox.resize(veclen);
        const int threads = passThreads();
        if (threads > 1) {
            std::vector<Interval> boxes(static_cast<std::size_t>(threads) * veclen);
            std::vector<char> nan(static_cast<std::size_t>(threads), 0);
            parallel_for(threads, threads, [&](long long t) {
                const std::size_t begin = n * t / threads, end = n * (t + 1) / threads;
                nan[t] = boxOfRows(rows, begin, end, &boxes[t * veclen]) ? 1 : 0;
            });
            if (std::find(nan.begin(), nan.end(), 1) == nan.end()) {
                std::copy(boxes.begin(), boxes.begin() + veclen, bbox.begin());
                for (int t = 1; t < threads; ++t) {
                    const Interval* b = &boxes[t * veclen];
                    for (std::size_t i = 0; i < veclen; ++i) {
                        if (b[i].low_ < bbox[i].low_) bbox[i].low_ = b[i].low_;
                        if (b[i].high_ > bbox[i].high_) bbox[i].high_ = b[i].high_;
                    }
                }
                return false;
            }
        }
        return boxOfRows(rows, 0, n, bbox.data());
    }

    // The box of rows begin .. end - 1 (at least one), each bound from the
    // first row to reach it; whether a coordinate is NaN.
    bool boxOfRows(const ElementType* rows, std::size_t begin, std::size_t end, Interval* box) const
    {
        const std::size_t veclen = this->veclen_;
        bool has_nan = false;
        const ElementType* first = rows + begin * veclen;
        for (std::size_t i = 0; i < veclen; ++i) {
            box[i].low_ = first[i];
            box[i].high_ = first[i];
            has_nan = has_nan || first[i] != first[i];
        }
        for (std::size_t k = begin + 1; k < end; ++k) {
            const ElementType* p = rows + k * veclen;
            for (std::size_t i = 0; i < veclen; ++i) {
                if (p[i] < box[i].low_) box[i].low_ = p[i];
                if (p[i] > box[i].high_) box[i].high_ = p[i];
                has_nan = has_nan || p[i] != p[i];
            }
        }
        return has_nan;
    }

    // ---- build ------------------------------------------------------------

    // What the workers of one build share: the rows and places they reorder
    // and the node slots they fill, each worker within its own subtrees.
    struct BuildState {
        ElementType* rows;
        int* order;
        Node* nodes;
        std::size_t veclen;
        int leaf_limit;
        bool has_nan;
        bool parallel;
        int task_points;
        std::atomic<bool> stop;
        bool interrupted;
        bool failed;
        std::exception_ptr failure;

        BuildState(ElementType* r, int* o, Node* nd, std::size_t v, int limit, bool nan)
            : rows(r), order(o), nodes(nd), veclen(v), leaf_limit(limit), has_nan(nan),
              parallel(false), task_points(0), stop(false), interrupted(false), failed(false) {}
    };

    // Builds subtrees on one thread, depth-first through an explicit stack,
    // so that no point set can exhaust the call stack.
    class SubtreeBuilder {
    public:
        SubtreeBuilder(const KDTreeSingleIndex& index, BuildState& state)
            : index_(index), s_(state), max_depth_(0) {}

        int maxDepth() const { return max_depth_; }

        // Fills the subtree over places [first, last) whose root takes `slot`
        // and lies `depth` inner nodes below the tree's root. box holds the
        // root's (approximate) box on entry and its points' exact box on return.
        void build(int first, int last, int slot, Interval* box, int depth)
        {
            const std::size_t veclen = s_.veclen;
            boxes_.resize(veclen);
            few_.resize(2 * veclen * kdtree_single::kFewPoints);
            std::copy(box, box + veclen, boxes_.begin());
            frames_.clear();
            // Below the node whose frame is frames_[same_height] every row is
            // same_ (rows that compare equal in every coordinate, none 0, are
            // the same bits).
            const std::size_t none = std::numeric_limits<std::size_t>::max();
            std::size_t same_height = none;
            same_.resize(veclen);
            int f = first, l = last, s = slot;
            std::size_t off = 0;  // the current node's box
            for (;;) {
                int finished = 0;  // the levels of inner nodes of the current node, finished at once
                while (l - f > s_.leaf_limit) {
                    if (l - f <= kdtree_single::kFewPoints && s_.leaf_limit == 1) {
                        finished = splitFew(f, l - f, s, boxes_.data() + off, 0);
                        break;
                    }
                    poll(l - f);
                    int m, cut_dim;
                    DistanceType cut_val;
                    if (same_height == none) {
                        bool found = false;
                        middleSplit(f, l - f, boxes_.data() + off, m, cut_dim, cut_val, 1, nullptr, &found);
                        if (found) {
                            same_height = frames_.size();
                            std::copy(row(f), row(f) + veclen, same_.begin());
                        }
                    } else {
                        middleSplit(f, l - f, boxes_.data() + off, m, cut_dim, cut_val, 1, same_.data());
                    }
                    s_.nodes[s].cut_dim_ = cut_dim;
                    s_.nodes[s].split_ = f + m;
                    // The children's boxes of a node at stack height h.
                    const std::size_t child_off = veclen + 2 * veclen * frames_.size();
                    if (boxes_.size() < child_off + 2 * veclen) boxes_.resize(child_off + 2 * veclen);
                    std::copy(boxes_.data() + off, boxes_.data() + off + veclen, boxes_.data() + child_off);
                    boxes_[child_off + cut_dim].high_ = cut_val;
                    Frame frame = {f, l, s, cut_dim, cut_val, off, child_off, false};
                    frames_.push_back(frame);
                    l = f + m;
                    s = s + 1;
                    off = child_off;
                }
                if (finished == 0) leafBox(f, l, boxes_.data() + off);
                max_depth_ = std::max(max_depth_, depth + static_cast<int>(frames_.size()) + finished);
                for (;;) {
                    if (frames_.empty()) {
                        std::copy(boxes_.begin(), boxes_.begin() + veclen, box);
                        return;
                    }
                    Frame& fr = frames_.back();
                    Interval* low = boxes_.data() + fr.child_off;
                    Interval* high = low + veclen;
                    const int split = s_.nodes[fr.slot].split_;
                    if (!fr.high_done) {
                        // The low child is done; the high one starts from the node's box.
                        fr.high_done = true;
                        std::copy(boxes_.data() + fr.off, boxes_.data() + fr.off + veclen, high);
                        high[fr.cut_dim].low_ = fr.cut_val;
                        f = split;
                        l = fr.last;
                        s = fr.slot + 1 + index_.tree_.reservedSlots(split - fr.first);
                        off = fr.child_off + veclen;
                        break;
                    }
                    finishNode(s_.nodes[fr.slot], fr.cut_dim, low, high, boxes_.data() + fr.off);
                    frames_.pop_back();
                    if (frames_.size() <= same_height) same_height = none;
                }
            }
        }

        // The extreme coordinates of the children along the cut and the
        // node's exact box, the union of theirs.
        void finishNode(Node& node, int cut_dim, const Interval* low, const Interval* high,
                        Interval* box) const
        {
            node.cut_low_ = low[cut_dim].high_;
            node.cut_high_ = high[cut_dim].low_;
            for (std::size_t i = 0; i < s_.veclen; ++i) {
                box[i].low_ = std::min(low[i].low_, high[i].low_);
                box[i].high_ = std::max(low[i].high_, high[i].high_);
            }
        }

        // Interrupts are asked for on the calling thread only; the other
        // workers of a parallel build stop once the build is stopping.
        void poll(int count)
        {
            if (count < kdtree_single::kPollPoints) return;
            if (!s_.parallel) {
                check_interrupt();
                return;
            }
#ifdef _OPENMP
            if (omp_get_thread_num() == 0 && interrupt_requested()) {
                s_.interrupted = true;
                s_.stop = true;
            }
#endif
            if (s_.stop.load(std::memory_order_relaxed)) throw kdtree_detail::BuildStopped();
        }

        // The widest dimension of the (approximate) box, corrected by exact
        // ranges where a box span could still beat the best exact span; cut
        // at the middle of that range, split offset kept between the two
        // partition limits.
        // With pieces > 1 (NaN-free rows only, in a parallel region) every
        // pass over the rows is cut into that many tasks, with the same outcome.
        //
        // same: where not null, every row of the node is this point (no
        // pass over the rows is needed: every range is the point, and
        // nothing lies on either side of the cut). same_found: where not
        // null, set to whether the pass over the rows found them all one
        // point (no coordinate 0, whose two signs compare equal).
        void middleSplit(int first, int count, const Interval* bbox, int& index, int& cutfeat,
                         DistanceType& cutval, int pieces = 1, const ElementType* same = nullptr,
                         bool* same_found = nullptr)
        {
            chooseCut(first, count, bbox, cutfeat, cutval, pieces, same, same_found);
            if (same_found != nullptr && *same_found) same = row(first);
            int lim1, lim2;
            if (same != nullptr && cutval == same[cutfeat]) {
                lim1 = 0;
                lim2 = count;
            } else {
                partitionByCut(first, count, cutfeat, cutval, lim1, lim2, pieces);
            }

            // By selections: which case holds is a toss-up.
            const int half = count / 2;
            index = lim1 > half ? lim1 : (lim2 < half ? lim2 : half);

            NUVIK_CHECK_MSG(index > 0 && index < count, "2");
        }

    private:
        // The cut of middleSplit: its dimension and value.
        void chooseCut(int first, int count, const Interval* bbox, int& cutfeat,
                       DistanceType& cutval, int pieces, const ElementType* same = nullptr,
                       bool* same_found = nullptr)
        {
            const int veclen = static_cast<int>(s_.veclen);
            // Selections, not branches: the widest dimension is a toss-up.
            DistanceType max_span = bbox[0].high_ - bbox[0].low_;
            cutfeat = 0;
            for (int i = 1; i < veclen; ++i) {
                const DistanceType span = bbox[i].high_ - bbox[i].low_;
                const bool wider = span > max_span;
                max_span = wider ? span : max_span;
                cutfeat = wider ? i : cutfeat;
            }
            const int box_choice = cutfeat;

            // Few dimensions: every exact range from one pass over the rows
            // (a range nobody asks for changes nothing). The box's choice
            // never beats its own exact span, so every dimension takes the
            // same test, in order.
            DistanceType lows[kdtree_single::kFusedDims], highs[kdtree_single::kFusedDims];
            const bool fused = s_.veclen <= kdtree_single::kFusedDims;
            if (fused) {
                if (same != nullptr) {
                    for (int i = 0; i < veclen; ++i) lows[i] = highs[i] = same[i];
                } else {
                    allRanges(first, count, lows, highs, pieces);
                }
                if (same_found != nullptr) {
                    bool one = !s_.has_nan;
                    for (int i = 0; i < veclen; ++i) one = one && lows[i] == highs[i] && lows[i] != 0;
                    *same_found = one;
                }
                DistanceType low = lows[box_choice], high = highs[box_choice];
                max_span = high - low;
                for (int i = 0; i < veclen; ++i) {
                    const DistanceType span = highs[i] - lows[i];
                    const bool wider = bbox[i].high_ - bbox[i].low_ > max_span && span > max_span;
                    max_span = wider ? span : max_span;
                    cutfeat = wider ? i : cutfeat;
                    low = wider ? lows[i] : low;
                    high = wider ? highs[i] : high;
                }
                cutval = middle(low, high);
                return;
            }

            DistanceType min_elem, max_elem;
            exactRange(first, count, cutfeat, fused, lows, highs, min_elem, max_elem, pieces);
            cutval = middle(min_elem, max_elem);
            max_span = max_elem - min_elem;

            for (int i = 0; i < veclen; ++i) {
                if (i == box_choice) continue;
                DistanceType span = bbox[i].high_ - bbox[i].low_;
                if (span > max_span) {
                    exactRange(first, count, i, fused, lows, highs, min_elem, max_elem, pieces);
                    span = max_elem - min_elem;
                    if (span > max_span) {
                        max_span = span;
                        cutfeat = i;
                        cutval = middle(min_elem, max_elem);
                    }
                }
            }
        }

        // A node of two points over leaves of one point, split and finished
        // at once: middleSplit then puts the point with the larger cut
        // coordinate second (no NaN about), and the leaves' boxes are their
        // points. box is the node's approximate box on entry and its exact
        // box on return. False, with nothing changed, where that does not hold.
        bool splitPair(int first, int slot, Interval* box)
        {
            if (s_.has_nan || s_.leaf_limit != 1) return false;
            int cut_dim;
            DistanceType cut_val;
            chooseCut(first, 2, box, cut_dim, cut_val, 1);
            if (cut_val != cut_val) return false;
            orderPair(first, cut_dim);
            const ElementType* low = row(first);
            const ElementType* high = row(first + 1);
            Node& node = s_.nodes[slot];
            node.cut_dim_ = cut_dim;
            node.split_ = first + 1;
            node.cut_low_ = low[cut_dim];
            node.cut_high_ = high[cut_dim];
            for (std::size_t i = 0; i < s_.veclen; ++i) {
                box[i].low_ = std::min<DistanceType>(low[i], high[i]);
                box[i].high_ = std::max<DistanceType>(low[i], high[i]);
            }
            return true;
        }

        // A subtree of at most kdtree_single::kFewPoints points (at least two) over leaves
        // of one point, split and finished by recursion, as deep as it has
        // points at most: the same splits, low child first, and the same
        // boxes as the general path. box as for splitPair; returns the
        // subtree's levels of inner nodes. `level` picks the children's
        // boxes in few_.
        int splitFew(int first, int count, int slot, Interval* box, int level)
        {
            if (count == 2 && splitPair(first, slot, box)) return 1;
            const std::size_t veclen = s_.veclen;
            int m, cut_dim;
            DistanceType cut_val;
            middleSplit(first, count, box, m, cut_dim, cut_val);
            Node& node = s_.nodes[slot];
            node.cut_dim_ = cut_dim;
            node.split_ = first + m;
            Interval* low = few_.data() + 2 * veclen * static_cast<std::size_t>(level);
            Interval* high = low + veclen;
            std::copy(box, box + veclen, low);
            low[cut_dim].high_ = cut_val;
            int height = 0;
            if (m == 1) leafBox(first, first + 1, low);
            else height = splitFew(first, m, slot + 1, low, level + 1);
            std::copy(box, box + veclen, high);
            high[cut_dim].low_ = cut_val;
            if (count - m == 1) leafBox(first + m, first + count, high);
            else height = std::max(height, splitFew(first + m, count - m, slot + 1 + index_.tree_.reservedSlots(m), high, level + 1));
            finishNode(node, cut_dim, low, high, box);
            return height + 1;
        }

        struct Frame {
            int first, last, slot, cut_dim;
            DistanceType cut_val;
            std::size_t off, child_off;  // the node's box, its children's boxes
            bool high_done;
        };

        const ElementType* row(int place) const
        {
            return s_.rows + static_cast<std::size_t>(place) * s_.veclen;
        }

        void swapPlaces(int a, int b)
        {
            std::swap(s_.order[a], s_.order[b]);
            ElementType* ra = s_.rows + static_cast<std::size_t>(a) * s_.veclen;
            ElementType* rb = s_.rows + static_cast<std::size_t>(b) * s_.veclen;
            std::swap_ranges(ra, ra + s_.veclen, rb);
        }

        // swapPlaces(first, first + 1) where the first has the larger
        // coordinate along dim, by selections (the order is a coin toss).
        void orderPair(int first, int dim)
        {
            const std::size_t veclen = s_.veclen;
            ElementType* a = s_.rows + static_cast<std::size_t>(first) * veclen;
            ElementType* b = a + veclen;
            const bool flip = a[dim] > b[dim];
            for (std::size_t i = 0; i < veclen; ++i) {
                const ElementType u = a[i], v = b[i];
                a[i] = flip ? v : u;
                b[i] = flip ? u : v;
            }
            int* order = s_.order + first;
            const int u = order[0], v = order[1];
            order[0] = flip ? v : u;
            order[1] = flip ? u : v;
        }

        // Exact minimum and maximum of dimension dim over count rows (count >= 1).
        void coordinateRange(int first, int count, int dim, DistanceType& min_elem,
                             DistanceType& max_elem) const
        {
            const std::size_t stride = s_.veclen;
            const ElementType* x = row(first) + dim;
            min_elem = x[0];
            max_elem = min_elem;
            for (int i = 1; i < count; ++i) {
                DistanceType val = x[static_cast<std::size_t>(i) * stride];
                if (val < min_elem) min_elem = val;
                if (val > max_elem) max_elem = val;
            }
        }

        // body(t) for t = 0 .. pieces - 1 as tasks of the enclosing parallel
        // region, waited for. body must not throw.
        template <typename Body>
        static void eachPiece(int pieces, Body body)
        {
            const Body* b = &body;
            for (int t = 0; t < pieces; ++t) {
#ifdef _OPENMP
#pragma omp task firstprivate(t)
#endif
                (*b)(t);
            }
#ifdef _OPENMP
#pragma omp taskwait
#endif
        }

        // The ranges of count rows from `first` in pieces: a run of rows
        // each, joined in order, so that each bound is again the first row's
        // to reach it (no NaN about).
        template <typename Range>
        void sharedRanges(int first, int count, std::size_t dims, DistanceType* lows,
                          DistanceType* highs, int pieces, Range range) const
        {
            std::vector<DistanceType> lo(static_cast<std::size_t>(pieces) * dims);
            std::vector<DistanceType> hi(lo.size());
            eachPiece(pieces, [&](int t) {
                const int a = piece(count, t, pieces), b = piece(count, t + 1, pieces);
                range(first + a, b - a, &lo[t * dims], &hi[t * dims]);
            });
            std::copy(lo.begin(), lo.begin() + dims, lows);
            std::copy(hi.begin(), hi.begin() + dims, highs);
            for (int t = 1; t < pieces; ++t) {
                for (std::size_t j = 0; j < dims; ++j) {
                    if (lo[t * dims + j] < lows[j]) lows[j] = lo[t * dims + j];
                    if (hi[t * dims + j] > highs[j]) highs[j] = hi[t * dims + j];
                }
            }
        }

        // Place t of `parts` even pieces of count places.
        static int piece(int count, int t, int parts)
        {
            return static_cast<int>(static_cast<long long>(count) * t / parts);
        }

        // coordinateRange of every dimension at once (veclen <= kdtree_single::kFusedDims).
        void allRanges(int first, int count, DistanceType* lows, DistanceType* highs,
                       int pieces = 1) const
        {
            if (pieces > 1) {
                sharedRanges(first, count, s_.veclen, lows, highs, pieces,
                             [this](int f, int c, DistanceType* lo, DistanceType* hi) {
                                 allRanges(f, c, lo, hi);
                             });
                return;
            }
            const ElementType* p = row(first);
            switch (s_.veclen) {
            case 1: rangesOf<1>(p, count, lows, highs); break;
            case 2: rangesOf<2>(p, count, lows, highs); break;
            case 3: rangesOf<3>(p, count, lows, highs); break;
            case 4: rangesOf<4>(p, count, lows, highs); break;
            case 5: rangesOf<5>(p, count, lows, highs); break;
            case 6: rangesOf<6>(p, count, lows, highs); break;
            case 7: rangesOf<7>(p, count, lows, highs); break;
            default: rangesOf<kdtree_single::kFusedDims>(p, count, lows, highs); break;
            }
        }

        // The ranges of D-dimensional rows, each kept in a register; the
        // selections are those of coordinateRange.
        template <std::size_t D>
        static void rangesOf(const ElementType* p, int count, DistanceType* lows, DistanceType* highs)
        {
            DistanceType lo[D], hi[D];
            for (std::size_t j = 0; j < D; ++j) lo[j] = hi[j] = p[j];
            for (int i = 1; i < count; ++i) {
                p += D;
                // Unrolled, so that the bounds stay in registers.
                NUVIK_KD_UNROLL
                for (std::size_t j = 0; j < D; ++j) {
                    const DistanceType val = p[j];
                    lo[j] = val < lo[j] ? val : lo[j];
                    hi[j] = val > hi[j] ? val : hi[j];
                }
            }
            for (std::size_t j = 0; j < D; ++j) {
                lows[j] = lo[j];
                highs[j] = hi[j];
            }
        }

        void exactRange(int first, int count, int dim, bool fused, const DistanceType* lows,
                        const DistanceType* highs, DistanceType& min_elem,
                        DistanceType& max_elem, int pieces) const
        {
            if (fused) {
                min_elem = lows[dim];
                max_elem = highs[dim];
            } else if (pieces > 1) {
                sharedRanges(first, count, 1, &min_elem, &max_elem, pieces,
                             [this, dim](int f, int c, DistanceType* lo, DistanceType* hi) {
                                 coordinateRange(f, c, dim, *lo, *hi);
                             });
            } else {
                coordinateRange(first, count, dim, min_elem, max_elem);
            }
        }

        // A leaf's exact box.
        void leafBox(int first, int last, Interval* box) const
        {
            if (last <= first) return;
            const std::size_t veclen = s_.veclen;
            if (last - first == 1) {
                const ElementType* p = row(first);
                for (std::size_t i = 0; i < veclen; ++i) box[i].low_ = box[i].high_ = p[i];
                return;
            }
            for (std::size_t i = 0; i < veclen; ++i) {
                coordinateRange(first, last - first, static_cast<int>(i), box[i].low_, box[i].high_);
            }
        }

        // The middle of [a, b]; halved first only when the plain sum overflows,
        // so that huge finite coordinates still split.
        static DistanceType middle(DistanceType a, DistanceType b)
        {
            DistanceType mid = (a + b) * 0.5;
            if (!std::isfinite(mid) && std::isfinite(a) && std::isfinite(b)) mid = a * 0.5 + b * 0.5;
            return mid;
        }

        struct Below {
            DistanceType t;
            bool operator()(DistanceType v) const { return v < t; }
        };
        struct AtMost {
            DistanceType t;
            bool operator()(DistanceType v) const { return v <= t; }
        };

        // Reorders places [first, first + count) so that afterwards, counted
        // from first, [0, lim1) < cutval, [lim1, lim2) == cutval,
        // [lim2, count) > cutval: two scans from both ends, the first taking
        // the points below the cut to the front, the second those at it next.
        void partitionByCut(int first, int count, int cutfeat, DistanceType cutval, int& lim1,
                            int& lim2, int pieces = 1)
        {
            const std::size_t stride = s_.veclen;
            const ElementType* x = row(first) + cutfeat;
            if (!s_.has_nan && cutval == cutval && pieces == 1) {
                // One thread: each scan finds its pairs and its limit at once,
                // and the second runs only where a point lies at the cut.
                Below front1 = {cutval};
                AtMost front2 = {cutval};
                int equal = 0;
                lim1 = exchangeAcross(first, x, 0, count, front1, cutval, equal);
                // Past lim1 nothing is below the cut: with none or all of it
                // at the cut, the second scan would move nothing.
                lim2 = equal == 0 ? lim1
                       : equal == count - lim1 ? count
                                               : exchangeAcross(first, x, lim1, count, front2, cutval, equal);
                return;
            }
            if (!s_.has_nan && cutval == cutval) {
                // Without NaN the limits are counts: of the points below the
                // cut, and past them of those equal to it.
                int below = 0, equal = 0;
                if (pieces > 1) {
                    std::vector<int> counts(2 * static_cast<std::size_t>(pieces), 0);
                    eachPiece(pieces, [&](int t) {
                        countAround(x, piece(count, t, pieces), piece(count, t + 1, pieces), cutval,
                                    counts[2 * t], counts[2 * t + 1]);
                    });
                    for (int t = 0; t < pieces; ++t) {
                        below += counts[2 * t];
                        equal += counts[2 * t + 1];
                    }
                } else {
                    countAround(x, 0, count, cutval, below, equal);
                }
                lim1 = below;
                lim2 = below + equal;
                Below front1 = {cutval};
                AtMost front2 = {cutval};
                if (pieces > 1) {
                    exchangeShared(first, x, 0, lim1, count, front1, pieces);
                    exchangeShared(first, x, lim1, lim2, count, front2, pieces);
                } else {
                    exchangeMisplaced(first, x, 0, lim1, count, front1);
                    exchangeMisplaced(first, x, lim1, lim2, count, front2);
                }
                return;
            }
            // With NaN about, the comparisons are not a total order: run the
            // two scans themselves.
            int left = 0;
            int right = count - 1;
            while (left <= right) {
                if (x[static_cast<std::size_t>(left) * stride] < cutval) {
                    ++left;
                    continue;
                }
                while (right >= left && x[static_cast<std::size_t>(right) * stride] >= cutval) --right;
                if (right < left) break;
                swapPlaces(first + left, first + right);
                ++left;
                --right;
            }
            lim1 = left;

            right = count - 1;
            while (left <= right) {
                if (x[static_cast<std::size_t>(left) * stride] <= cutval) {
                    ++left;
                    continue;
                }
                while (right >= left && x[static_cast<std::size_t>(right) * stride] > cutval) --right;
                if (right < left) break;
                swapPlaces(first + left, first + right);
                ++left;
                --right;
            }
            lim2 = left;
        }

        // How many of the coordinates at places [begin, end) are below t, and equal to it.
        void countAround(const ElementType* x, int begin, int end, DistanceType t, int& below,
                         int& equal) const
        {
            const std::size_t stride = s_.veclen;
            int b = 0, e = 0;
            for (int j = begin; j < end; ++j) {
                const DistanceType v = x[static_cast<std::size_t>(j) * stride];
                b += v < t ? 1 : 0;
                e += v == t ? 1 : 0;
            }
            below = b;
            equal = e;
        }

        // One scan of partitionByCut over places [begin, end) whose `limit`
        // places pass `front`, without its unpredictable branches (a total
        // order only). The scan from both ends swaps the k-th place from the
        // left that fails `front` with the k-th place from the right that
        // passes it, for as long as the two have not crossed; these are
        // exactly the failing places before the limit and the passing places
        // after it, so they are found by counting and exchanged in the same
        // pairs, a round of at most kdtree_single::kPairs at a time.
        template <typename Front>
        void exchangeMisplaced(int first, const ElementType* x, int begin, int limit, int end,
                               Front front)
        {
            // With no place on one side of the limit, nothing is misplaced.
            if (limit == begin || limit == end) return;
            const std::size_t stride = s_.veclen;
            int i = begin, j = end - 1;
            for (;;) {
                int wrong = 0;
                for (; i < limit && wrong < kdtree_single::kPairs; ++i) {
                    from_left_[wrong] = i;
                    wrong += front(x[static_cast<std::size_t>(i) * stride]) ? 0 : 1;
                }
                if (wrong == 0) return;
                // As many places after the limit pass as places before it fail.
                for (int pass = 0; pass < wrong; --j) {
                    from_right_[pass] = j;
                    pass += front(x[static_cast<std::size_t>(j) * stride]) ? 1 : 0;
                }
                for (int k = 0; k < wrong; ++k) swapPlaces(first + from_left_[k], first + from_right_[k]);
            }
        }

        // One scan of partitionByCut over places [begin, end) without its
        // unpredictable branches (a total order only), limit unknown: blocks
        // from both ends, never overlapping, gather the failing places from
        // the left and the passing ones from the right, and exchange them in
        // pairs, the k-th from the left with the k-th from the right. Once
        // every place is seen, the side with places to spare goes on alone
        // into the other's blocks, as far as the classic scan would. Returns
        // the limit (begin + the passing places); `equal` counts the places
        // at t.
        template <typename Front>
        int exchangeAcross(int first, const ElementType* x, int begin, int end, Front front,
                           DistanceType t, int& equal)
        {
            const std::size_t stride = s_.veclen;
            if (end - begin <= kdtree_single::kPairs) {
                // One look at every place: the failing ones in order, the
                // passing ones too, taken from the last; pairs while the
                // failing place comes first.
                int nf = 0, np = 0, eq = 0;
                for (int q = begin; q < end; ++q) {
                    const DistanceType v = x[static_cast<std::size_t>(q) * stride];
                    const int p = front(v) ? 1 : 0;
                    from_left_[nf] = q;
                    from_right_[np] = q;
                    nf += 1 - p;
                    np += p;
                    eq += v == t ? 1 : 0;
                }
                const int limit = begin + np;
                for (int k = 0; k < nf && from_left_[k] < limit; ++k) {
                    swapPlaces(first + from_left_[k], first + from_right_[np - 1 - k]);
                }
                equal = eq;
                return limit;
            }
            int i = begin, j = end - 1;  // the next places to see from each end
            int nl = 0, hl = 0, nr = 0, hr = 0;  // the places gathered, and taken, per side
            int pass = 0, eq = 0;
            for (;;) {
                if (hl == nl && i <= j) {
                    // At most half of what is left, so that the right has its share.
                    const int stop = i + std::min(kdtree_single::kPairs, (j - i + 2) / 2);
                    nl = hl = 0;
                    for (; i < stop; ++i) {
                        const DistanceType v = x[static_cast<std::size_t>(i) * stride];
                        const int p = front(v) ? 1 : 0;
                        from_left_[nl] = i;
                        nl += 1 - p;
                        pass += p;
                        eq += v == t ? 1 : 0;
                    }
                }
                if (hr == nr && i <= j) {
                    const int stop = std::max(j - kdtree_single::kPairs + 1, i);
                    nr = hr = 0;
                    for (; j >= stop; --j) {
                        const DistanceType v = x[static_cast<std::size_t>(j) * stride];
                        const int p = front(v) ? 1 : 0;
                        from_right_[nr] = j;
                        nr += p;
                        pass += p;
                        eq += v == t ? 1 : 0;
                    }
                }
                const int k = std::min(nl - hl, nr - hr);
                for (int q = 0; q < k; ++q) swapPlaces(first + from_left_[hl + q], first + from_right_[hr + q]);
                hl += k;
                hr += k;
                if (i > j) break;
            }
            // Failing places to spare: the scan from the right goes on down
            // the left's last block, over places not exchanged yet, to its
            // first spare place; and the other way round.
            if (hl < nl) {
                int n = 0;
                for (int r = i - 1; r > from_left_[hl]; --r) {
                    from_right_[n] = r;
                    n += front(x[static_cast<std::size_t>(r) * stride]) ? 1 : 0;
                }
                for (int q = 0; q < n && hl + q < nl && from_left_[hl + q] < from_right_[q]; ++q) {
                    swapPlaces(first + from_left_[hl + q], first + from_right_[q]);
                }
            } else if (hr < nr) {
                int n = 0;
                for (int l = i; l < from_right_[hr]; ++l) {
                    from_left_[n] = l;
                    n += front(x[static_cast<std::size_t>(l) * stride]) ? 0 : 1;
                }
                for (int q = 0; q < n && hr + q < nr && from_left_[q] < from_right_[hr + q]; ++q) {
                    swapPlaces(first + from_left_[q], first + from_right_[hr + q]);
                }
            }
            equal = eq;
            return begin + pass;
        }

        // exchangeMisplaced in pieces, the same pairs exchanged. The failing
        // places before the limit and the passing places after it (counted
        // from the end) are counted in pieces; each piece then takes a run of
        // pair ranks and finds where its pairs start, and, once every piece
        // knows, exchanges them: no two pieces touch the same places.
        template <typename Front>
        void exchangeShared(int first, const ElementType* x, int begin, int limit, int end,
                            Front front, int pieces)
        {
            const std::size_t stride = s_.veclen;
            const int left = limit - begin, right = end - limit;
            if (std::min(left, right) < pieces * kdtree_single::kPairs) {
                exchangeMisplaced(first, x, begin, limit, end, front);
                return;
            }
            const Front* f = &front;
            // Piece t on the left: places begin + piece(left, t) ...; on the
            // right, counted from the end: end - piece(right, t + 1) ...
            std::vector<int> wrong(2 * static_cast<std::size_t>(pieces), 0);
            eachPiece(2 * pieces, [&](int t) {
                int n = 0;
                if (t < pieces) {
                    for (int i = begin + piece(left, t, pieces); i < begin + piece(left, t + 1, pieces); ++i) {
                        n += (*f)(x[static_cast<std::size_t>(i) * stride]) ? 0 : 1;
                    }
                } else {
                    const int u = t - pieces;
                    for (int j = end - piece(right, u + 1, pieces); j < end - piece(right, u, pieces); ++j) {
                        n += (*f)(x[static_cast<std::size_t>(j) * stride]) ? 1 : 0;
                    }
                }
                wrong[t] = n;
            });
            long long pairs = 0;
            for (int t = 0; t < pieces; ++t) pairs += wrong[t];
            if (pairs == 0) return;

            // Where run t of pair ranks starts on each side.
            std::vector<int> from(2 * static_cast<std::size_t>(pieces), -1);
            eachPiece(pieces, [&](int t) {
                const long long rank = pairs * t / pieces;
                if (rank == pairs * (t + 1) / pieces) return;
                long long before = 0;
                int p = 0;
                while (before + wrong[p] <= rank) before += wrong[p++];
                int i = begin + piece(left, p, pieces);
                for (long long k = before;; ++i) {
                    if ((*f)(x[static_cast<std::size_t>(i) * stride])) continue;
                    if (k++ == rank) break;
                }
                before = 0;
                p = 0;
                while (before + wrong[pieces + p] <= rank) before += wrong[pieces + p++];
                int j = end - piece(right, p, pieces) - 1;
                for (long long k = before;; --j) {
                    if (!(*f)(x[static_cast<std::size_t>(j) * stride])) continue;
                    if (k++ == rank) break;
                }
                from[t] = i;
                from[pieces + t] = j;
            });
            eachPiece(pieces, [&](int t) {
                if (from[t] < 0) return;
                const long long count = pairs * (t + 1) / pieces - pairs * t / pieces;
                int i = from[t], j = from[pieces + t];
                for (long long k = 0;; ++k) {
                    swapPlaces(first + i, first + j);
                    if (k + 1 == count) break;
                    do ++i; while ((*f)(x[static_cast<std::size_t>(i) * stride]));
                    do --j; while (!(*f)(x[static_cast<std::size_t>(j) * stride]));
                }
            });
        }

        const KDTreeSingleIndex& index_;
        BuildState& s_;
        int max_depth_;
        std::vector<Frame> frames_;
        std::vector<Interval> boxes_;
        std::vector<Interval> few_;  // the children's boxes of splitFew, per level
        std::vector<ElementType> same_;  // the one point of a node's rows, where found
        int from_left_[kdtree_single::kPairs];
        int from_right_[kdtree_single::kPairs];
    };

    // Builds the tree over all n places; returns its depth. On several
    // threads the largest nodes are split first, each with every thread on
    // each pass over its rows; then the subtrees below them are split as
    // tasks, and every subtree of at most task_points points is built by one
    // worker. The same splits in the same places: the same tree as on one
    // thread.
    int buildTree(BuildState& state, int n)
    {
        const int threads = thread_request(this->buildCores());
        if (threads <= 1 || n < kdtree_single::kParallelPoints) {
            SubtreeBuilder builder(*this, state);
            builder.build(0, n, 0, tree_.root_bounds_.data(), 0);
            return builder.maxDepth();
        }
        state.parallel = true;
        state.task_points = std::max(kdtree_single::kTaskPoints, n / (8 * threads));
        Workers workers;
        for (int t = 0; t < threads; ++t) workers.emplace_back(new SubtreeBuilder(*this, state));

        // One parallel region: the calling thread splits the largest nodes,
        // the others take the pieces of those splits as tasks, then every
        // subtree below them is a task.
        std::vector<WideNode> wide;
        std::vector<Subtree> roots;
#ifdef _OPENMP
#pragma omp parallel num_threads(threads)
#pragma omp master
#endif
        {
            try {
                splitWide(state, *workers[0], n, threads, wide, roots);
            } catch (Interrupted&) {
                state.interrupted = true;
                state.stop = true;
            } catch (...) {
                stopBuild(state);
            }
            for (std::size_t r = 0; r < roots.size() && !state.stop.load(); ++r) {
                const Subtree* root = &roots[r];
#ifdef _OPENMP
#pragma omp task
#endif
                splitTask(&state, &workers, root->first, root->last, root->slot, root->box, root->depth);
            }
        }
        if (state.failed) std::rethrow_exception(state.failure);
        if (state.interrupted) throw_interrupted();

        // The nodes split first are finished last, children before parents.
        for (std::size_t i = wide.size(); i-- > 0;) {
            const WideNode& w = wide[i];
            workers[0]->finishNode(state.nodes[w.slot], w.cut_dim, w.children.data(),
                                   w.children.data() + state.veclen, w.box);
        }
        int depth = 0;
        for (std::size_t t = 0; t < workers.size(); ++t) depth = std::max(depth, workers[t]->maxDepth());
        return depth;
    }

    // A subtree still to build: places [first, last), its root's slot and
    // depth, and its box (in, then out).
    struct Subtree {
        int first, last, slot, depth;
        Interval* box;
    };

    // A node split with every thread; children holds its children's boxes.
    struct WideNode {
        int slot, cut_dim;
        Interval* box;
        std::vector<Interval> children;
    };

    // Splits, on the calling thread with a task per piece of every pass,
    // each node of at least n / threads points (and not on NaN); the
    // subtrees below them go to `roots`.
    void splitWide(BuildState& state, SubtreeBuilder& builder, int n, int threads,
                   std::vector<WideNode>& wide, std::vector<Subtree>& roots)
    {
        const std::size_t veclen = state.veclen;
        const int wide_points = std::max(kdtree_single::kWidePoints, n / threads);
        Subtree root = {0, n, 0, 0, tree_.root_bounds_.data()};
        std::vector<Subtree> todo(1, root);
        while (!todo.empty()) {
            const Subtree t = todo.back();
            todo.pop_back();
            const int count = t.last - t.first;
            if (state.has_nan || count < wide_points || count <= state.leaf_limit) {
                roots.push_back(t);
                continue;
            }
            check_interrupt();
            int m, cut_dim;
            DistanceType cut_val;
            builder.middleSplit(t.first, count, t.box, m, cut_dim, cut_val, 2 * threads);
            state.nodes[t.slot].cut_dim_ = cut_dim;
            state.nodes[t.slot].split_ = t.first + m;
            WideNode w;
            w.slot = t.slot;
            w.cut_dim = cut_dim;
            w.box = t.box;
            w.children.resize(2 * veclen);
            std::copy(t.box, t.box + veclen, w.children.begin());
            std::copy(t.box, t.box + veclen, w.children.begin() + veclen);
            w.children[cut_dim].high_ = cut_val;
            w.children[veclen + cut_dim].low_ = cut_val;
            wide.push_back(std::move(w));
            Interval* low = wide.back().children.data();
            Subtree high_child = {t.first + m, t.last, t.slot + 1 + tree_.reservedSlots(m), t.depth + 1, low + veclen};
            Subtree low_child = {t.first, t.first + m, t.slot + 1, t.depth + 1, low};
            todo.push_back(high_child);
            todo.push_back(low_child);
        }
    }

    typedef std::vector<std::unique_ptr<SubtreeBuilder> > Workers;

    // The subtree over [first, last) at `slot`, `depth` inner nodes down:
    // split here, the high child as a task of its own, or built whole by
    // this worker once it is small, or once `nesting` splits of this kind
    // lie above it (a chain of lopsided splits must not nest calls without
    // bound). Failures are kept for the calling thread. (Pointers, so that a
    // task takes them as they are.)
    void splitTask(BuildState* shared, Workers* workers, int first, int last, int slot,
                   Interval* box, int depth, int nesting = 0)
    {
        BuildState& state = *shared;
        if (state.stop.load(std::memory_order_relaxed)) return;
        int worker = 0;
#ifdef _OPENMP
        worker = omp_get_thread_num();
#endif
        SubtreeBuilder& builder = *(*workers)[worker];
        const std::size_t veclen = state.veclen;
        std::vector<Interval> children;
        int m = 0, cut_dim = 0;
        try {
            if (last - first <= state.task_points || last - first <= state.leaf_limit ||
                nesting >= kdtree_single::kTaskNesting) {
                builder.build(first, last, slot, box, depth);
                return;
            }
            builder.poll(last - first);
            DistanceType cut_val;
            builder.middleSplit(first, last - first, box, m, cut_dim, cut_val);
            state.nodes[slot].cut_dim_ = cut_dim;
            state.nodes[slot].split_ = first + m;
            children.resize(2 * veclen);
            std::copy(box, box + veclen, children.begin());
            std::copy(box, box + veclen, children.begin() + veclen);
            children[cut_dim].high_ = cut_val;
            children[veclen + cut_dim].low_ = cut_val;
        } catch (kdtree_detail::BuildStopped&) {
            return;
        } catch (...) {
            stopBuild(state);
            return;
        }
        Interval* low = children.data();
        Interval* high = low + veclen;
        const int split = first + m;
        const int high_slot = slot + 1 + tree_.reservedSlots(m);
#ifdef _OPENMP
#pragma omp task
#endif
        splitTask(shared, workers, split, last, high_slot, high, depth + 1, nesting + 1);
        splitTask(shared, workers, first, split, slot + 1, low, depth + 1, nesting + 1);
#ifdef _OPENMP
#pragma omp taskwait
#endif
        if (state.stop.load()) return;
        builder.finishNode(state.nodes[slot], cut_dim, low, high, box);
    }

    static void stopBuild(BuildState& state)
    {
#ifdef _OPENMP
#pragma omp critical(nuvik_kdtree_build_failure)
#endif
        {
            if (!state.failed) {
                state.failed = true;
                state.failure = std::current_exception();
            }
        }
        state.stop = true;
    }

    // With leaves of more than one point the build leaves unused slots
    // behind smaller subtrees: the nodes move to consecutive slots, in the
    // same pre-order, and each records where its high child went.
    void compactNodes()
    {
        struct Pending {
            int slot, first, last, parent;
        };
        const int n = static_cast<int>(tree_.point_order_.size());
        const int limit = tree_.leafLimit();
        IntVector high(0);
        std::vector<Pending> todo;
        if (n > limit) {
            Pending root = {0, 0, n, -1};
            todo.push_back(root);
        }
        int next = 0;
        while (!todo.empty()) {
            const Pending p = todo.back();
            todo.pop_back();
            const Node node = tree_.nodes_[p.slot];
            const int at = next++;
            tree_.nodes_[at] = node;  // at <= p.slot: pre-order follows the slots
            high.push_back(-1);
            if (p.parent >= 0) high[p.parent] = at;
            const int split = node.split_;
            if (p.last - split > limit) {
                Pending h = {p.slot + 1 + tree_.reservedSlots(split - p.first), split, p.last, at};
                todo.push_back(h);
            }
            if (split - p.first > limit) {
                Pending l = {p.slot + 1, p.first, split, -1};
                todo.push_back(l);
            }
        }
        tree_.nodes_.resize(static_cast<std::size_t>(next));
        NodeVector(tree_.nodes_).swap(tree_.nodes_);
        tree_.high_child_.swap(high);
    }

    KDTreeSingleIndex& operator=(const KDTreeSingleIndex&);

    Tree tree_;
    ElementType* own_rows_;    // an adopted block of the points' rows, or null
    std::size_t own_rows_count_;
};

}  // namespace nuvik

#endif
