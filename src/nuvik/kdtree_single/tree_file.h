#ifndef NUVIK_KDTREE_SINGLE_TREE_FILE_H
#define NUVIK_KDTREE_SINGLE_TREE_FILE_H

// The single k-d tree's part of an index file: the walks that write a Tree
// and read one back through the archives. Never includes the kind's header.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "../core/Matrix.h"
#include "../io/serialization.h"
#include "tree_layout.h"

namespace nuvik {
namespace kdtree_single {

// The permutation and the root box read from a file fit `n` points.
template <typename Distance>
void checkPermutation(const Tree<Distance>& tree, std::size_t n)
{
    using serialization::require_valid;
    require_valid(tree.root_bounds_.size() == (n > 0 ? tree.veclen_ : 0),
                  "the root box does not match the dimension");
    require_valid(tree.point_order_.size() == n, "the point order does not match the points");
    std::vector<bool> seen(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        const int p = tree.point_order_[i];
        require_valid(p >= 0 && static_cast<std::size_t>(p) < n && !seen[p],
                      "the point order is not a permutation of the positions");
        seen[p] = true;
    }
}

// Written with the shape of the points, also for an empty tree (no copy).
template <typename Archive, typename Distance>
void serializeReordered(Archive& ar, Tree<Distance>& tree, std::size_t n)
{
    typedef typename Distance::ElementType ElementType;
    Matrix<ElementType> m(tree.reordered_data_.data, n, tree.veclen_);
    ar & m.rows & m.cols & m.stride & m.type_code;
    if (Archive::is_loading) {
        using serialization::require_valid;
        require_valid(m.rows == n && m.cols == tree.veclen_ &&
                          m.type_code == NUVIK_TYPE_FLOAT64,
                      "the reordered copy does not match the points");
        require_valid(m.cols <= std::numeric_limits<std::size_t>::max() / sizeof(ElementType) &&
                          m.stride == m.cols * sizeof(ElementType),
                      "the reordered copy has a wrong row stride");
        require_valid(m.stride == 0 || m.rows <= std::numeric_limits<std::size_t>::max() / m.stride,
                      "the reordered copy is too large");
        ar.expect(m.rows * m.cols, sizeof(ElementType));
        m.data = new ElementType[m.rows * m.cols]();
        tree.reordered_data_ = m;
    }
    ar.values(m.data, m.rows * m.cols);
}

// One node of the file: a leaf's range, or an inner node's cut.
template <typename Archive, typename DistanceType>
void nodeRecord(Archive& ar, int& first, int& last, int& cut_dim, DistanceType& cut_low,
                       DistanceType& cut_high, bool& leaf)
{
    ar & first & last & cut_dim & cut_low & cut_high;
    ar & leaf;
}

// Every node in pre-order, leaves included, through an explicit stack.
// A leaf has no cut (its fields are 0) and an inner node no range. A
// tree over no points has no root; its file holds one empty leaf.
template <typename Archive, typename Distance>
void saveTree(Archive& ar, const Tree<Distance>& tree)
{
    typedef typename Distance::ResultType DistanceType;
    typedef typename Tree<Distance>::NodeRef NodeRef;
    typedef typename Tree<Distance>::Node Node;
    int first = 0, last = 0, cut_dim = 0;
    DistanceType cut_low = 0, cut_high = 0;
    bool leaf = true;
    if (!tree.has_tree_) {
        nodeRecord(ar, first, last, cut_dim, cut_low, cut_high, leaf);
        return;
    }
    std::vector<NodeRef> todo(1, tree.rootNode());
    while (!todo.empty()) {
        const NodeRef ref = todo.back();
        todo.pop_back();
        leaf = ref.leaf();
        if (leaf) {
            first = ref.first;
            last = ref.last;
            cut_dim = 0;
            cut_low = cut_high = 0;
        } else {
            const Node& node = tree.nodes_[ref.slot];
            first = last = 0;
            cut_dim = node.cut_dim_;
            cut_low = node.cut_low_;
            cut_high = node.cut_high_;
        }
        nodeRecord(ar, first, last, cut_dim, cut_low, cut_high, leaf);
        if (!leaf) {
            todo.push_back(tree.highChild(ref));
            todo.push_back(tree.lowChild(ref));
        }
    }
}

template <typename DistanceType>
inline bool plainZero(DistanceType x) { return x == 0 && !std::signbit(x); }

// Reads the nodes in pre-order as a build leaves them: leaves cover
// consecutive non-empty places of point_order_ and together all of them,
// inner nodes cut a real dimension. What a build never writes and these
// nodes cannot hold (a leaf of more points than the leaf size allows,
// an inner node of fewer, a leaf with a cut or an inner node with a
// range) is refused once the tree is read.
// `points` is the number of points; the caller settles the search after.
template <typename Archive, typename Distance>
void loadTree(Archive& ar, Tree<Distance>& tree, std::size_t points)
{
    typedef typename Distance::ResultType DistanceType;
    typedef typename Tree<Distance>::Node Node;
    using serialization::require_valid;
    // An inner node whose subtrees are being read: its first place and
    // whether its low subtree is complete.
    struct Open {
        int slot, first;
        bool high;
    };
    const int limit = tree.leafLimit();
    const bool dense = tree.leaf_max_size_ == 1;
    std::vector<Open> open;
    std::size_t covered = 0, records = 0;
    const char* shape_fault = nullptr;
    int depth = 0;
    do {
        int first, last, cut_dim;
        DistanceType cut_low, cut_high;
        bool leaf;
        nodeRecord(ar, first, last, cut_dim, cut_low, cut_high, leaf);
        ++records;
        require_valid(records < 2 * std::max<std::size_t>(points, 1),
                      "the tree has more nodes than its points allow");
        if (!leaf) {
            require_valid(cut_dim >= 0 && static_cast<std::size_t>(cut_dim) < tree.veclen_,
                          "a node cuts a dimension the points do not have");
            if ((first != 0 || last != 0) && shape_fault == nullptr) {
                shape_fault = "an inner node has a range of places";
            }
            const int slot = static_cast<int>(tree.nodes_.size());
            Node node = {cut_low, cut_high, cut_dim, 0};
            tree.nodes_.push_back(node);
            if (!dense) {
                tree.high_child_.push_back(-1);
                if (!open.empty() && open.back().high) tree.high_child_[open.back().slot] = slot;
            }
            Open o = {slot, static_cast<int>(covered), false};
            open.push_back(o);
            continue;
        }
        require_valid(first >= 0 && static_cast<std::size_t>(first) == covered,
                      "a leaf does not start where the previous one ended");
        require_valid(last >= first && static_cast<std::size_t>(last) <= points,
                      "a leaf covers places beyond the points");
        require_valid(last > first || points == 0, "a leaf holds no point");
        if ((cut_dim != 0 || !plainZero(cut_low) || !plainZero(cut_high)) && shape_fault == nullptr) {
            shape_fault = "a leaf has a cut";
        }
        if (last - first > limit && shape_fault == nullptr) {
            shape_fault = "a leaf holds more points than the leaf size allows";
        }
        depth = std::max(depth, static_cast<int>(open.size()));
        covered = static_cast<std::size_t>(last);
        // The nodes this leaf completes.
        while (!open.empty()) {
            Open& o = open.back();
            if (!o.high) {
                tree.nodes_[o.slot].split_ = static_cast<int>(covered);
                o.high = true;
                break;
            }
            if (static_cast<int>(covered) - o.first <= limit && shape_fault == nullptr) {
                shape_fault = "an inner node holds too few points to be split";
            }
            open.pop_back();
        }
    } while (!open.empty());
    require_valid(covered == points, "the leaves do not cover every point");
    if (shape_fault != nullptr) require_valid(false, shape_fault);
    tree.max_depth_ = depth;
    tree.has_tree_ = points > 0;
    if (!tree.has_tree_) {
        tree.nodes_ = typename Tree<Distance>::NodeVector();
        tree.high_child_ = typename Tree<Distance>::IntVector();
    }
}

}  // namespace kdtree_single
}  // namespace nuvik

#endif
