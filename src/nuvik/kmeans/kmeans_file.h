#ifndef NUVIK_KMEANS_FILE_H
#define NUVIK_KMEANS_FILE_H

// The nodes of a k-means tree in an index file, written and read back
// through one archive and checked on the way in. Stands on kmeans_tree.h;
// never includes KMeansIndex.h. The settings before them are the index's.

#include <cstddef>
#include <vector>

#include "../core/heap.h"
#include "../io/serialization.h"
#include "kmeans_tree.h"

namespace nuvik {
namespace kmeans {

// What the file part reads of its index and what loading writes: the root
// and the nodes. On loading, the point table, its size and the dimension
// are already read, and so is the branching factor.
template <typename Distance>
struct TreeFile {
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;
    typedef NodeStore<Distance> Store;
    typedef typename Store::PointInfo PointInfo;
    typedef typename Store::NodePtr NodePtr;

    Store& nodes;
    NodePtr& root_node;
    const std::vector<ElementType*>& points;
    std::size_t positions;              // rows in the point table
    std::size_t veclen;
    int branching;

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
        std::vector<bool> seen(Archive::is_loading ? positions : 0, false);
        std::size_t entries = 0;
        if (Archive::is_loading) root_node = nodes.newRecords(1, veclen);
        serializeNode(ar, root_node, seen, entries);
        std::vector<FileFrame> todo;
        if (!root_node->children.empty()) todo.push_back(FileFrame{root_node, 0, 0});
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
        serialization::require_valid(!Archive::is_loading || entries == positions,
                                     "the leaves do not hold every point");
    }

    // One node: centre, radius, variance, size, children count, and for a
    // leaf its point positions. On loading, a leaf's size is its number of
    // entries, each position is below `positions` and in one leaf only, and an
    // inner node has exactly `branching` children and at least that many points.
    template <typename Archive>
    void serializeNode(Archive& ar, NodePtr node, std::vector<bool>& seen, std::size_t& entries)
    {
        using serialization::require_valid;
        const bool loading = Archive::is_loading;
        if (loading) ar.expect(veclen, sizeof(DistanceType));
        ar.values(node->center, veclen);
        ar & node->radius & node->variance & node->size;
        std::size_t children = node->children.size();
        ar & children;
        if (children > 0) {
            if (loading) {
                require_valid(children == static_cast<std::size_t>(branching),
                              "an inner node does not have as many children as the branching factor");
                require_valid(node->size >= branching, "an inner node holds too few points");
                // A child is at least its centre, four numbers and a count.
                ar.expect(children, veclen * sizeof(DistanceType) + 36);
                node->children = nodes.newChildren(static_cast<int>(children), veclen);
            }
            return;
        }
        // A tree that is one leaf shows branching_ nowhere else; the search
        // makes room for that many children per query.
        require_valid(!loading || node != root_node || branching <= kMaxLeafTreeBranching,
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
                require_valid(info.index < positions && !seen[info.index],
                              "a leaf holds a position twice or beyond the points");
                seen[info.index] = true;
                info.point = points[info.index];
            }
        }
        entries += count;
    }
};

}  // namespace kmeans
}  // namespace nuvik

#endif
