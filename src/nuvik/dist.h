#ifndef NUVIK_DIST_H
#define NUVIK_DIST_H

#include <cstddef>

namespace nuvik {

// Squared Euclidean distance. No square root is taken anywhere in the engine.
template <typename T>
struct L2 {
    typedef T ElementType;
    typedef T ResultType;

    // With worst_dist > 0, returns as soon as a partial sum over whole groups
    // of four coordinates exceeds it; the caller then only rejects the point.
    template <typename Iterator1, typename Iterator2>
    ResultType operator()(Iterator1 a, Iterator2 b, std::size_t size,
                          ResultType worst_dist = -1) const
    {
        ResultType result = ResultType();
        std::size_t i = 0;
        for (; i + 4 <= size; i += 4) {
            ResultType diff0 = a[i] - b[i];
            ResultType diff1 = a[i + 1] - b[i + 1];
            ResultType diff2 = a[i + 2] - b[i + 2];
            ResultType diff3 = a[i + 3] - b[i + 3];
            result += diff0 * diff0 + diff1 * diff1 + diff2 * diff2 + diff3 * diff3;
            if (worst_dist > 0 && result > worst_dist) {
                return result;
            }
        }
        for (; i < size; ++i) {
            ResultType diff0 = a[i] - b[i];
            result += diff0 * diff0;
        }
        return result;
    }

    // One dimension's term of the distance; the sum over dimensions equals
    // operator() without an early exit.
    template <typename U, typename V>
    ResultType accum_dist(const U& a, const V& b, int) const
    {
        return (a - b) * (a - b);
    }
};

}  // namespace nuvik

#endif
