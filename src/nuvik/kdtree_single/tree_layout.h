#ifndef NUVIK_KDTREE_SINGLE_TREE_LAYOUT_H
#define NUVIK_KDTREE_SINGLE_TREE_LAYOUT_H

// The single k-d tree as stored: nodes, permutation, reordered rows, and the
// navigation over them. Includes only the floors below and tuning.h.

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "../core/Matrix.h"
#include "../exec/parallel.h"
#include "tuning.h"

namespace nuvik {
namespace kdtree_single {

// Leaves new elements of a trivial type uninitialised: a large node array
// is then first written (and paged in) by the threads that build it.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        typedef UninitialisedAllocator<U> other;
    };
    UninitialisedAllocator() {}
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) {}
    template <typename U>
    void construct(U* p) { ::new (static_cast<void*>(p)) U; }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) { ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...); }
};

// Only inner nodes are stored, in pre-order. A node covers a range of
// places of point_order_; it is a leaf exactly when the range holds at most
// leaf_max_size_ points (or the points have no dimensions), and an inner
// node's split_ divides its range between its children. The low child of
// the inner node at slot s is at s + 1; with leaves of one point the high
// child follows the low child's (split_ - first - 1) inner nodes, otherwise
// high_child_ holds its slot.
template <typename Distance>
struct Tree {
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;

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
    // Left unset when it grows: the threads that fill it page it in.
    typedef std::vector<int, UninitialisedAllocator<int> > IntVector;

    // An inner node. cut_low_ / cut_high_ are the actual extreme coordinates
    // of its low / high child along cut_dim_, so the gap between them holds
    // no point; split_ is the first place of the high child.
    struct Node {
        DistanceType cut_low_;
        DistanceType cut_high_;
        int cut_dim_;
        int split_;
    };
    typedef std::vector<Node, UninitialisedAllocator<Node> > NodeVector;

    // A node as seen from outside: places [first, last) of point_order_ and,
    // for an inner node, its slot among the nodes (-1 for a leaf).
    struct NodeRef {
        int slot;
        int first;
        int last;
        bool leaf() const { return slot < 0; }
    };

    Tree(int leaf_max_size, bool reorder)
        : veclen_(0), leaf_max_size_(leaf_max_size), reorder_(reorder), has_tree_(false),
          finite_cuts_(false), scan_points_(kScanPoints), max_depth_(0) {}

    // No dimension to cut: every point is the same point, one leaf.
    int leafLimit() const { return veclen_ == 0 ? INT_MAX : leaf_max_size_; }

    NodeRef makeRef(int slot, int first, int last) const
    {
        NodeRef ref = {last - first <= leafLimit() ? -1 : slot, first, last};
        return ref;
    }

    int highSlot(int slot, int first) const
    {
        if (leaf_max_size_ == 1) return slot + (nodes_[slot].split_ - first);
        return high_child_[slot];
    }

    // Slots kept for the subtree over `count` points while it is built: its
    // most inner nodes, since every inner node holds more than
    // leaf_max_size_ points (and, splitting, at least 2). Exact for leaves of
    // one point.
    int reservedSlots(int count) const
    {
        return count > leafLimit() ? count - std::max(leaf_max_size_, 1) : 0;
    }

    NodeRef rootNode() const { return makeRef(0, 0, static_cast<int>(point_order_.size())); }
    NodeRef lowChild(const NodeRef& parent) const
    {
        return makeRef(parent.slot + 1, parent.first, nodes_[parent.slot].split_);
    }
    NodeRef highChild(const NodeRef& parent) const
    {
        return makeRef(highSlot(parent.slot, parent.first), nodes_[parent.slot].split_, parent.last);
    }
    const Node& node(const NodeRef& ref) const { return nodes_[ref.slot]; }
    // Most inner nodes on a path from the root to a leaf.
    int depth() const { return max_depth_; }

    // Whether the low child of node is the near one for a query whose
    // coordinate in the node's cut dimension is val.
    static bool lowIsNear(ElementType val, const Node& node)
    {
        const DistanceType diff1 = val - node.cut_low_;
        const DistanceType diff2 = val - node.cut_high_;
        return diff1 + diff2 < 0;
    }

    // What the search reads off a finished tree, after a build or a load;
    // `threads` for the pass over the nodes.
    void settleSearch(int threads)
    {
        finite_cuts_ = cutsAreFinite(threads);
        scan_points_ = scanPoints();
    }

    // kRepeatScanPoints when at least an eighth of an even sample of the
    // reordered rows repeat the row before them, else kScanPoints.
    int scanPoints() const
    {
        const std::size_t n = reordered_data_.rows;
        const std::size_t veclen = veclen_;
        if (!reorder_ || reordered_data_.data == nullptr || n < 2) return kScanPoints;
        const std::size_t step = std::max<std::size_t>(1, n / kRepeatSample);
        const ElementType* rows = reordered_data_.data;
        std::size_t seen = 0, repeats = 0;
        for (std::size_t p = 1; p < n; p += step) {
            const ElementType* row = rows + p * veclen;
            repeats += std::equal(row, row + veclen, row - veclen) ? 1 : 0;
            ++seen;
        }
        return repeats * 8 >= seen ? kRepeatScanPoints : kScanPoints;
    }

    bool cutsAreFinite(int threads) const
    {
        const Node* nodes = nodes_.data();
        std::atomic<bool> finite(true);
        parallel_for(static_cast<long long>(nodes_.size()), threads, [&](long long i) {
            if (!std::isfinite(nodes[i].cut_low_) || !std::isfinite(nodes[i].cut_high_)) {
                finite.store(false, std::memory_order_relaxed);
            }
        });
        return finite.load();
    }

    std::size_t veclen_;       // the points' dimension
    int leaf_max_size_;
    bool reorder_;
    IntVector point_order_;
    Matrix<ElementType> reordered_data_;
    BoundingBox root_bounds_;
    NodeVector nodes_;         // inner nodes in pre-order
    IntVector high_child_;     // leaves of more than one point: each node's high child
    bool has_tree_;
    // Every node's cut coordinates are finite: the cells' distances are then
    // what the one-pass offers of small subtrees rely on.
    bool finite_cuts_;
    // The size of the subtrees an exact walk scans whole.
    int scan_points_;
    int max_depth_;            // most inner nodes on a path from the root
};

}  // namespace kdtree_single
}  // namespace nuvik

#endif
