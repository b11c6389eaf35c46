#ifndef NUVIK_GROUND_TRUTH_H
#define NUVIK_GROUND_TRUTH_H

// Exact neighbours by brute force, random samples of a dataset, and the
// precision and speed of an index at a given `checks`: what the autotuned
// index measures its candidates with.
//
// Times are the process's processor time read with clock() on the calling
// thread, which runs the measured searches itself: a measurement is repeated
// until the accumulated time reaches min_seconds (0.2 s unless a caller asks
// otherwise) and reported per repetition. They depend on the machine and its
// load; nothing else here does.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <ctime>
#include <memory>
#include <vector>

#include "../../nn_index.h"
#include "../../core/random.h"

namespace nuvik {

const float MEASURE_SECONDS = 0.2f;

// Seconds of processor time since `start`.
inline float seconds_since(std::clock_t start)
{
    return static_cast<float>(std::clock() - start) / CLOCKS_PER_SEC;
}

// Runs f() until the time accumulated over the runs reaches min_seconds (at
// least once). Returns the time per run; `runs` receives their number.
template <typename F>
float timed_runs(F f, int& runs, float min_seconds = MEASURE_SECONDS)
{
    float elapsed = 0;
    runs = 0;
    do {
        const std::clock_t start = std::clock();
        f();
        elapsed += seconds_since(start);
        ++runs;
    } while (elapsed < min_seconds);
    return elapsed / runs;
}

// The row numbers of the nn nearest rows of `dataset` to `query`, after the
// first `skip` of them (skip 1 leaves out a query that is itself a row), in
// matches[0 .. nn-1]. Equal distances keep the lower row first; slots the
// dataset is too small to fill get 0.
template <typename Distance>
void find_nearest(const Matrix<typename Distance::ElementType>& dataset,
                  const typename Distance::ElementType* query, std::size_t* matches,
                  std::size_t nn, std::size_t skip = 0, Distance distance = Distance())
{
    typedef typename Distance::ResultType DistanceType;
    const std::size_t n = nn + skip;
    if (n == 0) return;
    std::vector<std::size_t> match;
    std::vector<DistanceType> dists;
    match.reserve(n);
    dists.reserve(n);
    for (std::size_t i = 0; i < dataset.rows; ++i) {
        const DistanceType d = distance(dataset[i], query, dataset.cols);
        if (match.size() < n) {
            match.push_back(i);
            dists.push_back(d);
        } else if (d < dists.back()) {
            match.back() = i;
            dists.back() = d;
        } else {
            continue;
        }
        for (std::size_t j = match.size() - 1; j > 0 && dists[j] < dists[j - 1]; --j) {
            std::swap(dists[j], dists[j - 1]);
            std::swap(match[j], match[j - 1]);
        }
    }
    for (std::size_t j = 0; j < nn; ++j) {
        matches[j] = skip + j < match.size() ? match[skip + j] : 0;
    }
}

// Row i of `matches` receives the exact neighbours of test row i, as many as
// `matches` has columns. Answers an interrupt between rows.
template <typename Distance>
void fill_ground_truth(const Matrix<typename Distance::ElementType>& dataset,
                       const Matrix<typename Distance::ElementType>& testset,
                       Matrix<std::size_t>& matches, int skip = 0, Distance distance = Distance())
{
    for (std::size_t i = 0; i < testset.rows; ++i) {
        check_interrupt();
        find_nearest<Distance>(dataset, testset[i], matches[i], matches.cols,
                               static_cast<std::size_t>(skip), distance);
    }
}

// `size` rows of `source` drawn at random, copied into a new block that the
// caller owns (release it with delete[] on `data`). Without removal the rows
// are distinct, in the order of a permutation of all rows; with removal each
// drawn row leaves `source`: the last row moves into its place and `rows`
// shrinks by `size` at the end. The permutation is drawn first in both cases.
template <typename T>
Matrix<T> random_sample(Matrix<T>& source, std::size_t size, bool remove = false)
{
    NUVIK_CHECK(size <= source.rows && source.rows <= static_cast<std::size_t>(INT_MAX));
    const int rows = static_cast<int>(source.rows);
    UniqueRandom permutation(rows);
    const std::size_t cols = source.cols;
    std::unique_ptr<T[]> block(new T[size * cols]);
    Matrix<T> sample(block.get(), size, cols);
    for (std::size_t i = 0; i < size; ++i) {
        int r;
        if (remove) {
            const int left = rows - static_cast<int>(i);
            r = randomIndex(left);
            // R's own generators stay below 1; a user-supplied one may not.
            NUVIK_CHECK(r >= 0 && r < left);
        } else {
            r = permutation.next();
        }
        std::copy(source[r], source[r] + cols, sample[i]);
        if (remove) {
            const std::size_t last = source.rows - i - 1;
            if (static_cast<std::size_t>(r) != last) {
                std::copy(source[last], source[last] + cols, source[r]);
            }
        }
    }
    if (remove) source.rows -= size;
    block.release();
    return sample;
}

// The sum over the n pairs of distance(neighbour, target) divided by
// distance(true neighbour, target), counting 1 where both are 0.
template <typename Distance>
double computeDistanceRaport(const Matrix<typename Distance::ElementType>& inputData,
                             const typename Distance::ElementType* target,
                             const std::size_t* neighbors, const std::size_t* groundTruth,
                             std::size_t veclen, int n, const Distance& distance)
{
    double ret = 0;
    for (int i = 0; i < n; ++i) {
        NUVIK_CHECK(neighbors[i] < inputData.rows && groundTruth[i] < inputData.rows);
        const double num = distance(inputData[neighbors[i]], target, veclen);
        const double den = distance(inputData[groundTruth[i]], target, veclen);
        ret += (num == 0 && den == 0) ? 1 : num / den;
    }
    return ret;
}

// How many of the `count` neighbours are among the first nn true ones.
inline int countCorrectMatches(const std::size_t* neighbors, std::size_t count,
                               const std::size_t* groundTruth, int nn)
{
    int matches = 0;
    for (std::size_t i = 0; i < count; ++i) {
        for (int k = 0; k < nn; ++k) {
            if (neighbors[i] == groundTruth[k]) {
                ++matches;
                break;
            }
        }
    }
    return matches;
}

// The share of the nn true neighbours of the test rows that `index` finds
// with `checks`, each test row searched alone on one thread. `time` receives
// the seconds of one pass over the test rows, `dist` the mean ratio of the
// found to the true distances. Only the neighbours a search writes count: a
// search that finds fewer than nn + skip scores the missing ones as misses.
template <typename Distance>
float search_with_ground_truth(const NNIndex<Distance>& index,
                               const Matrix<typename Distance::ElementType>& inputData,
                               const Matrix<typename Distance::ElementType>& testData,
                               const Matrix<std::size_t>& matches, int nn, int checks,
                               float& time, double& dist, const Distance& distance,
                               int skipMatches, float min_seconds = MEASURE_SECONDS)
{
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;
    if (matches.cols < static_cast<std::size_t>(nn)) {
        throw NUVIKException("Ground truth is not computed for as many neighbors as requested");
    }
    const SearchParams searchParams(checks);
    const std::size_t k = static_cast<std::size_t>(nn + skipMatches);
    std::vector<std::size_t> indices(k, 0);
    std::vector<DistanceType> dists(k);
    Matrix<std::size_t> indices_mat(indices.data(), 1, k);
    Matrix<DistanceType> dists_mat(dists.data(), 1, k);

    int correct = 0;
    double distR = 0;
    int runs;
    time = timed_runs([&]() {
        correct = 0;
        distR = 0;
        for (std::size_t i = 0; i < testData.rows; ++i) {
            const Matrix<ElementType> query(testData[i], 1, testData.cols);
            const int found = index.knnSearch(query, indices_mat, dists_mat, k, searchParams);
            const int m = std::max(0, found - skipMatches);
            const std::size_t* neighbors = indices.data() + skipMatches;
            correct += countCorrectMatches(neighbors, m, matches[i], nn);
            distR += computeDistanceRaport(inputData, testData[i], neighbors, matches[i],
                                           testData.cols, m, distance);
        }
    }, runs, min_seconds);
    const double wanted = static_cast<double>(nn) * testData.rows;
    dist = distR / wanted;
    return static_cast<float>(correct / wanted);
}

// How test_index_precision finds its `checks`, given the precision at any.
template <typename PrecisionAt>
int findChecks(PrecisionAt precisionAt, float precision, int exhaustive)
{
    auto close = [precision](float p) {
        return std::fabs(static_cast<double>(p) - static_cast<double>(precision)) <= 0.001;
    };
    int c1 = 1, c2 = 1;
    float p2 = precisionAt(c2);
    if (p2 > precision) return c2;
    while (p2 < precision) {
        if (c2 >= exhaustive) return c2;
        c1 = c2;
        c2 = c2 > INT_MAX / 2 ? INT_MAX : 2 * c2;
        p2 = precisionAt(c2);
    }
    if (close(p2)) return c2;
    // c1 falls short of the target and c2 reaches it; when the two meet,
    // c2 is the smallest known to reach it.
    int cx = (c1 + c2) / 2;
    while (cx != c1) {
        const float p = precisionAt(cx);
        if (close(p)) return cx;
        if (p < precision) c1 = cx;
        else c2 = cx;
        cx = (c1 + c2) / 2;
    }
    return c2;
}

// The smallest `checks` (written to `checks`) at which `index` reaches
// `precision` on the test rows, within 0.001: doubled from 1 until reached,
// then bisected. Returns the seconds of one pass at that `checks`.
//
// A search gives the same neighbours at every pass, so each precision is
// measured with one pass; only the time of the answer is repeated up to
// min_seconds. The doubling stops once `checks` covers every point of the
// index, where a search is as exhaustive as it gets: a target it cannot
// reach there (above 1, or ties the ground truth breaks otherwise) reports
// that `checks` and its time.
template <typename Distance>
float test_index_precision(const NNIndex<Distance>& index,
                           const Matrix<typename Distance::ElementType>& inputData,
                           const Matrix<typename Distance::ElementType>& testData,
                           const Matrix<std::size_t>& matches, float precision, int& checks,
                           const Distance& distance, int nn = 1, int skipMatches = 0,
                           float min_seconds = MEASURE_SECONDS)
{
    const int exhaustive = static_cast<int>(std::min<std::size_t>(index.size(), INT_MAX));
    float time;
    double dist;
    auto precisionAt = [&](int c) {
        check_interrupt();
        return search_with_ground_truth(index, inputData, testData, matches, nn, c, time, dist,
                                        distance, skipMatches, 0.0f);
    };
    checks = findChecks(precisionAt, precision, exhaustive);
    search_with_ground_truth(index, inputData, testData, matches, nn, checks, time, dist,
                             distance, skipMatches, min_seconds);
    return time;
}

}  // namespace nuvik

#endif
