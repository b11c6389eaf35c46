/*
 * Checks the building blocks of the search library: result collectors, distance, matrix view, bit
 * set, parameter map, the k-NN and radius drivers, the linear index, and the facade and factory
 * that create indexes. Candidates go into a collector through addPoint() and come out through
 * copy(); the drivers do this per query, possibly on several threads, and write into the caller's
 * matrices. Output buffers are prefilled with sentinels, so a slot that was wrongly written or
 * wrongly skipped is visible. Small index kinds that fail, stop half-way or record their worker
 * test the drivers apart from a real search structure.
 */
#include "nuvik/instances.h"
#include "test-helpers.h"

#include <testthat.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace nuvik;

typedef L2<double> Dist;
// Distance comes first, so two results are equal when distances, ids and their order agree
// exactly. The inputs are chosen so that the squared distances compared are exact in double.
typedef std::vector<std::pair<double, std::size_t> > Pairs;

using namespace test_helpers;

namespace {

// The bound a k-NN collector reports until it is full.
const double DMAX = std::numeric_limits<double>::max();
// An id that no collector test offers, paired with a negative distance that a sum of squares
// cannot produce.
const std::size_t SENTINEL = 777;
const double DSENTINEL = -7.0;

// Offers in the given order, which matters: some collectors keep equal distances in order of
// arrival, and a full one turns away a late tie.
template <typename RS>
void offer(RS& rs, const Pairs& candidates)
{
    for (std::size_t i = 0; i < candidates.size(); ++i) rs.addPoint(candidates[i].first, candidates[i].second);
}

// What a collector hands out for n slots; slots it does not write keep the sentinels.
template <typename RS>
Pairs copied(RS& rs, std::size_t n, bool sorted)
{
    // Two slots more than asked for, so a copy that writes past n returns extra pairs instead of
    // going unnoticed. Reading stops at the first sentinel, which gives the written prefix.
    std::vector<std::size_t> idx(n + 2, SENTINEL);
    std::vector<double> dst(n + 2, DSENTINEL);
    rs.copy(&idx[0], &dst[0], n, sorted);
    Pairs out;
    for (std::size_t i = 0; i < n + 2 && idx[i] != SENTINEL; ++i) out.push_back(std::make_pair(dst[i], idx[i]));
    return out;
}

// Reads back exactly what the collector says it holds, in sorted form.
template <typename RS>
Pairs held(RS& rs)
{
    return copied(rs, rs.size(), true);
}

// Takes the collector by value so that a temporary can be passed and then filled.
template <typename RS>
Pairs filled(RS rs, const Pairs& candidates)
{
    offer(rs, candidates);
    return held(rs);
}

// Every collector kind by name, offered the same candidates, read back sorted.
Pairs collect(const std::string& kind, std::size_t cap, double radius, const Pairs& candidates)
{
    // Lets the table of cases name a collector by text although the types differ. Kinds without a
    // radius ignore that argument, and the pure radius kinds ignore the capacity.
    if (kind == "simple") return filled(KNNSimpleResultSet<double>(cap), candidates);
    if (kind == "knn") return filled(KNNResultSet<double>(static_cast<int>(cap)), candidates);
    if (kind == "heap") return filled(KNNResultSet2<double>(cap), candidates);
    if (kind == "knnradius") return filled(KNNRadiusResultSet<double>(radius, cap), candidates);
    if (kind == "radius") return filled(RadiusResultSet<double>(radius), candidates);
    if (kind == "unique") {
        // Its copy takes a signed count; -1 asks for everything it holds.
        KNNUniqueResultSet<double> rs(static_cast<unsigned int>(cap));
        offer(rs, candidates);
        std::vector<std::size_t> idx(rs.size() + 1, SENTINEL);
        std::vector<double> dst(rs.size() + 1, DSENTINEL);
        rs.copy(&idx[0], &dst[0], -1, true);
        Pairs out;
        for (std::size_t i = 0; i < rs.size(); ++i) out.push_back(std::make_pair(dst[i], idx[i]));
        // The slot after the last entry must still hold the sentinel. If not, an impossible pair
        // is appended, and the comparison with the expected list fails.
        if (idx[rs.size()] != SENTINEL) out.push_back(std::make_pair(-1.0, SENTINEL));
        return out;
    }
    if (kind == "count") {
        // This collector keeps a number and no entries, so the number is rendered as that many
        // zero pairs.
        CountRadiusResultSet<double> rs(radius);
        offer(rs, candidates);
        return Pairs(rs.size(), std::make_pair(0.0, std::size_t(0)));
    }
    // A misspelt kind in the table stops the test instead of passing with an empty result.
    throw std::logic_error("unknown collector " + kind);
}

Pairs P(std::initializer_list<std::pair<double, std::size_t> > l) { return Pairs(l); }

// Points on a line: point i at (x_i, 0).
std::vector<double> line_points(const std::vector<double>& xs)
{
    // Two coordinates per point with the second at 0, so squared distances can be worked out from
    // x alone.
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
    // Slots of query i start at i * k, so k must be the number of columns the buffers were made
    // with.
    Pairs out;
    for (std::size_t j = 0; j < k; ++j) out.push_back(std::make_pair(dst[i * k + j], idx[i * k + j]));
    return out;
}

// Output views of a k-NN batch over buffers prefilled with the sentinels.
struct KnnOut {
    // The vectors are declared before the matrices because members are initialised in that order,
    // and the views take their addresses from data().
    std::vector<std::size_t> idx;
    std::vector<double> dst;
    Matrix<std::size_t> indices;
    Matrix<double> dists;
    KnnOut(std::size_t rows, std::size_t k)
        : idx(rows * k, SENTINEL), dst(rows * k, DSENTINEL),
          indices(idx.data(), rows, k), dists(dst.data(), rows, k) {}
    // A copy would carry views that still point into the original's buffers. Deleting the copy
    // constructor also keeps the compiler from supplying a move constructor.
    KnnOut(const KnnOut&) = delete;
};

// The structureless part of the test kinds below: they differ only in
// their search.
class TestKind : public NNIndex<Dist> {
public:
    explicit TestKind(const Matrix<double>& dataset) : NNIndex<Dist>(IndexParams(), Dist())
    {
        // Registers the rows with the base class, which is what fills the points_ the derived
        // searches run over.
        setDataset(dataset);
    }
    nuvik_algorithm_t getType() const { return INDEX_LINEAR; }
    int usedMemory() const { return 0; }
    void loadIndex(FILE*) {}
    void saveIndex(FILE*) {}

protected:
    // There is no structure to build or release here; PartialBuild overrides both functions to
    // watch how the base class calls them.
    void freeIndex() {}
    void buildIndexImpl() {}
};

// Fails for every query whose first coordinate is negative, to show how a
// failure inside the parallel loop comes out.
class FailingIndex : public TestKind {
public:
    explicit FailingIndex(const Matrix<double>& dataset) : TestKind(dataset) {}
    NNIndex<Dist>* clone() const { return new FailingIndex(*this); }
    void findNeighbors(ResultSet<double>& result, const double* vec, const SearchParams&) const
    {
        // Thrown on whichever thread runs the query. An exception may not leave an OpenMP region,
        // so the driver has to catch it there and throw it again outside.
        if (vec[0] < 0) throw std::runtime_error("query failed inside the loop");
        for (std::size_t i = 0; i < points_.size(); ++i) result.addPoint(distance_(points_[i], vec, veclen_), i);
    }
};

// A build that fails half-way, as an interrupted or starved one does; its
// structure is the flag `built_`, and every search reads it.
class PartialBuild : public TestKind {
public:
    // The flag starts out false, as if freeIndex() had just run.
    explicit PartialBuild(const Matrix<double>& dataset) : TestKind(dataset), built_(false) {}
    NNIndex<Dist>* clone() const { return new PartialBuild(*this); }
    void findNeighbors(ResultSet<double>& result, const double*, const SearchParams&) const
    {
        // Returns one hit while the flag is set, so a search that counts 0 proves the flag was
        // cleared.
        if (built_) result.addPoint(0.0, 0);
    }
    bool built_;

protected:
    // Clearing the flag here makes it visible whether buildIndex() releases the structure after a
    // failure.
    void freeIndex() { built_ = false; }
    void buildIndexImpl()
    {
        // Set before the throw, to leave the state a build leaves when it stops in the middle.
        built_ = true;
        throw std::runtime_error("build failed half-way");
    }
};

// Records which worker answered each query (query i has first coordinate i)
// and how many workers the loop had.
class RecordingIndex : public TestKind {
public:
    // Both vectors start at -1, so a query that nobody answered stands out.
    RecordingIndex(const Matrix<double>& dataset, std::size_t queries)
        : TestKind(dataset), owner_(queries, -1), workers_(queries, -1) {}
    NNIndex<Dist>* clone() const { return new RecordingIndex(*this); }
    void findNeighbors(ResultSet<double>&, const double* vec, const SearchParams&) const;
    mutable std::vector<int> owner_;    // each query writes only its own slot
    mutable std::vector<int> workers_;
};

void RecordingIndex::findNeighbors(ResultSet<double>& result, const double* vec, const SearchParams&) const
{
    // The query's number is read from its first coordinate. The queries must therefore be numbered
    // 0, 1, 2, ... and may not exceed the size given to the constructor.
    std::size_t i = static_cast<std::size_t>(vec[0]);
#ifdef _OPENMP
    owner_[i] = omp_get_thread_num();
    workers_[i] = omp_get_num_threads();
#else
    owner_[i] = 0;
    workers_[i] = 1;
#endif
    // One result for each query, so the batch total equals the number of queries.
    result.addPoint(0.0, 0);
}

std::string temp_path()
{
    // R's tempfile() makes up a name and does not create the file, which the missing-file case
    // depends on.
    return Rcpp::as<std::string>(Rcpp::Function("tempfile")());
}

void write_file(const std::string& path, const std::vector<unsigned char>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    // Taking the address of the first element of an empty vector is undefined, hence the guard.
    // Opening the file has already created it, so an empty vector gives an empty file.
    if (!bytes.empty()) std::fwrite(&bytes[0], 1, bytes.size(), f);
    std::fclose(f);
}

// A 64-byte file starting with a header of the given fields.
std::vector<unsigned char> header_bytes(const char* signature, int data_type, int index_type)
{
    IndexHeader h;
    std::memset(&h, 0, sizeof(h));
    // The fields were zeroed above, so copying at most size - 1 bytes keeps
    // the zero terminators.
    std::strncpy(h.signature, signature, sizeof(h.signature) - 1);
    std::strncpy(h.version, "1.8.4", sizeof(h.version) - 1);
    h.data_type = data_type;
    h.index_type = index_type;
    h.rows = 3;
    h.cols = 2;
    // The header is laid over the start of a 64-byte block, which assumes that it is no larger
    // than that; the rest stays zero.
    std::vector<unsigned char> bytes(64, 0);
    std::memcpy(&bytes[0], &h, sizeof(h));
    return bytes;
}

}  // namespace

context("collectors")
{
    test_that("every collector keeps what the ordering and its bounds say, table of cases")
    {
        // The capacity is meaningless for the plain radius kinds and the radius for the plain k-NN
        // kinds; both are given as 0 there.
        struct Case {
            const char* kind;
            std::size_t cap;
            double radius;
            Pairs offers;
            Pairs expected;
        };
        // Offers are applied from left to right. For the unique case with capacity 2, (3,1) and
        // (1,2) fill it, (2,3) pushes out (3,1), and (2,0) ties with the worst distance and is
        // turned away, although its index is lower.
        const Case cases[] = {
            // equal distances stay in the order offered; the 5.0 entry is pushed out
            {"simple", 3, 0, P({{5, 7}, {2, 9}, {2, 4}, {1, 8}}), P({{1, 8}, {2, 9}, {2, 4}})},
            // once full, a candidate equal to the worst distance is ignored
            {"simple", 3, 0, P({{5, 7}, {2, 9}, {2, 4}, {1, 8}, {2, 1}}), P({{1, 8}, {2, 9}, {2, 4}})},
            {"knn", 3, 0, P({{5, 7}, {2, 9}, {2, 4}, {1, 8}, {2, 1}}), P({{1, 8}, {2, 9}, {2, 4}})},
            // duplicates: the simple array holds both, the others one
            {"simple", 3, 0, P({{3, 5}, {3, 5}}), P({{3, 5}, {3, 5}})},
            {"knn", 3, 0, P({{3, 5}, {3, 5}}), P({{3, 5}})},
            {"unique", 3, 0, P({{3, 5}, {3, 5}}), P({{3, 5}})},
            // the duplicate is found further back in the run of equal distances
            {"knn", 4, 0, P({{3, 5}, {3, 6}, {3, 5}, {1, 2}}), P({{1, 2}, {3, 5}, {3, 6}})},
            // the heap drops the tie with the larger index first
            {"heap", 2, 0, P({{2, 9}, {2, 4}, {1, 8}}), P({{1, 8}, {2, 4}})},
            // sorted copies order equal distances by index; the simple array keeps arrival order
            {"heap", 3, 0, P({{1, 5}, {1, 2}, {1, 9}}), P({{1, 2}, {1, 5}, {1, 9}})},
            {"simple", 3, 0, P({{1, 5}, {1, 2}, {1, 9}}), P({{1, 5}, {1, 2}, {1, 9}})},
            {"unique", 2, 0, P({{3, 1}, {1, 2}, {2, 3}, {2, 0}}), P({{1, 2}, {2, 3}})},
            // capacity 1
            {"simple", 1, 0, P({{4, 1}, {3, 2}, {3, 0}, {5, 3}}), P({{3, 2}})},
            {"heap", 1, 0, P({{4, 1}, {3, 2}, {3, 0}, {5, 3}}), P({{3, 2}})},
            // fewer candidates than the capacity
            {"simple", 5, 0, P({{2, 1}, {1, 0}}), P({{1, 0}, {2, 1}})},
            {"heap", 5, 0, P({{2, 1}, {1, 0}}), P({{1, 0}, {2, 1}})},
            // radius bounds are strict
            {"radius", 0, 4.0, P({{4.0, 1}, {3.999, 2}, {0, 3}}), P({{0, 3}, {3.999, 2}})},
            {"count", 0, 4.0, P({{4.0, 1}, {3.999, 2}, {0, 3}}), P({{0, 0}, {0, 0}})},
            {"knnradius", 5, 4.0, P({{4.0, 1}, {3.999, 2}, {0, 3}}), P({{0, 3}, {3.999, 2}})},
            // the capped radius collector keeps the nearest
            {"knnradius", 2, 10.0, P({{9, 0}, {1, 1}, {5, 2}, {12, 3}}), P({{1, 1}, {5, 2}})},
            {"knnradius", 2, 10.0, P({{5, 4}, {5, 3}, {5, 2}}), P({{5, 3}, {5, 4}})},  // full at 5: a third 5 is not below it
        };
        for (std::size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
            Pairs got = collect(cases[c].kind, cases[c].cap, cases[c].radius, cases[c].offers);
            // Catch prints this text when an assertion in the same scope fails, which tells which
            // row of the table went wrong.
            CATCH_INFO("case " << c << " (" << cases[c].kind << ")");
            expect_true(got == cases[c].expected);
        }
    }

    test_that("worstDist and full follow the filling of the collector")
    {
        KNNSimpleResultSet<double> simple(2);
        KNNResultSet<double> knn(2);
        KNNResultSet2<double> heap(2);
        KNNUniqueResultSet<double> unique(2);
        // Reached through the base class, the way the index code sees a collector.
        ResultSet<double>* all[] = {&simple, &knn, &heap, &unique};
        for (int c = 0; c < 4; ++c) {
            ResultSet<double>& rs = *all[c];
            CATCH_INFO("collector " << c);
            // The bound stays at the largest double until both slots are taken, so no candidate is
            // turned away too early. With 3 and 1 held it drops to 3, and the offer of 2 pushes
            // out the 3 and brings it to 2.
            expect_true(rs.worstDist() == DMAX);
            expect_false(rs.full());
            rs.addPoint(3.0, 0);
            expect_true(rs.worstDist() == DMAX);
            expect_false(rs.full());
            rs.addPoint(1.0, 1);
            expect_true(rs.worstDist() == 3.0);
            expect_true(rs.full());
            rs.addPoint(2.0, 2);
            expect_true(rs.worstDist() == 2.0);
        }

        // A capped radius collector begins with its radius as the bound and keeps it until the cap
        // is reached. With 9 and 1 held the bound becomes 9; the 5 then replaces the 9.
        KNNRadiusResultSet<double> capped(10.0, 2);
        double worst[4];
        worst[0] = capped.worstDist();
        capped.addPoint(9, 0);
        worst[1] = capped.worstDist();
        capped.addPoint(1, 1);
        worst[2] = capped.worstDist();
        capped.addPoint(5, 2);
        worst[3] = capped.worstDist();
        expect_true(worst[0] == 10.0);
        expect_true(worst[1] == 10.0);
        expect_true(worst[2] == 9.0);
        expect_true(worst[3] == 5.0);
        expect_true(capped.full());

        RadiusResultSet<double> radius(4.0);
        CountRadiusResultSet<double> count(4.0);
        expect_true(radius.worstDist() == 4.0);
        expect_true(count.worstDist() == 4.0);
        // A radius limits the search from the first point on, so these two call themselves full
        // while still empty.
        expect_true(radius.full());
        expect_true(count.full());
    }

    test_that("clear() empties a collector for the next query")
    {
        KNNSimpleResultSet<double> simple(2);
        offer(simple, P({{1, 1}, {2, 2}, {0.5, 3}}));
        // Size and bound both have to return to their initial state. A bound left at 1 would make
        // the collector turn away the 7 that follows.
        simple.clear();
        expect_true(simple.size() == 0);
        expect_true(simple.worstDist() == DMAX);
        offer(simple, P({{7, 4}}));
        expect_true(held(simple) == P({{7, 4}}));

        KNNRadiusResultSet<double> capped(10.0, 1);
        offer(capped, P({{1, 1}}));
        expect_true(capped.worstDist() == 1.0);
        capped.clear();
        expect_true(capped.worstDist() == 10.0);
        // After clear() the radius is the bound again, so 8 is accepted into the single slot, and
        // 9 is then no better than what is held.
        offer(capped, P({{8, 2}, {9, 3}}));
        expect_true(held(capped) == P({{8, 2}}));

        KNNUniqueResultSet<double> unique(1);
        offer(unique, P({{1, 1}}));
        unique.clear();
        // The full state has to be cleared as well as the entries.
        expect_false(unique.full());
        expect_true(unique.size() == 0);
    }

    test_that("copy writes only n slots; unsorted heap copies keep heap order")
    {
        KNNSimpleResultSet<double> simple(4);
        offer(simple, P({{2, 1}, {1, 0}}));
        Pairs two = copied(simple, 4, true);  // asks for 4, has 2
        expect_true(two == P({{1, 0}, {2, 1}}));

        // Ascending offers: the heap is built when the fourth arrives, so an
        // unsorted copy of all four is in heap order, not ascending.
        KNNResultSet2<double> heap(4);
        offer(heap, P({{1, 0}, {2, 1}, {3, 2}, {4, 3}}));
        Pairs unsorted = copied(heap, 4, false);
        expect_true(unsorted.size() == 4);
        // The front of a max-heap is its largest entry, so distance 4 comes first if the copy did
        // not sort.
        expect_true(unsorted[0] == std::make_pair(4.0, std::size_t(3)));
        expect_true(copied(heap, 4, true) == P({{1, 0}, {2, 1}, {3, 2}, {4, 3}}));

        // Unsorted with n below the count: the n smallest, in some order.
        KNNResultSet2<double> heap2(5);
        offer(heap2, P({{5, 0}, {4, 1}, {3, 2}, {2, 3}, {1, 4}}));
        Pairs front = copied(heap2, 2, false);
        expect_true(front.size() == 2);
        // The order of the two is left open, so their sum is compared: 1 + 2 is the smallest
        // possible for these five candidates.
        expect_true(front[0].first + front[1].first == 3.0);

        KNNUniqueResultSet<double> unique(3);
        offer(unique, P({{3, 0}, {1, 1}, {2, 2}}));
        std::vector<std::size_t> idx(3, SENTINEL);
        std::vector<double> dst(3, DSENTINEL);
        // Unsorted is requested, yet the nearest two come out nearest first. The third slot must
        // stay untouched because just two were asked for.
        unique.copy(&idx[0], &dst[0], 2, false);
        expect_true(idx[0] == 1);
        expect_true(idx[1] == 2);
        expect_true(idx[2] == SENTINEL);
    }

    test_that("DistanceIndex orders by distance, then index")
    {
        // The order must be strict, so an entry is not less than itself; sorting and heap
        // functions of the standard library require that.
        DistanceIndex<double> a(1.0, 5), b(1.0, 6), c(0.5, 9);
        expect_true(a < b);
        expect_false(b < a);
        expect_true(c < a);
        expect_false(a < a);
    }
}

context("core types")
{
    test_that("L2: whole groups of four may exit early, the tail never does")
    {
        struct Case {
            std::size_t size;
            double worst;
            double expected;
        };
        // a - b = 3, 0, 0, 0, 1, 2, 2: the first group sums to 9, the whole to 18
        const double a[] = {3, 0, 0, 0, 1, 2, 2};
        const double b[] = {0, 0, 0, 0, 0, 0, 0};
        // For size 7 with a bound of 1, the first four coordinates already sum to 9 and 9 is
        // returned, leaving out the 1 + 4 + 4 of the tail. A caller may therefore use the result
        // just to see that the bound was passed, not as the distance.
        const Case cases[] = {
            {0, -1, 0},
            {1, 0.5, 9},    // no whole group: no exit
            {3, 0.5, 9},
            {5, 1, 9},      // exit after the first group
            {5, 8.9, 9},
            {5, 9, 10},     // equal to the partial sum: no exit
            {5, -1, 10},
            {5, 0, 10},     // a bound of 0 disables the exit
            {7, 1, 9},
            {7, -1, 18},
        };
        Dist d;
        for (std::size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
            CATCH_INFO("case " << c);
            expect_true(d(a, b, cases[c].size, cases[c].worst) == cases[c].expected);
        }
        // Every mix of const and non-const pointers computes the same.
        double x[] = {1, 2, 3, 4, 5};
        double y[] = {2, 2, 2, 2, 2};
        const double* cx = x;
        // The differences are -1, 0, 1, 2 and 3, whose squares sum to 15.
        expect_true(d(x, y, 5) == 15.0);
        expect_true(d(cx, y, 5) == 15.0);
        expect_true(d(y, cx, 5) == 15.0);
        double sum = 0;
        // Adding up the coordinates one by one has to agree with the grouped loop, since a search
        // may build its bounds from accum_dist.
        for (int i = 0; i < 5; ++i) sum += d.accum_dist(x[i], y[i], i);
        expect_true(sum == 15.0);
    }

    test_that("Matrix views: stride in bytes, type codes, rows by stride")
    {
        Matrix<double> none;
        expect_true(none.rows == 0);
        expect_true(none.type_code == -1);
        expect_true(none.data == nullptr);
        double v[] = {1, 2, 3, 4, 5, 6};
        Matrix<double> m(v, 2, 3);
        // Three doubles of eight bytes each.
        expect_true(m.stride == 24);
        expect_true(m.type_code == 9);
        expect_true(m[1][0] == 4.0);
        std::size_t s[] = {1, 2};
        Matrix<std::size_t> ms(s, 1, 2);
        expect_true(ms.type_code == 7);
        // A view with gaps: every other element of each row of v.
        Matrix<double> gapped(v, 3, 1);
        // Sixteen bytes per row: row 2 starts at byte 32, which is the fifth element of v.
        // Indexing must go by the stride and not by the number of columns.
        gapped.stride = 2 * sizeof(double);
        expect_true(gapped[2][0] == 5.0);
    }

    test_that("DynamicBitset: words, bits on both sides of a word boundary, resize keeps bits")
    {
        // The sizes 0, 64, 200 and 10 give 1, 2, 4 and 1 words, in line with size / 64 + 1. An
        // exact multiple of 64 thus has one spare word, and an empty set still has a word to point
        // at.
        DynamicBitset empty;
        expect_true(empty.word_count() == 1);
        DynamicBitset bits(64);
        expect_true(bits.word_count() == 2);
        bits.set(63);
        // Bit 63 is the top bit of the first word and bit 64 the lowest of the second, so the pair
        // catches a shift or a word index that is off by one.
        expect_true(bits.words()[0] == (std::uint64_t(1) << 63));
        expect_true(bits.words()[1] == 0);
        bits.set(64);
        expect_true(bits.words()[1] == 1);
        expect_true(bits.test(63));
        expect_true(bits.test(64));
        expect_false(bits.test(62));
        bits.reset(63);
        expect_false(bits.test(63));
        bits.resize(200);
        expect_true(bits.size() == 200);
        expect_true(bits.word_count() == 4);
        expect_true(bits.test(64));
        expect_false(bits.test(199));
        bits.set(199);
        // Without an argument reset() clears the whole set but keeps its size.
        bits.reset();
        expect_false(bits.test(64));
        expect_false(bits.test(199));
        bits.resize(10);
        expect_true(bits.word_count() == 1);
    }

    test_that("get_param: defaults, missing keys and refused types")
    {
        IndexParams p;
        expect_true(get_param<int>(p, "branching", 32) == 32);
        // The key exists with another type. The default is for missing keys and does not hide a
        // value of the wrong type, so reading it as an int throws.
        p["branching"] = 0.5f;
        expect_error_as(get_param<int>(p, "branching", 32), anyimpl::bad_any_cast);
        expect_true(get_param<float>(p, "branching", 1.0f) == 0.5f);
        expect_true(message_of([&] { get_param<int>(p, "branching", 32); }) == "Cannot convert 'any' value");

        IndexParams empty;
        // Without a default a missing key is an error, and the message names the key.
        expect_error_as(get_param<nuvik_algorithm_t>(empty, "algorithm"), NUVIKException);
        expect_true(message_of([&] { get_param<nuvik_algorithm_t>(empty, "algorithm"); }) ==
                    "Missing parameter 'algorithm' in the parameters given");
        expect_true(message_of([&] { get_param<std::string>(empty, "filename"); }) ==
                    "Missing parameter 'filename' in the parameters given");

        // An int is not an algorithm kind, nor an unsigned int an int.
        IndexParams q;
        q["algorithm"] = 0;
        expect_error_as(get_param<nuvik_algorithm_t>(q, "algorithm"), anyimpl::bad_any_cast);
        q["table_number"] = 12u;
        // The type must match exactly: 12u is not read as an int even though the value would fit.
        expect_error_as(get_param<int>(q, "table_number", 1), anyimpl::bad_any_cast);
        expect_true(get_param<unsigned int>(q, "table_number", 1u) == 12u);
        q["filename"] = "index.bin";  // a string literal is held as std::string
        expect_true(get_param<std::string>(q, "filename") == "index.bin");
        q["centers_init"] = CENTERS_KMEANSPP;
        expect_true(get_param<nuvik_centers_init_t>(q, "centers_init", CENTERS_RANDOM) == CENTERS_KMEANSPP);
        q["reorder"] = false;
        expect_true(get_param<bool>(q, "reorder", true) == false);
    }

    test_that("the builders fill exactly their keys, with their types")
    {
        LinearIndexParams lin;
        // The size is compared too, since a stray extra key would otherwise pass unseen.
        expect_true(lin.size() == 1);
        expect_true(get_param<nuvik_algorithm_t>(lin, "algorithm") == INDEX_LINEAR);

        KDTreeSingleIndexParams kd(1, true);
        expect_true(kd.size() == 3);
        expect_true(get_param<nuvik_algorithm_t>(kd, "algorithm") == INDEX_KDTREE_SINGLE);
        // The fallback passed in these reads differs from the expected value wherever one is
        // given, so a missing key cannot look like a correct one.
        expect_true(get_param<int>(kd, "leaf_max_size", 0) == 1);
        expect_true(get_param<bool>(kd, "reorder", false) == true);

        KMeansIndexParams km(2, 10, CENTERS_RANDOM, 0.2f);
        expect_true(km.size() == 5);
        expect_true(get_param<nuvik_algorithm_t>(km, "algorithm") == INDEX_KMEANS);
        expect_true(get_param<int>(km, "branching", 0) == 2);
        expect_true(get_param<int>(km, "iterations", 0) == 10);
        expect_true(get_param<nuvik_centers_init_t>(km, "centers_init", CENTERS_GONZALES) == CENTERS_RANDOM);
        expect_true(get_param<float>(km, "cb_index", 0.0f) == 0.2f);
    }

    test_that("any: copies are deep, reassignment switches type, empty prints [empty_any]")
    {
        // Three kinds of content: an int, a string with storage of its own, and a small struct. A
        // copy that shared storage would change the source when the copy is reassigned below.
        IndexParams src;
        src["trees"] = 4;
        src["filename"] = std::string("a.bin");
        SearchParams sp(64);
        sp.cores = 3;
        src["search_params"] = sp;

        IndexParams copy = src;
        copy["trees"] = 8;
        copy["filename"] = std::string("b.bin");
        SearchParams other(16);
        copy["search_params"] = other;
        expect_true(get_param<int>(src, "trees", 0) == 4);
        expect_true(get_param<std::string>(src, "filename") == "a.bin");
        expect_true(src["search_params"].value_as<SearchParams>().checks == 64);
        expect_true(src["search_params"].value_as<SearchParams>().cores == 3);
        expect_true(copy["search_params"].value_as<SearchParams>().checks == 16);

        any a = std::string("x");
        any b(a);
        b = std::string("y");
        expect_true(a.value_as<std::string>() == "x");
        expect_true(b.value_as<std::string>() == "y");
        // A value of a new type may need a different way of being stored, so both directions of
        // the switch are taken.
        b = 2.5f;  // from a big type to a small one
        expect_true(b.type() == typeid(float));
        expect_error_as(b.value_as<std::string>(), anyimpl::bad_any_cast);
        b = a;     // and back
        expect_true(b.value_as<std::string>() == "x");
        // If the old value were released first, there would be nothing left to copy from.
        b = b;     // self-assignment keeps the value
        expect_true(b.value_as<std::string>() == "x");

        // Assigning a value read from the same any: the new copy is made
        // before the old value is released.
        IndexParams alias;
        // A hundred characters do not fit the small buffer common string implementations carry
        // inside the object, so the text lies on the heap and reading it after a release would go
        // wrong.
        alias["filename"] = std::string(100, 'f');
        alias["filename"] = alias["filename"].value_as<std::string>();
        expect_true(get_param<std::string>(alias, "filename") == std::string(100, 'f'));
        SearchParams big(77);
        alias["search_params"] = big;
        alias["search_params"] = alias["search_params"].value_as<SearchParams>();
        expect_true(alias["search_params"].value_as<SearchParams>().checks == 77);

        any empty;
        expect_true(empty.empty());
        std::ostringstream out;
        out << empty;
        expect_true(out.str() == "[empty_any]");
        any empty_copy(empty);
        std::ostringstream out2;
        // A bool prints as 1 and an enum value as its number, while the empty one prints its
        // placeholder even after being copied.
        out2 << empty_copy << "|" << any(7) << "|" << any(true) << "|" << any(INDEX_KMEANS);
        expect_true(out2.str() == "[empty_any]|7|1|2");
    }

    test_that("SearchParams defaults")
    {
        SearchParams p;
        expect_true(p.checks == 32);
        expect_true(p.eps == 0.0f);
        expect_true(p.sorted);
        // A negative number means no cap for a radius search and 0 means counting; the radius test
        // further down goes through these modes.
        expect_true(p.max_neighbors == -1);
        expect_true(p.use_heap == TRISTATE_UNDEFINED);
        expect_true(p.cores == 1);
        expect_false(p.reserved_flag);
        SearchParams q(-1);
        expect_true(q.checks == CHECKS_UNLIMITED);
        expect_true(q.max_neighbors == -1);
    }
}

context("query drivers")
{
    // Five points on a line at 0, 1, 2, 3, 4; queries at 0.5 and 3.25.
    std::vector<double> pts = line_points({0, 1, 2, 3, 4});
    // Views over arrays that are local to this context. Catch runs the enclosing body again for
    // each section, so the tests below do not see changes made by one another.
    Matrix<double> data(&pts[0], 5, 2);
    double qv[] = {0.5, 0, 3.25, 0};
    Matrix<double> queries(qv, 2, 2);

    test_that("k-NN over fewer points than k leaves the other columns untouched")
    {
        // The points are out of order on purpose, so position and rank differ. From 0.5 the
        // squared distances are 20.25, 0.25 and 6.25, which gives ids 1, 2, 0.
        std::vector<double> three = line_points({5, 1, 3});
        Matrix<double> small(&three[0], 3, 2);
        LinearIndex<Dist> index(small);
        index.buildIndex();
        const std::size_t k = 5;
        KnnOut out(2, k);
        int total = index.knnSearch(queries, out.indices, out.dists, k, SearchParams(-1));
        // Three neighbours for each of two queries: the return value counts what was found, not
        // the slots offered.
        expect_true(total == 6);
        expect_true(row_of(out.idx, out.dst, 0, k) ==
                    P({{0.25, 1}, {6.25, 2}, {20.25, 0}, {DSENTINEL, SENTINEL}, {DSENTINEL, SENTINEL}}));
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
        // Zero rows over a valid pointer; the column count still matches the index.
        Matrix<double> none(qv, 0, 2);
        KnnOut out(2, 2);
        SearchParams p(-1);
        p.cores = 4;
        expect_true(index.knnSearch(none, out.indices, out.dists, 2, p) == 0);
        expect_true(out.idx == std::vector<std::size_t>(4, SENTINEL));
        expect_true(out.dst == std::vector<double>(4, DSENTINEL));
        std::vector<std::vector<std::size_t> > ri;
        std::vector<std::vector<double> > rd;
        expect_true(index.radiusSearch(none, ri, rd, 10.0f, p) == 0);
        expect_true(ri.empty());
        // No collector is made for an empty batch, however large k is.
        const std::size_t huge = std::size_t(1) << 40;
        // The views have no rows, so their enormous width is never used to reach memory. If a
        // collector reserved room for k entries up front, this call would fail.
        Matrix<std::size_t> wide_i(&out.idx[0], 0, huge);
        Matrix<double> wide_d(&out.dst[0], 0, huge);
        expect_true(index.knnSearch(none, wide_i, wide_d, huge, p) == 0);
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
        // Each row breaks one condition and keeps the others, so a missing check cannot hide
        // behind another one.
        const Case cases[] = {
            {1, 2, 2, 2, 2, 2},  // query dimension differs from the index
            {3, 2, 2, 2, 2, 2},
            {2, 1, 2, 2, 2, 2},  // indices has fewer rows than queries
            {2, 2, 1, 2, 2, 2},  // so has dists
            {2, 2, 2, 1, 2, 2},  // indices has fewer columns than knn
            {2, 2, 2, 2, 1, 2},  // so has dists
            {2, 2, 2, 2, 2, 0},  // knn 0: the collectors need a slot
        };
        // Six values are enough for two rows of the widest query, which has three columns.
        double wide[] = {0.9, 0, 0, 3.2, 0, 0};
        for (std::size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
            const Case& k = cases[c];
            Matrix<double> q(wide, 2, k.qcols);
            // Eight slots cover the largest view in the table, so the buffers can be compared as a
            // whole afterwards.
            std::vector<std::size_t> idx(8, SENTINEL);
            std::vector<double> dst(8, DSENTINEL);
            Matrix<std::size_t> mi(&idx[0], k.irows, k.icols);
            Matrix<double> md(&dst[0], k.drows, k.dcols);
            CATCH_INFO("case " << c);
            std::string msg = message_of([&] { index.knnSearch(q, mi, md, k.knn, SearchParams(-1)); });
            expect_true(msg == "...");
            // The call is made twice, once for the text and once for the exception type, as each
            // helper looks at one of them.
            expect_error_as(index.knnSearch(q, mi, md, k.knn, SearchParams(-1)), Rcpp::exception);
            expect_true(idx == std::vector<std::size_t>(8, SENTINEL));
            expect_true(dst == std::vector<double>(8, DSENTINEL));
        }
        double one[] = {1};
        Matrix<double> q1(one, 1, 1);
        // The radius driver checks the query's dimension as well, before it resizes or clears the
        // caller's vectors.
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
        // Squared distances are 0, 1, 4, 9, ..., so there are no ties and the correct answer is
        // idx[j] = j with dst[j] = j * j.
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
        // The switch sits between 250 and 251. The rows with an explicit setting show that it
        // overrides the size both ways: the array at 251, the heap even at 3.
        const Case cases[] = {
            {250, TRISTATE_UNDEFINED, true},
            {251, TRISTATE_UNDEFINED, false},
            {251, TRISTATE_FALSE, true},
            {251, static_cast<nuvik_tristate_t>(7), true},  // any other value acts as false
            {250, TRISTATE_TRUE, false},
            {3, TRISTATE_TRUE, false},
        };
        for (std::size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
            std::vector<std::size_t> idx(251, SENTINEL);
            std::vector<double> dst(251, DSENTINEL);
            Matrix<std::size_t> mi(&idx[0], 1, cases[c].knn);
            Matrix<double> md(&dst[0], 1, cases[c].knn);
            // Unlimited checks, no tolerance and no sorting. With sorting on, the two collectors
            // could not be told apart by their output.
            SearchParams p(-1, 0.0f, false);
            p.use_heap = cases[c].use_heap;
            int total = index.knnSearch(q, mi, md, cases[c].knn, p);
            bool ascending = true;
            for (std::size_t j = 0; j < cases[c].knn; ++j) ascending = ascending && idx[j] == j;
            CATCH_INFO("case " << c);
            expect_true(total == static_cast<int>(cases[c].knn));
            expect_true(ascending == cases[c].ascending);
            // Sorted, the heap gives the same answer as the array.
            p.sorted = true;
            // The same buffers are written again; since k slots are all filled, nothing of the
            // unsorted answer remains.
            index.knnSearch(q, mi, md, cases[c].knn, p);
            bool sorted_ok = true;
            for (std::size_t j = 0; j < cases[c].knn; ++j) sorted_ok = sorted_ok && idx[j] == j && dst[j] == double(j * j);
            expect_true(sorted_ok);
        }
    }

    test_that("thread counts: one, several, more than queries, the default and negative agree")
    {
        // Small integer coordinates produce many equal distances, so an answer whose ties depended
        // on the thread would differ between runs.
        std::vector<double> cloud;
        for (int i = 0; i < 60; ++i) {
            cloud.push_back((i * 37) % 11);
            cloud.push_back((i * 17) % 7);
        }
        Matrix<double> ref(&cloud[0], 60, 2);
        LinearIndex<Dist> index(ref);
        index.buildIndex();
        Matrix<double> q(&cloud[0], 7, 2);  // 7 queries
        const std::size_t k = 6;
        KnnOut base(7, k);
        SearchParams p(-1);
        int base_total = index.knnSearch(q, base.indices, base.dists, k, p);
        std::vector<std::vector<std::size_t> > base_ri;
        std::vector<std::vector<double> > base_rd;
        p.max_neighbors = -1;
        // The single-threaded run is the reference for both searches. The first call asks for k =
        // 6 neighbours, this one for whatever lies within 9.5.
        int base_rtotal = index.radiusSearch(q, base_ri, base_rd, 9.5f, p);
        // Zero asks for the default number of threads, 7 is one per query, 16 is more than there
        // are queries, and -2 is a negative count.
        const int cores[] = {2, 3, 0, 7, 16, -2};
        for (int c = 0; c < 6; ++c) {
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
        // One batch too small to give several workers 16 queries each, and one large enough.
        const std::size_t sizes[] = {10, 1000};
        for (int s = 0; s < 2; ++s) {
            const std::size_t n = sizes[s];
            std::vector<double> qs;
            for (std::size_t i = 0; i < n; ++i) {
                qs.push_back(static_cast<double>(i));
                qs.push_back(0);
            }
            Matrix<double> q(&qs[0], n, 2);
            KnnOut out(n, 1);
            const int cores[] = {1, 3, 4, 10, 16, 0, -1, -8};
            for (int c = 0; c < 8; ++c) {
                // A fresh index for each setting, so the slots are back at -1. The queries also
                // serve as its dataset.
                RecordingIndex index(q, n);
                SearchParams p(-1);
                p.cores = cores[c];
                expect_true(index.knnSearch(q, out.indices, out.dists, 1, p) == static_cast<int>(n));
                const int workers = index.workers_[0];
                CATCH_INFO("n " << n << ", cores " << cores[c] << ", workers " << workers);
                if (cores[c] < 0) expect_true(workers == 1);
                // An upper limit and not an equality, because the OpenMP runtime may supply fewer
                // threads than were requested.
                if (cores[c] > 0) expect_true(workers <= cores[c]);
                expect_true(workers <= static_cast<int>(n));
                // The same team size seen by each query shows that the batch ran as a single
                // parallel loop.
                expect_true(index.workers_ == std::vector<int>(n, workers));
                // Every query answered, by one of the workers; every run of
                // one worker's queries but the batch's last holds at least
                // 16 of them, or a worker's share of the batch.
                const std::size_t least = std::min<std::size_t>(16, (n + workers - 1) / workers);
                // With 10 queries and 4 workers the least is 3, the rounded-up share; with 1000
                // queries and 4 workers the share is 250, so 16 applies.
                std::size_t run = 0;
                bool owned = true, runs_long = true;
                for (std::size_t i = 0; i < n; ++i) {
                    owned = owned && index.owner_[i] >= 0 && index.owner_[i] < workers;
                    ++run;
                    // A run is judged where the owner changes. The last run of the batch has no
                    // successor and is therefore exempt, as it may hold just the remainder.
                    if (i + 1 < n && index.owner_[i + 1] != index.owner_[i]) {
                        runs_long = runs_long && run >= least;
                        run = 0;
                    }
                }
                expect_true(owned);
                expect_true(runs_long);
                if (workers == 1) expect_true(index.owner_ == std::vector<int>(n, 0));
            }
        }
    }

    test_that("batch totals are summed in 64 bits and reported saturated as int")
    {
        // Each query counts 2^30 results: 8 queries overflow 32 bits.
        const std::int64_t per_query = std::int64_t(1) << 30;
        const int cores[] = {1, 3, 8};
        for (int c = 0; c < 3; ++c) {
            // The first function makes the state a worker keeps for its queries, here a dummy int.
            // The second answers one query and returns its count, which the driver adds up.
            std::int64_t total = for_each_query(8, cores[c], []() { return 0; },
                                                [&](int&, int) { return per_query; });
            CATCH_INFO("cores " << cores[c]);
            // 8 * 2^30 is 2^33, far beyond a 32-bit int. The wide total must be exact; clipping is
            // left to saturate_count.
            expect_true(total == 8 * per_query);
        }
        expect_true(saturate_count(8 * per_query) == INT_MAX);
        expect_true(saturate_count(INT_MAX) == INT_MAX);
        expect_true(saturate_count(12345) == 12345);
    }

    test_that("a collector far larger than what is found holds only what it is given")
    {
        // Room for 2^40 entries would be 16 TB; the storage follows the entries.
        const std::size_t huge = std::size_t(1) << 40;
        KNNSimpleResultSet<double> simple(huge);
        // This collector takes its capacity as an int, so it gets 2^30, which still fits.
        KNNResultSet<double> dedup(1 << 30);
        KNNResultSet2<double> heap(huge);
        KNNRadiusResultSet<double> capped(10.0, huge);
        for (std::size_t i = 0; i < 100; ++i) {
            // 37 and 100 have no common factor, so the distances 0 to 99 occur exactly once each,
            // in scattered order.
            const double d = static_cast<double>((i * 37) % 100);
            simple.addPoint(d, i);
            dedup.addPoint(d, i);
            heap.addPoint(d, i);
            capped.addPoint(d, i);
        }
        expect_true(simple.size() == 100);
        expect_true(dedup.size() == 100);
        expect_false(simple.full());
        expect_true(simple.worstDist() == std::numeric_limits<double>::max());
        std::vector<std::size_t> idx(100);
        std::vector<double> dst(100);
        simple.copy(&idx[0], &dst[0], 100);
        bool ascending = true;
        for (std::size_t i = 0; i < 100; ++i) ascending = ascending && dst[i] == static_cast<double>(i);
        expect_true(ascending);
        expect_true(heap.size() == 100);
        // The bound of 10 is strict, so the distances 0 to 9 remain.
        expect_true(capped.size() == 10);
    }

    test_that("a build that fails leaves nothing half-built to search")
    {
        std::vector<double> cloud = line_points({0, 1, 2});
        Matrix<double> ref(&cloud[0], 3, 2);
        PartialBuild index(ref);
        // The original error must reach the caller unchanged, after the cleanup.
        expect_true(message_of([&] { index.buildIndex(); }) == "build failed half-way");
        expect_false(index.built_);
        KnnOut out(1, 1);
        Matrix<double> q(&cloud[0], 1, 2);
        // The search runs normally and finds nothing, since the half-built structure is gone.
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
        // The negative first coordinate is what makes FailingIndex throw.
        for (int i = 0; i < 16; ++i) {
            qs.push_back(i == 5 || i == 13 ? -1.0 : i);
            qs.push_back(0);
        }
        Matrix<double> q(&qs[0], 16, 2);
        KnnOut out(16, 2);
        const int cores[] = {1, 4, 16, 0};
        for (int c = 0; c < 4; ++c) {
            SearchParams p(-1);
            p.cores = cores[c];
            CATCH_INFO("cores " << cores[c]);
            // Two queries fail, yet the caller gets one exception, with its text intact, however
            // many threads took part.
            expect_true(message_of([&] { index.knnSearch(q, out.indices, out.dists, 2, p); }) == "query failed inside the loop");
            std::vector<std::vector<std::size_t> > ri;
            std::vector<std::vector<double> > rd;
            p.max_neighbors = 2;
            expect_true(message_of([&] { index.radiusSearch(q, ri, rd, 5.0f, p); }) == "query failed inside the loop");
            // The modes with a cap and with 0 are both tried, since a count keeps no neighbours
            // and must pass on the failure just the same.
            p.max_neighbors = 0;
            expect_error_as(index.radiusSearch(q, ri, rd, 5.0f, p), std::runtime_error);
        }
        // The index still answers good queries afterwards.
        Matrix<double> good(&qs[0], 2, 2);
        SearchParams p(-1);
        p.cores = 4;
        // Two good queries with two neighbours each: the earlier failures left nothing behind in
        // the index.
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
        Matrix<double> q(qr, 2, 2);
        SearchParams p(-1);

        // 0: counts, and leaves even non-empty vectors alone.
        std::vector<std::vector<std::size_t> > ri(1, std::vector<std::size_t>(3, SENTINEL));
        // The outer sizes are wrong on purpose, one row and five rows for two queries, so that a
        // resize would show.
        std::vector<std::vector<double> > rd(5, std::vector<double>(1, DSENTINEL));
        p.max_neighbors = 0;
        expect_true(index.radiusSearch(q, ri, rd, 4.0f, p) == 3);  // 4.0 itself is outside
        // A bound of 4.5 lets in the two points at 4 that the strict bound of 4.0 kept out.
        expect_true(index.radiusSearch(q, ri, rd, 4.5f, p) == 5);
        expect_true(ri.size() == 1);
        expect_true(ri[0] == std::vector<std::size_t>(3, SENTINEL));
        expect_true(rd.size() == 5);

        // negative: everything inside, nearest first, ties by index; the longer
        // outer vector keeps its extra rows, the empty row is emptied.
        p.max_neighbors = -1;
        expect_true(index.radiusSearch(q, ri, rd, 4.5f, p) == 5);
        // The short outer vector has grown to one row per query, while the long one was not cut
        // down.
        expect_true(ri.size() == 2);
        expect_true(rd.size() == 5);
        expect_true(ri[0] == std::vector<std::size_t>({2, 1, 3, 0, 4}));
        expect_true(rd[0] == std::vector<double>({0, 1, 1, 4, 4}));
        expect_true(ri[1].empty());
        expect_true(rd[1].empty());
        expect_true(rd[2] == std::vector<double>(1, DSENTINEL));

        // positive: the nearest max_neighbors; the count is what was kept.
        p.max_neighbors = 2;
        // Five points lie inside the radius, but the count follows what was kept. It cannot be
        // used to learn how many there were.
        expect_true(index.radiusSearch(q, ri, rd, 4.5f, p) == 2);
        expect_true(ri[0] == std::vector<std::size_t>({2, 1}));
        expect_true(rd[0] == std::vector<double>({0, 1}));
        p.max_neighbors = 10;
        // With a strict bound of 1.0 the two points at exactly 1 drop out and the point at 0
        // remains.
        expect_true(index.radiusSearch(q, ri, rd, 1.0f, p) == 1);
        expect_true(ri[0] == std::vector<std::size_t>({2}));

        // The bound is a float: 0.1f is slightly above 0.1.
        double near[] = {0, 0, 5, 0};
        Matrix<double> two(near, 2, 2);
        LinearIndex<Dist> pair_index(two);
        pair_index.buildIndex();
        // The squared distance of 0.1000000005 lies between 0.1 and 0.1f, which is about
        // 0.1000000015. The point is found just if the float bound is widened as it is, not
        // replaced by the decimal 0.1.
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
        double q1[] = {1, 0};
        Matrix<double> q(q1, 1, 2);
        KnnOut out(1, 5);
        SearchParams p(-1);

        // Removal marks a point and does not move anything. Marking it again or naming an id that
        // does not exist must leave the count alone, so five points become four.
        index.removePoint(1);
        index.removePoint(1);   // counted once
        index.removePoint(99);  // names no point
        expect_true(index.size() == 4);
        expect_true(index.getPoint(1) == data[1]);  // still there until a rebuild
        expect_true(index.knnSearch(q, out.indices, out.dists, 5, p) == 4);
        // Seen from 1 the remaining ids lie at 1, 1, 4 and 9; ids 0 and 2 tie and come in order of
        // position. The fifth slot keeps its sentinel.
        expect_true(out.idx == std::vector<std::size_t>({0, 2, 3, 4, SENTINEL}));

        std::vector<std::vector<std::size_t> > ri;
        std::vector<std::vector<double> > rd;
        index.radiusSearch(q, ri, rd, 5.0f, p);
        expect_true(ri[0] == std::vector<std::size_t>({0, 2, 3}));

        // The rebuild drops the marked point and closes the gap, so from here on positions and ids
        // differ. getPoint() takes ids: 1 is gone, 2 is still the same row.
        index.buildIndex();
        expect_true(index.size() == 4);
        expect_true(index.getPoint(1) == nullptr);
        expect_true(index.getPoint(2) == data[2]);
        expect_true(index.getPoint(4) == data[4]);
        // A search writes just the slots it has results for, so the buffer is refilled to make
        // sure the answer comes from the next call.
        std::fill(out.idx.begin(), out.idx.end(), SENTINEL);
        expect_true(index.knnSearch(q, out.indices, out.dists, 5, p) == 4);
        expect_true(out.idx == std::vector<std::size_t>({0, 2, 3, 4, SENTINEL}));

        index.addPoints(extra, 0.0f);  // no rebuild needed: found at once
        expect_true(index.size() == 5);
        expect_true(index.getPoint(5) == extra[0]);
        expect_true(index.knnSearch(q, out.indices, out.dists, 5, p) == 5);
        // The new point at 1.5 is nearest with 0.25. Its id is 5, the next after the original ids,
        // not 4, the number of points left.
        expect_true(out.idx == std::vector<std::size_t>({5, 0, 2, 3, 4}));
        expect_true(out.dst[0] == 0.25);

        index.removePoint(0);
        index.buildIndex();
        expect_true(index.getPoint(0) == nullptr);
        // After a second rebuild the added point has moved again and is still found under its id.
        expect_true(index.getPoint(5) == extra[0]);
        index.knnSearch(q, out.indices, out.dists, 4, p);
        expect_true(out.idx[0] == 5);

        // A new dataset resets the removal state: ids are positions again.
        index.buildIndex(data);
        // Id 5 no longer exists, since the added row was not part of the new dataset.
        expect_true(index.size() == 5);
        expect_true(index.getPoint(1) == data[1]);
        expect_true(index.getPoint(5) == nullptr);
    }

    test_that("LinearIndex addPoints checks columns and never rebuilds")
    {
        LinearIndex<Dist> index(data);
        index.buildIndex();
        double three[] = {1, 2, 3};
        // Three columns against an index of two. The refusal must come before a row is added, as
        // the size check after it shows.
        Matrix<double> wrong(three, 1, 3);
        expect_true(message_of([&] { index.addPoints(wrong, 2); }) == "...");
        expect_error_as(index.addPoints(wrong, 2), Rcpp::exception);
        expect_true(index.size() == 5);

        // The new points get ids 5 and 6. From 0.5 their squared distances are 0.2025 and 0.16,
        // both below the 0.25 of the points at 0 and 1.
        std::vector<double> near = line_points({0.95, 0.9});
        Matrix<double> add(&near[0], 2, 2);
        index.addPoints(add, 1.5f);
        expect_true(index.size() == 7);
        KnnOut out(1, 1);
        Matrix<double> first(qv, 1, 2);
        index.knnSearch(first, out.indices, out.dists, 1, SearchParams(-1));
        expect_true(out.idx[0] == 6);  // the point at 0.9

        // A clone describes the same points and searches alike.
        NNIndex<Dist>* copy = index.clone();
        expect_true(copy->size() == 7);
        expect_true(copy->getType() == INDEX_LINEAR);
        // Reset, or the answer of the original index would pass for the clone's.
        out.idx[0] = SENTINEL;
        copy->knnSearch(first, out.indices, out.dists, 1, SearchParams(-1));
        expect_true(out.idx[0] == 6);
        // clone() hands over ownership, so the caller deletes the copy.
        delete copy;
    }

    test_that("the linear scan reports the lower position first among equal distances")
    {
        // Four points at the same squared distance of 4, so the order of the output is decided by
        // the tie rule alone.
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

context("facade and factory")
{
    double pts[] = {0, 0, 1, 0, 0, 2};
    Matrix<double> data(pts, 3, 2);

    test_that("the factory refuses kinds it does not know, 254 included")
    {
        const int kinds[] = {7, -1, 254, 100};
        for (int c = 0; c < 4; ++c) {
            CATCH_INFO("kind " << kinds[c]);
            expect_true(message_of([&] {
                // The delete is there for the case that the factory returns an index after all;
                // when it throws, nothing has been handed over.
                NNIndex<Dist>* idx = create_index_by_type<Dist>(static_cast<nuvik_algorithm_t>(kinds[c]), data,
                                                                IndexParams(), Dist());
                delete idx;
            }) == "Unknown index type");
            IndexParams p;
            p["algorithm"] = static_cast<nuvik_algorithm_t>(kinds[c]);
            // The facade treats the saved kind separately: it asks for a file name instead of
            // passing the kind to the factory.
            if (kinds[c] != INDEX_SAVED) {
                expect_error_as(Index<Dist>(data, p), NUVIKException);
            }
        }
        NNIndex<Dist>* lin = create_index_by_type<Dist>(INDEX_LINEAR, data, LinearIndexParams(), Dist());
        expect_true(lin->getType() == INDEX_LINEAR);
        expect_true(lin->size() == 3);
        expect_true(lin->veclen() == 2);
        expect_true(get_param<nuvik_algorithm_t>(lin->getParameters(), "algorithm") == INDEX_LINEAR);
        delete lin;
    }

    test_that("the facade needs 'algorithm', and 'filename' for a saved index")
    {
        expect_true(message_of([&] { Index<Dist> idx(data, IndexParams()); }) ==
                    "Missing parameter 'algorithm' in the parameters given");
        expect_error_as(Index<Dist>(data, IndexParams()), NUVIKException);
        IndexParams saved;
        saved["algorithm"] = INDEX_SAVED;
        expect_true(message_of([&] { Index<Dist> idx(data, saved); }) ==
                    "Missing parameter 'filename' in the parameters given");
        IndexParams wrong_type;
        // An int is not accepted as a kind, so the type error comes out as it is and not as a
        // missing parameter.
        wrong_type["algorithm"] = 0;
        expect_error_as(Index<Dist>(data, wrong_type), anyimpl::bad_any_cast);
    }

    test_that("the facade builds and forwards both searches")
    {
        Index<Dist> index(data, LinearIndexParams());
        expect_false(index.loaded());
        index.buildIndex();
        // The squared distances to the three points are 0.82, 0.02 and 4.42. The two nearest are
        // therefore 1 and 0, and a radius of 0.5 holds just point 1.
        double q[] = {0.9, 0.1};
        Matrix<double> mq(q, 1, 2);
        KnnOut out(1, 2);
        expect_true(index.knnSearch(mq, out.indices, out.dists, 2, SearchParams(-1)) == 2);
        expect_true(out.idx == std::vector<std::size_t>({1, 0}));
        std::vector<std::vector<std::size_t> > ri;
        std::vector<std::vector<double> > rd;
        expect_true(index.radiusSearch(mq, ri, rd, 0.5f, SearchParams(-1)) == 1);
        expect_true(ri[0] == std::vector<std::size_t>({1}));
    }

    test_that("a saved index file is checked before anything is created")
    {
        std::string path = temp_path();
        IndexParams p;
        p["algorithm"] = INDEX_SAVED;
        p["filename"] = path;

        // No such file.
        std::string missing = message_of([&] { Index<Dist> idx(data, p); });
        // The path has been named but not created yet, so opening it must fail, and the message
        // repeats the path.
        expect_true(missing == "Cannot open the saved index file '" + path + "'");
        expect_error_as(Index<Dist>(data, p), NUVIKException);

        struct Case {
            std::vector<unsigned char> bytes;
            std::string message;
        };
        std::vector<unsigned char> good = header_bytes("NUVIK_INDEX", 9, INDEX_LINEAR);
        // One byte short of the block that header_bytes() makes, although the header fields may
        // well be complete; the reader insists on the full block.
        std::vector<unsigned char> short_file(good.begin(), good.begin() + 63);
        std::vector<unsigned char> twelfth = good;
        twelfth[11] = 'X';  // the terminating zero is part of the signature
        const Case cases[] = {
            {std::vector<unsigned char>(), "Invalid index file, cannot read"},
            {short_file, "Invalid index file, cannot read"},
            {header_bytes("NUVIK_INDEY", 9, INDEX_LINEAR), "Invalid index file, wrong signature"},
            {twelfth, "Invalid index file, wrong signature"},
            {header_bytes("NUVIK_INDEX", 7, INDEX_LINEAR), "Datatype of saved index is different than of the one to be created."},
            {header_bytes("NUVIK_INDEX", 9, 7), "Unknown index type"},
            {header_bytes("NUVIK_INDEX", 9, INDEX_SAVED), "Unknown index type"},
        };
        // The same path is rewritten for each case, since opening with "wb" cuts the file to
        // nothing first. The facade must therefore read the file anew each time.
        for (std::size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
            write_file(path, cases[c].bytes);
            CATCH_INFO("case " << c);
            expect_true(message_of([&] { Index<Dist> idx(data, p); }) == cases[c].message);
            // The type is checked beside the text, so callers can rely on one exception class for
            // these bad files.
            expect_error_as(Index<Dist>(data, p), NUVIKException);
        }
        // Removes the last of the rewritten files.
        std::remove(path.c_str());
    }
}
