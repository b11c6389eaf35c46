// The top floor: the factory that makes an index of a kind by its code, and
// the facade nuvik::Index that builds, searches and loads saved files.
#include "nuvik/instances.h"
#include "test-helpers.h"

#include <testthat.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace nuvik;

// Checks how an index comes into being: by kind through the factory, by parameters through the
// facade, or from a saved file whose header is examined first. Bad input is expected to fail with
// a set message and exception type, so many tests make the same call twice, once for each. Saved
// files are imitated by header_bytes, and test cases then damage one property at a time. The last
// part checks the progress count, which is shared state: it must be switched on with
// watch_progress before a scope can own it, and the tests switch it off again at the end.
typedef L2<double> Dist;

using namespace test_helpers;

namespace {

// A 64-byte file starting with a header of the given fields.
std::vector<unsigned char> header_bytes(const char* signature, int data_type, int index_type)
{
    IndexHeader h;
    // Clears the whole struct, so the bytes written to the file have no leftovers from the stack
    // in unused fields or gaps.
    std::memset(&h, 0, sizeof(h));
    // The fields were zeroed above, so copying at most size - 1 bytes keeps
    // the zero terminators.
    std::strncpy(h.signature, signature, sizeof(h.signature) - 1);
    std::strncpy(h.version, "1.8.4", sizeof(h.version) - 1);
    h.data_type = data_type;
    h.index_type = index_type;
    // The shape matches the 3 by 2 data used by the facade tests, so a refusal cannot be blamed on
    // the dimensions.
    h.rows = 3;
    h.cols = 2;
    // The header must fit in these 64 bytes, or the copy below would run past the end. Anything
    // after it stays zero.
    std::vector<unsigned char> bytes(64, 0);
    std::memcpy(&bytes[0], &h, sizeof(h));
    return bytes;
}

}  // namespace

context("facade and factory")
{
    double pts[] = {0, 0, 1, 0, 0, 2};
    // Three points, at (0, 0), (1, 0) and (0, 2), shared by the facade and factory sections.
    Matrix<double> data(pts, 3, 2);

    test_that("the factory refuses kinds it does not know, 254 included")
    {
        const int kinds[] = {8, -1, 254, 100};
        for (int c = 0; c < 4; ++c) {
            CATCH_INFO("kind " << kinds[c]);
            expect_true(message_of([&] {
                NNIndex<Dist>* idx = create_index_by_type<Dist>(static_cast<nuvik_algorithm_t>(kinds[c]), data,
                                                                IndexParams(), Dist());
                // Reached only if the factory returns instead of throwing. It keeps a failing test
                // from leaking the index as well.
                delete idx;
            }) == "Unknown index type");
            IndexParams p;
            // The cast matters: the value is read back as nuvik_algorithm_t, and a plain int under
            // this name fails with bad_any_cast, as the next section shows.
            p["algorithm"] = static_cast<nuvik_algorithm_t>(kinds[c]);
            // The saved kind is left out because the facade treats it differently: it asks for a
            // file name instead of calling the kind unknown.
            if (kinds[c] != INDEX_SAVED) {
                expect_error_as(Index<Dist>(data, p), NUVIKException);
            }
        }
        NNIndex<Dist>* lin = create_index_by_type<Dist>(INDEX_LINEAR, data, LinearIndexParams(), Dist());
        expect_true(lin->getType() == INDEX_LINEAR);
        expect_true(lin->size() == 3);
        expect_true(lin->veclen() == 2);
        // The parameters given to the factory can be read back from the index with their type
        // kept.
        expect_true(get_param<nuvik_algorithm_t>(lin->getParameters(), "algorithm") == INDEX_LINEAR);
        // The factory returns a raw pointer that the caller owns.
        delete lin;
    }

    test_that("the facade needs 'algorithm', and 'filename' for a saved index")
    {
        expect_true(message_of([&] { Index<Dist> idx(data, IndexParams()); }) ==
                    "Missing parameter 'algorithm' in the parameters given");
        expect_error_as(Index<Dist>(data, IndexParams()), NUVIKException);
        IndexParams saved;
        saved["algorithm"] = INDEX_SAVED;
        // The kind is accepted here, so the complaint moves on to the next parameter that is
        // needed.
        expect_true(message_of([&] { Index<Dist> idx(data, saved); }) ==
                    "Missing parameter 'filename' in the parameters given");
        IndexParams wrong_type;
        // The number is stored as an int, not as the enum. The parameter is found, but its type is
        // wrong, so the error is a cast failure and not a missing parameter.
        wrong_type["algorithm"] = 0;
        expect_error_as(Index<Dist>(data, wrong_type), anyimpl::bad_any_cast);
    }

    test_that("the facade builds and forwards both searches")
    {
        Index<Dist> index(data, LinearIndexParams());
        // This index is made from points, not read from a file, so it still needs buildIndex
        // before searching.
        expect_false(index.loaded());
        index.buildIndex();
        // The squared distances to the three points are 0.82, 0.02 and 4.42. The k-NN answer is
        // therefore 1, 0, and a radius of 0.5 takes in just point 1.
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
        expect_true(missing == "Cannot open the saved index file '" + path + "'");
        // The same failure again, this time for its type; message_of compares only the text.
        expect_error_as(Index<Dist>(data, p), NUVIKException);

        struct Case {
            std::vector<unsigned char> bytes;
            std::string message;
        };
        std::vector<unsigned char> good = header_bytes("NUVIK_INDEX", 9, INDEX_LINEAR);
        // One byte short of the full 64, the closest a file can come to holding a whole header.
        std::vector<unsigned char> short_file(good.begin(), good.begin() + 63);
        std::vector<unsigned char> twelfth = good;
        // The name has 11 letters, so index 11 is the zero after it. A comparison that stopped at
        // the letters would accept this file.
        twelfth[11] = 'X';  // the terminating zero is part of the signature
        // The rows follow the order of the checks: length, signature, data type, kind. Each file
        // is correct up to the property it breaks, so the message shows which check stopped it.
        const Case cases[] = {
            {std::vector<unsigned char>(), "Invalid index file, cannot read"},
            {short_file, "Invalid index file, cannot read"},
            {header_bytes("NUVIK_INDEY", 9, INDEX_LINEAR), "Invalid index file, wrong signature"},
            {twelfth, "Invalid index file, wrong signature"},
            {header_bytes("NUVIK_INDEX", 7, INDEX_LINEAR), "Datatype of saved index is different than of the one to be created."},
            {header_bytes("NUVIK_INDEX", 9, 8), "Unknown index type"},
            {header_bytes("NUVIK_INDEX", 9, INDEX_SAVED), "Unknown index type"},
        };
        for (std::size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
            // Overwrites the same path for each case, so p can stay as it is.
            write_file(path, cases[c].bytes);
            CATCH_INFO("case " << c);
            expect_true(message_of([&] { Index<Dist> idx(data, p); }) == cases[c].message);
            expect_error_as(Index<Dist>(data, p), NUVIKException);
        }
        // Removes the temporary file after the last case.
        std::remove(path.c_str());
    }
}

context("progress count")
{
    test_that("every kind's build places each point once per tree, on one thread or several")
    {
        // Rcpp's scope object loads R's random state and stores it back when it is destroyed,
        // which code drawing R random numbers from C++ needs.
        Rcpp::RNGScope rng;
        const int n = 5000, dims = 3;
        std::vector<double> pts = r_runif(3, n * dims);
        Matrix<double> points(pts.data(), n, dims);
        struct Case {
            nuvik_algorithm_t kind;
            int trees;  // 0: the kind has none
        };
        const Case cases[] = {{INDEX_KDTREE_SINGLE, 0}, {INDEX_KMEANS, 0}, {INDEX_KDTREE, 3},
                              {INDEX_HIERARCHICAL, 2}, {INDEX_COMPOSITE, 2}};
        // Has to come before the scopes below: without a watcher a scope does not own the count
        // and nothing would be recorded.
        watch_progress(true);
        for (const Case& c : cases) {
            for (int threads = 1; threads <= 2; ++threads) {
                CATCH_INFO("kind " << c.kind << " on " << threads << " threads");
                IndexParams p;
                p["algorithm"] = c.kind;
                // Set just for the kinds that take a number of trees.
                if (c.trees > 0) p["trees"] = c.trees;
                Index<Dist> index(points, p);
                // The thread count is a setting of the index inside the facade and must be in
                // place before buildIndex runs.
                index.getIndex()->setBuildCores(threads);
                // The test's scope owns the count: the build's own scope
                // counts nothing, its additions land here.
                ProgressScope counted(std::numeric_limits<long long>::max(), "points placed");
                // The reading is taken while the outer scope is still alive, because the count
                // belongs to it.
                index.buildIndex();
                ProgressReading reading;
                expect_true(progress_reading(reading));
                // A composite builds a k-means tree and a forest.
                const long long expected =
                    static_cast<long long>(n) * (c.kind == INDEX_COMPOSITE ? 1 + c.trees
                                                                             : std::max(c.trees, 1));
                // Examples with 5000 points: the single k-d tree gives 5000, the forest of three
                // gives 15000, and the composite gives 5000 * (1 + 2) = 15000. A point placed
                // twice or lost between two threads would change the sum.
                CATCH_INFO("placed " << reading.done << " of " << expected);
                expect_true(reading.done == expected);
            }
        }
        // The watcher is shared by the whole program, so it is switched off again; after that a
        // reading must report that there is none.
        watch_progress(false);
        ProgressReading none;
        expect_false(progress_reading(none));
    }

    test_that("a scope begun inside another counts nothing, and the count needs a watcher")
    {
        watch_progress(false);
        {
            // Begun with no watcher, the scope does not own the count. The braces end it before
            // the next scope starts.
            ProgressScope unwatched(10, "queries answered");
            expect_false(unwatched.owns());
        }
        watch_progress(true);
        {
            ProgressScope outer(10, "queries answered");
            // The inner scope's total and unit are ignored, so the reading below shows 10 and the
            // outer unit, with the 3 added while both scopes exist.
            ProgressScope inner(5, "points placed");
            expect_true(outer.owns());
            expect_false(inner.owns());
            progress_add(3);
            ProgressReading r;
            expect_true(progress_reading(r));
            expect_true((r.done == 3 && r.total == 10 && std::string(r.unit) == "queries answered"));
        }
        {
            // Declared before the scope, so it is destroyed after it. The scope keeps a pointer to
            // this variable and may read through it for as long as it lives.
            int done = 7;
            ProgressScope next(20, "bytes read");
            // The count is now fetched through the callback instead of being added up, so the
            // reading is 7 without a call to progress_add. The total of 20 also shows that the
            // earlier scope released the count when it ended.
            next.countBy([](const void* d) -> long long { return *static_cast<const int*>(d); }, &done);
            ProgressReading r;
            expect_true(progress_reading(r));
            expect_true((r.done == 7 && r.total == 20));
        }
        // Leaves the shared watcher off for whatever runs next.
        watch_progress(false);
    }
}
