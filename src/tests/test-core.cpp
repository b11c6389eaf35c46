// The engine's lowest floor (nuvik/core/): the collectors that keep a query's
// neighbours, and the vocabulary types (distances, matrices, bitsets,
// parameters) that every floor above builds on.
#include "nuvik/instances.h"
#include "test-helpers.h"

#include <testthat.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace nuvik;

typedef L2<double> Dist;

using namespace test_helpers;

namespace {

// A collector that is not yet full reports this as its worst distance, so any ordinary candidate
// passes a "below the worst" test until the slots are taken.
const double DMAX = std::numeric_limits<double>::max();

// The candidates go in strictly in the order listed. That order matters, since several cases below
// turn on which of two equal distances came first. The pair's first member is the distance and its
// second the index.
template <typename RS>
void offer(RS& rs, const Pairs& candidates)
{
    for (std::size_t i = 0; i < candidates.size(); ++i) rs.addPoint(candidates[i].first, candidates[i].second);
}

// What a collector hands out for n slots; slots it does not write keep the sentinels.
template <typename RS>
Pairs copied(RS& rs, std::size_t n, bool sorted)
{
    // Two slots more than asked for are allocated as guards. A copy that writes past n leaves a
    // real index there, and the loop below then returns a pair too many, which fails the
    // comparison. The spare slots also keep &idx[0] valid when n is 0. No candidate may carry
    // SENTINEL as its index, or the read would stop at it.
    std::vector<std::size_t> idx(n + 2, SENTINEL);
    std::vector<double> dst(n + 2, DSENTINEL);
    rs.copy(&idx[0], &dst[0], n, sorted);
    Pairs out;
    for (std::size_t i = 0; i < n + 2 && idx[i] != SENTINEL; ++i) out.push_back(std::make_pair(dst[i], idx[i]));
    return out;
}

template <typename RS>
Pairs held(RS& rs)
{
    return copied(rs, rs.size(), true);
}

// Taking the collector by value lets collect() pass a temporary: inside, it is a named object that
// offer() and held() can bind to their non-const references.
template <typename RS>
Pairs filled(RS rs, const Pairs& candidates)
{
    offer(rs, candidates);
    return held(rs);
}

// Every collector kind by name, offered the same candidates, read back sorted.
Pairs collect(const std::string& kind, std::size_t cap, double radius, const Pairs& candidates)
{
    // Each kind uses just the bounds it has: the first three and "unique" ignore radius, "radius"
    // and "count" ignore cap, and "knnradius" takes both. The table below puts 0 in the place a
    // kind does not read.
    if (kind == "simple") return filled(KNNSimpleResultSet<double>(cap), candidates);
    if (kind == "knn") return filled(KNNResultSet<double>(static_cast<int>(cap)), candidates);
    if (kind == "heap") return filled(KNNResultSet2<double>(cap), candidates);
    if (kind == "knnradius") return filled(KNNRadiusResultSet<double>(radius, cap), candidates);
    if (kind == "radius") return filled(RadiusResultSet<double>(radius), candidates);
    if (kind == "unique") {
        // Its copy takes a signed count; -1 asks for everything it holds.
        KNNUniqueResultSet<double> rs(static_cast<unsigned int>(cap));
        offer(rs, candidates);
        // One slot beyond size() serves as a guard here. If the copy writes to it, the extra pair
        // (-1, SENTINEL) is appended below, and no expected list contains that pair, so the case
        // fails.
        std::vector<std::size_t> idx(rs.size() + 1, SENTINEL);
        std::vector<double> dst(rs.size() + 1, DSENTINEL);
        rs.copy(&idx[0], &dst[0], -1, true);
        Pairs out;
        for (std::size_t i = 0; i < rs.size(); ++i) out.push_back(std::make_pair(dst[i], idx[i]));
        if (idx[rs.size()] != SENTINEL) out.push_back(std::make_pair(-1.0, SENTINEL));
        return out;
    }
    if (kind == "count") {
        // This collector is asked for its count alone. The result is that many pairs of (0, 0), so
        // it can be compared like the others: two points inside the radius give {{0, 0}, {0, 0}}.
        CountRadiusResultSet<double> rs(radius);
        offer(rs, candidates);
        return Pairs(rs.size(), std::make_pair(0.0, std::size_t(0)));
    }
    // A misspelt kind in the table ends the test with an error instead of comparing an empty
    // result.
    throw std::logic_error("unknown collector " + kind);
}

}  // namespace

context("collectors")
{
    test_that("every collector keeps what the ordering and its bounds say, table of cases")
    {
        struct Case {
            const char* kind;
            std::size_t cap;
            double radius;
            Pairs offers;
            Pairs expected;
        };
        // Two rows traced. "unique" with capacity 2 is full after 3/1 and 1/2, then 2/3 is below
        // the worst distance 3 and replaces 3/1. The last offer 2/0 equals the new worst 2 and is
        // refused, although its index is smaller. "knnradius" with capacity 2 holds 9/0 and 1/1,
        // takes 5/2 in place of 9/0, and refuses 12/3, which lies outside the radius and past the
        // worst.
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
        // The bound comes from the array itself, so a new row needs no other change. The case
        // number printed on failure counts from 0.
        for (std::size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
            Pairs got = collect(cases[c].kind, cases[c].cap, cases[c].radius, cases[c].offers);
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
        // The four kinds are driven through their common base, so one body checks that they agree.
        // The radius kinds are left out because their worst distance starts at the radius and not
        // at DMAX.
        ResultSet<double>* all[] = {&simple, &knn, &heap, &unique};
        for (int c = 0; c < 4; ++c) {
            ResultSet<double>& rs = *all[c];
            CATCH_INFO("collector " << c);
            expect_true(rs.worstDist() == DMAX);
            expect_false(rs.full());
            rs.addPoint(3.0, 0);
            // One of two slots is taken, yet the worst distance must still be DMAX. Reporting 3
            // already would let a search discard a point at 4 that belongs in the second slot.
            expect_true(rs.worstDist() == DMAX);
            expect_false(rs.full());
            rs.addPoint(1.0, 1);
            expect_true(rs.worstDist() == 3.0);
            expect_true(rs.full());
            // The collector holds 3 and 1 at this point. 2 is below the worst, so it displaces 3
            // and the bound shrinks from 3 to 2, which is how a search narrows as it goes.
            rs.addPoint(2.0, 2);
            expect_true(rs.worstDist() == 2.0);
        }

        // With both bounds the worst distance is the radius until the slots are filled, and from
        // then on the largest distance held. The four readings are 10 when empty, 10 with {9}, 9
        // with {1, 9} and 5 once 5 has displaced 9.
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
        // These two have no capacity to fill, so full() is true before the first point: their
        // bound, the radius, holds from the start.
        expect_true(radius.full());
        expect_true(count.full());
    }

    test_that("clear() empties a collector for the next query")
    {
        KNNSimpleResultSet<double> simple(2);
        // The third offer displaces 2, which leaves 0.5 and 1 with a worst distance of 1. After
        // clear() the offer of 7 can be kept only if that old bound is gone too, so this catches a
        // clear() that resets the count and forgets the bound.
        offer(simple, P({{1, 1}, {2, 2}, {0.5, 3}}));
        simple.clear();
        expect_true(simple.size() == 0);
        expect_true(simple.worstDist() == DMAX);
        offer(simple, P({{7, 4}}));
        expect_true(held(simple) == P({{7, 4}}));

        KNNRadiusResultSet<double> capped(10.0, 1);
        offer(capped, P({{1, 1}}));
        expect_true(capped.worstDist() == 1.0);
        // Here the bound must go back to the radius given at construction. 8 is then accepted
        // although the old worst was 1, and 9 is refused because the single slot is taken at 8.
        capped.clear();
        expect_true(capped.worstDist() == 10.0);
        offer(capped, P({{8, 2}, {9, 3}}));
        expect_true(held(capped) == P({{8, 2}}));

        KNNUniqueResultSet<double> unique(1);
        offer(unique, P({{1, 1}}));
        unique.clear();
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
        // Just the first slot is checked by value, since the front of the heap is its largest
        // entry. The order of the other three is left open, and the sorted copy below shows that
        // no entry was lost. It also shows that an unsorted copy does not spoil a later sorted
        // one.
        expect_true(unsorted[0] == std::make_pair(4.0, std::size_t(3)));
        expect_true(copied(heap, 4, true) == P({{1, 0}, {2, 1}, {3, 2}, {4, 3}}));

        // Unsorted with n below the count: the n smallest, in some order.
        KNNResultSet2<double> heap2(5);
        offer(heap2, P({{5, 0}, {4, 1}, {3, 2}, {2, 3}, {1, 4}}));
        Pairs front = copied(heap2, 2, false);
        expect_true(front.size() == 2);
        // The sum does not depend on the order of the two entries. Among the distances 1 to 5 only
        // 1 + 2 gives 3, as the next smallest pair, 1 + 3, already gives 4.
        expect_true(front[0].first + front[1].first == 3.0);

        KNNUniqueResultSet<double> unique(3);
        offer(unique, P({{3, 0}, {1, 1}, {2, 2}}));
        std::vector<std::size_t> idx(3, SENTINEL);
        std::vector<double> dst(3, DSENTINEL);
        // Asked for two of three without sorting, this collector still answers in ascending order:
        // index 1 at distance 1, then index 2 at distance 2. The third slot keeps its sentinel, so
        // the count limits what is written.
        unique.copy(&idx[0], &dst[0], 2, false);
        expect_true(idx[0] == 1);
        expect_true(idx[1] == 2);
        expect_true(idx[2] == SENTINEL);
    }

    test_that("DistanceIndex orders by distance, then index")
    {
        // c comes first in spite of its larger index, because the distance decides and the index
        // merely breaks ties. An element must not be less than itself: the standard sort and heap
        // algorithms require a strict ordering.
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
        // One call of the functor: the number of leading coordinates used, the bound for the early
        // exit and the sum it must return. A returned value may thus be a partial sum, but only
        // one that is above a positive bound.
        struct Case {
            std::size_t size;
            double worst;
            double expected;
        };
        // a - b = 3, 0, 0, 0, 1, 2, 2: the first group sums to 9, the whole to 18
        const double a[] = {3, 0, 0, 0, 1, 2, 2};
        const double b[] = {0, 0, 0, 0, 0, 0, 0};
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
        // Tracing {5, 8.9}: the first four coordinates give 9, which is above 8.9, so 9 is
        // returned and the fifth is not added. With {5, 9} the partial sum is not above the bound,
        // so the fifth adds 1 and the result is 10. {3, 0.5} returns the full 9, having no
        // complete group after which to stop.
        Dist d;
        for (std::size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
            CATCH_INFO("case " << c);
            expect_true(d(a, b, cases[c].size, cases[c].worst) == cases[c].expected);
        }
        // Every mix of const and non-const pointers computes the same.
        double x[] = {1, 2, 3, 4, 5};
        // The differences are -1, 0, 1, 2 and 3, so the squares add up to 15. All the values are
        // small integers, which doubles hold exactly, so comparing with == is sound here.
        double y[] = {2, 2, 2, 2, 2};
        const double* cx = x;
        expect_true(d(x, y, 5) == 15.0);
        expect_true(d(cx, y, 5) == 15.0);
        expect_true(d(y, cx, 5) == 15.0);
        double sum = 0;
        // accum_dist gives the share of a single coordinate. Its shares must add up to what the
        // whole functor returns, or code that builds a distance coordinate by coordinate would
        // disagree with code that computes it at once.
        for (int i = 0; i < 5; ++i) sum += d.accum_dist(x[i], y[i], i);
        expect_true(sum == 15.0);
    }

    test_that("L2 rows in lanes: each row's own sum bit for bit, or past the bound")
    {
        // Magnitudes from 1e-8 to 1e8, so that any other order of the
        // additions would round differently somewhere.
        const std::size_t most = 13;
        // Nine rows of 13 values lie one after the other. The row start is always a multiple of
        // 13, whatever size is under test, so a smaller size reads a prefix of the same rows.
        std::vector<double> a(most), rows(9 * most);
        // A fixed start makes the run repeatable. The unsigned arithmetic wraps modulo 2^64, which
        // the language defines, and the lambda captures the state by reference so that successive
        // draws differ.
        std::uint64_t state = 12345;
        auto draw = [&state]() {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            // The shift leaves 53 bits, and dividing by 2^53 gives a value from 0 up to but not
            // including 1. Other bits of the state pick the scale, and subtracting 0.5 makes both
            // signs occur.
            const double u = static_cast<double>(state >> 11) / 9007199254740992.0;
            const double scale[] = {1e-8, 1e-3, 1, 1e3, 1e8};
            return (u - 0.5) * scale[(state >> 7) % 5];
        };
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = draw();
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = draw();
        Dist d;
        auto row = [&rows](int j) { return rows.data() + j * most; };
        for (std::size_t size = 0; size <= most; ++size) {
            CATCH_INFO("size " << size);
            // Counts from 1 to 9 take in those below, at and just above a multiple of four, the
            // number of rows that four() handles at once. The results are compared with == because
            // a row must give the same bits whether it is computed alone or among others.
            for (int n = 1; n <= 9; ++n) {
                std::vector<double> out(n);
                d.to_each(a.data(), row, n, size, out.data());
                for (int j = 0; j < n; ++j) expect_true(out[j] == d(a.data(), row(j), size));
            }
            const double exact0 = d(a.data(), row(0), size);
            // -1 and 0 switch the exit off. Half of row 0's sum invites an exit, while exactly
            // that sum must not cause one for row 0. No difference exceeds 1e8, so no sum of 13
            // squares comes near 1e30 and that bound never triggers.
            const double bounds[] = {-1, 0, 1e-6, exact0 / 2, exact0, 1e30};
            for (double bound : bounds) {
                double out[4];
                d.four(a.data(), row(0), row(1), row(2), row(3), size, bound, out);
                for (int j = 0; j < 4; ++j) {
                    const double exact = d(a.data(), row(j), size);
                    // Exact, or a partial sum past the bound of a row beyond it.
                    const bool same = out[j] == exact;
                    // The terms are squares, so a partial sum can only grow. Once it is above the
                    // bound the full sum is too, and the caller may reject the row without knowing
                    // its exact distance.
                    const bool past = bound > 0 && out[j] > bound && exact >= out[j];
                    const bool allowed = same || past;
                    expect_true(allowed);
                    // A row whose true sum is within the bound may end up among the neighbours, so
                    // its distance must be exact even when the other three rows in the call have
                    // already passed the bound.
                    const bool within = bound <= 0 || exact <= bound;
                    if (within) expect_true(same);
                }
            }
        }
    }

    test_that("Matrix views: stride in bytes, type codes, rows by stride")
    {
        Matrix<double> none;
        expect_true(none.rows == 0);
        expect_true(none.type_code == -1);
        expect_true(none.data == nullptr);
        double v[] = {1, 2, 3, 4, 5, 6};
        Matrix<double> m(v, 2, 3);
        // Three doubles of 8 bytes make a row of 24 bytes. The stride counts bytes and not
        // elements, so code that steps from row to row must do so on a byte pointer.
        expect_true(m.stride == 24);
        expect_true(m.type_code == 9);
        expect_true(m[1][0] == 4.0);
        std::size_t s[] = {1, 2};
        Matrix<std::size_t> ms(s, 1, 2);
        expect_true(ms.type_code == 7);
        // A view with gaps: every other element of each row of v.
        Matrix<double> gapped(v, 3, 1);
        // The stride is now 16 bytes, so row 2 starts at byte 32, which is element 4 of v and
        // holds 5. With the default stride of 8 it would have been v[2], which is 3.
        gapped.stride = 2 * sizeof(double);
        expect_true(gapped[2][0] == 5.0);
    }

    test_that("DynamicBitset: words, bits on both sides of a word boundary, resize keeps bits")
    {
        DynamicBitset empty;
        // The word counts in this test follow size / 64 + 1: 0 bits give 1 word, 64 give 2, 200
        // give 4 and 10 give 1. An exact multiple of 64 therefore has a spare word, which is where
        // bit 64 lands below.
        expect_true(empty.word_count() == 1);
        DynamicBitset bits(64);
        expect_true(bits.word_count() == 2);
        bits.set(63);
        expect_true(bits.words()[0] == (std::uint64_t(1) << 63));
        expect_true(bits.words()[1] == 0);
        bits.set(64);
        expect_true(bits.words()[1] == 1);
        expect_true(bits.test(63));
        expect_true(bits.test(64));
        expect_false(bits.test(62));
        bits.reset(63);
        expect_false(bits.test(63));
        // Growing must keep bit 64 and bring in the new bits cleared. Bit 199 is then set so that
        // reset() without an argument has something to clear in the last word as well.
        bits.resize(200);
        expect_true(bits.size() == 200);
        expect_true(bits.word_count() == 4);
        expect_true(bits.test(64));
        expect_false(bits.test(199));
        bits.set(199);
        bits.reset();
        expect_false(bits.test(64));
        expect_false(bits.test(199));
        bits.resize(10);
        expect_true(bits.word_count() == 1);
    }

    test_that("DynamicBitset: a range set word by word, and room made ahead")
    {
        DynamicBitset bits(300);
        // The end is exclusive: bits 3 to 199 are set. Word 0 is filled from bit 3 up, words 1 and
        // 2 are filled whole, and word 3 gets its lowest eight bits, 192 to 199. The checks sit on
        // both sides of each end.
        bits.set(3, 200);
        expect_false(bits.test(2));
        expect_true(bits.test(3));
        expect_true(bits.test(63));
        expect_true(bits.test(64));
        expect_true(bits.test(199));
        expect_false(bits.test(200));
        expect_true(bits.words()[1] == ~std::uint64_t(0));
        // An empty range must leave its bit alone. It is the edge case for code that computes a
        // first and a last word and masks both.
        bits.set(250, 250);
        expect_false(bits.test(250));
        bits.reserve(100000);
        // The address is taken after reserve() and compared after resize(), which shows that
        // growing within the reserved room moves no words. Without the reservation a pointer held
        // across resize() could dangle.
        const std::uint64_t* words = bits.words().data();
        bits.resize(100000);
        expect_true(bits.words().data() == words);
        expect_true(bits.test(199));
        expect_false(bits.test(99999));
    }

    test_that("get_param: defaults, missing keys and refused types")
    {
        IndexParams p;
        expect_true(get_param<int>(p, "branching", 32) == 32);
        p["branching"] = 0.5f;
        // The default stands in for a missing key and not for a value of the wrong type. 0.5f is
        // neither turned into 0 nor replaced by 32: the call throws, so a caller who mixes up
        // types finds out.
        expect_error_as(get_param<int>(p, "branching", 32), anyimpl::bad_any_cast);
        expect_true(get_param<float>(p, "branching", 1.0f) == 0.5f);
        expect_true(message_of([&] { get_param<int>(p, "branching", 32); }) == "Cannot convert 'any' value");

        IndexParams empty;
        // Without a default the key is mandatory. The exception type differs from that of a wrong
        // type, and the message names the key.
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
        expect_error_as(get_param<int>(q, "table_number", 1), anyimpl::bad_any_cast);
        expect_true(get_param<unsigned int>(q, "table_number", 1u) == 12u);
        q["filename"] = "index.bin";  // a string literal is held as std::string
        expect_true(get_param<std::string>(q, "filename") == "index.bin");
        q["centers_init"] = CENTERS_KMEANSPP;
        expect_true(get_param<nuvik_centers_init_t>(q, "centers_init", CENTERS_RANDOM) == CENTERS_KMEANSPP);
        q["reorder"] = false;
        // The stored false must win over the default true, so a value that is false is not
        // mistaken for an absent one.
        expect_true(get_param<bool>(q, "reorder", true) == false);
    }

    test_that("the builders fill exactly their keys, with their types")
    {
        LinearIndexParams lin;
        expect_true(lin.size() == 1);
        expect_true(get_param<nuvik_algorithm_t>(lin, "algorithm") == INDEX_LINEAR);

        // size() catches a key too many. The fallbacks passed here, 0 and false, differ from the
        // expected values, so a missing key cannot pass by way of its default.
        KDTreeSingleIndexParams kd(1, true);
        expect_true(kd.size() == 3);
        expect_true(get_param<nuvik_algorithm_t>(kd, "algorithm") == INDEX_KDTREE_SINGLE);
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
        IndexParams src;
        src["trees"] = 4;
        src["filename"] = std::string("a.bin");
        SearchParams sp(64);
        sp.cores = 3;
        src["search_params"] = sp;

        // The three values cover an int, a string and a whole struct. Assigning to the copy must
        // leave src untouched, so the reads below go to src first.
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
        b = 2.5f;  // from a big type to a small one
        expect_true(b.type() == typeid(float));
        expect_error_as(b.value_as<std::string>(), anyimpl::bad_any_cast);
        b = a;     // and back
        expect_true(b.value_as<std::string>() == "x");
        b = b;     // self-assignment keeps the value
        expect_true(b.value_as<std::string>() == "x");

        // Assigning a value read from the same any: the new copy is made
        // before the old value is released.
        IndexParams alias;
        // A hundred characters are more than common string implementations keep inside the object,
        // so the text has its own allocation. Releasing the old value before copying from it would
        // read freed memory. The same is then tried with a struct.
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
        // Streaming goes by the type held: a bool prints as 1 and an enumerator as its number,
        // here 2. A copy of an empty any is empty too and prints the same marker.
        out2 << empty_copy << "|" << any(7) << "|" << any(true) << "|" << any(INDEX_KMEANS);
        expect_true(out2.str() == "[empty_any]|7|1|2");
    }

    test_that("SearchParams defaults")
    {
        SearchParams p;
        expect_true(p.checks == 32);
        expect_true(p.eps == 0.0f);
        expect_true(p.sorted);
        expect_true(p.max_neighbors == -1);
        expect_true(p.use_heap == TRISTATE_UNDEFINED);
        expect_true(p.cores == 1);
        expect_false(p.reserved_flag);
        // -1 is the value of CHECKS_UNLIMITED, so passing it lifts the limit on the search.
        // max_neighbors is also -1 here, but by its own default and not because of the argument.
        SearchParams q(-1);
        expect_true(q.checks == CHECKS_UNLIMITED);
        expect_true(q.max_neighbors == -1);
    }
}
