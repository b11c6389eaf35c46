// The LSH index (nuvik/extra/): its probe masks, and the index with and
// without hash tables, which double coordinates never get.
#include "nuvik/instances.h"
#include "test-helpers.h"

#include <testthat.h>

#include <bitset>
#include <climits>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

using namespace test_helpers;

namespace {

typedef nuvik::L2<double> D;
typedef nuvik::LshIndex<D> Lsh;
typedef nuvik::Matrix<double> Mat;

const char* UNSUPPORTED = "LSH hash tables are not supported for double coordinates";

// Read access to the index's own members for the tests.
class LshProbe : public Lsh {
public:
    // The constructor fills the mask list but makes no tables, so tests can read masks() straight
    // away, while tables() stays empty until a build.
    LshProbe(const Mat& data, const nuvik::IndexParams& params) : Lsh(data, params) {}
    // Goes through the index's own copy constructor, so the tests can look inside a copy.
    explicit LshProbe(const Lsh& other) : Lsh(other) {}

    const std::vector<std::uint32_t>& masks() const { return xor_masks_; }
    const std::vector<nuvik::lsh::LshTable<double> >& tables() const { return tables_; }
    // Exposes freeIndex() so a test can check that the tables outlive it.
    void release() { freeIndex(); }
};

// An LSH index whose search offers every point, in descending position
// order: shows which collector the driver gives it and how rows are copied.
class OfferingLsh : public Lsh {
public:
    OfferingLsh(const Mat& data, const nuvik::IndexParams& params) : Lsh(data, params) {}

    void findNeighbors(nuvik::ResultSet<double>& result, const double* vec,
                       const nuvik::SearchParams&) const
    {
        // Testing before the decrement lets the unsigned index visit position 0 and then stop; an
        // empty point list ends the loop at once.
        for (std::size_t i = points_.size(); i-- > 0;) {
            // The removal bits are consulted only once removed_ is set, so the short circuit keeps
            // test() away from an index that has had no removals.
            if (removed_ && removed_points_.test(i)) continue;
            // Offers the position, not the point's id; turning positions into ids is left to the
            // driver, which the removal step of the collector test checks.
            result.addPoint(distance_(points_[i], vec, veclen_), i);
        }
    }
};

// The parameters are stored as unsigned int on purpose: the index converts them by exact type, and
// an int in the same place is refused.
nuvik::IndexParams lsh_params(unsigned int tables, unsigned int key_size = 20,
                              unsigned int level = 2)
{
    nuvik::IndexParams p;
    p["algorithm"] = nuvik::INDEX_LSH;
    p["table_number"] = tables;
    p["key_size"] = key_size;
    p["multi_probe_level"] = level;
    return p;
}

nuvik::SearchParams with(nuvik::nuvik_tristate_t use_heap, int cores)
{
    nuvik::SearchParams p(-1);
    p.use_heap = use_heap;
    p.cores = cores;
    return p;
}

const nuvik::nuvik_tristate_t HEAPS[] = {nuvik::TRISTATE_TRUE, nuvik::TRISTATE_FALSE,
                                         nuvik::TRISTATE_UNDEFINED};

// Five points on a line at 0..4 and three queries.
double PTS[] = {0, 0, 1, 0, 2, 0, 3, 0, 4, 0};
// Several tests build narrower or shorter matrices over this same array, so changing its values or
// length affects more than the three-query case.
double QS[] = {0.5, 0, 3.25, 0, 9, 9};
double MORE[] = {5, 0, 6, 0, 7, 0};

}  // namespace

context("LSH probe masks")
{
    Mat data(PTS, 5, 2);

    test_that("the masks of each key size and level, in depth-first order")
    {
        struct Case {
            unsigned int key_size, level;
            std::size_t count;
            // Only the start of the list is compared with prefix, while count covers its full
            // length. A prefix must therefore be no longer than count.
            std::vector<std::uint32_t> prefix;
        };
        const std::uint32_t b19 = 1u << 19;
        // The count is the sum of the ways to choose 0 to level bits out of key_size: 1 + 20 + 190
        // = 211 for 20 bits and level 2, and 1 + 32 + 496 = 529 for 32 bits. Levels above key_size
        // add nothing, so 3 bits with level 9 stop at 8. Each mask is followed by its extensions
        // with lower bits, highest first: for 3 bits and level 2, 4 leads to 6 and 5 before 2
        // starts its own branch with 3.
        const Case cases[] = {
            {20, 2, 211, {0, b19, b19 + (1u << 18), b19 + (1u << 17)}},  // the defaults
            {20, 0, 1, {0}},
            {0, 2, 1, {0}},
            {0, 7, 1, {0}},
            {3, 1, 4, {0, 4, 2, 1}},
            {3, 2, 7, {0, 4, 6, 5, 2, 3, 1}},
            {3, 9, 8, {0, 4, 6, 7, 5, 2, 3, 1}},
            {32, 1, 33, {0, 1u << 31, 1u << 30, 1u << 29}},
            {32, 2, 529, {0, 1u << 31, (1u << 31) + (1u << 30)}},
        };
        for (const Case& c : cases) {
            CATCH_INFO("key_size " << c.key_size << ", level " << c.level);
            LshProbe index(data, lsh_params(12, c.key_size, c.level));
            const std::vector<std::uint32_t>& m = index.masks();
            expect_true(m.size() == c.count);
            expect_true(nuvik::lsh::xor_mask_count(c.key_size, c.level) == c.count);
            expect_true(std::vector<std::uint32_t>(m.begin(), m.begin() + c.prefix.size()) ==
                        c.prefix);
            // Every key within the level's bits among the low key_size bits, once.
            expect_true(std::set<std::uint32_t>(m.begin(), m.end()).size() == m.size());
            bool within = true;
            for (std::uint32_t k : m) {
                // The limit is computed in 64 bits because a shift by 32 would not fit the mask
                // type. With key_size 0 the limit is 1, which leaves just mask 0.
                within = within && std::bitset<32>(k).count() <= c.level &&
                         k < (std::uint64_t(1) << c.key_size);
            }
            expect_true(within);
        }
        // No keys at all: the defaults.
        nuvik::IndexParams only;
        only["algorithm"] = nuvik::INDEX_LSH;
        // Equal lists show that the default key size and level match the helper's 20 and 2. The
        // masks say nothing about the default table count.
        expect_true(LshProbe(data, only).masks() == LshProbe(data, lsh_params(12)).masks());
    }

    test_that("mask counts up to 2^32 are exact; keys over 32 bits and long lists are refused")
    {
        using nuvik::lsh::xor_mask_count;
        // All subsets of 32 bits number 2^32, one more than a 32-bit counter can hold, so the
        // count has to be 64-bit. A level of UINT_MAX gives the same total, as no key has more
        // than 32 bits to flip.
        expect_true(xor_mask_count(32, 32) == (std::uint64_t(1) << 32));
        expect_true(xor_mask_count(32, UINT_MAX) == (std::uint64_t(1) << 32));
        // These two counts lie on either side of the 16777216 limit: with 32-bit keys level 8
        // still fits, and level 9 is the first to be refused.
        expect_true(xor_mask_count(32, 8) == 15033173u);
        expect_true(xor_mask_count(32, 9) == 43081973u);
        expect_true(xor_mask_count(5, 0) == 1u);

        const unsigned int wide[] = {33, 64, UINT_MAX};
        for (unsigned int k : wide) {
            // With zero tables the key width is the only thing wrong, and the error comes from the
            // constructor, before any build.
            expect_true(message_of([&] { Lsh index(data, lsh_params(0, k, 1)); }) ==
                        "LSH index: \"key_size\" is " + std::to_string(k) +
                            ", keys have at most 32 bits");
        }
        // Refused before any mask is made (2^32 masks would take 16 GiB).
        expect_true(message_of([&] { Lsh index(data, lsh_params(0, 32, 32)); }) ==
                    "LSH index: \"key_size\" 32 with \"multi_probe_level\" 32 gives 4294967296 "
                    "probe masks, more than the 16777216 allowed");
        expect_true(message_of([&] { Lsh index(data, lsh_params(0, 32, 9)); }).find(
                        "gives 43081973 probe masks") != std::string::npos);

        // A build makes table_number tables before it fails: bounded too.
        expect_true(message_of([&] { Lsh index(data, lsh_params(65537)); }) ==
                    "LSH index: \"table_number\" is 65537, more than the 65536 tables allowed");
        // 65536 is the largest count the constructor accepts. The build then creates all the
        // tables before it throws, so this also bounds the work done by a build that fails.
        LshProbe most(data, lsh_params(65536));
        expect_true(message_of([&] { most.buildIndex(); }) == UNSUPPORTED);
        expect_true(most.tables().size() == 65536);

        nuvik::IndexParams wrong = lsh_params(0);
        // The value 0 would be valid; only its type makes the conversion fail.
        wrong["table_number"] = 0;  // int, not unsigned int
        expect_true(message_of([&] { Lsh index(data, wrong); }) == "Cannot convert 'any' value");
    }
}

context("LSH index without tables")
{
    Mat data(PTS, 5, 2);
    Mat queries(QS, 3, 2);

    test_that("builds, and every search finds nothing and writes nothing")
    {
        Lsh index(data, lsh_params(0));
        index.buildIndex();
        expect_true(index.getType() == nuvik::INDEX_LSH);
        for (nuvik::nuvik_tristate_t heap : HEAPS) {
            for (int cores : {1, 3, 0}) {
                CATCH_INFO("use_heap " << heap << ", cores " << cores);
                // One row more than there are queries, so untouched() also covers a row the search
                // has no reason to reach.
                KnnOut out(4, 3);
                expect_true(index.knnSearch(queries, out.indices, out.dists, 3,
                                            with(heap, cores)) == 0);
                expect_true(out.untouched());
            }
        }
        nuvik::SearchParams p(-1);
        // The outer sizes are wrong on purpose, four index lists and one distance list for three
        // queries, to show how the driver resizes them.
        std::vector<std::vector<std::size_t> > ri(4, std::vector<std::size_t>(2, SENTINEL));
        std::vector<std::vector<double> > rd(1, std::vector<double>(2, DSENTINEL));
        p.max_neighbors = 0;
        expect_true(index.radiusSearch(queries, ri, rd, 100.0f, p) == 0);
        // With max_neighbors 0 the search only counts, so the sentinels already in the lists must
        // survive.
        expect_true(ri[0].size() == 2);
        for (int cap : {-1, 2}) {
            p.max_neighbors = cap;
            expect_true(index.radiusSearch(queries, ri, rd, 100.0f, p) == 0);
            // Now the first three lists are emptied and rd grows from one list to three, while ri
            // is not cut back to the number of queries.
            expect_true((ri[0].empty() && ri[2].empty() && rd.size() == 3 && rd[1].empty()));
            expect_true(ri[3].size() == 2);  // past the queries: left alone
        }
    }

    test_that("the driver's preconditions fail with '...' before writing")
    {
        Lsh index(data, lsh_params(0));
        index.buildIndex();
        struct Case {
            std::size_t qcols, irows, drows, icols, dcols, knn;
        };
        // Each row breaks a single condition and keeps the others valid, so a failure can be
        // traced to one check. A new precondition needs a row of its own.
        const Case cases[] = {
            {1, 3, 3, 2, 2, 2},  // query dimension differs from the index
            {2, 2, 3, 2, 2, 2},  // indices has fewer rows than queries
            {2, 3, 2, 2, 2, 2},  // so has dists
            {2, 3, 3, 1, 2, 2},  // indices has fewer columns than knn
            {2, 3, 3, 2, 1, 2},  // so has dists
            {2, 3, 3, 2, 2, 0},  // knn 0: the collectors need a slot
        };
        for (const Case& c : cases) {
            for (nuvik::nuvik_tristate_t heap : HEAPS) {
                // These are views with false dimensions over buffers of full size, so even a
                // missed check would stay inside the 3 by 2 output.
                Mat q(QS, 3, c.qcols);
                KnnOut out(3, 2);
                nuvik::Matrix<std::size_t> mi(out.idx.data(), c.irows, c.icols);
                Mat md(out.dst.data(), c.drows, c.dcols);
                expect_true(message_of([&] { index.knnSearch(q, mi, md, c.knn, with(heap, 2)); }) ==
                            "...");
                expect_true(out.untouched());
            }
        }
        // A capacity beyond the collectors' 32-bit int.
        const std::size_t huge = std::size_t(INT_MAX) + 2;
        KnnOut out(3, 2);
        // The matrices claim as many columns as knn asks for, so the column checks pass and the
        // capacity check alone can fail. The buffers really hold two columns per row, which is why
        // the refusal must come before any write.
        nuvik::Matrix<std::size_t> mi(out.idx.data(), 3, huge);
        Mat md(out.dst.data(), 3, huge);
        expect_true(message_of([&] {
                        index.knnSearch(queries, mi, md, huge, with(nuvik::TRISTATE_TRUE, 1));
                    }) == "...");
        Mat q1(QS, 1, 1);
        std::vector<std::vector<std::size_t> > ri;
        std::vector<std::vector<double> > rd;
        expect_true(message_of([&] { index.radiusSearch(q1, ri, rd, 1.0f, nuvik::SearchParams()); }) ==
                    "...");
        expect_true(message_of([&] { index.addPoints(q1); }) == "...");
        // The refused addition must leave the index at its five points.
        expect_true(index.size() == 5);
    }

    test_that("usedMemory, size, veclen and clone before and after builds, additions and removals")
    {
        LshProbe index(data, lsh_params(0));
        // Before a build: all defined.
        expect_true((index.veclen() == 2 && index.size() == 5 && index.usedMemory() == 20));
        // The caller owns the clone and must delete it. Building it does not build the index it
        // came from, which gets its own build below.
        nuvik::NNIndex<D>* early = index.clone();
        expect_true((early->getType() == nuvik::INDEX_LSH && early->size() == 5 &&
                     early->usedMemory() == 20));
        early->buildIndex();
        KnnOut out(3, 2);
        expect_true(early->knnSearch(queries, out.indices, out.dists, 2, nuvik::SearchParams()) == 0);
        delete early;

        index.buildIndex();
        index.removePoint(1);
        // Removal only marks the point: size() falls to 4, but the row is still stored and counted
        // until a rebuild.
        expect_true((index.size() == 4 && index.usedMemory() == 20));  // removed ones count
        Mat more(MORE, 3, 2);
        // Eight rows are now stored, 8 x 4 = 32 bytes, of which seven are live.
        index.addPoints(more, 0);  // no rebuild
        expect_true((index.size() == 7 && index.usedMemory() == 32));
        // The new points take ids 5, 6 and 7, so id 7 is the third row of MORE, at offset 4. The
        // equal address shows that the index refers to the caller's rows, which must outlive it.
        expect_true(index.getPoint(7) == &MORE[4]);  // ids continue after the removal
        index.addPoints(Mat(MORE, 1, 2), 1.5f);  // 9 points > 1.5 x 5: rebuild drops id 1
        // The memory is again 32 bytes for a different reason: nine rows were stored, the rebuild
        // dropped the removed one, and all eight that remain are live.
        expect_true((index.size() == 8 && index.usedMemory() == 32));
        expect_true(index.tables().empty());

        LshProbe copy(index);
        expect_true((copy.size() == 8 && copy.veclen() == 2 && copy.masks() == index.masks()));
        expect_true(copy.knnSearch(queries, out.indices, out.dists, 2, nuvik::SearchParams()) == 0);
        expect_true(out.untouched());
    }

    test_that("the driver hands a search the unique collector for use_heap true, else the sorted array")
    {
        // Points at 0, 1, 1, 1, 2 (positions 0..4); the search offers them from
        // the last position down, so the three ties arrive as 3, 2, 1.
        double pts[] = {0, 1, 1, 1, 2};
        Mat line(pts, 5, 1);
        OfferingLsh index(line, lsh_params(0));
        index.buildIndex();
        // For both queries the three points at 1 are nearer than those at 0 and 2, so the top
        // three are exactly the ties, and their order reveals the collector.
        double q[] = {0.9, 0.8};
        Mat qm(q, 2, 1);
        struct Case {
            nuvik::nuvik_tristate_t use_heap;
            std::vector<std::size_t> ties;
        };
        const Case cases[] = {
            {nuvik::TRISTATE_TRUE, {1, 2, 3}},       // ordered set: ties by position
            {nuvik::TRISTATE_FALSE, {3, 2, 1}},      // sorted array: ties as offered
            {nuvik::TRISTATE_UNDEFINED, {3, 2, 1}},
        };
        for (const Case& c : cases) {
            for (int cores : {1, 2}) {
                CATCH_INFO("use_heap " << c.use_heap << ", cores " << cores);
                KnnOut out(2, 4);
                // Two queries with three neighbours each give 6.
                expect_true(index.knnSearch(qm, out.indices, out.dists, 3, with(c.use_heap, cores)) ==
                            6);
                for (std::size_t r = 0; r < 2; ++r) {
                    // Rows are 4 entries apart although knn is 3, so this also checks that the
                    // driver steps by the matrix's columns and not by knn.
                    expect_true(std::vector<std::size_t>(out.idx.begin() + 4 * r,
                                                         out.idx.begin() + 4 * r + 3) == c.ties);
                    expect_true(out.idx[4 * r + 3] == SENTINEL);  // column knn: untouched
                }
            }
        }
        // After a removal the driver writes ids: position 1 is dropped by the
        // rebuild, id 2 now sits at position 1.
        index.removePoint(1);
        index.buildIndex();
        KnnOut out(1, 2);
        // After the rebuild the ids 0, 2, 3, 4 sit at positions 0 to 3. The ties are at positions
        // 1 and 2, which must come out as ids 2 and 3.
        expect_true(index.knnSearch(Mat(q, 1, 1), out.indices, out.dists, 2,
                                    with(nuvik::TRISTATE_TRUE, 1)) == 2);
        expect_true((out.idx[0] == 2 && out.idx[1] == 3));
    }

    test_that("the factory and the facade make and run the kind")
    {
        // The factory hands over ownership, so the result is deleted here.
        nuvik::NNIndex<D>* made = nuvik::create_index_by_type<D>(nuvik::INDEX_LSH, data,
                                                                 lsh_params(0), D());
        expect_true((made->getType() == nuvik::INDEX_LSH && made->size() == 5));
        delete made;

        nuvik::Index<D> facade(data, lsh_params(0));
        facade.buildIndex();
        KnnOut out(3, 2);
        expect_true(facade.knnSearch(queries, out.indices, out.dists, 2, nuvik::SearchParams()) == 0);
        std::vector<std::vector<std::size_t> > ri;
        std::vector<std::vector<double> > rd;
        expect_true(facade.radiusSearch(queries, ri, rd, 50.0f, nuvik::SearchParams()) == 0);
        expect_true(ri.size() == 3);

        nuvik::IndexParams defaults;
        defaults["algorithm"] = nuvik::INDEX_LSH;
        nuvik::Index<D> twelve(data, defaults);
        // With no table_number given the default is not zero, so the build tries to make tables
        // and fails. An index meant to work with double coordinates has to ask for zero tables.
        expect_true(message_of([&] { twelve.buildIndex(); }) == UNSUPPORTED);
    }
}

context("LSH index with tables")
{
    Mat data(PTS, 5, 2);
    Mat queries(QS, 3, 2);

    test_that("building fails cleanly and leaves table_number default tables")
    {
        for (unsigned int n : {1u, 12u}) {
            CATCH_INFO("tables " << n);
            LshProbe index(data, lsh_params(n));
            expect_true((index.masks().size() == 211 && index.tables().empty()));
            expect_true(message_of([&] { index.buildIndex(); }) == UNSUPPORTED);
            // The second build checks the exception's type and also that a retry replaces the
            // tables: their number stays n and does not become 2n.
            expect_error_as(index.buildIndex(), nuvik::NUVIKException);
            expect_true(index.tables().size() == n);
            bool defaults = true;
            for (const nuvik::lsh::LshTable<double>& t : index.tables()) {
                // The tables exist but were never filled: the failure comes before any of them
                // takes on a key size.
                defaults = defaults && t.storageKind() == nuvik::lsh::BUCKET_ARRAY && t.keySize() == 0;
            }
            expect_true(defaults);
            // Freeing the index does not empty the table list, and the copy made next carries the
            // same number of tables.
            index.release();
            expect_true(index.tables().size() == n);
            LshProbe copy(index);
            expect_true((copy.tables().size() == n && copy.size() == 5 && copy.usedMemory() == 20));
        }
    }

    test_that("searching and adding points fail cleanly; nothing is written or added")
    {
        LshProbe index(data, lsh_params(3));
        // Not built yet: no table to probe, and nothing found.
        KnnOut before(3, 2);
        expect_true(index.knnSearch(queries, before.indices, before.dists, 2,
                                    nuvik::SearchParams()) == 0);
        // This failed build leaves three default tables behind. From here on a search has tables
        // to probe and throws, where the same search just found nothing.
        expect_error_as(index.buildIndex(), nuvik::NUVIKException);

        for (nuvik::nuvik_tristate_t heap : HEAPS) {
            for (int cores : {1, 3, 0}) {
                CATCH_INFO("use_heap " << heap << ", cores " << cores);
                KnnOut out(3, 2);
                // The same message has to reach the caller whether the search runs with one core
                // or several.
                expect_true(message_of([&] {
                                index.knnSearch(queries, out.indices, out.dists, 2, with(heap, cores));
                            }) == UNSUPPORTED);
                expect_true(out.untouched());
            }
        }
        // With tables present even the counting search, max_neighbors 0, has to probe them and so
        // fails too.
        for (int cap : {0, -1, 2}) {
            nuvik::SearchParams p(-1);
            p.max_neighbors = cap;
            p.cores = 2;
            std::vector<std::vector<std::size_t> > ri;
            std::vector<std::vector<double> > rd;
            expect_true(message_of([&] { index.radiusSearch(queries, ri, rd, 50.0f, p); }) ==
                        UNSUPPORTED);
        }

        Mat more(MORE, 3, 2);
        // Eight points would be below 2 x 5 = 10 but above 1.1 x 5 = 5.5, so the thresholds cover
        // no rebuild asked for, a limit not reached and a limit passed. Each attempt must take its
        // three points back, or the next round would start with more than five.
        for (float threshold : {0.0f, 2.0f, 1.1f}) {
            expect_true(message_of([&] { index.addPoints(more, threshold); }) == UNSUPPORTED);
            expect_true((index.size() == 5 && index.usedMemory() == 20));
            expect_true(index.getPoint(5) == nullptr);
        }
        expect_true(index.tables().size() == 3);
    }
}
