#ifndef NUVIK_RESULT_SET_H
#define NUVIK_RESULT_SET_H

// Per-query collectors of (distance, position) candidates. A search offers
// candidates with addPoint and steers itself by worstDist() and full(); the
// query drivers clear one collector per worker before each query and copy
// its contents out afterwards. Storage grows with what a query finds, never
// beyond the capacity, and is kept across clear(), so the steady state of a
// batch allocates nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

namespace nuvik {

template <typename DistanceType>
struct DistanceIndex {
    DistanceIndex(DistanceType dist, std::size_t index) : dist_(dist), index_(index) {}
    // Lexicographic: distance, then index. Every sort, heap and partition of
    // results uses it, so equal distances come out by ascending index.
    bool operator<(const DistanceIndex& other) const
    {
        return dist_ < other.dist_ || (dist_ == other.dist_ && index_ < other.index_);
    }
    DistanceType dist_;
    std::size_t index_;
};

template <typename DistanceType>
class ResultSet {
public:
    virtual ~ResultSet() {}
    virtual bool full() const = 0;
    virtual void addPoint(DistanceType dist, std::size_t index) = 0;
    virtual DistanceType worstDist() const = 0;
};

// Shared by the two sorted-array collectors, whose first `count_` entries
// are the results so far. The array grows with the entries held, up to
// `capacity_`, and keeps its length across clear(): a large k costs memory
// only for what a search can find, and the steady state allocates nothing.
// worst_dist_ stays at the largest double until the array is full.
template <typename DistanceType>
inline std::vector<DistanceIndex<DistanceType> > unset_entries(std::size_t capacity)
{
    return std::vector<DistanceIndex<DistanceType> >(
        std::min<std::size_t>(capacity, 16),
        DistanceIndex<DistanceType>(std::numeric_limits<DistanceType>::max(),
                                    std::numeric_limits<std::size_t>::max()));
}

template <typename DistanceType>
inline void clear_sorted_array(std::size_t& count, DistanceType& worst_dist)
{
    worst_dist = std::numeric_limits<DistanceType>::max();
    count = 0;
}

// Makes room for one more entry once count < capacity; count grows by one.
template <typename DistanceType>
inline void grow_sorted_array(std::vector<DistanceIndex<DistanceType> >& entries,
                              std::size_t& count, std::size_t capacity)
{
    ++count;
    if (count > entries.size()) {
        entries.resize(std::min(capacity, 2 * entries.size()), entries.back());
    }
}

// The worst distance after an insertion: the last entry's once the array is full.
template <typename DistanceType>
inline void update_sorted_worst(const std::vector<DistanceIndex<DistanceType> >& entries,
                                std::size_t count, std::size_t capacity,
                                DistanceType& worst_dist)
{
    if (count == capacity) worst_dist = entries[capacity - 1].dist_;
}

// The first min(n, count) entries, already ascending.
template <typename DistanceType>
inline void copy_sorted_prefix(const std::vector<DistanceIndex<DistanceType> >& entries,
                               std::size_t count, std::size_t* indices, DistanceType* dists,
                               std::size_t n)
{
    n = std::min(n, count);
    for (std::size_t i = 0; i < n; ++i) {
        *indices++ = entries[i].index_;
        *dists++ = entries[i].dist_;
    }
}

// Sorted array with insertion by shifting; equal distances keep the order
// in which they were offered. O(k) per accepted candidate.
template <typename DistanceType>
class KNNSimpleResultSet : public ResultSet<DistanceType> {
public:
    typedef DistanceIndex<DistanceType> DistIndex;

    explicit KNNSimpleResultSet(std::size_t capacity)
        : capacity_(capacity), count_(0), worst_dist_(0),
          entries_(unset_entries<DistanceType>(capacity))
    {
        clear();
    }

    void clear() { clear_sorted_array(count_, worst_dist_); }

    std::size_t size() const { return count_; }
    std::size_t capacity() const { return capacity_; }
    bool full() const { return count_ == capacity_; }

    void addPoint(DistanceType dist, std::size_t index)
    {
        if (dist >= worst_dist_) return;
        if (count_ < capacity_) grow_sorted_array(entries_, count_, capacity_);
        std::size_t i;
        for (i = count_ - 1; i > 0; --i) {
            if (entries_[i - 1].dist_ > dist) {
                entries_[i] = entries_[i - 1];
            } else {
                break;
            }
        }
        entries_[i].dist_ = dist;
        entries_[i].index_ = index;
        update_sorted_worst(entries_, count_, capacity_, worst_dist_);
    }

    DistanceType worstDist() const { return worst_dist_; }

    void copy(std::size_t* indices, DistanceType* dists, std::size_t num_elements,
              bool /*sorted*/ = true) const
    {
        copy_sorted_prefix(entries_, count_, indices, dists, num_elements);
    }

private:
    std::size_t capacity_;
    std::size_t count_;
    DistanceType worst_dist_;
    std::vector<DistIndex> entries_;
};

// Sorted array like KNNSimpleResultSet that holds a point offered twice at
// the same distance only once.
template <typename DistanceType>
class KNNResultSet : public ResultSet<DistanceType> {
public:
    typedef DistanceIndex<DistanceType> DistIndex;

    explicit KNNResultSet(int capacity)
        : capacity_(static_cast<std::size_t>(capacity)), count_(0), worst_dist_(0),
          entries_(unset_entries<DistanceType>(capacity_))
    {
        clear();
    }

    void clear() { clear_sorted_array(count_, worst_dist_); }

    std::size_t size() const { return count_; }
    bool full() const { return count_ == capacity_; }

    void addPoint(DistanceType dist, std::size_t index)
    {
        if (dist >= worst_dist_) return;
        // Insertion position: after the last held entry whose distance is <= dist.
        std::size_t pos = count_;
        while (pos > 0 && entries_[pos - 1].dist_ > dist) --pos;
        if (pos > 0 && entries_[pos - 1].dist_ == dist) {
            for (std::size_t j = pos; j > 0 && entries_[j - 1].dist_ == dist; --j) {
                if (entries_[j - 1].index_ == index) return;
            }
        }
        if (count_ < capacity_) grow_sorted_array(entries_, count_, capacity_);
        for (std::size_t j = count_ - 1; j > pos; --j) entries_[j] = entries_[j - 1];
        entries_[pos].dist_ = dist;
        entries_[pos].index_ = index;
        update_sorted_worst(entries_, count_, capacity_, worst_dist_);
    }

    DistanceType worstDist() const { return worst_dist_; }

    void copy(std::size_t* indices, DistanceType* dists, std::size_t num_elements,
              bool /*sorted*/ = true) const
    {
        copy_sorted_prefix(entries_, count_, indices, dists, num_elements);
    }

private:
    std::size_t capacity_;
    std::size_t count_;
    DistanceType worst_dist_;
    std::vector<DistIndex> entries_;
};

// Writes the first n entries of a vector of DistanceIndex, sorting the whole
// vector first when asked, or bringing the n smallest to the front.
template <typename DistanceType>
inline void copy_entries(std::vector<DistanceIndex<DistanceType> >& entries,
                         std::size_t* indices, DistanceType* dists,
                         std::size_t n, bool sorted)
{
    if (sorted) {
        std::sort(entries.begin(), entries.end());
    } else if (n < entries.size()) {
        std::nth_element(entries.begin(), entries.begin() + n, entries.end());
    }
    n = std::min(n, entries.size());
    for (std::size_t i = 0; i < n; ++i) {
        *indices++ = entries[i].index_;
        *dists++ = entries[i].dist_;
    }
}

// The heap collectors reserve room for their capacity only up to this many
// entries; beyond it the vector grows with what a search finds (and keeps
// its allocation across queries).
inline std::size_t initial_reserve(std::size_t capacity)
{
    return std::min<std::size_t>(capacity, 4096);
}

// The bounded max-heap step shared by KNNResultSet2 and KNNRadiusResultSet:
// `entries` holds the entries collected, in arrival order until `capacity`
// of them are held and as a heap (`is_heap`) from then on; `worst_dist`
// becomes the largest distance held once the heap is full.
template <typename DistanceType>
inline void add_to_bounded_heap(std::vector<DistanceIndex<DistanceType> >& entries,
                                std::size_t capacity, bool& is_heap,
                                DistanceType& worst_dist, DistanceType dist, std::size_t index)
{
    if (dist >= worst_dist) return;
    if (entries.size() == capacity) {
        std::pop_heap(entries.begin(), entries.end());
        entries.pop_back();
    }
    entries.push_back(DistanceIndex<DistanceType>(dist, index));
    if (is_heap) std::push_heap(entries.begin(), entries.end());
    if (entries.size() == capacity) {
        if (!is_heap) {
            std::make_heap(entries.begin(), entries.end());
            is_heap = true;
        }
        worst_dist = entries[0].dist_;
    }
}

// Bounded max-heap of the `capacity_` best entries. O(log k) per candidate;
// among equal largest distances the largest index is dropped first.
template <typename DistanceType>
class KNNResultSet2 : public ResultSet<DistanceType> {
public:
    typedef DistanceIndex<DistanceType> DistIndex;

    explicit KNNResultSet2(std::size_t capacity) : capacity_(capacity), worst_dist_(0), full_(false)
    {
        entries_.reserve(initial_reserve(capacity_));
        clear();
    }

    void clear()
    {
        entries_.clear();
        worst_dist_ = std::numeric_limits<DistanceType>::max();
        full_ = false;
    }

    std::size_t size() const { return entries_.size(); }
    bool full() const { return full_; }

    void addPoint(DistanceType dist, std::size_t index)
    {
        add_to_bounded_heap(entries_, capacity_, full_, worst_dist_, dist, index);
    }

    DistanceType worstDist() const { return worst_dist_; }

    void copy(std::size_t* indices, DistanceType* dists, std::size_t num_elements, bool sorted = true)
    {
        copy_entries(entries_, indices, dists, num_elements, sorted);
    }

private:
    std::size_t capacity_;
    DistanceType worst_dist_;
    std::vector<DistIndex> entries_;
    bool full_;
};

// Radius search keeping at most `capacity_` nearest entries inside the radius.
template <typename DistanceType>
class KNNRadiusResultSet : public ResultSet<DistanceType> {
public:
    typedef DistanceIndex<DistanceType> DistIndex;

    KNNRadiusResultSet(DistanceType radius, std::size_t capacity)
        : heap_built_(false), radius_(radius), capacity_(capacity), worst_dist_(radius)
    {
        entries_.reserve(initial_reserve(capacity_));
        clear();
    }

    void clear()
    {
        entries_.clear();
        worst_dist_ = radius_;
        heap_built_ = false;
    }

    std::size_t size() const { return entries_.size(); }
    bool full() const { return true; }

    void addPoint(DistanceType dist, std::size_t index)
    {
        add_to_bounded_heap(entries_, capacity_, heap_built_, worst_dist_, dist, index);
    }

    DistanceType worstDist() const { return worst_dist_; }

    void copy(std::size_t* indices, DistanceType* dists, std::size_t num_elements, bool sorted = true)
    {
        copy_entries(entries_, indices, dists, num_elements, sorted);
    }

private:
    bool heap_built_;
    DistanceType radius_;
    std::size_t capacity_;
    DistanceType worst_dist_;
    std::vector<DistIndex> entries_;
};

// Unbounded radius search: every candidate strictly inside the radius.
template <typename DistanceType>
class RadiusResultSet : public ResultSet<DistanceType> {
public:
    typedef DistanceIndex<DistanceType> DistIndex;

    explicit RadiusResultSet(DistanceType radius) : radius_(radius)
    {
        entries_.reserve(1024);
        clear();
    }

    void clear() { entries_.clear(); }
    std::size_t size() const { return entries_.size(); }
    bool full() const { return true; }

    void addPoint(DistanceType dist, std::size_t index)
    {
        if (dist < radius_) entries_.push_back(DistIndex(dist, index));
    }

    DistanceType worstDist() const { return radius_; }

    void copy(std::size_t* indices, DistanceType* dists, std::size_t num_elements, bool sorted = true)
    {
        copy_entries(entries_, indices, dists, num_elements, sorted);
    }

private:
    DistanceType radius_;
    std::vector<DistIndex> entries_;
};

// Counts the candidates strictly inside the radius and keeps none.
template <typename DistanceType>
class CountRadiusResultSet : public ResultSet<DistanceType> {
public:
    explicit CountRadiusResultSet(DistanceType radius) : radius_(radius), count_(0) { clear(); }

    void clear() { count_ = 0; }
    std::size_t size() const { return count_; }
    bool full() const { return true; }

    void addPoint(DistanceType dist, std::size_t)
    {
        if (dist < radius_) ++count_;
    }

    DistanceType worstDist() const { return radius_; }

private:
    DistanceType radius_;
    std::size_t count_;
};

// Collector over an ordered set; indices are held in 32 bits.
template <typename DistanceType>
class UniqueResultSet : public ResultSet<DistanceType> {
public:
    struct DistIndex {
        DistIndex(DistanceType dist, unsigned int index) : dist_(dist), index_(index) {}
        bool operator<(const DistIndex& other) const
        {
            return dist_ < other.dist_ || (dist_ == other.dist_ && index_ < other.index_);
        }
        DistanceType dist_;
        unsigned int index_;
    };

    UniqueResultSet() : full_(false), worst_dist_(std::numeric_limits<DistanceType>::max()) {}

    bool full() const { return full_; }
    DistanceType worstDist() const { return worst_dist_; }
    std::size_t size() const { return entry_set_.size(); }

    // A negative n copies everything held.
    void copy(std::size_t* indices, DistanceType* dists, int n, bool /*sorted*/ = true) const
    {
        int i = 0;
        for (typename std::set<DistIndex>::const_iterator it = entry_set_.begin();
             it != entry_set_.end() && (n < 0 || i < n); ++it, ++i) {
            *indices++ = it->index_;
            *dists++ = it->dist_;
        }
    }

protected:
    bool full_;
    DistanceType worst_dist_;
    std::set<DistIndex> entry_set_;
};

template <typename DistanceType>
class KNNUniqueResultSet : public UniqueResultSet<DistanceType> {
public:
    typedef typename UniqueResultSet<DistanceType>::DistIndex DistIndex;

    explicit KNNUniqueResultSet(unsigned int capacity) : capacity_(capacity) { clear(); }

    void clear()
    {
        this->entry_set_.clear();
        this->worst_dist_ = std::numeric_limits<DistanceType>::max();
        this->full_ = false;
    }

    void addPoint(DistanceType dist, std::size_t index)
    {
        if (dist >= this->worst_dist_) return;
        this->entry_set_.insert(DistIndex(dist, static_cast<unsigned int>(index)));
        if (this->full_) {
            if (this->entry_set_.size() > capacity_) {
                this->entry_set_.erase(*this->entry_set_.rbegin());
                this->worst_dist_ = this->entry_set_.rbegin()->dist_;
            }
        } else if (this->entry_set_.size() == capacity_) {
            this->full_ = true;
            this->worst_dist_ = this->entry_set_.rbegin()->dist_;
        }
    }

private:
    unsigned int capacity_;
};

}  // namespace nuvik

#endif
