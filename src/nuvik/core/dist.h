#ifndef NUVIK_DIST_H
#define NUVIK_DIST_H

// The distance functors (the squared Euclidean one, L2, and the Manhattan
// one, L1) and the row prefetch. Core vocabulary: includes only defines.h and
// the vector lanes.
// A functor gives the distance of two rows (with an early exit), of one row
// to two or to n rows (pair, to_each), one coordinate's term of it
// (accum_dist: the k-d trees sum these into a cell's bound, so a distance
// whose terms bound it from below per coordinate is searched exactly), the
// ball test of the k-means tree, and what an index file records of it.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "dist_lanes.h"

#include "defines.h"

namespace nuvik {

// Asks for the `count` coordinates at row to be brought into the cache, so
// that a pass over rows scattered in memory fetches several at once.
template <typename T>
inline void prefetch_row(const T* row, std::size_t count)
{
#if defined(__GNUC__)
    // From the line the row starts in to the line it ends in, so that a row
    // straddling one more line than its size needs is fetched whole.
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(row) & ~std::uintptr_t(63);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(row + count);
    for (std::uintptr_t line = first; line < end; line += 64) {
        __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
#else
    (void)row;
    (void)count;
#endif
}

// The sum over coordinates of term(a[i], b[i]): in groups of four (their
// terms added left to right, then to the sum), then one at a time. With
// worst_dist > 0, returned as soon as the sum after a group exceeds it.
template <typename R, typename Iterator1, typename Iterator2, typename Term>
inline R sum_of_terms(Iterator1 a, Iterator2 b, std::size_t size, R worst_dist, Term term)
{
    R result = R();
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        result += term(a[i], b[i]) + term(a[i + 1], b[i + 1]) + term(a[i + 2], b[i + 2]) +
                  term(a[i + 3], b[i + 3]);
        if (worst_dist > 0 && result > worst_dist) {
            return result;
        }
    }
    for (; i < size; ++i) result += term(a[i], b[i]);
    return result;
}

// Squared Euclidean distance. No square root is taken anywhere in the engine.
template <typename T>
struct L2 {
    typedef T ElementType;
    typedef T ResultType;

    // `recorded`: DISTANCE_L2, or the distance the caller searches as this
    // one over rows it prepares (DISTANCE_EUCLIDEAN, DISTANCE_COSINE). Every
    // index made with the functor, and every part of it, carries it into
    // its files and accepts only files that record it.
    explicit L2(nuvik_distance_t recorded = DISTANCE_L2) : recorded_(recorded) {}
    nuvik_distance_t recorded() const { return recorded_; }

    // With worst_dist > 0, returns as soon as a partial sum over whole groups
    // of four coordinates exceeds it; the caller then only rejects the point.
    template <typename Iterator1, typename Iterator2>
    ResultType operator()(Iterator1 a, Iterator2 b, std::size_t size,
                          ResultType worst_dist = -1) const
    {
        return sum_of_terms<ResultType>(a, b, size, worst_dist, [](ResultType x, ResultType y) {
            const ResultType diff = x - y;
            return diff * diff;
        });
    }

    // The distances from a to b0 and from a to b1, each summed exactly as
    // operator() sums it without a bound: the two sums run side by side in
    // the two lanes of a vector, each lane doing the scalar arithmetic in
    // the scalar order.
    void pair(const T* a, const T* b0, const T* b1, std::size_t size, ResultType& d0,
              ResultType& d1) const
    {
#if defined(__GNUC__)
        typedef T Lanes __attribute__((vector_size(2 * sizeof(T))));
        Lanes result = {ResultType(), ResultType()};
        std::size_t i = 0;
        for (; i + 4 <= size; i += 4) {
            const Lanes diff0 = Lanes{a[i], a[i]} - Lanes{b0[i], b1[i]};
            const Lanes diff1 = Lanes{a[i + 1], a[i + 1]} - Lanes{b0[i + 1], b1[i + 1]};
            const Lanes diff2 = Lanes{a[i + 2], a[i + 2]} - Lanes{b0[i + 2], b1[i + 2]};
            const Lanes diff3 = Lanes{a[i + 3], a[i + 3]} - Lanes{b0[i + 3], b1[i + 3]};
            result += diff0 * diff0 + diff1 * diff1 + diff2 * diff2 + diff3 * diff3;
        }
        for (; i < size; ++i) {
            const Lanes diff0 = Lanes{a[i], a[i]} - Lanes{b0[i], b1[i]};
            result += diff0 * diff0;
        }
        d0 = result[0];
        d1 = result[1];
#else
        d0 = (*this)(a, b0, size);
        d1 = (*this)(a, b1, size);
#endif
    }

    // out[j] = the distance from a to row bj, each as operator() computes it
    // with the bound: the exact sum, or (bound > 0) a partial sum above the
    // bound for a row farther than it. Four rows at a time in vector lanes
    // where the processor has them.
    void four(const T* a, const T* b0, const T* b1, const T* b2, const T* b3, std::size_t size,
              ResultType bound, ResultType* out) const
    {
        four_rows(a, b0, b1, b2, b3, size, bound, out);
    }

    // out[j] = the distance from a to row(j), for j = 0 .. n-1, as
    // operator() computes each without a bound, four (or two) rows at a time.
    template <typename Rows>
    void to_each(const T* a, Rows row, int n, std::size_t size, ResultType* out) const
    {
        int j = 0;
        if (has_four_lanes(a)) {
            for (; j + 4 <= n; j += 4) {
                four_rows(a, row(j), row(j + 1), row(j + 2), row(j + 3), size, -1, out + j);
            }
        }
        for (; j + 2 <= n; j += 2) pair(a, row(j), row(j + 1), size, out[j], out[j + 1]);
        if (j < n) out[j] = (*this)(a, row(j), size);
    }

    // One dimension's term of the distance; the sum over dimensions equals
    // operator() without an early exit.
    template <typename U, typename V>
    ResultType accum_dist(const U& a, const V& b, int) const
    {
        return (a - b) * (a - b);
    }

    // Whether a ball of squared radius rsq, whose centre lies at squared
    // distance bsq from the query, holds no point nearer than the squared
    // distance wsq: sqrt(bsq) > sqrt(rsq) + sqrt(wsq), tested on squares.
    // Values that are not numbers never prune.
    static bool beyondBall(ResultType bsq, ResultType rsq, ResultType wsq)
    {
        ResultType val = bsq - rsq - wsq;
        if (val > 0) {
            ResultType val2 = val * val - rsq * 4 * wsq;
            if (val2 > 0) return true;
        }
        return false;
    }

private:
    nuvik_distance_t recorded_;

    // Whether four() runs in vector lanes (only for doubles, with AVX2).
    template <typename U>
    static bool has_four_lanes(const U*)
    {
        return false;
    }
    template <typename U>
    void four_rows(const U* a, const U* b0, const U* b1, const U* b2, const U* b3,
                   std::size_t size, ResultType bound, ResultType* out) const
    {
        out[0] = (*this)(a, b0, size, bound);
        out[1] = (*this)(a, b1, size, bound);
        out[2] = (*this)(a, b2, size, bound);
        out[3] = (*this)(a, b3, size, bound);
    }
#if defined(NUVIK_LANES_AVX2)
    static bool has_four_lanes(const double*) { return lanes_avx2(); }
    void four_rows(const double* a, const double* b0, const double* b1, const double* b2,
                   const double* b3, std::size_t size, double bound, double* out) const
    {
        if (lanes_avx2()) {
            l2_four_avx2(a, b0, b1, b2, b3, size, bound, out);
        } else {
            four_rows<double>(a, b0, b1, b2, b3, size, bound, out);
        }
    }
#endif
};

// Manhattan distance: the sum of absolute differences. A metric, so the
// k-means tree's ball test is the triangle inequality itself; each
// coordinate's term is its absolute difference, so the k-d trees' cell
// bounds hold as they do for L2.
template <typename T>
struct L1 {
    typedef T ElementType;
    typedef T ResultType;

    nuvik_distance_t recorded() const { return DISTANCE_MANHATTAN; }

    // With worst_dist > 0, returns as soon as a partial sum over whole groups
    // of four coordinates exceeds it; the caller then only rejects the point.
    template <typename Iterator1, typename Iterator2>
    ResultType operator()(Iterator1 a, Iterator2 b, std::size_t size,
                          ResultType worst_dist = -1) const
    {
        return sum_of_terms<ResultType>(a, b, size, worst_dist, [](ResultType x, ResultType y) {
            return abs_diff(x, y);
        });
    }

    // The distances from a to b0 and from a to b1, each as operator()
    // computes it without a bound.
    void pair(const T* a, const T* b0, const T* b1, std::size_t size, ResultType& d0,
              ResultType& d1) const
    {
        d0 = (*this)(a, b0, size);
        d1 = (*this)(a, b1, size);
    }

    // out[j] = the distance from a to row(j), for j = 0 .. n-1.
    template <typename Rows>
    void to_each(const T* a, Rows row, int n, std::size_t size, ResultType* out) const
    {
        for (int j = 0; j < n; ++j) out[j] = (*this)(a, row(j), size);
    }

    // One dimension's term of the distance; the sum over dimensions equals
    // operator() without an early exit.
    template <typename U, typename V>
    ResultType accum_dist(const U& a, const V& b, int) const
    {
        return abs_diff(a, b);
    }

    // Whether a ball of radius r, whose centre lies at distance d from the
    // query, holds no point nearer than w: d > r + w (the triangle
    // inequality). Values that are not numbers never prune.
    static bool beyondBall(ResultType d, ResultType r, ResultType w) { return d - r - w > 0; }

private:
    // Without a branch (a sign mask): a branch on the sign of each
    // difference would be mispredicted half the time.
    template <typename U, typename V>
    static ResultType abs_diff(const U& a, const V& b)
    {
        return std::fabs(static_cast<ResultType>(a - b));
    }
};

// Four distances from a with any distance functor: its own four() where it
// has one, otherwise one call with the bound per row.
template <typename D, typename T, typename R>
auto distances_of_four(const D& d, const T* a, const T* b0, const T* b1, const T* b2,
                       const T* b3, std::size_t size, R bound, R* out, int)
    -> decltype(d.four(a, b0, b1, b2, b3, size, bound, out), void())
{
    d.four(a, b0, b1, b2, b3, size, bound, out);
}
template <typename D, typename T, typename R>
void distances_of_four(const D& d, const T* a, const T* b0, const T* b1, const T* b2,
                       const T* b3, std::size_t size, R bound, R* out, long)
{
    out[0] = d(a, b0, size, bound);
    out[1] = d(a, b1, size, bound);
    out[2] = d(a, b2, size, bound);
    out[3] = d(a, b3, size, bound);
}

}  // namespace nuvik

#endif
