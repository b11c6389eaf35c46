#ifndef NUVIK_DYNAMIC_BITSET_H
#define NUVIK_DYNAMIC_BITSET_H

// Bit sets over point positions: the removed points of an index, and the
// points one search has examined. Core vocabulary: includes nothing of the engine.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nuvik {

// Growable set of point positions; always holds size / 64 + 1 words.
class DynamicBitset {
public:
    DynamicBitset() : size_(0) { words_.resize(1, 0); }

    explicit DynamicBitset(std::size_t size) : size_(0)
    {
        resize(size);
        reset();
    }

    // All or nothing: the words grow first, so a failed allocation leaves
    // the set as it was. Bits past the size in the last word are kept, as
    // saved files hold them; words a growth adds are clear.
    void resize(std::size_t n)
    {
        words_.resize(n / 64 + 1, 0);
        size_ = n;
    }

    // Room for n positions, so that a resize up to n cannot fail.
    void reserve(std::size_t n) { words_.reserve(n / 64 + 1); }

    void reset() { std::fill(words_.begin(), words_.end(), 0); }

    void set(std::size_t i) { words_[i / 64] |= std::uint64_t(1) << (i % 64); }
    // Sets positions first .. last-1 a word at a time; last at most size().
    void set(std::size_t first, std::size_t last)
    {
        for (; first < last && first % 64 != 0; ++first) set(first);
        for (; first + 64 <= last; first += 64) words_[first / 64] = ~std::uint64_t(0);
        for (; first < last; ++first) set(first);
    }
    void reset(std::size_t i) { words_[i / 64] &= ~(std::uint64_t(1) << (i % 64)); }
    bool test(std::size_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }

    std::size_t size() const { return size_; }
    std::size_t word_count() const { return words_.size(); }

    const std::vector<std::uint64_t>& words() const { return words_; }

private:
    std::vector<std::uint64_t> words_;
    std::size_t size_;
};

// The points one search has examined, over positions 0 .. n-1. Emptied in
// the time it took to fill, so it can serve query after query.
class ExaminedSet {
public:
    // Empty, over n positions.
    void reset(std::size_t n)
    {
        if (bits_.size() != n) {
            bits_.resize(n);
            bits_.reset();
        } else {
            for (std::size_t i = 0; i < marked_.size(); ++i) bits_.reset(marked_[i]);
        }
        marked_.clear();
    }

    bool test(std::size_t i) const { return bits_.test(i); }

    void set(std::size_t i)
    {
        bits_.set(i);
        marked_.push_back(i);
    }

private:
    DynamicBitset bits_;
    std::vector<std::size_t> marked_;
};

}  // namespace nuvik

#endif
