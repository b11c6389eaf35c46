// How a batch of queries runs over an index (the k-NN and radius drivers of
// NNIndex, on nuvik/exec/): collectors per query, threads, failures, removed
// points, and the linear scan as the simplest kind they drive.
#include "nuvik/instances.h"
#include "test-helpers.h"

#include <testthat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace nuvik;

// Runs small point sets through LinearIndex and a few test kinds, and compares what the batch
// drivers return, write and throw with answers worked out by hand. The test kinds share TestKind
// and replace just the search or the build, so what a test observes comes from the driver around
// them. Output buffers start filled with SENTINEL and DSENTINEL, which tells a cell the driver
// left alone from one it wrote. The fields of SearchParams (cores, max_neighbors, sorted,
// use_heap) choose the path a batch takes. Distances are squared, so a query at 0.5 is 0.25 away
// from the point at 1.
typedef L2<double> Dist;

using namespace test_helpers;

namespace {

// Points on a line: point i at (x_i, 0).
std::vector<double> line_points(const std::vector<double>& xs)
{
    // The result is row-major with two columns: {5, 1, 3} becomes 5, 0, 1, 0, 3, 0. A Matrix laid
    // over it uses this storage, so the vector has to outlive the matrix and any index built on
    // it.
    std::vector<double> pts;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        pts.push_back(xs[i]);
        pts.push_back(0.0);
    }
    return pts;
}

// Row i of a k-NN output as (distance, index) pairs.
Pairs row_of(const std::vector<std::size_t>& idx, const std::vector<double>& dst, std::size_t i, std::size_t k)
{
    Pairs out;
    // Row i starts at cell i * k, so with k = 5 the second query's pairs are cells 5 to 9. The
    // distance goes first to match the order of the literals the tests compare with.
    for (std::size_t j = 0; j < k; ++j) out.push_back(std::make_pair(dst[i * k + j], idx[i * k + j]));
    return out;
}

// The structureless part of the test kinds below: they differ only in
// their search.
class TestKind : public NNIndex<Dist> {
public:
    // The dataset is set here, so a derived kind just forwards its matrix. There are no parameters
    // to pass on, hence the empty IndexParams.
    explicit TestKind(const Matrix<double>& dataset) : NNIndex<Dist>(IndexParams(), Dist())
    {
        setDataset(dataset);
    }
    nuvik_algorithm_t getType() const { return INDEX_LINEAR; }
    int usedMemory() const { return 0; }
    void loadIndex(FILE*) {}
    void saveIndex(FILE*) {}

protected:
    // Nothing is allocated by these kinds, so build and free have no work. PartialBuild overrides
    // both, because its flag does need setting and clearing.
    void freeIndex() {}
    void buildIndexImpl() {}
};

// Fails for every query whose first coordinate is negative, to show how a
// failure inside the parallel loop comes out.
class FailingIndex : public TestKind {
public:
    explicit FailingIndex(const Matrix<double>& dataset) : TestKind(dataset) {}
    // Goes through the copy constructor and returns a raw pointer that the caller has to delete.
    NNIndex<Dist>* clone() const { return new FailingIndex(*this); }
    void findNeighbors(ResultSet<double>& result, const double* vec, const SearchParams&) const
    {
        // The throw comes before the first addPoint, so a failing query leaves its collector
        // empty. Queries with a first coordinate of zero or more get a plain scan that offers the
        // position as the index.
        if (vec[0] < 0) throw std::runtime_error("query failed inside the loop");
        for (std::size_t i = 0; i < points_.size(); ++i) result.addPoint(distance_(points_[i], vec, veclen_), i);
    }
};

// A build that fails half-way, as an interrupted or starved one does; its
// structure is the flag `built_`, and every search reads it.
class PartialBuild : public TestKind {
public:
    explicit PartialBuild(const Matrix<double>& dataset) : TestKind(dataset), built_(false) {}
    NNIndex<Dist>* clone() const { return new PartialBuild(*this); }
    void findNeighbors(ResultSet<double>& result, const double*, const SearchParams&) const
    {
        // Offers one result if the flag is still set, so after a failed build a search count of 1
        // instead of 0 would give away a leftover structure.
        if (built_) result.addPoint(0.0, 0);
    }
    // Public so that the test can look at it directly after the failed build.
    bool built_;

protected:
    // Nothing else clears the flag once a build has set it. The check after the failed build
    // therefore holds only if the base class calls freeIndex when buildIndexImpl throws.
    void freeIndex() { built_ = false; }
    void buildIndexImpl()
    {
        // The flag is set before the throw on purpose: thrown first, there would be nothing
        // half-built to clean up and the test would prove nothing.
        built_ = true;
        throw std::runtime_error("build failed half-way");
    }
};

// Records which worker answered each query (query i has first coordinate i)
// and how many workers the loop had.
class RecordingIndex : public TestKind {
public:
    // Slots start at -1, which is no worker number, so a query that was never answered stays
    // visible. The argument queries must cover the whole batch, as the search indexes these
    // vectors without a bounds check.
    RecordingIndex(const Matrix<double>& dataset, std::size_t queries)
        : TestKind(dataset), owner_(queries, -1), workers_(queries, -1) {}
    NNIndex<Dist>* clone() const { return new RecordingIndex(*this); }
    void findNeighbors(ResultSet<double>&, const double* vec, const SearchParams&) const;
    // Mutable because findNeighbors is const and still has to record. The vectors get their full
    // size in the constructor and do not grow during the search, so threads can write different
    // elements without a lock.
    mutable std::vector<int> owner_;    // each query writes only its own slot
    mutable std::vector<int> workers_;
};

// Writes down the worker's number and the size of its team, then offers one fixed result, so a
// batch of n queries with knn 1 totals exactly n.
void RecordingIndex::findNeighbors(ResultSet<double>& result, const double* vec, const SearchParams&) const
{
    // The query's number travels in its first coordinate: query (7, 0) fills slot 7. Small whole
    // numbers are exact in a double, so the cast back loses nothing.
    std::size_t i = static_cast<std::size_t>(vec[0]);
    owner_[i] = pool_worker();
    workers_[i] = pool_workers();
    result.addPoint(0.0, 0);
}

}  // namespace

// In Catch, which testthat wraps, the setup before the first test_that runs again for each
// section, so no section sees changes another made to pts or qv.
context("query drivers")
{
    // Five points on a line at 0, 1, 2, 3, 4; queries at 0.5 and 3.25.
    std::vector<double> pts = line_points({0, 1, 2, 3, 4});
    Matrix<double> data(&pts[0], 5, 2);
    double qv[] = {0.5, 0, 3.25, 0};
    Matrix<double> queries(qv, 2, 2);

    test_that("k-NN over fewer points than k leaves the other columns untouched")
    {
        std::vector<double> three = line_points({5, 1, 3});
        Matrix<double> small(&three[0], 3, 2);
        LinearIndex<Dist> index(small);
        index.buildIndex();
        // Five columns are asked for while the index holds three points, so two cells per row have
        // nothing to receive.
        const std::size_t k = 5;
        KnnOut out(2, k);
        int total = index.knnSearch(queries, out.indices, out.dists, k, SearchParams(-1));
        // The count is of neighbours found, not of cells asked for: 2 queries times 3 points gives
        // 6, not 10.
        expect_true(total == 6);
        expect_true(row_of(out.idx, out.dst, 0, k) ==
                    P({{0.25, 1}, {6.25, 2}, {20.25, 0}, {DSENTINEL, SENTINEL}, {DSENTINEL, SENTINEL}}));
        // From 3.25 the points at 3, 5 and 1 lie at 0.0625, 3.0625 and 5.0625, which gives the
        // order 2, 0, 1. The fourth cell is the first one left untouched.
        Pairs r1 = row_of(out.idx, out.dst, 1, k);
        expect_true(r1[0].second == 2);
        expect_true(r1[1].second == 0);
        expect_true(r1[2].second == 1);
        expect_true(r1[3] == std::make_pair(DSENTINEL, SENTINEL));
    }

    test_that("no queries: nothing is written and the count is 0")
    {
        LinearIndex<Dist> index(data);
        index.buildIndex();
        // Zero rows over a valid pointer: the batch is empty but its column count still matches
        // the index.
        Matrix<double> none(qv, 0, 2);
        KnnOut out(2, 2);
        SearchParams p(-1);
        // Asks for more threads than there are queries, the extreme case of sharing out a batch.
        p.cores = 4;
        expect_true(index.knnSearch(none, out.indices, out.dists, 2, p) == 0);
        expect_true(out.idx == std::vector<std::size_t>(4, SENTINEL));
        expect_true(out.dst == std::vector<double>(4, DSENTINEL));
        std::vector<std::vector<std::size_t> > ri;
        std::vector<std::vector<double> > rd;
        // The outer vector gets one row per query, so with no queries it stays empty.
        expect_true(index.radiusSearch(none, ri, rd, 10.0f, p) == 0);
        expect_true(ri.empty());
        // No collector is made for an empty batch, however large k is.
        const std::size_t huge = std::size_t(1) << 40;
        // Zero rows by 2^40 columns satisfies the shape checks for knn = huge, although the buffer
        // behind it has four cells. That is harmless as long as no row is touched.
        Matrix<std::size_t> wide_i(&out.idx[0], 0, huge);
        Matrix<double> wide_d(&out.dst[0], 0, huge);
        expect_true(index.knnSearch(none, wide_i, wide_d, huge, p) == 0);
        // Repeats the call with the heap collector requested, so both collector choices are
        // covered for an empty batch.
        p.use_heap = TRISTATE_TRUE;
        expect_true(index.knnSearch(none, wide_i, wide_d, huge, p) == 0);
    }

    test_that("the preconditions of the k-NN driver fail with '...' before writing")
    {
        LinearIndex<Dist> index(data);
        index.buildIndex();
        struct Case {
            std::size_t qcols, irows, drows, icols, dcols, knn;
        };
        // Apart from the last, each row spoils one dimension of an otherwise valid 2-query,
        // 2-column, knn 2 call, so a failure can be pinned to one check.
        const Case cases[] = {
            {1, 2, 2, 2, 2, 2},  // query dimension differs from the index
            {3, 2, 2, 2, 2, 2},
            {2, 1, 2, 2, 2, 2},  // indices has fewer rows than queries
            {2, 2, 1, 2, 2, 2},  // so has dists
            {2, 2, 2, 1, 2, 2},  // indices has fewer columns than knn
            {2, 2, 2, 2, 1, 2},  // so has dists
            {2, 2, 2, 2, 2, 0},  // knn 0: the collectors need a slot
        };
        // Six values, so that the case with three query columns still has two full rows to point
        // at. Narrower cases use the front of the array.
        double wide[] = {0.9, 0, 0, 3.2, 0, 0};
        for (std::size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
            const Case& k = cases[c];
            Matrix<double> q(wide, 2, k.qcols);
            // Eight cells are more than the 2 by 2 shapes claim, so a stray write just past a
            // claimed shape would also show up below.
            std::vector<std::size_t> idx(8, SENTINEL);
            std::vector<double> dst(8, DSENTINEL);
            Matrix<std::size_t> mi(&idx[0], k.irows, k.icols);
            Matrix<double> md(&dst[0], k.drows, k.dcols);
            CATCH_INFO("case " << c);
            // The call is made twice: message_of gives the text, and the next check needs a fresh
            // throw to test the exception's type. Both must leave the buffers alone.
            std::string msg = message_of([&] { index.knnSearch(q, mi, md, k.knn, SearchParams(-1)); });
            expect_true(msg == "...");
            expect_error_as(index.knnSearch(q, mi, md, k.knn, SearchParams(-1)), Rcpp::exception);
            expect_true(idx == std::vector<std::size_t>(8, SENTINEL));
            expect_true(dst == std::vector<double>(8, DSENTINEL));
        }
        // The radius driver with a one-column query against a two-column index. The prefilled row
        // in ri would show whether results were cleared or resized before the check.
        double one[] = {1};
        Matrix<double> q1(one, 1, 1);
        std::vector<std::vector<std::size_t> > ri(1, std::vector<std::size_t>(1, SENTINEL));
        std::vector<std::vector<double> > rd(1);
        expect_true(message_of([&] { index.radiusSearch(q1, ri, rd, 1.0f, SearchParams(-1)); }) == "...");
        expect_true(ri[0][0] == SENTINEL);
    }

    test_that("the heap collector takes over from knn 251 unless use_heap says otherwise")
    {
        // 251 points at increasing distance from the origin query, offered in
        // ascending order: the sorted array always hands them out ascending,
        // the heap (with sorted false) in heap order.
        std::vector<double> xs;
        for (int i = 0; i < 251; ++i) xs.push_back(i);
        std::vector<double> many = line_points(xs);
        Matrix<double> big(&many[0], 251, 2);
        LinearIndex<Dist> index(big);
        index.buildIndex();
        double origin[] = {0, 0};
        Matrix<double> q(origin, 1, 2);
        struct Case {
            std::size_t knn;
            nuvik_tristate_t use_heap;
            bool ascending;
        };
        // The first two rows sit on either side of the switch, 250 and 251, with the choice left
        // open. The others force a collector against that default, down to a heap with 3 slots.
        const Case cases[] = {
            {250, TRISTATE_UNDEFINED, true},
            {251, TRISTATE_UNDEFINED, false},
            {251, TRISTATE_FALSE, true},
            {251, static_cast<nuvik_tristate_t>(7), true},  // any other value acts as false
            {250, TRISTATE_TRUE, false},
            {3, TRISTATE_TRUE, false},
        };
        for (std::size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
            // Buffers are sized for the largest knn. Smaller cases view a single row at the front.
            std::vector<std::size_t> idx(251, SENTINEL);
            std::vector<double> dst(251, DSENTINEL);
            Matrix<std::size_t> mi(&idx[0], 1, cases[c].knn);
            Matrix<double> md(&dst[0], 1, cases[c].knn);
            // The third argument turns sorting off. With it on, both collectors would give the
            // same order and could not be told apart.
            SearchParams p(-1, 0.0f, false);
            p.use_heap = cases[c].use_heap;
            int total = index.knnSearch(q, mi, md, cases[c].knn, p);
            bool ascending = true;
            // Point j sits at x = j, so for a query at the origin the ascending answer is exactly
            // idx[j] == j.
            for (std::size_t j = 0; j < cases[c].knn; ++j) ascending = ascending && idx[j] == j;
            CATCH_INFO("case " << c);
            expect_true(total == static_cast<int>(cases[c].knn));
            expect_true(ascending == cases[c].ascending);
            // Sorted, the heap gives the same answer as the array.
            p.sorted = true;
            index.knnSearch(q, mi, md, cases[c].knn, p);
            bool sorted_ok = true;
            // The distance is checked along with the index: point 3 must come fourth, with 3 * 3 =
            // 9.
            for (std::size_t j = 0; j < cases[c].knn; ++j) sorted_ok = sorted_ok && idx[j] == j && dst[j] == double(j * j);
            expect_true(sorted_ok);
        }
    }

    test_that("thread counts: one, several, more than queries, the default and negative agree")
    {
        std::vector<double> cloud;
        for (int i = 0; i < 60; ++i) {
            // Both coordinates are small whole numbers, so squared distances are exact and many of
            // them tie; point 1 is (4, 3). Agreement between thread counts therefore also covers
            // the order of ties. The 60 points are distinct, because the pattern repeats only
            // after 77.
            cloud.push_back((i * 37) % 11);
            cloud.push_back((i * 17) % 7);
        }
        Matrix<double> ref(&cloud[0], 60, 2);
        LinearIndex<Dist> index(ref);
        index.buildIndex();
        // The queries are the first seven points themselves, so each has a neighbour at distance
        // 0.
        Matrix<double> q(&cloud[0], 7, 2);  // 7 queries
        const std::size_t k = 6;
        KnnOut base(7, k);
        SearchParams p(-1);
        // The reference run comes before p.cores is assigned; the loop below changes that field
        // and nothing else.
        int base_total = index.knnSearch(q, base.indices, base.dists, k, p);
        std::vector<std::vector<std::size_t> > base_ri;
        std::vector<std::vector<double> > base_rd;
        p.max_neighbors = -1;
        // Squared distances here are whole numbers, so a bound of 9.5 has no point sitting on it:
        // 9 is inside and 10 is outside.
        int base_rtotal = index.radiusSearch(q, base_ri, base_rd, 9.5f, p);
        const int cores[] = {2, 3, 0, 7, 16, -2};
        for (int c = 0; c < 6; ++c) {
            // Fresh output for each thread count, so that results left by an earlier round cannot
            // make a comparison pass.
            KnnOut out(7, k);
            p.cores = cores[c];
            CATCH_INFO("cores " << cores[c]);
            expect_true(index.knnSearch(q, out.indices, out.dists, k, p) == base_total);
            expect_true(out.idx == base.idx);
            expect_true(out.dst == base.dst);
            std::vector<std::vector<std::size_t> > ri;
            std::vector<std::vector<double> > rd;
            expect_true(index.radiusSearch(q, ri, rd, 9.5f, p) == base_rtotal);
            expect_true(ri == base_ri);
            expect_true(rd == base_rd);
        }
    }

    test_that("queries are handed out once each, in runs of neighbours; negative cores is one thread")
    {
        // One batch is smaller than the minimum run of 16 queries and one is far larger, so both
        // arms of the minimum below are used.
        const std::size_t sizes[] = {10, 1000};
        for (int s = 0; s < 2; ++s) {
            const std::size_t n = sizes[s];
            std::vector<double> qs;
            for (std::size_t i = 0; i < n; ++i) {
                qs.push_back(static_cast<double>(i));
                qs.push_back(0);
            }
            // The same matrix serves as dataset and as queries. The dataset's content does not
            // matter, since RecordingIndex never looks at its points.
            Matrix<double> q(&qs[0], n, 2);
            KnnOut out(n, 1);
            const int cores[] = {1, 3, 4, 10, 16, 0, -1, -8};
            for (int c = 0; c < 8; ++c) {
                // A new index per thread count puts the slots back to -1. It is searched without
                // buildIndex, as its search reads no structure.
                RecordingIndex index(q, n);
                SearchParams p(-1);
                p.cores = cores[c];
                expect_true(index.knnSearch(q, out.indices, out.dists, 1, p) == static_cast<int>(n));
                // The first query's record is taken as the team size, and the comparison further
                // down then demands the same number from the whole batch.
                const int workers = index.workers_[0];
                CATCH_INFO("n " << n << ", cores " << cores[c] << ", workers " << workers);
                if (cores[c] < 0) expect_true(workers == 1);
                // The request is an upper limit, not a promise: fewer workers may run. For cores 0
                // neither this check nor the one above applies, just the limit by batch size.
                if (cores[c] > 0) expect_true(workers <= cores[c]);
                expect_true(workers <= static_cast<int>(n));
                expect_true(index.workers_ == std::vector<int>(n, workers));
                // Every query answered, by one of the workers; every run of
                // one worker's queries but the batch's last holds at least
                // 16 of them, or a worker's share of the batch.
                const std::size_t least = std::min<std::size_t>(16, (n + workers - 1) / workers);
                // With n = 1000 and 3 workers a share is 334, so runs need 16 queries. With n = 10
                // and 4 workers a share rounds up to 3, so runs need 3. The variable run counts
                // the length of the current run.
                std::size_t run = 0;
                bool owned = true, runs_long = true;
                for (std::size_t i = 0; i < n; ++i) {
                    owned = owned && index.owner_[i] >= 0 && index.owner_[i] < workers;
                    ++run;
                    // A run is judged when the next query has another owner. The batch's last run
                    // has no next query and so goes unchecked, which is right because it may be a
                    // short remainder. Two adjacent blocks taken by the same worker simply count
                    // as one longer run.
                    if (i + 1 < n && index.owner_[i + 1] != index.owner_[i]) {
                        runs_long = runs_long && run >= least;
                        run = 0;
                    }
                }
                expect_true(owned);
                expect_true(runs_long);
                // Workers are numbered from 0, so a lone worker owns the whole batch as 0.
                if (workers == 1) expect_true(index.owner_ == std::vector<int>(n, 0));
            }
        }
    }

    test_that("batch totals are summed in 64 bits and reported saturated as int")
    {
        // Each query counts 2^30 results: 8 queries overflow 32 bits.
        const std::int64_t per_query = std::int64_t(1) << 30;
        // One thread, an uneven split of the 8 queries, and one thread per query.
        const int cores[] = {1, 3, 8};
        for (int c = 0; c < 3; ++c) {
            // The first lambda makes an object that the second receives by reference, a plain int
            // here, and the second returns one query's count. No index takes part, so huge counts
            // cost nothing. The sum is 8 * 2^30 = 2^33.
            std::int64_t total = for_each_query(8, cores[c], []() { return 0; },
                                                [&](int&, int) { return per_query; });
            CATCH_INFO("cores " << cores[c]);
            expect_true(total == 8 * per_query);
        }
        // 2^33 does not fit an int and is pinned to INT_MAX. INT_MAX itself and smaller counts
        // must pass through unchanged.
        expect_true(saturate_count(8 * per_query) == INT_MAX);
        expect_true(saturate_count(INT_MAX) == INT_MAX);
        expect_true(saturate_count(12345) == 12345);
    }

    test_that("shared build work on two threads: each item once, a failure carried out, nested jobs run")
    {
        // Every item and every step of a shared loop taken exactly once,
        // whoever takes it; a job started inside a job runs on its thread.
        std::vector<int> items(1000, 0), steps(4000, 0), nested(500, 0), who(1000, -1);
        for_each_item(1000, 2, [&](int i, int worker) {
            // Plain ints suffice as long as an item goes to a single worker, because an item then
            // touches just its own slots.
            who[i] = worker;
            ++items[i];
            // Ten items (0, 100, up to 900) start a job of 50 steps, which fills the 500 slots of
            // nested. Item 300 covers slots 150 to 199, so the inner jobs never share a slot.
            if (i % 100 == 0) parallel_for(50, 2, [&](long long j) { ++nested[(i / 100) * 50 + j]; });
        });
        parallel_for(4000, 2, [&](long long i) { ++steps[i]; });
        // Counting the ones catches both kinds of mistake: a skipped item stays at 0 and a
        // repeated one reaches 2 or more.
        expect_true(std::count(items.begin(), items.end(), 1) == 1000);
        expect_true(std::count(steps.begin(), steps.end(), 1) == 4000);
        expect_true(std::count(nested.begin(), nested.end(), 1) == 500);
        // With two threads requested the worker number must be 0 or 1. How the items split between
        // them is left open, as that depends on timing.
        expect_true(std::count(who.begin(), who.end(), 0) + std::count(who.begin(), who.end(), 1) == 1000);
        // A failing item is raised on the calling thread, whichever worker it fell to.
        expect_true(message_of([&] {
            for_each_item(1000, 2, [&](int i, int) {
                if (i == 10) throw std::runtime_error("item 10 failed");
            });
        }) == "item 10 failed");
        // The pool is usable again at once.
        std::atomic<int> after(0);
        // Here the items share one counter, so it has to be atomic, unlike the separate slots
        // above.
        for_each_item(100, 2, [&](int, int) { ++after; });
        expect_true(after.load() == 100);
    }

    test_that("a collector far larger than what is found holds only what it is given")
    {
        // Room for 2^40 entries would be 16 TB; the storage follows the entries.
        const std::size_t huge = std::size_t(1) << 40;
        KNNSimpleResultSet<double> simple(huge);
        KNNResultSet<double> dedup(1 << 30);
        KNNResultSet2<double> heap(huge);
        KNNRadiusResultSet<double> capped(10.0, huge);
        for (std::size_t i = 0; i < 100; ++i) {
            // 37 and 100 have no common factor, so the distances are 0 to 99 once each in shuffled
            // order: 0, 37, 74, 11 and so on. The collectors cannot rely on sorted input.
            const double d = static_cast<double>((i * 37) % 100);
            simple.addPoint(d, i);
            dedup.addPoint(d, i);
            heap.addPoint(d, i);
            capped.addPoint(d, i);
        }
        expect_true(simple.size() == 100);
        expect_true(dedup.size() == 100);
        expect_false(simple.full());
        // Until a collector is full its worst distance stays at the largest double, so no
        // candidate is turned away.
        expect_true(simple.worstDist() == std::numeric_limits<double>::max());
        std::vector<std::size_t> idx(100);
        std::vector<double> dst(100);
        // With distances 0 to 99 present once each, sorted output must have dst[i] equal to i.
        simple.copy(&idx[0], &dst[0], 100);
        bool ascending = true;
        for (std::size_t i = 0; i < 100; ++i) ascending = ascending && dst[i] == static_cast<double>(i);
        expect_true(ascending);
        expect_true(heap.size() == 100);
        // The radius is exclusive: 0 to 9 are kept and 10 itself is not, which leaves ten entries.
        expect_true(capped.size() == 10);
    }

    test_that("a build that fails leaves nothing half-built to search")
    {
        std::vector<double> cloud = line_points({0, 1, 2});
        Matrix<double> ref(&cloud[0], 3, 2);
        PartialBuild index(ref);
        // The exception must reach the caller with its text intact, after the cleanup that the
        // next line checks.
        expect_true(message_of([&] { index.buildIndex(); }) == "build failed half-way");
        expect_false(index.built_);
        KnnOut out(1, 1);
        Matrix<double> q(&cloud[0], 1, 2);
        // The search is still allowed after the failed build and finds nothing. Had the flag
        // survived, PartialBuild would have offered one result.
        expect_true(index.knnSearch(q, out.indices, out.dists, 1, SearchParams(-1)) == 0);
    }

    test_that("a failure inside the parallel loop reaches the caller")
    {
        std::vector<double> cloud = line_points({0, 1, 2, 3});
        Matrix<double> ref(&cloud[0], 4, 2);
        FailingIndex index(ref);
        index.buildIndex();
        // Queries 5 and 13 of 16 fail; with four workers they sit in two blocks.
        std::vector<double> qs;
        for (int i = 0; i < 16; ++i) {
            // A negative first coordinate is what makes FailingIndex throw; the other rows use i
            // itself.
            qs.push_back(i == 5 || i == 13 ? -1.0 : i);
            qs.push_back(0);
        }
        Matrix<double> q(&qs[0], 16, 2);
        // Both failing queries throw the same text, so the expectation holds whichever of the two
        // is passed on.
        KnnOut out(16, 2);
        // Runs the batch on one thread, in blocks, with a thread per query, and with the default.
        const int cores[] = {1, 4, 16, 0};
        for (int c = 0; c < 4; ++c) {
            SearchParams p(-1);
            p.cores = cores[c];
            CATCH_INFO("cores " << cores[c]);
            expect_true(message_of([&] { index.knnSearch(q, out.indices, out.dists, 2, p); }) == "query failed inside the loop");
            std::vector<std::vector<std::size_t> > ri;
            std::vector<std::vector<double> > rd;
            // The capped and the count-only searches are both driven, so that a failure is seen to
            // come out of each mode. The second check looks at the type, which must survive the
            // trip between threads.
            p.max_neighbors = 2;
            expect_true(message_of([&] { index.radiusSearch(q, ri, rd, 5.0f, p); }) == "query failed inside the loop");
            p.max_neighbors = 0;
            expect_error_as(index.radiusSearch(q, ri, rd, 5.0f, p), std::runtime_error);
        }
        // The index still answers good queries afterwards.
        Matrix<double> good(&qs[0], 2, 2);
        SearchParams p(-1);
        p.cores = 4;
        // The good batch views rows 0 and 1, ahead of the first failing row 5. Two queries with
        // two neighbours each give 4.
        expect_true(index.knnSearch(good, out.indices, out.dists, 2, p) == 4);
        // A kind that does not override addPoints refuses it.
        expect_true(message_of([&] { index.addPoints(ref, 2); }) == "Functionality not supported by this index");
    }

    test_that("radius modes: count only, unbounded, capped")
    {
        LinearIndex<Dist> index(data);
        index.buildIndex();
        // Query at 2: points at squared distances 4, 1, 0, 1, 4.  Query at 10: none.
        double qr[] = {2, 0, 10, 0};
        // The second query is out of range of all five points, so the counts below come from the
        // first query alone.
        Matrix<double> q(qr, 2, 2);
        SearchParams p(-1);

        // 0: counts, and leaves even non-empty vectors alone.
        std::vector<std::vector<std::size_t> > ri(1, std::vector<std::size_t>(3, SENTINEL));
        // Both outer vectors have the wrong length for two queries, one too short and one too
        // long, so any resizing would show.
        std::vector<std::vector<double> > rd(5, std::vector<double>(1, DSENTINEL));
        p.max_neighbors = 0;
        expect_true(index.radiusSearch(q, ri, rd, 4.0f, p) == 3);  // 4.0 itself is outside
        // Raising the bound from 4.0 to 4.5 brings in the two points at squared distance 4, so the
        // count goes from 3 to 5.
        expect_true(index.radiusSearch(q, ri, rd, 4.5f, p) == 5);
        expect_true(ri.size() == 1);
        expect_true(ri[0] == std::vector<std::size_t>(3, SENTINEL));
        expect_true(rd.size() == 5);

        // negative: everything inside, nearest first, ties by index; the longer
        // outer vector keeps its extra rows, the empty row is emptied.
        p.max_neighbors = -1;
        // The same vectors are reused, so this call has to grow ri from 1 row to 2 and overwrite
        // the sentinels in the rows it fills.
        expect_true(index.radiusSearch(q, ri, rd, 4.5f, p) == 5);
        expect_true(ri.size() == 2);
        expect_true(rd.size() == 5);
        // Points 1 and 3 tie at distance 1, and 0 and 4 tie at 4; in each pair the lower index
        // comes first.
        expect_true(ri[0] == std::vector<std::size_t>({2, 1, 3, 0, 4}));
        expect_true(rd[0] == std::vector<double>({0, 1, 1, 4, 4}));
        expect_true(ri[1].empty());
        expect_true(rd[1].empty());
        // Row 2 lies beyond the two queries, so it still holds its first value.
        expect_true(rd[2] == std::vector<double>(1, DSENTINEL));

        // positive: the nearest max_neighbors; the count is what was kept.
        p.max_neighbors = 2;
        expect_true(index.radiusSearch(q, ri, rd, 4.5f, p) == 2);
        // Five points are inside but two are kept. Points 1 and 3 tie for the second place and the
        // lower index wins.
        expect_true(ri[0] == std::vector<std::size_t>({2, 1}));
        expect_true(rd[0] == std::vector<double>({0, 1}));
        p.max_neighbors = 10;
        // The cap of 10 is not reached. With a bound of 1.0 the neighbours at exactly 1 are
        // outside, which leaves the point itself.
        expect_true(index.radiusSearch(q, ri, rd, 1.0f, p) == 1);
        expect_true(ri[0] == std::vector<std::size_t>({2}));

        // The bound is a float: 0.1f is slightly above 0.1.
        double near[] = {0, 0, 5, 0};
        Matrix<double> two(near, 2, 2);
        LinearIndex<Dist> pair_index(two);
        pair_index.buildIndex();
        // The squared distance to the first point is about 0.1000000005, between 0.1 and 0.1f,
        // which is about 0.1000000015. It is found because the comparison uses the float's value;
        // against a double 0.1 it would be outside.
        double at[] = {std::sqrt(0.1000000005), 0};
        Matrix<double> qa(at, 1, 2);
        std::vector<std::vector<std::size_t> > ai;
        std::vector<std::vector<double> > ad;
        p.max_neighbors = -1;
        pair_index.radiusSearch(qa, ai, ad, 0.1f, p);
        expect_true(ai[0].size() == 1);
        expect_true(ai[0][0] == 0);
    }

    test_that("removal: ids survive a rebuild, positions close up, new points continue the ids")
    {
        std::vector<double> more = line_points({1.5});
        Matrix<double> extra(&more[0], 1, 2);
        LinearIndex<Dist> index(data);
        index.buildIndex();
        // The query sits exactly on the point about to be removed, so a removal that had no effect
        // would put index 1 first.
        double q1[] = {1, 0};
        Matrix<double> q(q1, 1, 2);
        KnnOut out(1, 5);
        SearchParams p(-1);

        index.removePoint(1);
        index.removePoint(1);   // counted once
        index.removePoint(99);  // names no point
        // The size drops at once, by one for the three calls, even though the point's storage is
        // still reachable.
        expect_true(index.size() == 4);
        expect_true(index.getPoint(1) == data[1]);  // still there until a rebuild
        expect_true(index.knnSearch(q, out.indices, out.dists, 5, p) == 4);
        // From 1 the remaining distances are 1, 1, 4 and 9, so 0 comes before 2 by the tie rule.
        // The fifth cell is never written.
        expect_true(out.idx == std::vector<std::size_t>({0, 2, 3, 4, SENTINEL}));

        std::vector<std::vector<std::size_t> > ri;
        std::vector<std::vector<double> > rd;
        index.radiusSearch(q, ri, rd, 5.0f, p);
        // The radius search skips the removed point too. Point 4, at squared distance 9, is
        // outside the bound of 5.
        expect_true(ri[0] == std::vector<std::size_t>({0, 2, 3}));

        index.buildIndex();
        expect_true(index.size() == 4);
        expect_true(index.getPoint(1) == nullptr);
        // Point 2 has moved up to position 1 but is still found under id 2, and its address is
        // still the caller's row.
        expect_true(index.getPoint(2) == data[2]);
        expect_true(index.getPoint(4) == data[4]);
        // Without this refill the values of the earlier search would still be in place and could
        // hide a search that wrote nothing.
        std::fill(out.idx.begin(), out.idx.end(), SENTINEL);
        expect_true(index.knnSearch(q, out.indices, out.dists, 5, p) == 4);
        expect_true(out.idx == std::vector<std::size_t>({0, 2, 3, 4, SENTINEL}));

        index.addPoints(extra, 0.0f);  // no rebuild needed: found at once
        expect_true(index.size() == 5);
        // The new id is 5, one past the highest ever given, and not 4, the number of points left.
        // Reusing 4 would clash with a point that is still there.
        expect_true(index.getPoint(5) == extra[0]);
        expect_true(index.knnSearch(q, out.indices, out.dists, 5, p) == 5);
        // The new point at 1.5 is 0.25 away and so comes before the two at distance 1.
        expect_true(out.idx == std::vector<std::size_t>({5, 0, 2, 3, 4}));
        expect_true(out.dst[0] == 0.25);

        // Removes a point after an addition and rebuilds, to check that ids of added points
        // survive as well as the original ones.
        index.removePoint(0);
        index.buildIndex();
        expect_true(index.getPoint(0) == nullptr);
        expect_true(index.getPoint(5) == extra[0]);
        index.knnSearch(q, out.indices, out.dists, 4, p);
        expect_true(out.idx[0] == 5);

        // A new dataset resets the removal state: ids are positions again.
        index.buildIndex(data);
        // The removed points are back and the added one is gone, so id 5 names nothing.
        expect_true(index.size() == 5);
        expect_true(index.getPoint(1) == data[1]);
        expect_true(index.getPoint(5) == nullptr);
    }

    test_that("LinearIndex addPoints checks columns and never rebuilds")
    {
        LinearIndex<Dist> index(data);
        index.buildIndex();
        // Three columns against the index's two, so the points must be refused as a whole.
        double three[] = {1, 2, 3};
        Matrix<double> wrong(three, 1, 3);
        expect_true(message_of([&] { index.addPoints(wrong, 2); }) == "...");
        expect_error_as(index.addPoints(wrong, 2), Rcpp::exception);
        // The size is unchanged after two refused calls, so no part of the bad matrix was taken
        // in.
        expect_true(index.size() == 5);

        std::vector<double> near = line_points({0.95, 0.9});
        Matrix<double> add(&near[0], 2, 2);
        index.addPoints(add, 1.5f);
        expect_true(index.size() == 7);
        KnnOut out(1, 1);
        // Only the first query, at 0.5. Points 0 and 1 are 0.25 away, the added ones 0.2025 and
        // 0.16, so the nearest is the second added point, id 5 + 1 = 6.
        Matrix<double> first(qv, 1, 2);
        index.knnSearch(first, out.indices, out.dists, 1, SearchParams(-1));
        expect_true(out.idx[0] == 6);  // the point at 0.9

        // A clone describes the same points and searches alike.
        NNIndex<Dist>* copy = index.clone();
        expect_true(copy->size() == 7);
        expect_true(copy->getType() == INDEX_LINEAR);
        // Reset first, so that the 6 below must have been written by the copy.
        out.idx[0] = SENTINEL;
        copy->knnSearch(first, out.indices, out.dists, 1, SearchParams(-1));
        expect_true(out.idx[0] == 6);
        // clone hands over ownership, so the test deletes the copy itself.
        delete copy;
    }

    test_that("the linear scan reports the lower position first among equal distances")
    {
        // The four points are mirrored around the origin, so they share the squared distance 4 and
        // nothing but the tie rule decides their order.
        std::vector<double> sym = line_points({2, -2, 2, -2});
        Matrix<double> ref(&sym[0], 4, 2);
        LinearIndex<Dist> index(ref);
        index.buildIndex();
        double origin[] = {0, 0};
        Matrix<double> q(origin, 1, 2);
        KnnOut out(1, 4);
        index.knnSearch(q, out.indices, out.dists, 4, SearchParams(-1));
        expect_true(out.idx == std::vector<std::size_t>({0, 1, 2, 3}));
        expect_true(out.dst == std::vector<double>(4, 4.0));
    }
}
