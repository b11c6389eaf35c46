#ifndef NUVIK_HEAP_H
#define NUVIK_HEAP_H

// The branch heap of the tree searches, and per-query room for a node's
// children. Core vocabulary: includes nothing of the engine.

#include <cstddef>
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
// Constructed with a capacity, storage for all of it is reserved at once.
// A heap reused from query to query (reset) keeps the storage its earlier
// queries grew, so a query costs what it queues, not its capacity.
template <typename T>
class Heap {
public:
    Heap() : capacity_(0), count_(0) {}

    explicit Heap(int capacity) : capacity_(capacity), count_(0)
    {
        items_.reserve(capacity > 0 ? capacity : 0);
    }

    // Empty, with a new capacity; the storage stays.
    void reset(int capacity)
    {
        items_.clear();
        capacity_ = capacity;
        count_ = 0;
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
        siftUp(count_, 0, value);
        ++count_;
    }

    bool popMin(T& value)
    {
        if (count_ == 0) return false;
        value = items_[0];
        --count_;
        if (count_ > 0) siftDown(items_[count_], count_);
        items_.pop_back();
        return true;
    }

    bool extractMin(T& value) { return popMin(value); }

private:
    // The standard push-heap and pop-heap steps of the GNU library, under
    // the order in which a comes before b when its key is greater (so the
    // smallest key is at the root): the same comparisons and moves, hence
    // the same order among equal keys, with the child chosen at each level
    // of the descent by arithmetic rather than a branch that the processor
    // cannot predict.

    // Moves the hole at `hole` up past every parent with a greater key
    // (stopping at `top`) and fills it with value.
    void siftUp(std::size_t hole, std::size_t top, const T value)
    {
        T* first = items_.data();
        std::size_t parent = (hole - 1) / 2;
        while (hole > top && value < first[parent]) {
            first[hole] = first[parent];
            hole = parent;
            parent = (hole - 1) / 2;
        }
        first[hole] = value;
    }

    // Refills the root's hole over the first len items: the hole goes down
    // to a leaf along the child of smaller key (the right one on a tie),
    // then value is sifted up from there.
    void siftDown(const T value, std::size_t len)
    {
        T* first = items_.data();
        std::size_t hole = 0;
        std::size_t child = 0;
        while (child < (len - 1) / 2) {
            child = 2 * (child + 1);
            child -= static_cast<std::size_t>(first[child - 1] < first[child]);
            first[hole] = first[child];
            hole = child;
        }
        if ((len & 1) == 0 && child == (len - 2) / 2) {
            child = 2 * (child + 1);
            first[hole] = first[child - 1];
            hole = child - 1;
        }
        siftUp(hole, 0, value);
    }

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
