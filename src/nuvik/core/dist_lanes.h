#ifndef NUVIK_DIST_LANES_H
#define NUVIK_DIST_LANES_H

// Squared Euclidean distances from one point to four rows at once, in the
// four lanes of an AVX2 vector, chosen at run time: the library is compiled
// for any x86-64 processor and takes this path only where the processor has
// AVX2. Core vocabulary: includes nothing of the engine.
//
// Each lane does the scalar sum of L2 in the scalar order (per group of four
// coordinates ((d0² + d1²) + d2²) + d3² added to the running sum, then the
// remaining coordinates one by one), with separate multiplies and adds (the
// kernel's target has no fused multiply-add), so each distance is bit for
// bit the one L2 computes.

#include <cstddef>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define NUVIK_LANES_AVX2 1
#endif

namespace nuvik {

#if defined(NUVIK_LANES_AVX2)

// Whether the processor running the library has AVX2 (asked once).
inline bool lanes_avx2()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

// out[j] = the squared distance from a to row bj over `size` coordinates.
// With bound > 0, stops after the first group of four coordinates at which
// every lane's partial sum exceeds bound; a lane's value is then a partial
// sum above bound (its row is farther than bound), as L2 returns with that
// bound. Rows need no alignment.
__attribute__((target("avx2"))) inline void l2_four_avx2(const double* a, const double* b0,
                                                         const double* b1, const double* b2,
                                                         const double* b3, std::size_t size,
                                                         double bound, double* out)
{
    __m256d sum = _mm256_setzero_pd();
    const __m256d limit = _mm256_set1_pd(bound);
    const bool bounded = bound > 0;
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        // Four coordinates of four rows, turned so that a vector holds one
        // coordinate of every row.
        const __m256d r0 = _mm256_loadu_pd(b0 + i);
        const __m256d r1 = _mm256_loadu_pd(b1 + i);
        const __m256d r2 = _mm256_loadu_pd(b2 + i);
        const __m256d r3 = _mm256_loadu_pd(b3 + i);
        const __m256d lo01 = _mm256_unpacklo_pd(r0, r1);
        const __m256d hi01 = _mm256_unpackhi_pd(r0, r1);
        const __m256d lo23 = _mm256_unpacklo_pd(r2, r3);
        const __m256d hi23 = _mm256_unpackhi_pd(r2, r3);
        const __m256d c0 = _mm256_permute2f128_pd(lo01, lo23, 0x20);
        const __m256d c1 = _mm256_permute2f128_pd(hi01, hi23, 0x20);
        const __m256d c2 = _mm256_permute2f128_pd(lo01, lo23, 0x31);
        const __m256d c3 = _mm256_permute2f128_pd(hi01, hi23, 0x31);
        const __m256d d0 = _mm256_sub_pd(_mm256_broadcast_sd(a + i), c0);
        const __m256d d1 = _mm256_sub_pd(_mm256_broadcast_sd(a + i + 1), c1);
        const __m256d d2 = _mm256_sub_pd(_mm256_broadcast_sd(a + i + 2), c2);
        const __m256d d3 = _mm256_sub_pd(_mm256_broadcast_sd(a + i + 3), c3);
        __m256d group = _mm256_add_pd(_mm256_mul_pd(d0, d0), _mm256_mul_pd(d1, d1));
        group = _mm256_add_pd(group, _mm256_mul_pd(d2, d2));
        group = _mm256_add_pd(group, _mm256_mul_pd(d3, d3));
        sum = _mm256_add_pd(sum, group);
        if (bounded && _mm256_movemask_pd(_mm256_cmp_pd(sum, limit, _CMP_GT_OQ)) == 0xF) {
            _mm256_storeu_pd(out, sum);
            return;
        }
    }
    for (; i < size; ++i) {
        const __m256d c = _mm256_set_pd(b3[i], b2[i], b1[i], b0[i]);
        const __m256d d = _mm256_sub_pd(_mm256_broadcast_sd(a + i), c);
        sum = _mm256_add_pd(sum, _mm256_mul_pd(d, d));
    }
    _mm256_storeu_pd(out, sum);
}

#endif

}  // namespace nuvik

#endif
