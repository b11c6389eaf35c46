#ifndef NUVIK_GRAPH_FLOAT_ROWS_H
#define NUVIK_GRAPH_FLOAT_ROWS_H

// The graph's own copy of the points in single precision, each row padded
// with zeros to whole groups of eight, and the distances over it that steer
// the graph's build and walks; the distances a search returns are the
// index's own, in double. Floor of the graph kind: includes only core/.
//
// A distance is summed in eight lanes, lane j taking the coordinates j,
// j + 8, j + 16 ..., the lanes then added in one fixed order, with separate
// multiplies and adds: the AVX2 path (chosen at run time) and the baseline
// path (two halves of four lanes) give the same value bit for bit, so a
// graph built or walked on any x86-64 processor is the same.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../core/dist.h"
#include "../core/dist_lanes.h"

namespace nuvik {
namespace graph {

typedef float Lanes8 __attribute__((vector_size(32)));
typedef std::uint32_t Bits8 __attribute__((vector_size(32)));

// The terms of a distance over eight coordinates at once, added to a sum:
// squared differences for L2, absolute ones for L1. Vectors pass by
// reference only, so no function takes or returns one in registers whose
// width depends on the processor.
struct SquaredTerms {
    static void add(Lanes8& sum, const Lanes8& a, const Lanes8& b)
    {
        const Lanes8 d = a - b;
        sum += d * d;
    }
};
struct AbsoluteTerms {
    static void add(Lanes8& sum, const Lanes8& a, const Lanes8& b)
    {
        Lanes8 d = a - b;
        Bits8 magnitude;
        std::memcpy(&magnitude, &d, sizeof(d));
        magnitude &= 0x7fffffffu;
        std::memcpy(&d, &magnitude, sizeof(d));
        sum += d;
    }
};

// Which terms a distance of the engine sums, and the power its slack is
// raised to in the pruning rule (a squared distance compares squares).
template <typename Distance>
struct TermsOf;
template <typename T>
struct TermsOf<L2<T> > {
    typedef SquaredTerms type;
    static const int slack_power = 2;
};
template <typename T>
struct TermsOf<L1<T> > {
    typedef AbsoluteTerms type;
    static const int slack_power = 1;
};

inline float lanes_total(const Lanes8& s)
{
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// sum += the terms of the eight coordinates at a and b (no alignment needed).
template <typename Terms>
__attribute__((always_inline)) inline void add8(Lanes8& sum, const float* a, const float* b)
{
    Lanes8 x, y;
    std::memcpy(&x, a, sizeof(x));
    std::memcpy(&y, b, sizeof(y));
    Terms::add(sum, x, y);
}

// The distance of two padded rows of `width` floats (a multiple of 8). With
// bound > 0 it may stop after any 32 coordinates whose partial sum exceeds
// the bound, and returns that partial sum: the caller only rejects the row.
template <typename Terms>
__attribute__((always_inline)) inline float lanes_distance(const float* a, const float* b,
                                                           std::size_t width, float bound)
{
    Lanes8 s0 = {0, 0, 0, 0, 0, 0, 0, 0};
    Lanes8 s1 = s0;
    std::size_t i = 0;
    for (; i + 32 <= width; i += 32) {
        add8<Terms>(s0, a + i, b + i);
        add8<Terms>(s1, a + i + 8, b + i + 8);
        add8<Terms>(s0, a + i + 16, b + i + 16);
        add8<Terms>(s1, a + i + 24, b + i + 24);
        if (bound > 0 && i + 32 < width) {
            const Lanes8 both = s0 + s1;
            const float part = lanes_total(both);
            if (part > bound) return part;
        }
    }
    for (; i + 16 <= width; i += 16) {
        add8<Terms>(s0, a + i, b + i);
        add8<Terms>(s1, a + i + 8, b + i + 8);
    }
    if (i < width) add8<Terms>(s0, a + i, b + i);
    const Lanes8 both = s0 + s1;
    return lanes_total(both);
}

template <typename Terms>
__attribute__((noinline)) float distance_baseline(const float* a, const float* b,
                                                  std::size_t width, float bound)
{
    return lanes_distance<Terms>(a, b, width, bound);
}

#if defined(NUVIK_LANES_AVX2)
template <typename Terms>
__attribute__((target("avx2"), noinline)) float distance_avx2(const float* a, const float* b,
                                                              std::size_t width, float bound)
{
    return lanes_distance<Terms>(a, b, width, bound);
}
#endif

// The distance over padded rows, by the path the processor offers.
template <typename Terms>
struct RowDistance {
    typedef float (*Fn)(const float*, const float*, std::size_t, float);
    Fn fn;
    std::size_t width;

    explicit RowDistance(std::size_t w = 0) : fn(&distance_baseline<Terms>), width(w)
    {
#if defined(NUVIK_LANES_AVX2)
        if (lanes_avx2()) fn = &distance_avx2<Terms>;
#endif
    }
    float operator()(const float* a, const float* b, float bound = -1) const
    {
        return fn(a, b, width, bound);
    }
};

// The rows of n points of `dims` coordinates, rounded to float, each padded
// to width() floats with zeros (which add nothing to either distance).
class FloatRows {
public:
    FloatRows() : dims_(0), width_(0) {}

    // At least one group, so that a row has a place even with no coordinates.
    static std::size_t width_of(std::size_t dims) { return dims == 0 ? 8 : (dims + 7) / 8 * 8; }

    void clear()
    {
        std::vector<float>().swap(values_);
        dims_ = width_ = 0;
    }

    // Rows positions first .. rows.size()-1 from `rows`, keeping the ones before.
    template <typename Element>
    void assign(const std::vector<Element*>& rows, std::size_t dims, std::size_t first = 0)
    {
        if (first == 0 || dims != dims_) {
            first = 0;
            dims_ = dims;
            width_ = width_of(dims);
        }
        values_.resize(rows.size() * width_, 0.0f);
        for (std::size_t i = first; i < rows.size(); ++i) fill(row(i), rows[i]);
    }

    // The padded single-precision form of `point` into `out` (width() floats).
    template <typename Element>
    void fill(float* out, const Element* point) const
    {
        for (std::size_t j = 0; j < dims_; ++j) out[j] = static_cast<float>(point[j]);
        for (std::size_t j = dims_; j < width_; ++j) out[j] = 0.0f;
    }

    const float* row(std::size_t i) const { return values_.data() + i * width_; }
    float* row(std::size_t i) { return values_.data() + i * width_; }
    std::size_t rows() const { return width_ == 0 ? 0 : values_.size() / width_; }
    std::size_t width() const { return width_; }
    std::size_t bytes() const { return values_.size() * sizeof(float); }

private:
    std::vector<float> values_;
    std::size_t dims_;
    std::size_t width_;
};

}  // namespace graph
}  // namespace nuvik

#endif
