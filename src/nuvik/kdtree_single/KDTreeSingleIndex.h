#ifndef NUVIK_KDTREESINGLEINDEX_H
#define NUVIK_KDTREESINGLEINDEX_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "../allocator.h"
#include "../heap.h"
#include "../nn_index.h"
#include "../random.h"

namespace nuvik {

// One k-d tree over all points: each node splits its widest dimension at the
// middle of its points' exact range; leaves hold at most leaf_max_size_
// points. The search descends depth-first and prunes with the exact squared
// distance from the query to each cell (approximate only when eps > 0).
template <typename Distance>
class KDTreeSingleIndex : public NNIndex<Distance> {
public:
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;
    typedef NNIndex<Distance> BaseClass;

    // One dimension of a box.
    struct Interval {
        DistanceType low_;
        DistanceType high_;

        template <typename Archive>
        void serialize(Archive& ar)
        {
            ar & low_ & high_;
        }
    };
    typedef std::vector<Interval> BoundingBox;

    // A leaf has both children null and covers places [first_, last_) of
    // point_order_. An inner node's cut_low_ / cut_high_ are the actual
    // extreme coordinates of its low / high child along cut_dim_, so the gap
    // between them holds no point.
    struct Node {
        int first_;
        int last_;
        int cut_dim_;
        DistanceType cut_low_;
        DistanceType cut_high_;
        Node* low_child_;
        Node* high_child_;
    };

    KDTreeSingleIndex(const Matrix<ElementType>& dataset,
                      const IndexParams& params = KDTreeSingleIndexParams(),
                      Distance d = Distance())
        : BaseClass(params, d),
          leaf_max_size_(get_param(params, "leaf_max_size", 10)),
          reorder_(get_param(params, "reorder", true)),
          root_node_(nullptr)
    {
        this->setDataset(dataset);
    }

    // Deep copy: the tree is rebuilt node by node in a pool of its own.
    KDTreeSingleIndex(const KDTreeSingleIndex& other)
        : BaseClass(other),
          leaf_max_size_(other.leaf_max_size_),
          reorder_(other.reorder_),
          point_order_(other.point_order_),
          root_node_(nullptr),
          root_bounds_(other.root_bounds_)
    {
        if (reorder_ && other.reordered_data_.data != nullptr) {
            const std::size_t n = other.reordered_data_.rows * other.reordered_data_.cols;
            ElementType* block = new ElementType[n];
            if (n > 0) std::memcpy(block, other.reordered_data_.data, n * sizeof(ElementType));
            reordered_data_ = Matrix<ElementType>(block, other.reordered_data_.rows,
                                                  other.reordered_data_.cols);
        }
        root_node_ = copyTree(other.root_node_);
    }

    virtual ~KDTreeSingleIndex() { freeIndex(); }

    BaseClass* clone() const { return new KDTreeSingleIndex(*this); }

    nuvik_algorithm_t getType() const { return INDEX_KDTREE_SINGLE; }

    // Nodes plus the permutation; the reordered copy of the points is not counted.
    int usedMemory() const
    {
        return static_cast<int>(pool_.used_bytes_ + pool_.wasted_bytes_ +
                                4 * this->size_);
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
        if (!Archive::is_loading && root_node_ == nullptr && this->size_ > 0) {
            throw NUVIKException("An index must be built before it is saved");
        }
        // The reordered copy stands in for the caller's points.
        if (reorder_) this->index_params_["save_dataset"] = false;
        BaseClass::serialize(ar);
        ar & reorder_ & leaf_max_size_ & root_bounds_ & point_order_;
        if (Archive::is_loading) checkPermutation();
        if (reorder_) serializeReordered(ar);
        serializeTree(ar);
        if (Archive::is_loading) {
            this->index_params_["leaf_max_size"] = leaf_max_size_;
            this->index_params_["reorder"] = reorder_;
        }
    }

    // Every addition rebuilds the whole tree; rebuild_threshold is ignored.
    void addPoints(const Matrix<ElementType>& points, float /*rebuild_threshold*/ = 2)
    {
        NUVIK_CHECK_MSG(points.cols == this->veclen_, "1");
        this->extendDataset(points);
        this->buildIndex();
    }

    // Of the search parameters only eps is read.
    void findNeighbors(ResultSet<DistanceType>& result, const ElementType* vec,
                       const SearchParams& searchParams) const
    {
        if (root_node_ == nullptr) return;
        const float eps_error = 1 + searchParams.eps;

        // Per-dimension squared distances from the query to the current cell;
        // on the stack for the usual dimensionalities.
        DistanceType local[kStackDims];
        std::vector<DistanceType> heap_dists;
        DistanceType* dists = local;
        if (this->veclen_ > kStackDims) {
            heap_dists.resize(this->veclen_);
            dists = &heap_dists[0];
        }
        DistanceType distsq = distancesToRootBox(vec, dists);

        // The drivers' collectors are searched through direct calls; any other
        // collector through its virtual interface.
        const std::type_info& kind = typeid(result);
        if (kind == typeid(KNNSimpleResultSet<DistanceType>)) {
            search<KNNSimpleResultSet<DistanceType> >(result, vec, distsq, dists, eps_error);
        } else if (kind == typeid(KNNResultSet2<DistanceType>)) {
            search<KNNResultSet2<DistanceType> >(result, vec, distsq, dists, eps_error);
        } else if (kind == typeid(KNNRadiusResultSet<DistanceType>)) {
            search<KNNRadiusResultSet<DistanceType> >(result, vec, distsq, dists, eps_error);
        } else if (kind == typeid(RadiusResultSet<DistanceType>)) {
            search<RadiusResultSet<DistanceType> >(result, vec, distsq, dists, eps_error);
        } else if (kind == typeid(CountRadiusResultSet<DistanceType>)) {
            search<CountRadiusResultSet<DistanceType> >(result, vec, distsq, dists, eps_error);
        } else {
            search<ResultSet<DistanceType> >(result, vec, distsq, dists, eps_error);
        }
    }

    // Read-only views for inspection; null / empty before the first build.
    const Node* rootNode() const { return root_node_; }
    const BoundingBox& rootBounds() const { return root_bounds_; }
    const std::vector<int>& pointOrder() const { return point_order_; }
    const Matrix<ElementType>& reorderedData() const { return reordered_data_; }

protected:
    void buildIndexImpl()
    {
        const std::size_t n = this->size_;
        point_order_.resize(n);
        for (std::size_t i = 0; i < n; ++i) point_order_[i] = static_cast<int>(i);

        // An empty dataset gives an empty tree: nothing is read and every
        // search returns at once.
        if (n == 0) {
            root_bounds_.clear();
            return;
        }
        computeBoundingBox(root_bounds_);
        {
            BuildScratch scratch(this->points_, n, this->veclen_);
            root_node_ = new (pool_) Node();
            divideTree(root_node_, 0, static_cast<int>(n), root_bounds_.data(), 0, scratch);
        }
        // Made once the build's scratch is gone, so that the two copies of
        // the points never coexist: row i is the point at place i of
        // point_order_.
        if (reorder_) {
            const std::size_t veclen = this->veclen_;
            ElementType* block = new ElementType[n * veclen];
            reordered_data_ = Matrix<ElementType>(block, n, veclen);
            for (std::size_t i = 0; i < n; ++i) {
                const ElementType* p = this->points_[point_order_[i]];
                std::copy(p, p + veclen, block + i * veclen);
            }
        }
    }

    void freeIndex()
    {
        if (reordered_data_.data != nullptr) {
            delete[] reordered_data_.data;
            reordered_data_ = Matrix<ElementType>();
        }
        pool_.free();
        root_node_ = nullptr;
    }

private:
    static const std::size_t kStackDims = 64;

    // Working state of one build: the coordinates by column, kept in the
    // order of point_order_ (every swap there is made here too), so that the
    // scans of one dimension over a node read contiguous memory; and two
    // boxes per depth for the children of the node being split.
    struct BuildScratch {
        std::size_t n, veclen;
        std::vector<ElementType> columns;
        std::vector<std::vector<Interval> > level_boxes;
        std::vector<int> misplaced;  // places to swap: from the left at the front, from the right at the back
        bool has_nan;

        BuildScratch(const std::vector<ElementType*>& points, std::size_t n_, std::size_t veclen_)
            : n(n_), veclen(veclen_), columns(n_ * veclen_), misplaced(n_), has_nan(false)
        {
            for (std::size_t i = 0; i < n; ++i) {
                const ElementType* p = points[i];
                for (std::size_t j = 0; j < veclen; ++j) {
                    columns[j * n + i] = p[j];
                    has_nan = has_nan || p[j] != p[j];
                }
            }
        }

        ElementType* column(std::size_t dim) { return &columns[dim * n]; }

        // Stays valid while deeper levels are added: the inner buffers never move.
        Interval* boxes(int depth)
        {
            while (level_boxes.size() <= static_cast<std::size_t>(depth)) {
                level_boxes.push_back(std::vector<Interval>(2 * veclen));
            }
            return level_boxes[depth].data();
        }

        void swap(int* ind, int first, int a, int b)
        {
            std::swap(ind[a], ind[b]);
            for (std::size_t j = 0; j < veclen; ++j) {
                ElementType* col = &columns[j * n + first];
                std::swap(col[a], col[b]);
            }
        }
    };

    void computeBoundingBox(BoundingBox& bbox) const
    {
        const std::size_t veclen = this->veclen_;
        bbox.resize(veclen);
        const ElementType* first = this->points_[0];
        for (std::size_t i = 0; i < veclen; ++i) {
            bbox[i].low_ = first[i];
            bbox[i].high_ = first[i];
        }
        for (std::size_t k = 1; k < this->size_; ++k) {
            const ElementType* p = this->points_[k];
            for (std::size_t i = 0; i < veclen; ++i) {
                if (p[i] < bbox[i].low_) bbox[i].low_ = p[i];
                if (p[i] > bbox[i].high_) bbox[i].high_ = p[i];
            }
        }
    }

    // Makes node the root of the subtree over places [first, last) of
    // point_order_; on return bbox (veclen_ intervals) holds the exact
    // bounding box of those points. The two children of a node are taken from
    // the pool together, so a search that visits one finds the other in the
    // same or the next cache line.
    void divideTree(Node* node, int first, int last, Interval* bbox, int depth,
                    BuildScratch& scratch)
    {
        const std::size_t veclen = this->veclen_;
        // Only nodes of many points are worth the look at the clock.
        if (last - first >= 4096) check_interrupt();

        // Without dimensions every point is the same point: one leaf.
        if (last - first <= leaf_max_size_ || veclen == 0) {
            node->first_ = first;
            node->last_ = last;
            if (last > first) {
                for (std::size_t i = 0; i < veclen; ++i) {
                    const ElementType* col = scratch.column(i);
                    coordinateRange(col + first, last - first, bbox[i].low_, bbox[i].high_);
                }
            }
            return;
        }

        int m;
        int cut_dim;
        DistanceType cut_val;
        middleSplit(first, last - first, m, cut_dim, cut_val, bbox, scratch);

        node->cut_dim_ = cut_dim;
        node->low_child_ = new (pool_) Node();
        node->high_child_ = new (pool_) Node();
        Interval* low_bbox = scratch.boxes(depth);
        Interval* high_bbox = low_bbox + veclen;
        std::copy(bbox, bbox + veclen, low_bbox);
        low_bbox[cut_dim].high_ = cut_val;
        divideTree(node->low_child_, first, first + m, low_bbox, depth + 1, scratch);

        std::copy(bbox, bbox + veclen, high_bbox);
        high_bbox[cut_dim].low_ = cut_val;
        divideTree(node->high_child_, first + m, last, high_bbox, depth + 1, scratch);

        node->cut_low_ = low_bbox[cut_dim].high_;
        node->cut_high_ = high_bbox[cut_dim].low_;

        for (std::size_t i = 0; i < veclen; ++i) {
            bbox[i].low_ = std::min(low_bbox[i].low_, high_bbox[i].low_);
            bbox[i].high_ = std::max(low_bbox[i].high_, high_bbox[i].high_);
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

    // Exact minimum and maximum of count coordinates (count >= 1).
    static void coordinateRange(const ElementType* x, int count, DistanceType& min_elem,
                                DistanceType& max_elem)
    {
        min_elem = x[0];
        max_elem = min_elem;
        for (int i = 1; i < count; ++i) {
            DistanceType val = x[i];
            if (val < min_elem) min_elem = val;
            if (val > max_elem) max_elem = val;
        }
    }

    // The widest dimension of the (approximate) box, corrected by exact ranges
    // where a box span could still beat the best exact span; cut at the middle
    // of that range, split offset kept between the two partition limits.
    void middleSplit(int first, int count, int& index, int& cutfeat, DistanceType& cutval,
                     const Interval* bbox, BuildScratch& scratch)
    {
        const int veclen = static_cast<int>(this->veclen_);
        DistanceType max_span = bbox[0].high_ - bbox[0].low_;
        cutfeat = 0;
        for (int i = 1; i < veclen; ++i) {
            DistanceType span = bbox[i].high_ - bbox[i].low_;
            if (span > max_span) {
                max_span = span;
                cutfeat = i;
            }
        }
        const int box_choice = cutfeat;

        DistanceType min_elem, max_elem;
        coordinateRange(scratch.column(cutfeat) + first, count, min_elem, max_elem);
        cutval = middle(min_elem, max_elem);
        max_span = max_elem - min_elem;

        for (int i = 0; i < veclen; ++i) {
            if (i == box_choice) continue;
            DistanceType span = bbox[i].high_ - bbox[i].low_;
            if (span > max_span) {
                coordinateRange(scratch.column(i) + first, count, min_elem, max_elem);
                span = max_elem - min_elem;
                if (span > max_span) {
                    max_span = span;
                    cutfeat = i;
                    cutval = middle(min_elem, max_elem);
                }
            }
        }

        int lim1, lim2;
        partitionByCut(first, count, cutfeat, cutval, lim1, lim2, scratch);

        if (lim1 > count / 2) index = lim1;
        else if (lim2 < count / 2) index = lim2;
        else index = count / 2;

        NUVIK_CHECK_MSG(index > 0 && index < count, "2");
    }

    // Reorders places [first, first + count) so that afterwards, counted from
    // first, [0, lim1) < cutval, [lim1, lim2) == cutval, [lim2, count) > cutval.
    void partitionByCut(int first, int count, int cutfeat, DistanceType cutval, int& lim1,
                        int& lim2, BuildScratch& scratch)
    {
        int* ind = &point_order_[first];
        const ElementType* x = scratch.column(cutfeat) + first;
        if (!scratch.has_nan && cutval == cutval) {
            lim1 = exchangeMisplaced(ind, first, x, 0, count, Below(cutval), scratch);
            lim2 = exchangeMisplaced(ind, first, x, lim1, count, AtMost(cutval), scratch);
            return;
        }
        // With NaN about, the comparisons are not a total order: run the two
        // scans themselves.
        int left = 0;
        int right = count - 1;
        while (left <= right) {
            if (x[left] < cutval) {
                ++left;
                continue;
            }
            while (right >= left && x[right] >= cutval) --right;
            if (right < left) break;
            scratch.swap(ind, first, left, right);
            ++left;
            --right;
        }
        lim1 = left;

        right = count - 1;
        while (left <= right) {
            if (x[left] <= cutval) {
                ++left;
                continue;
            }
            while (right >= left && x[right] > cutval) --right;
            if (right < left) break;
            scratch.swap(ind, first, left, right);
            ++left;
            --right;
        }
        lim2 = left;
    }

    struct Below {
        DistanceType t;
        explicit Below(DistanceType t_) : t(t_) {}
        bool operator()(DistanceType v) const { return v < t; }
    };
    struct AtMost {
        DistanceType t;
        explicit AtMost(DistanceType t_) : t(t_) {}
        bool operator()(DistanceType v) const { return v <= t; }
    };

    // One scan of partitionByCut over places [begin, end) without its
    // unpredictable branches, for a total order only. The scan from both ends
    // swaps the k-th place from the left that fails `front` with the k-th
    // place from the right that passes it, for as long as the two have not
    // crossed; these are exactly the failing places before the limit (the
    // number of passing places) and the passing places after it, so they are
    // found by counting and exchanged in the same pairs. Returns the limit.
    template <typename Front>
    int exchangeMisplaced(int* ind, int first, const ElementType* x, int begin, int end,
                          Front front, BuildScratch& scratch)
    {
        int limit = begin;
        for (int j = begin; j < end; ++j) limit += front(x[j]) ? 1 : 0;
        // At most half the places are misplaced on each side, so the places
        // from the left (counted up from the front of the buffer) and those
        // from the right (counted down from its back) never overlap.
        int* from_left = scratch.misplaced.data();
        int* from_right = from_left + scratch.n - 1;
        int wrong = 0;
        for (int i = begin; i < limit; ++i) {
            from_left[wrong] = i;
            wrong += front(x[i]) ? 0 : 1;
        }
        // As many places after the limit pass as places before it fail.
        int pass = 0;
        for (int j = end - 1; pass < wrong; --j) {
            from_right[-pass] = j;
            pass += front(x[j]) ? 1 : 0;
        }
        for (int k = 0; k < wrong; ++k) scratch.swap(ind, first, from_left[k], from_right[-k]);
        return limit;
    }

    // Squared distance from vec to the root box, one term per dimension in dists.
    DistanceType distancesToRootBox(const ElementType* vec, DistanceType* dists) const
    {
        DistanceType distsq = 0;
        const std::size_t veclen = this->veclen_;
        for (std::size_t i = 0; i < veclen; ++i) {
            dists[i] = 0;
            if (vec[i] < root_bounds_[i].low_) {
                dists[i] = this->distance_.accum_dist(vec[i], root_bounds_[i].low_, i);
                distsq += dists[i];
            }
            if (vec[i] > root_bounds_[i].high_) {
                dists[i] = this->distance_.accum_dist(vec[i], root_bounds_[i].high_, i);
                distsq += dists[i];
            }
        }
        return distsq;
    }

    // Calls a collector of exactly type C without virtual dispatch.
    template <typename C>
    struct Direct {
        C& r;
        DistanceType worstDist() const { return r.C::worstDist(); }
        void addPoint(DistanceType dist, std::size_t index) { r.C::addPoint(dist, index); }
    };

    // Any other collector, through its virtual interface.
    struct Virtual {
        ResultSet<DistanceType>& r;
        DistanceType worstDist() const { return r.worstDist(); }
        void addPoint(DistanceType dist, std::size_t index) { r.addPoint(dist, index); }
    };

    template <typename C>
    void search(ResultSet<DistanceType>& result, const ElementType* vec, DistanceType distsq,
                DistanceType* dists, float eps_error) const
    {
        typedef typename std::conditional<std::is_same<C, ResultSet<DistanceType> >::value,
                                          Virtual, Direct<C> >::type Collector;
        Collector collector = {static_cast<C&>(result)};
        if (this->removed_) {
            searchLevel<true>(collector, vec, root_node_, distsq, dists, eps_error);
        } else {
            searchLevel<false>(collector, vec, root_node_, distsq, dists, eps_error);
        }
    }

    // mindist is the squared distance from vec to node's cell and dists its
    // per-dimension terms; dists is restored before returning.
    template <bool with_removed, typename Collector>
    void searchLevel(Collector& result, const ElementType* vec, const Node* node,
                     DistanceType mindist, DistanceType* dists, float eps_error) const
    {
        if (node->low_child_ == nullptr && node->high_child_ == nullptr) {
            // The bound is read once per leaf; the collector applies its own too.
            const DistanceType worst_dist = result.worstDist();
            const std::size_t veclen = this->veclen_;
            if (reorder_ && !with_removed) {
                // The position is looked up only for a point that is kept.
                const ElementType* point =
                    reordered_data_.data + static_cast<std::size_t>(node->first_) * veclen;
                for (int i = node->first_; i < node->last_; ++i, point += veclen) {
                    DistanceType dist = this->distance_(vec, point, veclen, worst_dist);
                    if (dist < worst_dist) {
                        result.addPoint(dist, static_cast<std::size_t>(point_order_[i]));
                    }
                }
                return;
            }
            for (int i = node->first_; i < node->last_; ++i) {
                const int index = point_order_[i];
                if (with_removed && this->removed_points_.test(index)) continue;
                const ElementType* point =
                    reorder_ ? reordered_data_.data + static_cast<std::size_t>(i) * veclen
                             : this->points_[index];
                DistanceType dist = this->distance_(vec, point, veclen, worst_dist);
                if (dist < worst_dist) result.addPoint(dist, static_cast<std::size_t>(index));
            }
            return;
        }

        const int idx = node->cut_dim_;
        const ElementType val = vec[idx];
        const DistanceType diff1 = val - node->cut_low_;
        const DistanceType diff2 = val - node->cut_high_;

        const Node* best_child;
        const Node* other_child;
        DistanceType cut_dist;
        if (diff1 + diff2 < 0) {
            best_child = node->low_child_;
            other_child = node->high_child_;
            cut_dist = this->distance_.accum_dist(val, node->cut_high_, idx);
        } else {
            best_child = node->high_child_;
            other_child = node->low_child_;
            cut_dist = this->distance_.accum_dist(val, node->cut_low_, idx);
        }

#if defined(__GNUC__)
        // The far child shares a cache line with the near one; what it leads
        // to (its children, or its points) is fetched while the near side is
        // searched.
        if (other_child->low_child_ != nullptr) {
            __builtin_prefetch(other_child->low_child_);
            __builtin_prefetch(reinterpret_cast<const char*>(other_child->low_child_) +
                               2 * sizeof(Node) - 1);
        } else if (reorder_) {
            __builtin_prefetch(reordered_data_.data +
                               static_cast<std::size_t>(other_child->first_) * this->veclen_);
        }
#endif
        searchLevel<with_removed>(result, vec, best_child, mindist, dists, eps_error);

        const DistanceType dst = dists[idx];
        mindist = mindist + cut_dist - dst;
        dists[idx] = cut_dist;
        // A collector takes only distances below its worst, and no squared
        // distance is below 0: once the worst is 0, nothing is left to find.
        const DistanceType worst = result.worstDist();
        if (worst > 0 && mindist * eps_error <= worst) {
            searchLevel<with_removed>(result, vec, other_child, mindist, dists, eps_error);
        }
        dists[idx] = dst;
    }

    // Deepest tree a file may hold. The search descends by recursion, so a
    // file must not choose its depth freely; a build reaches this only on
    // point sets crafted for it (each level halves a coordinate range).
    static const int kMaxFileDepth = 4096;

    void checkPermutation() const
    {
        using serialization::require_valid;
        const std::size_t n = this->size_;
        require_valid(root_bounds_.size() == (n > 0 ? this->veclen_ : 0),
                      "the root box does not match the dimension");
        require_valid(point_order_.size() == n, "the point order does not match the points");
        std::vector<bool> seen(n, false);
        for (std::size_t i = 0; i < n; ++i) {
            const int p = point_order_[i];
            require_valid(p >= 0 && static_cast<std::size_t>(p) < n && !seen[p],
                          "the point order is not a permutation of the positions");
            seen[p] = true;
        }
    }

    // Written with the shape of the points, also for an empty tree (no copy).
    template <typename Archive>
    void serializeReordered(Archive& ar)
    {
        Matrix<ElementType> m(reordered_data_.data, this->size_, this->veclen_);
        ar & m.rows & m.cols & m.stride & m.type_code;
        if (Archive::is_loading) {
            using serialization::require_valid;
            require_valid(m.rows == this->size_ && m.cols == this->veclen_ &&
                              m.type_code == NUVIK_TYPE_FLOAT64,
                          "the reordered copy does not match the points");
            require_valid(m.cols <= std::numeric_limits<std::size_t>::max() / sizeof(ElementType) &&
                              m.stride == m.cols * sizeof(ElementType),
                          "the reordered copy has a wrong row stride");
            require_valid(m.stride == 0 || m.rows <= std::numeric_limits<std::size_t>::max() / m.stride,
                          "the reordered copy is too large");
            ar.expect(m.rows * m.cols, sizeof(ElementType));
            m.data = new ElementType[m.rows * m.cols]();
            reordered_data_ = m;
        }
        ar.values(m.data, m.rows * m.cols);
    }

    // The nodes in pre-order through an explicit stack. A tree over no points
    // has no root; its file holds one empty leaf in its place.
    template <typename Archive>
    void serializeTree(Archive& ar)
    {
        Node empty = Node();
        if (Archive::is_loading) root_node_ = new (pool_) Node();
        TreeCheck check(this->size_);
        std::vector<std::pair<Node*, int> > todo(1, std::make_pair(root_node_ ? root_node_ : &empty, 1));
        while (!todo.empty()) {
            Node* node = todo.back().first;
            const int depth = todo.back().second;
            todo.pop_back();
            ar & node->first_ & node->last_ & node->cut_dim_ & node->cut_low_ & node->cut_high_;
            bool leaf = node->low_child_ == nullptr && node->high_child_ == nullptr;
            ar & leaf;
            if (Archive::is_loading) {
                check.node(*node, leaf, depth, this->veclen_);
                if (!leaf) {
                    node->low_child_ = new (pool_) Node();
                    node->high_child_ = new (pool_) Node();
                }
            }
            if (!leaf) {
                todo.push_back(std::make_pair(node->high_child_, depth + 1));
                todo.push_back(std::make_pair(node->low_child_, depth + 1));
            }
        }
        if (Archive::is_loading) {
            check.finish();
            if (this->size_ == 0) {
                pool_.free();
                root_node_ = nullptr;
            }
        }
    }

    // What the nodes of a loaded tree must satisfy, as a build leaves them:
    // leaves in pre-order cover consecutive non-empty places of point_order_
    // and together all of them; inner nodes cut a real dimension.
    struct TreeCheck {
        std::size_t points, covered, nodes;
        explicit TreeCheck(std::size_t n) : points(n), covered(0), nodes(0) {}

        void node(const Node& node, bool leaf, int depth, std::size_t veclen)
        {
            using serialization::require_valid;
            ++nodes;
            require_valid(nodes < 2 * std::max<std::size_t>(points, 1),
                          "the tree has more nodes than its points allow");
            require_valid(depth <= kMaxFileDepth, "the tree is too deep");
            if (!leaf) {
                require_valid(node.cut_dim_ >= 0 && static_cast<std::size_t>(node.cut_dim_) < veclen,
                              "a node cuts a dimension the points do not have");
                return;
            }
            require_valid(node.first_ >= 0 && static_cast<std::size_t>(node.first_) == covered,
                          "a leaf does not start where the previous one ended");
            require_valid(node.last_ >= node.first_ && static_cast<std::size_t>(node.last_) <= points,
                          "a leaf covers places beyond the points");
            require_valid(node.last_ > node.first_ || points == 0, "a leaf holds no point");
            covered = static_cast<std::size_t>(node.last_);
        }

        void finish() const
        {
            serialization::require_valid(covered == points, "the leaves do not cover every point");
        }
    };

    // Copies the subtree under src into this index's pool, children taken in
    // pairs as in the build.
    Node* copyTree(const Node* src)
    {
        if (src == nullptr) return nullptr;
        Node* node = new (pool_) Node();
        copyNode(node, src);
        return node;
    }

    void copyNode(Node* node, const Node* src)
    {
        *node = *src;
        if (src->low_child_ != nullptr && src->high_child_ != nullptr) {
            node->low_child_ = new (pool_) Node();
            node->high_child_ = new (pool_) Node();
            copyNode(node->low_child_, src->low_child_);
            copyNode(node->high_child_, src->high_child_);
        }
    }

    KDTreeSingleIndex& operator=(const KDTreeSingleIndex&);

    int leaf_max_size_;
    bool reorder_;
    std::vector<int> point_order_;
    Matrix<ElementType> reordered_data_;
    Node* root_node_;
    BoundingBox root_bounds_;
    PooledAllocator pool_;
};

}  // namespace nuvik

#endif
