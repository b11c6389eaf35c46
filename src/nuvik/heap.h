#ifndef NUVIK_HEAP_H
#define NUVIK_HEAP_H

#include <algorithm>
#include <vector>

namespace nuvik {

// A pending branch of a tree search, ordered by min_dist_ alone.
template <typename T, typename DistanceType>
struct BranchStruct {
    T node_;
    DistanceType min_dist_;

    BranchStruct() {}
    BranchStruct(const T& node, DistanceType dist) : node_(node), min_dist_(dist) {}

    bool operator<(const BranchStruct<T, DistanceType>& other) const
    {
        return min_dist_ < other.min_dist_;
    }
};

// Bounded min-heap on min_dist_; inserts into a full heap are dropped.
// Storage is reserved once, so a search never reallocates it.
template <typename T>
class Heap {
public:
    explicit Heap(int capacity) : capacity_(capacity), count_(0)
    {
        items_.reserve(capacity > 0 ? capacity : 0);
    }

    int size() const { return count_; }
    bool empty() const { return count_ == 0; }

    void clear()
    {
        items_.clear();
        count_ = 0;
    }

    void insert(const T& value)
    {
        if (count_ == capacity_) return;
        items_.push_back(value);
        std::push_heap(items_.begin(), items_.end(), CompareT());
        ++count_;
    }

    bool popMin(T& value)
    {
        if (count_ == 0) return false;
        value = items_[0];
        std::pop_heap(items_.begin(), items_.end(), CompareT());
        items_.pop_back();
        --count_;
        return true;
    }

    bool extractMin(T& value) { return popMin(value); }

private:
    // a is "less" than b when its key is greater: the standard max-heap on
    // this order keeps the smallest key at the root.
    struct CompareT {
        bool operator()(const T& a, const T& b) const { return b < a; }
    };

    std::vector<T> items_;
    int capacity_;
    int count_;
};

// Largest branching factor an index file may give when no inner node shows
// it (a clustering tree that is one leaf): a search still makes room for
// that many children per query.
const int kMaxLeafTreeBranching = 1 << 16;

// Per-query room for the distances (and numbers) of one node's children in
// a clustering tree's descent: on the stack for usual branching factors, one
// allocation per query otherwise.
template <typename DistanceType>
struct ChildScratch {
    static const int INLINE = 32;
    explicit ChildScratch(int b) : dist(dist_inline), order(order_inline)
    {
        if (b > INLINE) {
            dist_heap.resize(b);
            order_heap.resize(b);
            dist = dist_heap.data();
            order = order_heap.data();
        }
    }
    ChildScratch(const ChildScratch&) = delete;
    ChildScratch& operator=(const ChildScratch&) = delete;

    DistanceType dist_inline[INLINE];
    int order_inline[INLINE];
    std::vector<DistanceType> dist_heap;
    std::vector<int> order_heap;
    DistanceType* dist;
    int* order;
};

}  // namespace nuvik

#endif
