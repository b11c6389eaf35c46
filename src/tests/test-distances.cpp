// The distances of the engine (core/dist.h): the Manhattan functor beside
// the squared Euclidean one, every kind that searches it against the scan,
// and the distance an index file records (refused by a reader of another).
#include "nuvik/instances.h"
#include "test-helpers.h"

#include <testthat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace nuvik;
using namespace test_helpers;

namespace {

typedef L1<double> Manhattan;
// The functor can also be built with a distance kind, as in Squared(DISTANCE_COSINE). The type
// stays the same and so does the arithmetic on the points, while the recorded kind differs.
typedef L2<double> Squared;

// Returns n points of d coordinates, row after row, the same ones for the same seed. A positive
// grid rounds the coordinates to its multiples: with 0.5 there are nine values from -2 to 2, so
// 400 points in two dimensions share at most 81 places and equal distances are certain.
std::vector<double> uniform_points(std::size_t n, std::size_t d, unsigned seed, double grid = 0)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-2, 2);
    std::vector<double> v(n * d);
    for (double& x : v) {
        x = u(rng);
        if (grid > 0) x = std::round(x / grid) * grid;
    }
    return v;
}

// The k nearest distances of every query through `index`, row by row.
template <typename Distance>
std::vector<double> knn_dists(const NNIndex<Distance>& index, std::vector<double>& q, std::size_t d,
                              std::size_t k, int checks)
{
    const std::size_t nq = q.size() / d;
    std::vector<std::size_t> idx(nq * k);
    // Slots start at -1, which no distance can be, so one left unfilled shows up in a comparison.
    // The indices are dropped and the distances alone returned, because two searches may rightly
    // name different points at equal distance.
    std::vector<double> dist(nq * k, -1);
    Matrix<std::size_t> indices(idx.data(), nq, k);
    Matrix<double> dists(dist.data(), nq, k);
    index.knnSearch(Matrix<double>(q.data(), nq, d), indices, dists, k, SearchParams(checks));
    return dist;
}

std::vector<unsigned char> saved(IndexBase& index)
{
    // The index is written to a temporary file that disappears when it is closed. The rewind is
    // needed because writing leaves the position at the end.
    FILE* f = std::tmpfile();
    index.saveIndex(f);
    std::vector<unsigned char> bytes;
    std::rewind(f);
    // An int, not a char, so that the end marker stays distinct from a byte of value 255.
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<unsigned char>(c));
    std::fclose(f);
    return bytes;
}

// The message with which the facade refuses `bytes` for the functor
// `distance`, or "" when it loads them.
template <typename Distance>
std::string facade_load(const std::vector<unsigned char>& bytes, Matrix<double> points,
                        Distance distance = Distance())
{
    FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // The index lives inside the lambda, so it is gone before the stream is closed. message_of
    // returns "<no error>" when nothing is thrown, which is turned into an empty string below.
    const std::string message = message_of([&] { Index<Distance> index(points, f, distance); });
    std::fclose(f);
    return message == "<no error>" ? std::string() : message;
}

}  // namespace

context("distances")
{
    test_that("the Manhattan functor sums absolute differences, alone, in pairs and in rows")
    {
        const Manhattan l1;
        // The sizes lie below, at and beyond four, with and without a remainder, so a loop that
        // works in groups is tried together with its tail.
        for (std::size_t d : {1u, 3u, 4u, 7u, 9u}) {
            CATCH_INFO("d = " << d);
            const std::vector<double> v = uniform_points(3, d, 11 + d);
            const double *a = &v[0], *b = &v[d], *c = &v[2 * d];
            double want = 0, terms = 0;
            for (std::size_t i = 0; i < d; ++i) {
                want += std::fabs(a[i] - b[i]);
                terms += l1.accum_dist(a[i], b[i], static_cast<int>(i));
            }
            // The reference sum may add its terms in another order than the functor, hence the
            // tolerance. pair() and to_each() are compared with == below, because they must agree
            // with the single call to the last bit.
            expect_true(std::fabs(l1(a, b, d) - want) <= 1e-12);
            expect_true(std::fabs(terms - want) <= 1e-12);
            double d0 = -1, d1 = -1, rows[2];
            l1.pair(a, b, c, d, d0, d1);
            expect_true((d0 == l1(a, b, d) && d1 == l1(a, c, d)));
            const double* list[] = {b, c};
            l1.to_each(a, [&list](int j) { return list[j]; }, 2, d, rows);
            expect_true((rows[0] == d0 && rows[1] == d1));
            // An early exit only ever stops above the bound.
            const double early = l1(a, b, d, want / 4);
            expect_true((early == want || early > want / 4));
        }
        // The ball test is the triangle inequality on the distance itself.
        expect_true(Manhattan::beyondBall(5, 2, 2.5));
        expect_false(Manhattan::beyondBall(5, 2, 3));
        expect_false(Manhattan::beyondBall(std::nan(""), 1, 1));
        expect_true(Squared::beyondBall(25, 4, 6.25 - 0.01));
        expect_false(Squared::beyondBall(25, 4, 9));
    }

    test_that("the exact kinds search the Manhattan distance exactly, removals included")
    {
        // RNGScope loads R's random state and stores it back at the end of the test. It has to
        // exist before anything draws from R's generator.
        Rcpp::RNGScope scope;
        set_seed(5);
        for (std::size_t d : {2u, 3u, 9u}) {
            for (double grid : {0.0, 0.5}) {
                CATCH_INFO("d = " << d << ", grid " << grid);
                std::vector<double> p = uniform_points(400, d, 21 + d, grid);
                std::vector<double> q = uniform_points(50, d, 31 + d, grid);
                const Matrix<double> table(p.data(), 400, d);
                // In the k-d trees the first argument is the leaf size and the second tells
                // whether to reorder. The k-means tree has branching 4 and 5 iterations.
                const IndexParams kinds[] = {KDTreeSingleIndexParams(1, true), KDTreeSingleIndexParams(1, false),
                                             KDTreeSingleIndexParams(6, true),
                                             KMeansIndexParams(4, 5, CENTERS_KMEANSPP, 0.2f)};
                for (const IndexParams& params : kinds) {
                    // The scan is made anew for each kind because the removals below change it. A
                    // shared one would already lack points 3 and 200 when the next kind is
                    // compared with it.
                    LinearIndex<Manhattan> scan(table);
                    scan.buildIndex();
                    std::unique_ptr<NNIndex<Manhattan> > index(create_index_by_type<Manhattan>(
                        get_param<nuvik_algorithm_t>(params, "algorithm"), table, params, Manhattan()));
                    index->buildIndex();
                    expect_true(knn_dists(*index, q, d, 7, -1) == knn_dists(scan, q, d, 7, -1));
                    // Both sides lose the same points, so the second comparison fails if a removed
                    // point is still returned or if a removal hides a neighbour that should
                    // remain.
                    for (std::size_t id : {3u, 200u}) {
                        index->removePoint(id);
                        scan.removePoint(id);
                    }
                    expect_true(knn_dists(*index, q, d, 7, -1) == knn_dists(scan, q, d, 7, -1));
                }
            }
        }
    }

    test_that("the factory refuses the LSH index for the Manhattan distance")
    {
        double pts[] = {0, 0, 1, 0, 0, 2};
        const Matrix<double> data(pts, 3, 2);
        expect_true(message_of([&] {
            // If the factory did return an index, the delete would free it and the message would
            // read "<no error>", so the test would fail without a leak.
            delete create_index_by_type<Manhattan>(INDEX_LSH, data, IndexParams(), Manhattan());
        }) == "Unsupported index/distance combination");
    }

    test_that("a file records its distance and a reader of another refuses it by name")
    {
        Rcpp::RNGScope scope;
        std::vector<double> p = uniform_points(60, 3, 41);
        const Matrix<double> table(p.data(), 60, 3);
        const IndexParams composite = {{"algorithm", INDEX_COMPOSITE}, {"trees", 2}, {"branching", 4}};
        const IndexParams kinds[] = {LinearIndexParams(), KDTreeSingleIndexParams(1, true),
                                     KMeansIndexParams(4, 5, CENTERS_RANDOM, 0.2f), composite};
        for (const IndexParams& params : kinds) {
            const nuvik_algorithm_t kind = get_param<nuvik_algorithm_t>(params, "algorithm");
            CATCH_INFO("kind " << kind);
            // The same seed is set again before the cosine build. Both builds then draw the same
            // random numbers, and any byte that differs between the two files comes from the
            // recorded distance.
            set_seed(9);
            std::unique_ptr<NNIndex<Squared> > plain(create_index_by_type<Squared>(kind, table, params, Squared()));
            plain->buildIndex();
            plain->setSaveDataset(true);
            const std::vector<unsigned char> l2 = saved(*plain);
            // Bytes 28 to 31 are zero, as in files written before distances.
            expect_true((l2[28] == 0 && l2[29] == 0 && l2[30] == 0 && l2[31] == 0));

            set_seed(9);
            std::unique_ptr<NNIndex<Squared> > cosine(
                create_index_by_type<Squared>(kind, table, params, Squared(DISTANCE_COSINE)));
            cosine->buildIndex();
            cosine->setSaveDataset(true);
            const std::vector<unsigned char> tagged = saved(*cosine);
            expect_true(tagged[28] == DISTANCE_COSINE);
            // The same index but for the distance each header records (a
            // composite's two parts have one each).
            std::size_t differ = 0;
            // Files of unequal length fail at once and skip the loop. Otherwise a byte may differ
            // only where the plain file has 0 and the other has DISTANCE_COSINE. The number of
            // such bytes is checked as well, so a header without its mark is noticed.
            bool only_distance = tagged.size() == l2.size();
            for (std::size_t i = 0; only_distance && i < l2.size(); ++i) {
                if (tagged[i] == l2[i]) continue;
                ++differ;
                only_distance = tagged[i] == DISTANCE_COSINE && l2[i] == 0;
            }
            expect_true(only_distance);
            expect_true(differ == (kind == INDEX_COMPOSITE ? 2u : 1u));

            // No seed is set for this one, since its bytes are not compared with the other files:
            // it serves for the mark at byte 28 and for the loads below.
            std::unique_ptr<NNIndex<Manhattan> > l1(create_index_by_type<Manhattan>(kind, table, params, Manhattan()));
            l1->buildIndex();
            l1->setSaveDataset(true);
            const std::vector<unsigned char> manhattan = saved(*l1);
            expect_true(manhattan[28] == DISTANCE_MANHATTAN);

            if (kind == INDEX_COMPOSITE) continue;  // the facade reads its k-means tree alone
            expect_true(facade_load<Squared>(l2, table).empty());
            // The message names the file's distance first and the reader's second. The three
            // refusals below include both directions between l2 and manhattan, so swapped names
            // would show.
            expect_true(facade_load<Squared>(tagged, table) ==
                        "The index file holds an index of the 'cosine' distance, which this reader does "
                        "not search (it expects the 'l2' distance)");
            expect_true(facade_load<Squared>(manhattan, table) ==
                        "The index file holds an index of the 'manhattan' distance, which this reader does "
                        "not search (it expects the 'l2' distance)");
            expect_true(facade_load<Manhattan>(l2, table) ==
                        "The index file holds an index of the 'l2' distance, which this reader does "
                        "not search (it expects the 'manhattan' distance)");
            // The same bytes that were refused above load once the functor carries the matching
            // kind. The check therefore goes by the kind held at run time and not by the functor's
            // type.
            expect_true(facade_load<Squared>(tagged, table, Squared(DISTANCE_COSINE)).empty());
            expect_true(facade_load<Manhattan>(manhattan, table).empty());
            // The load by "filename" reads the file as the stream does.
            const std::string path = temp_path();
            write_file(path, manhattan);
            IndexParams by_name;
            by_name["algorithm"] = INDEX_SAVED;
            by_name["filename"] = path;
            expect_true(message_of([&] { Index<Squared> index(table, by_name); }) ==
                        "The index file holds an index of the 'manhattan' distance, which this reader does "
                        "not search (it expects the 'l2' distance)");
            std::remove(path.c_str());
        }
    }

    test_that("every cut and many corruptions of Manhattan files are refused or sound")
    {
        Rcpp::RNGScope scope;
        // The sets are small because the file is loaded again for every possible cut, so the
        // number of trials grows with its length.
        std::vector<double> p = uniform_points(40, 3, 51);
        std::vector<double> q = uniform_points(10, 3, 52);
        const Matrix<double> table(p.data(), 40, 3);
        LinearIndex<Manhattan> scan(table);
        scan.buildIndex();
        const IndexParams kinds[] = {KDTreeSingleIndexParams(1, false), KDTreeSingleIndexParams(4, true),
                                     KMeansIndexParams(3, 5, CENTERS_RANDOM, 0.2f)};
        std::mt19937 rng(3);
        for (const IndexParams& params : kinds) {
            const nuvik_algorithm_t kind = get_param<nuvik_algorithm_t>(params, "algorithm");
            CATCH_INFO("kind " << kind);
            set_seed(4);
            std::unique_ptr<NNIndex<Manhattan> > built(create_index_by_type<Manhattan>(kind, table, params, Manhattan()));
            built->buildIndex();
            const std::vector<unsigned char> bytes = saved(*built);
            int faults = 0, loaded = 0;
            // The first trials cut the file to 0, 1, 2 and so on up to one byte short. The last
            // 400 keep the full length and flip one bit. A file of 1000 bytes would thus get 1400
            // trials, with the flips starting at trial 1000.
            for (int trial = 0; trial < 400 + static_cast<int>(bytes.size()); ++trial) {
                std::vector<unsigned char> damaged = bytes;
                if (trial < static_cast<int>(bytes.size())) {
                    damaged.resize(trial);  // every cut
                } else {
                    damaged[rng() % damaged.size()] ^= static_cast<unsigned char>(1u << (rng() % 8));
                }
                FILE* f = std::tmpfile();
                std::fwrite(damaged.data(), 1, damaged.size(), f);
                // The position stands at the end after writing, and C requires a repositioning
                // call between writing to a stream and reading from it.
                std::rewind(f);
                IndexParams named;
                // Only the kind is given, and buildIndex() is not called: loadIndex() has to set
                // the index up from the file.
                named["algorithm"] = kind;
                std::unique_ptr<NNIndex<Manhattan> > index(create_index_by_type<Manhattan>(kind, table, named, Manhattan()));
                bool ok = true;
                try {
                    index->loadIndex(f);
                } catch (NUVIKException&) {
                    ok = false;
                } catch (std::exception&) {
                    ++faults;
                    ok = false;
                }
                // The stream is closed before the search, so a loaded index must answer without
                // reading further from it.
                std::fclose(f);
                if (!ok) continue;
                ++loaded;
                // What loads answers with true Manhattan distances of points it holds.
                std::vector<std::size_t> idx(10 * 3);
                std::vector<double> dist(10 * 3);
                Matrix<std::size_t> indices(idx.data(), 10, 3);
                Matrix<double> dists(dist.data(), 10, 3);
                index->knnSearch(Matrix<double>(q.data(), 10, 3), indices, dists, 3, SearchParams(-1));
                for (std::size_t i = 0; i < idx.size(); ++i) {
                    const double* point = index->getPoint(idx[i]);
                    // An answer that names a point the index does not hold is a fault, and there
                    // are no coordinates to measure, so the distance check is skipped.
                    if (point == nullptr) {
                        ++faults;
                        continue;
                    }
                    const bool copy = kind == INDEX_KDTREE_SINGLE && get_param(params, "reorder", false);
                    // Slot i belongs to query i / 3, whose coordinates start at (i / 3) * 3: slot
                    // 7 belongs to query 2, starting at q[6]. The first 3 is the number of
                    // neighbours and the second the dimension. For a k-d tree built with reorder
                    // the distance is not compared, just the presence of the point.
                    if (!copy && std::fabs(Manhattan()(point, &q[(i / 3) * 3], 3) - dist[i]) > 1e-12) ++faults;
                }
            }
            expect_true(faults == 0);
            // At least one damaged file must load, or the checks on the answers would never have
            // run and zero faults would prove little.
            expect_true(loaded > 0);
        }
    }
}
