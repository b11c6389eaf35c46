#ifndef NUVIK_KDTREESINGLEINDEX_H
#define NUVIK_KDTREESINGLEINDEX_H

// The single k-d tree's face: the NNIndex overrides, the field order of its
// file part and the inspection views, over the concern files of this folder.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <vector>

#include "../core/collector_dispatch.h"
#include "../nn_index.h"
#include "parallel_build.h"
#include "point_check.h"
#include "query_order.h"
#include "search.h"
#include "tree_file.h"
#include "tree_layout.h"
#include "tuning.h"

namespace nuvik {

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
            kdtree_single::checkAgainstPoints(tree_, this->pointsReadable() ? this->points_.data() : nullptr,
                                              this->removed_ ? &this->removed_points_ : nullptr);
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
    // it, so the caller may drop its own rows, as it may those of points it
    // adds later (see holdsRows).
    void adoptDataset(ElementType* block)
    {
        NUVIK_CHECK(own_rows_ == nullptr);
        NUVIK_CHECK((kdtree_single::RowPasses<Distance>(this->points_.data(), this->size_, this->veclen_, passThreads())
                         .pointsInBlock(block)));
        own_rows_ = block;
        own_rows_count_ = this->size_;
    }

    // Makes the points refer to the rows of the reordered copy (of a built
    // or loaded tree, with reordering on), which the index then holds as
    // its own, as after adoptDataset and a build: the caller may drop the
    // rows the points referred to.
    void holdReorderedRows()
    {
        NUVIK_CHECK(own_rows_ == nullptr && tree_.reorder_ && tree_.has_tree_);
        NUVIK_CHECK(tree_.reordered_data_.data != nullptr && tree_.reordered_data_.rows == this->size_);
        kdtree_single::RowPasses<Distance>(this->points_.data(), this->size_, this->veclen_, passThreads())
            .pointIntoRows(tree_.reordered_data_.data, tree_.point_order_.data());
        own_rows_ = tree_.reordered_data_.data;
        own_rows_count_ = this->size_;
    }

    // Whether the index owns the block that holds its points' rows (see
    // adoptDataset); the rows of points added later join it at the rebuild.
    bool holdsRows() const { return own_rows_ != nullptr; }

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
        tree_.veclen_ = this->veclen_;
        kdtree_single::Builder<Distance> builder(tree_, this->points_.data(), this->size_, this->buildCores());
        // An index that owns its rows keeps owning them all: a rebuild over
        // other points (added, or some removed) makes a block of them, and
        // the old one, which nothing refers to any more, goes.
        ElementType* kept = builder.build(own_rows_, own_rows_count_, own_rows_ != nullptr);
        if (own_rows_ != nullptr && kept != own_rows_) {
            delete[] own_rows_;
            own_rows_ = kept;
            own_rows_count_ = kept != nullptr ? this->size_ : 0;
        }
        if (tree_.has_tree_) tree_.settleSearch(passThreads());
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
    int passThreads() const { return kdtree_single::passThreads(this->size_, this->buildCores()); }

    KDTreeSingleIndex& operator=(const KDTreeSingleIndex&);

    Tree tree_;
    ElementType* own_rows_;    // an adopted block of the points' rows, or null
    std::size_t own_rows_count_;
};

}  // namespace nuvik

#endif
