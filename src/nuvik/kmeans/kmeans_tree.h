#ifndef NUVIK_KMEANS_TREE_H
#define NUVIK_KMEANS_TREE_H

// The k-means tree as stored: its nodes, each with its centre, in one pool,
// and the operations that make, copy and release them. Never includes
// KMeansIndex.h; the build, the search and the file part stand on this file.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "../core/allocator.h"

namespace nuvik {
namespace kmeans {

// Rows fetched ahead of a pass over scattered points (a split's passes, a
// leaf's scan).
const int kAhead = 8;

// The nodes of one tree and the pool they live in; the owner keeps the root
// (a node of this pool, or null) and passes the dimension in.
template <typename Distance>
struct NodeStore {
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;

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
    // centre; the store runs their destructors itself (releaseTree), walking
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

    NodeStore() : pool_centre_bytes_(0) {}

    // Deep copy of `src` into this pool; the centres are copied without
    // counting them in memory_counter_, and leaf entries point at `points`,
    // the copying index's rows.
    void copyTree(NodePtr& dst, const Node* src, const std::vector<ElementType*>& points,
                  std::size_t veclen)
    {
        dst = nullptr;
        if (src == nullptr) return;
        dst = newRecords(1, veclen);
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
                    d->points[i].point = points[d->points[i].index];
                }
            } else {
                d->children = newChildren(static_cast<int>(s->children.size()), veclen);
                for (std::size_t i = s->children.size(); i-- > 0;) {
                    todo.push_back(std::make_pair(d->children[i], s->children[i]));
                }
            }
        }
    }

    // Runs every node's destructor (freeing the leaves' point lists), then
    // returns the pool's blocks, centres included, and clears `root`.
    // memory_counter_ is left as it is.
    void releaseTree(NodePtr& root)
    {
        if (root != nullptr) {
            std::vector<NodePtr> todo(1, root);
            while (!todo.empty()) {
                NodePtr node = todo.back();
                todo.pop_back();
                for (std::size_t i = 0; i < node->children.size(); ++i) {
                    if (node->children[i] != nullptr) todo.push_back(node->children[i]);
                }
                node->~Node();
            }
            root = nullptr;
        }
        pool_.free();
        pool_centre_bytes_ = 0;
    }

    // `count` zero records side by side in pool_, each a node whose centre
    // (veclen numbers, set by the caller) follows it.
    NodePtr newRecords(int count, std::size_t veclen)
    {
        const std::size_t stride = recordBytes(veclen);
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
        pool_centre_bytes_ += static_cast<int>(count * veclen * sizeof(DistanceType));
        return reinterpret_cast<NodePtr>(block);
    }

    ChildList newChildren(int count, std::size_t veclen)
    {
        return ChildList(newRecords(count, veclen), count, static_cast<int>(recordBytes(veclen)));
    }

    static std::size_t recordBytes(std::size_t veclen)
    {
        return (sizeof(Node) + veclen * sizeof(DistanceType) + 15) & ~std::size_t(15);
    }

    static DistanceType* centreOf(const Node* node)
    {
        return reinterpret_cast<DistanceType*>(const_cast<char*>(reinterpret_cast<const char*>(node)) +
                                               sizeof(Node));
    }

    // Bytes the pool holds or lost, less the centres in it (the owner counts
    // those once, in memory_counter_).
    int poolBytesWithoutCentres() const
    {
        return pool_.used_bytes_ + pool_.wasted_bytes_ - pool_centre_bytes_;
    }

    // How far an int count can still grow on top of the pool's bytes.
    int roomAbovePool() const { return INT_MAX - pool_.used_bytes_ - pool_.wasted_bytes_; }

private:
    PooledAllocator pool_;
    int pool_centre_bytes_;             // bytes of the centres pool_ holds now
};

}  // namespace kmeans
}  // namespace nuvik

#endif
