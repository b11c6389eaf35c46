#ifndef NUVIK_KMEANS_FILE_H
#define NUVIK_KMEANS_FILE_H

// The nodes of a k-means tree in an index file, written and read back
// through one archive and checked on the way in, their centres, radii and
// variances against the points below them. Stands on kmeans_tree.h; never
// includes KMeansIndex.h. The settings before them are the index's.

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "../core/DynamicBitset.h"
#include "../core/dist.h"
#include "../core/heap.h"
#include "../exec/interrupt.h"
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
    typedef typename Store::Node Node;
    typedef typename Store::NodePtr NodePtr;

    Store& nodes;
    NodePtr& root_node;
    const std::vector<ElementType*>& points;
    std::size_t positions;              // rows in the point table
    std::size_t veclen;
    int branching;
    const Distance& distance;
    std::size_t file_bytes;             // loading: the whole file, from its header on
    const DynamicBitset* removed;       // loading: the removed positions, or null if none

    // What loading has measured of the points below a node: the farthest
    // and the total distance from its centre, over the live points, and how
    // many those are.
    struct Measure {
        Measure() : farthest(0), sum(0), live(0) {}
        DistanceType farthest;
        DistanceType sum;
        long long live;
    };

    // The nodes in pre-order through an explicit stack, each inner node with
    // the number of its children done, the sizes they hold and, on loading,
    // what was measured below it so far.
    struct FileFrame {
        FileFrame(NodePtr n) : node(n), next_child(0), child_sizes(0) {}
        NodePtr node;
        std::size_t next_child;
        long long child_sizes;
        Measure measure;
    };

    // On loading, once the nodes are read and their shape checked, every
    // point is measured once from each centre above it (measureTree). A
    // table of null rows has no coordinates to measure: a first look at a
    // file that does not hold its points, which is loaded again over real
    // rows before it is searched.
    template <typename Archive>
    void serializeTree(Archive& ar)
    {
        const bool loading = Archive::is_loading;
        const bool measured = loading && (positions == 0 || points[0] != nullptr);
        std::vector<bool> seen(loading ? positions : 0, false);
        std::size_t entries = 0;
        std::vector<FileFrame> todo;
        std::vector<const ElementType*> rows;  // measured: the live rows, in the order of the leaves
        if (measured) rows.reserve(positions);
        std::vector<const ElementType*>* listed = measured ? &rows : nullptr;
        if (loading) {
            // Every node stores a centre, so no record is sized before one
            // is known to fit: in the whole file (else the dimension is
            // wrong), then in what is left of it (else the file was cut).
            serialization::require_valid(veclen <= file_bytes / sizeof(DistanceType),
                                         "the dimension is larger than the file can hold");
            ar.expect(veclen, sizeof(DistanceType));
            root_node = nodes.newRecords(1, veclen);
        }
        serializeNode(ar, root_node, seen, entries, listed);
        if (!root_node->children.empty()) todo.push_back(FileFrame(root_node));
        while (!todo.empty()) {
            const FileFrame& top = todo.back();
            const NodePtr parent = top.node;
            if (top.next_child == parent->children.size()) {
                serialization::require_valid(top.child_sizes == parent->size,
                                             "a node's size is not the sum of its children's");
                todo.pop_back();
                if (!todo.empty()) todo.back().child_sizes += parent->size;
                continue;
            }
            const NodePtr child = parent->children[todo.back().next_child++];
            serializeNode(ar, child, seen, entries, listed);
            if (child->children.empty()) {
                todo.back().child_sizes += child->size;
            } else {
                todo.push_back(FileFrame(child));
            }
        }
        serialization::require_valid(!Archive::is_loading || entries == positions,
                                     "the leaves do not hold every point");
        if (measured) measureTree(rows);
    }

    // One node: centre, radius, variance, size, children count, and for a
    // leaf its point positions. On loading, a leaf's size is its number of
    // entries, each position is below `positions` and in one leaf only, and an
    // inner node has exactly `branching` children and at least that many
    // points; a leaf's live rows are added to `rows` unless it is null.
    template <typename Archive>
    void serializeNode(Archive& ar, NodePtr node, std::vector<bool>& seen, std::size_t& entries,
                       std::vector<const ElementType*>* rows)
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
                if (rows != nullptr && (removed == nullptr || !removed->test(info.index))) rows->push_back(info.point);
            }
        }
        entries += count;
    }

    // Loading: the distance of each live point from the centre of its leaf
    // and of every node above it, the nodes walked in the file's pre-order
    // with their ancestors on the stack, each point's row fetched once for
    // all of them. The rows come scattered over the point table; `rows`
    // lists the live ones in the order the walk meets them, as the leaves
    // were read, so that they are fetched ahead across leaves, not only
    // within one. A removed point is
    // never offered by the search, and its row may be any: it is not
    // measured.
    void measureTree(const std::vector<const ElementType*>& rows) const
    {
        std::size_t next = 0;  // the place in `rows` of the next live point measured
        for (std::size_t i = 0; i < kRowsAhead && i < rows.size(); ++i) prefetch_row(rows[i], veclen);
        std::vector<FileFrame> path;
        if (root_node->children.empty()) {
            measureLeaf(root_node, path, rows, next);
            return;
        }
        path.push_back(FileFrame(root_node));
        std::size_t polled = 0;
        while (!path.empty()) {
            FileFrame& top = path.back();
            if (top.next_child == top.node->children.size()) {
                checkStatistics(top.node, top.measure);
                path.pop_back();
                continue;
            }
            const NodePtr child = top.node->children[top.next_child++];
            if (!child->children.empty()) {
                path.push_back(FileFrame(child));
                continue;
            }
            measureLeaf(child, path, rows, next);
            if (next - polled >= kPollRows) {
                polled = next;
                check_interrupt();
            }
        }
    }

    void measureLeaf(const NodePtr leaf, std::vector<FileFrame>& path,
                     const std::vector<const ElementType*>& rows, std::size_t& next) const
    {
        Measure own;
        const PointInfo* entries = leaf->points.data();
        const int count = leaf->size;
        for (int i = 0; i < count; ++i) {
            if (removed != nullptr && removed->test(entries[i].index)) continue;
            if (next + kRowsAhead < rows.size()) prefetch_row(rows[next + kRowsAhead], veclen);
            ++next;
            const ElementType* p = entries[i].point;
            note(distance(leaf->center, p, veclen), own);
            for (std::size_t a = 0; a < path.size(); ++a) {
                note(distance(path[a].node->center, p, veclen), path[a].measure);
            }
        }
        checkStatistics(leaf, own);
    }

    static const std::size_t kRowsAhead = 16;   // live rows fetched ahead of the one measured
    static const std::size_t kPollRows = 1 << 16;  // rows measured between polls for an interrupt

    // A distance that is not a number never raises the farthest, as it never
    // raised a radius in the build: a centre with such coordinates is never
    // pruned by the search.
    static void note(DistanceType d, Measure& m)
    {
        if (d > m.farthest) m.farthest = d;
        m.sum += d;
        ++m.live;
    }

    // Loading: a node's radius must cover its live points, since the search
    // prunes the whole ball beyond it, and its variance must be the mean
    // distance of all its points from the centre (checked when none is
    // removed), since the search ranks branches by it. Both allow the
    // rounding of the build: a radius was the largest of the same sums of
    // veclen squared differences, perhaps fused or summed in other lanes, so
    // each lies within veclen + 2 roundings of this one; a variance summed
    // the distances in another order or as a running mean over insertions,
    // a few roundings per point. A radius that short of a point prunes it
    // only for a query at a distance from it that ties with the worst one
    // within the rounding the ball test itself makes.
    void checkStatistics(const Node* node, const Measure& m) const
    {
        using serialization::require_valid;
        if (node->size <= 0) return;  // nothing below to cover or to average
        const DistanceType eps = std::numeric_limits<DistanceType>::epsilon();
        const DistanceType r = node->radius;
        require_valid(m.farthest <= r + r * static_cast<DistanceType>(veclen + 2) * eps,
                      "a node's radius does not cover its points");
        if (m.live != node->size) return;
        const DistanceType mean = m.sum / static_cast<DistanceType>(node->size);
        const DistanceType v = node->variance;
        const DistanceType slack =
            mean * (3 * static_cast<DistanceType>(node->size) + static_cast<DistanceType>(veclen) + 8) * eps;
        require_valid(std::isnan(mean) ? std::isnan(v) : (v == mean || std::fabs(v - mean) <= slack),
                      "a node's variance is not the mean distance of its points");
    }
};

// The bytes from a load's start (the header) to the end of the stream, the
// most any field of the file can fill; a save is not bounded.
inline std::size_t file_bytes_of(const serialization::LoadArchive& ar) { return ar.remaining(); }
inline std::size_t file_bytes_of(const serialization::SaveArchive&) { return ~std::size_t(0); }

}  // namespace kmeans
}  // namespace nuvik

#endif
