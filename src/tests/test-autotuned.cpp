// The kinds made of kinds (nuvik/extra/meta/): the autotuned index, its
// ground-truth and precision routines, and the composite index.
#include "nuvik/instances.h"
#include "test-helpers.h"

#include <testthat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvor {
// Declared here by hand so that interrupted() can put the host's own interrupt check back after a
// test has replaced it.
void install_engine_hooks();
}

using namespace test_helpers;

namespace {

typedef nuvik::L2<double> D;
typedef nuvik::Matrix<double> Mat;
typedef nuvik::Matrix<std::size_t> IdMat;
typedef nuvik::AutotunedIndex<D> Autotuned;
typedef nuvik::CompositeIndex<D> Composite;

nuvik::IndexParams params_of(nuvik::nuvik_algorithm_t kind)
{
    nuvik::IndexParams p;
    p["algorithm"] = kind;
    return p;
}

// n rows of d coordinates around `clusters` centres drawn in the unit cube
// (spread 0.05), from R's generator: centres first, then the rows.
struct Clustered {
    // The draws come in a fixed order: clusters * d uniforms for the centres, then for each row
    // one uniform to pick a centre and d normals. Changing that order, or any of the sizes,
    // changes all the data a seed gives. v is sized from the argument d_ and starts as zeros.
    Clustered(int n, int d_, int clusters) : d(d_), v(static_cast<std::size_t>(n) * d_)
    {
        std::vector<double> centres(static_cast<std::size_t>(clusters) * d);
        for (double& c : centres) c = unif_rand();
        for (int i = 0; i < n; ++i) {
            // unif_rand() lies strictly between 0 and 1, so the cast gives 0 .. clusters - 1. With
            // 5 clusters a draw of 0.73 gives 3.65, hence centre 3.
            const int c = static_cast<int>(unif_rand() * clusters);
            for (int k = 0; k < d; ++k) v[i * d + k] = centres[c * d + k] + 0.05 * norm_rand();
        }
    }
    // A matrix over v itself, not a copy: this object must outlive each matrix and each index made
    // from it. Calls with adjoining ranges, such as rows(0, 250) and rows(250, 50), split the
    // points into data and queries that share no row. The caller keeps first + count within the
    // rows drawn.
    Mat rows(std::size_t first, std::size_t count)
    {
        return Mat(&v[first * d], count, d);
    }
    int d;
    std::vector<double> v;
};

// Results of a batch, row by row: neighbour j of query i sits at i * k + j. The fills 999999 and
// -1 are neither an id nor a distance in these tests, so a slot the search left alone shows up in
// a comparison. Equality is exact, on ids and distances; found, which knn() sets, takes no part in
// it.
struct Knn {
    Knn(std::size_t rows, std::size_t k) : idx(rows * k, 999999), dist(rows * k, -1) {}
    std::vector<std::size_t> idx;
    std::vector<double> dist;
    int found;
    bool operator==(const Knn& o) const { return idx == o.idx && dist == o.dist; }
    bool operator!=(const Knn& o) const { return !(*this == o); }
};

Knn knn(const nuvik::NNIndex<D>& index, const Mat& q, std::size_t k,
        const nuvik::SearchParams& params)
{
    // The two matrices wrap the vectors of out, so the search writes straight into the result that
    // is returned.
    Knn out(q.rows, k);
    IdMat im(out.idx.data(), q.rows, k);
    Mat dm(out.dist.data(), q.rows, k);
    out.found = index.knnSearch(q, im, dm, k, params);
    return out;
}

// Shorthand for searches that set nothing but checks. The tests pass -1 for an exact search and -2
// for an autotuned index's own tuned settings.
Knn knn(const nuvik::NNIndex<D>& index, const Mat& q, std::size_t k, int checks)
{
    return knn(index, q, k, nuvik::SearchParams(checks));
}

// Share of the queries whose first neighbour is the exact one.
double precision(const Knn& found, const Knn& exact)
{
    int hits = 0;
    // Both results must come from searches with k = 1, where slot i is query i. 40 matches over 50
    // queries give 0.8. A different row at the same distance counts as a miss, and exact must hold
    // at least one query.
    for (std::size_t i = 0; i < exact.idx.size(); ++i) hits += found.idx[i] == exact.idx[i];
    return hits / static_cast<double>(exact.idx.size());
}

// Radius results of each query as sorted (id, distance) pairs.
typedef std::vector<std::vector<std::pair<std::size_t, double> > > Neighbourhoods;

Neighbourhoods radius(const nuvik::NNIndex<D>& index, const Mat& q, float r, int checks)
{
    std::vector<std::vector<std::size_t> > ids;
    std::vector<std::vector<double> > dists;
    index.radiusSearch(q, ids, dists, r, nuvik::SearchParams(checks));
    Neighbourhoods out(q.rows);
    for (std::size_t i = 0; i < q.rows; ++i) {
        for (std::size_t j = 0; j < ids[i].size(); ++j) {
            out[i].push_back(std::make_pair(ids[i][j], dists[i][j]));
        }
        // Indexes may report neighbours in different orders. Sorting by id, then distance, makes
        // the lists comparable and puts a point that was listed twice in adjacent slots, which the
        // composite test relies on.
        std::sort(out[i].begin(), out[i].end());
    }
    return out;
}

// Runs f() with a host that always asks to stop, then gives the engine the
// host's own check back. Whether f() unwound as an interrupt.
template <typename F>
bool interrupted(F f)
{
    // From here on the first check that reaches the host is answered with a stop, so f() is cut
    // short at the first place where the engine asks.
    nuvik::set_interrupt_check([]() { return true; });
    // The host is asked at most every 40 ms: let the interval pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool caught = false;
    try {
        f();
    } catch (Rcpp::internal::InterruptedException&) {
        // The type for_each_query throws once its region has ended. Catching this type alone keeps
        // an ordinary engine error from passing for an interrupt.
        caught = true;
    }
    // Must come before anything else is built or searched: with the check above still in place,
    // the next operation that asks would be stopped too.
    kelvor::install_engine_hooks();
    return caught;
}

// A linear scan that finds the true nearest row only for the queries below
// `checks` (query i is row i moved by 0.1, on a line of rows 0, 1, 2, ...),
// and the next row for the others: its precision at c is min(c, n) / n.
class Graded : public nuvik::LinearIndex<D> {
public:
    Graded(const Mat& data, const double* queries) : nuvik::LinearIndex<D>(data), queries_(queries) {}

    void findNeighbors(nuvik::ResultSet<double>& result, const double* vec,
                       const nuvik::SearchParams& params) const
    {
        // The query's number is recovered from its address, so vec must point into the array given
        // to the constructor and each query must be a single value. The address of queries[37]
        // gives 37.
        const std::size_t i = static_cast<std::size_t>(vec - queries_);
        // With checks at 37, queries 0 to 36 get their own row and the other 63 get a wrong one, a
        // precision of 0.37 over 100 queries. The remainder sends the last query to row 0, which
        // keeps the id in range. The cast keeps the comparison signed, so a negative checks gives
        // no hit at all.
        const std::size_t found = static_cast<int>(i) < params.checks ? i : (i + 1) % size_;
        // The distance is the true one for the row reported, right or wrong; the length 1 is the
        // single column.
        result.addPoint(distance_(points_[found], vec, 1), found);
    }

private:
    // Borrowed from the test, which keeps the array alive as long as the index.
    const double* queries_;
};

// These texts are compared whole with what the engine throws, so a change of wording there needs
// the same change here.
const char* NOT_BUILT = "The autotuned index is not built";
const char* NO_RADIUS = "Radius search is not supported by the autotuned index";
const char* INCOMPLETE =
    "The composite index is incomplete: its last build, load or addition did not finish; build it again";

// The fraction has to go in as a float: the parameter map does not convert, and a value of another
// type is refused when it is read.
nuvik::IndexParams autotuned_params(float fraction)
{
    nuvik::IndexParams p = params_of(nuvik::INDEX_AUTOTUNED);
    p["sample_fraction"] = fraction;
    return p;
}

}  // namespace

context("ground truth")
{
    test_that("find_nearest keeps the nearest rows, ties to the lower row, after skip")
    {
        std::vector<double> line = {0, 1, 3, 6, 10};
        Mat data(line.data(), 5, 1);
        const double three = 3;  // distances 9, 4, 0, 9, 49
        struct Case {
            std::size_t nn, skip;
            std::vector<std::size_t> want;
        } cases[] = {
            {3, 0, {2, 1, 0}},
            {3, 1, {1, 0, 3}},   // the query's own row is skipped
            {2, 3, {3, 4}},
            {3, 3, {3, 4, 0}},   // past the rows: 0
            {1, 0, {2}},
        };
        for (const Case& c : cases) {
            // Filled with 99 so that the 0 expected past the last row is known to have been
            // written by the call and not left over.
            std::vector<std::size_t> got(c.nn, 99);
            nuvik::find_nearest<D>(data, &three, got.data(), c.nn, c.skip);
            expect_true(got == c.want);
        }

        // With one row skipped, the query 3 passes over row 2 (distance 0) and gets rows 1 and 0
        // (4 and 9). The query 10 passes over row 4 and gets rows 3 and 2 (16 and 49).
        std::vector<double> tests = {3, 10};
        std::vector<std::size_t> gt(4, 99);
        IdMat matches(gt.data(), 2, 2);
        nuvik::fill_ground_truth<D>(data, Mat(tests.data(), 2, 1), matches, 1);
        expect_true(gt == std::vector<std::size_t>({1, 0, 3, 2}));
    }

    test_that("random_sample: rows of a permutation, or rows drawn and removed; its draws")
    {
        Rcpp::RNGScope scope;
        std::vector<double> src(20);
        for (int i = 0; i < 20; ++i) src[i] = 10 * (i / 2) + i % 2;  // row r: 10r, 10r + 1
        const std::vector<double> original = src;

        // Without removal: the first rows of the permutation, 9 draws.
        Mat source(src.data(), 10, 2);
        set_seed(5);
        // The expected rows are taken from the permutation class itself under the same seed, so
        // the test fixes which rows are sampled and in what order, not just how many.
        nuvik::UniqueRandom perm(10);
        std::vector<double> want;
        for (int i = 0; i < 4; ++i) {
            const int r = perm.next();
            want.push_back(10 * r);
            want.push_back(10 * r + 1);
        }
        Mat sample;
        expect_true(draws_exactly([&]() { sample = nuvik::random_sample(source, 4, false); }, 9, 5));
        // The sample is a new array that belongs to the caller; holding it here frees it with
        // delete[].
        std::unique_ptr<double[]> owned(sample.data);
        expect_true((sample.rows == 4 && sample.cols == 2 && sample.type_code == 9));
        expect_true(std::vector<double>(sample.data, sample.data + 8) == want);
        expect_true((source.rows == 10 && src == original));

        // With removal: the permutation's 9 draws, then one per row drawn;
        // the last row fills each hole and the source shrinks.
        const std::vector<double> u = r_runif(5, 13);
        std::vector<double> expect_src = original, expect_sample;
        for (int i = 0; i < 4; ++i) {
            // The uniforms 0 to 8 went to the permutation, which is drawn even though removal does
            // not use it, so the rows start at u[9]. The range shrinks with the source: in the
            // first round a draw of 0.42 picks row 4 of 10, and row 9 is then copied into its
            // place.
            const int r = static_cast<int>((10 - i) * u[9 + i]);
            const int last = 10 - i - 1;
            // The row is read before the last one overwrites it.
            expect_sample.push_back(expect_src[2 * r]);
            expect_sample.push_back(expect_src[2 * r + 1]);
            expect_src[2 * r] = expect_src[2 * last];
            expect_src[2 * r + 1] = expect_src[2 * last + 1];
        }
        expect_true(draws_exactly([&]() { sample = nuvik::random_sample(source, 4, true); }, 13, 5));
        // The first sample is freed here; owned still held it while the line above pointed sample
        // at the second one.
        owned.reset(sample.data);
        expect_true(std::vector<double>(sample.data, sample.data + 8) == expect_sample);
        expect_true(source.rows == 6);
        // Six rows of two values are left in the source. What lies behind them no longer belongs
        // to it and is not compared.
        expect_true(std::vector<double>(src.begin(), src.begin() + 12) ==
                    std::vector<double>(expect_src.begin(), expect_src.begin() + 12));

        expect_true(message_of([&]() { nuvik::random_sample(source, 7, false); }) == "...");
    }

    test_that("computeDistanceRaport sums the ratios, 1 where both distances are 0")
    {
        std::vector<double> line = {1, 3, 5};
        Mat data(line.data(), 3, 1);
        const double target = 1;
        const std::size_t neighbors[] = {0, 2};
        const std::size_t truth[] = {0, 1};
        // Row 0 against row 0 is 0 over 0 and counts 1. Row 2, at squared distance 16, against the
        // true row 1, at 4, counts 4, for a sum of 5. The next call compares no neighbours and
        // sums to 0.
        expect_true(nuvik::computeDistanceRaport(data, &target, neighbors, truth, 1, 2, D()) == 1 + 16.0 / 4);
        expect_true(nuvik::computeDistanceRaport(data, &target, neighbors, truth, 1, 0, D()) == 0);

        nuvik::LinearIndex<D> index(data);
        index.buildIndex();
        std::vector<std::size_t> gt(3);
        IdMat narrow(gt.data(), 3, 1);
        float time;
        double dist;
        expect_true(message_of([&]() {
            // The truth table has one column per query while two neighbours are asked for, so the
            // second could not be judged.
            nuvik::search_with_ground_truth(index, data, data, narrow, 2, 1, time, dist, D(), 0, 0.0f);
        }) == "Ground truth is not computed for as many neighbors as requested");
    }

    test_that("test_index_precision: the smallest checks reaching the target, doubling capped")
    {
        const int n = 100;
        std::vector<double> line(n), queries(n);
        std::vector<std::size_t> gt(n);
        for (int i = 0; i < n; ++i) {
            line[i] = i;
            queries[i] = i + 0.1;
            gt[i] = i;
        }
        Mat data(line.data(), n, 1), test(queries.data(), n, 1);
        IdMat truth(gt.data(), n, 1);
        Graded graded(data, queries.data());
        graded.buildIndex();
        // Precision at c checks is c / 100 here. 0.36 at 36 and 0.37 at 37 make 37 the smallest
        // that meets 0.37, while 0.375 needs 38. The doubling passes 1, 2, 4 and so on, meets 0.64
        // at 64, and stops at 128 for a target above 1, which no precision can reach.
        struct Case {
            float target;
            int checks;
        } cases[] = {
            {0.005f, 1},    // the first measurement already exceeds it
            {0.37f, 37},    // reached exactly
            {0.375f, 38},   // 37 falls short: the smallest that reaches it
            {0.64f, 64},    // reached by the doubling
            {1.01f, 128},   // unreachable: the doubling ends past the 100 points
        };
        for (const Case& c : cases) {
            // A start value that no case expects, so a match shows that the call set it.
            int checks = -5;
            const float t = nuvik::test_index_precision(graded, data, test, truth, c.target, checks,
                                                        D(), 1, 0, 0.0f);
            expect_true(checks == c.checks);
            expect_true(t >= 0);
        }

        // A real forest asked for more than it can give ends as well.
        Rcpp::RNGScope scope;
        set_seed(2);
        Clustered points(300, 3, 4);
        Mat ref = points.rows(0, 250), held = points.rows(250, 50);
        nuvik::IndexParams fp = params_of(nuvik::INDEX_KDTREE);
        nuvik::KDTreeIndex<D> forest(ref, fp);
        forest.buildIndex();
        std::vector<std::size_t> exact(50);
        IdMat em(exact.data(), 50, 1);
        nuvik::fill_ground_truth<D>(ref, held, em);
        int checks = 0;
        nuvik::test_index_precision(forest, ref, held, em, 1.01f, checks, D(), 1, 0, 0.0f);
        // The target is above 1, so the doubling runs on until it passes the 250 rows: 128 is
        // still below them, 256 is not.
        expect_true(checks == 256);
    }
}

context("autotuned index")
{
    test_that("before a build: the dataset's shape, no memory, searches refused")
    {
        std::vector<double> v(150, 1.0);
        Mat data(v.data(), 50, 3);
        Autotuned index(data, params_of(nuvik::INDEX_AUTOTUNED));
        expect_true((index.veclen() == 3 && index.size() == 50 && index.usedMemory() == 0));
        expect_true(index.getType() == nuvik::INDEX_AUTOTUNED);
        expect_true(index.getParameters().empty());
        // Without a chosen index there is nothing to remove from or add to: both calls return
        // quietly and the size stays that of the dataset.
        index.removePoint(3);
        index.addPoints(data, 2);
        expect_true(index.size() == 50);
        expect_true(message_of([&]() { knn(index, data, 1, -2); }) == NOT_BUILT);
        // An unbuilt index can be copied, and the copy is just as unbuilt.
        std::unique_ptr<nuvik::NNIndex<D> > copy(index.clone());
        expect_true(copy->size() == 50);
        expect_true(message_of([&]() { knn(*copy, data, 1, 32); }) == NOT_BUILT);

        // The sample is drawn from the rows: a fraction must lie in (0, 1].
        const float fractions[] = {0.0f, -0.5f, 1.5f, std::numeric_limits<float>::quiet_NaN()};
        // NaN is in the list because it fails every ordered comparison: a test for values below 0
        // or above 1 would let it through.
        for (float f : fractions) {
            expect_true(message_of([&]() { Autotuned bad(data, autotuned_params(f)); }) ==
                        "Sample fraction must be greater than 0 and at most 1");
        }
        // The upper end belongs to the range: a sample of all the rows is accepted.
        expect_true(message_of([&]() { Autotuned whole(data, autotuned_params(1.0f)); }) == "<no error>");
        nuvik::IndexParams wrong = params_of(nuvik::INDEX_AUTOTUNED);
        wrong["target_precision"] = 0.9;  // a double, not a float
        expect_true(message_of([&]() { Autotuned bad(data, wrong); }) == "Cannot convert 'any' value");
    }

    test_that("fewer than 1000 rows: the linear scan, chosen with no measurement")
    {
        Rcpp::RNGScope scope;
        set_seed(4);
        // 999 rows to index, one short of the limit, and 10 more kept apart as queries.
        Clustered points(1009, 4, 5);
        Mat data = points.rows(0, 999), queries = points.rows(999, 10);
        Autotuned index(data, params_of(nuvik::INDEX_AUTOTUNED));
        index.setMeasureSeconds(0);
        std::vector<std::string> told;
        index.setProgress([&](const std::string& s) { told.push_back(s); });
        // The only draws: 99 rows for the search settings (a permutation of 999).
        expect_true(draws_exactly([&]() { index.buildIndex(); }, 998));
        nuvik::IndexParams chosen = index.getParameters();
        expect_true(nuvik::get_param<nuvik::nuvik_algorithm_t>(chosen, "algorithm") == nuvik::INDEX_LINEAR);
        expect_true(told.size() == 1);
        // A find() result of 0 means the message starts with this text. What follows is a measured
        // figure that differs from run to run, so it is not compared.
        expect_true(told[0].find("chose linear scan, checks 1, speed-up ") == 0);
        expect_true(index.searchParams().checks == 1);
        expect_true(chosen["search_params"].value_as<nuvik::SearchParams>().checks == 1);
        expect_true(chosen["speedup"].value_as<float>() == index.speedup());

        nuvik::LinearIndex<D> linear(data);
        linear.buildIndex();
        // Ids and distances must equal those of a plain linear index exactly, so the autotuned
        // wrapper may neither reorder nor recompute anything.
        expect_true(knn(index, queries, 3, -2) == knn(linear, queries, 3, -1));

        // Below 10 rows nothing is measured at all: no draw, the default checks.
        Autotuned tiny(points.rows(0, 9), params_of(nuvik::INDEX_AUTOTUNED));
        expect_true(draws_exactly([&]() { tiny.buildIndex(); }, 0));
        expect_true((tiny.speedup() == 0 && tiny.searchParams().checks == 32));
        // 10 queries with 2 neighbours each fill 20 slots, so the index can be searched although
        // nothing was tuned.
        expect_true(knn(tiny, queries, 2, -2).found == 20);
    }

    test_that("clustered data: a tree whose tuned checks reach the target; -2 runs with them")
    {
        Rcpp::RNGScope scope;
        set_seed(8);
        Clustered points(3000, 8, 10);
        Mat data = points.rows(0, 2000), held = points.rows(2000, 1000);
        // Half of the 2000 rows gives a sample of 1000, enough for candidates to be measured
        // instead of falling back on the linear scan.
        Autotuned index(data, autotuned_params(0.5f));
        index.setMeasureSeconds(0);
        std::vector<std::string> told;
        index.setProgress([&](const std::string& s) { told.push_back(s); });
        index.buildIndex();

        nuvik::IndexParams chosen = index.getParameters();
        const nuvik::nuvik_algorithm_t kind =
            nuvik::get_param<nuvik::nuvik_algorithm_t>(chosen, "algorithm");
        // Either tree is accepted, and the checks that follow hold for both; the linear scan would
        // mean that the tuning found no gain.
        expect_true((kind == nuvik::INDEX_KMEANS || kind == nuvik::INDEX_KDTREE));
        const int checks = index.searchParams().checks;
        expect_true(checks > 1);
        expect_true(index.speedup() > 1);
        expect_true(index.usedMemory() > 0);

        // Every candidate is told once measured, in order, then the search
        // settings of a k-means tree, then the choice.
        const std::size_t sweep = kind == nuvik::INDEX_KMEANS ? 6 : 0;
        // One linear scan, 20 k-means trees, 5 forests, the search settings if a k-means tree won,
        // and the choice: 33 messages with a k-means tree, 27 with a forest.
        expect_true(told.size() == 1 + 20 + 5 + sweep + 1);
        expect_true(told[0].find("linear scan: search ") == 0);
        expect_true(told[1].find("k-means tree, iterations 1, branching 16: build ") == 0);
        // Message 5 still has iterations 1 but already the largest branching, so branching varies
        // fastest: five values for each of the four iteration counts, ending at message 20.
        expect_true(told[5].find("k-means tree, iterations 1, branching 256: ") == 0);
        expect_true(told[20].find("k-means tree, iterations 15, branching 256: ") == 0);
        expect_true(told[21].find("randomized k-d forest, trees 1: ") == 0);
        expect_true(told[25].find("randomized k-d forest, trees 32: ") == 0);
        if (sweep) {
            expect_true(told[26].find("k-means tree search, cb_index 0: ") == 0);
            const float cb = chosen["cb_index"].value_as<float>();
            expect_true((cb >= 0 && cb <= 1.01f));
        }
        expect_true(told.back().find("chose ") == 0);

        // The tuning measures rows the tree was built from: on data this
        // small fresh queries fall a few points short of the target (0.70 to
        // 0.82 over a dozen seeds), and far above what checks 1 finds.
        nuvik::LinearIndex<D> linear(data);
        linear.buildIndex();
        // The held-out rows are not in the index, so their true neighbours have to come from a
        // full scan.
        const Knn exact = knn(linear, held, 1, -1);
        const Knn tuned = knn(index, held, 1, -2);
        expect_true(precision(tuned, exact) >= 0.65);
        // Guards against tuned settings that are ignored: a search with a single check has to do
        // worse.
        expect_true(precision(tuned, exact) > precision(knn(index, held, 1, 1), exact));
        nuvik::SearchParams explicit_checks(checks);
        // Asking for -2 gives the same result as passing the tuned checks by hand.
        expect_true(tuned == knn(index, held, 1, explicit_checks));
        nuvik::SearchParams two_threads(checks);
        two_threads.cores = 2;
        // Two workers would split the 1000 queries into blocks of 500, each with its own
        // collector, and the results must not depend on that split.
        expect_true(knn(index, held, 1, two_threads) == tuned);

        std::unique_ptr<nuvik::NNIndex<D> > copy(index.clone());
        // The copy takes the chosen tree and its tuned settings along, so it answers without being
        // built.
        expect_true(knn(*copy, held, 1, -2) == tuned);

        // Radius searches are refused, on one thread or carried out of several.
        nuvik::SearchParams many(checks);
        many.cores = 3;
        std::vector<std::vector<std::size_t> > ids;
        std::vector<std::vector<double> > dists;
        expect_true(message_of([&]() { radius(index, held, 0.1f, checks); }) == NO_RADIUS);
        // With several workers the refusal is raised inside the parallel region, which an
        // exception must not leave. for_each_query stores it there and rethrows it on the calling
        // thread, so the message is the same as on one thread.
        expect_true(message_of([&]() { index.radiusSearch(held, ids, dists, 0.1f, many); }) == NO_RADIUS);
        // The refused searches leave the index usable.
        expect_true(knn(index, held, 1, -2) == tuned);
    }

    test_that("a rebuild replaces the choice; an interrupted tuning leaves none")
    {
        Rcpp::RNGScope scope;
        set_seed(6);
        Clustered points(1500, 4, 5);
        // With 999 rows each build of this index settles on the linear scan, so results can be
        // compared across rebuilds whatever the generator draws.
        Mat data = points.rows(0, 999), queries = points.rows(999, 20);
        Autotuned index(data, params_of(nuvik::INDEX_AUTOTUNED));
        index.setMeasureSeconds(0);
        index.buildIndex();
        const Knn before = knn(index, queries, 2, -2);
        index.buildIndex();
        expect_true(knn(index, queries, 2, -2) == before);

        // Interrupted after the choice was built, while its search is tuned.
        expect_true(interrupted([&]() { index.buildIndex(); }));
        // The earlier choice is not kept as a fallback: after the interrupt there is no index, no
        // memory in use and no parameters until a build completes.
        expect_true(message_of([&]() { knn(index, queries, 2, -2); }) == NOT_BUILT);
        expect_true((index.usedMemory() == 0 && index.getParameters().empty()));
        index.buildIndex();
        expect_true(knn(index, queries, 2, -2) == before);

        // Interrupted while the candidates are measured, over another dataset.
        Autotuned sampled(points.rows(0, 1500), autotuned_params(1.0f));
        sampled.setMeasureSeconds(0);
        expect_true(interrupted([&]() { sampled.buildIndex(); }));
        expect_true(message_of([&]() { knn(sampled, queries, 2, -2); }) == NOT_BUILT);
        expect_true(interrupted([&]() { index.buildIndex(points.rows(0, 1500)); }));
        // The new dataset had replaced the 999 rows before the tuning was stopped, so the size is
        // already that of the new one.
        expect_true(index.size() == 1500);
    }
}

context("composite index")
{
    test_that("the factory and the facade make it: the forest first, both from one map")
    {
        Rcpp::RNGScope scope;
        set_seed(3);
        Clustered points(200, 2, 3);
        Mat data = points.rows(0, 200);
        std::unique_ptr<nuvik::NNIndex<D> > made(
            nuvik::create_index_by_type(nuvik::INDEX_COMPOSITE, data, params_of(nuvik::INDEX_COMPOSITE), D()));
        expect_true(made->getType() == nuvik::INDEX_COMPOSITE);
        expect_true((made->veclen() == 2 && made->size() == 200));
        // The factory's result belongs to the caller; reset() destroys the composite once the new
        // index has been made.
        made.reset(nuvik::create_index_by_type(nuvik::INDEX_AUTOTUNED, data,
                                               params_of(nuvik::INDEX_AUTOTUNED), D()));
        expect_true(made->getType() == nuvik::INDEX_AUTOTUNED);

        // A map both parts refuse: the forest, made first, speaks.
        nuvik::IndexParams bad = params_of(nuvik::INDEX_COMPOSITE);
        bad["trees"] = 2.0f;
        bad["centers_init"] = static_cast<nuvik::nuvik_centers_init_t>(7);
        expect_true(message_of([&]() { Composite c(data, bad); }) == "Cannot convert 'any' value");
        // Now the forest accepts the map, so the complaint about centers_init comes from the
        // k-means part. The two messages together show that both parts read the same map.
        bad["trees"] = 2;
        expect_true(message_of([&]() { Composite c(data, bad); }) ==
                    "Unknown algorithm for choosing initial centers.");

        nuvik::IndexParams p = params_of(nuvik::INDEX_COMPOSITE);
        p["trees"] = 2;
        p["branching"] = 8;
        nuvik::Index<D> facade(data, p);
        facade.buildIndex();
        // The algorithm, trees and branching set above: the parameters come back as given, with no
        // defaults added.
        expect_true(facade.getIndex()->getParameters().size() == 3);
        std::vector<std::size_t> idx(2);
        std::vector<double> dist(2);
        IdMat im(idx.data(), 1, 2);
        Mat dm(dist.data(), 1, 2);
        // A query on a point: both parts find it, so it comes twice.
        expect_true(facade.knnSearch(points.rows(17, 1), im, dm, 2, nuvik::SearchParams(16)) == 2);
        expect_true((idx[0] == 17 && idx[1] == 17 && dist[0] == 0 && dist[1] == 0));
    }

    test_that("each query gets what the two parts offer: their union for a radius")
    {
        Rcpp::RNGScope scope;
        set_seed(12);
        Clustered points(660, 3, 6);
        Mat data = points.rows(0, 600), queries = points.rows(600, 60);
        nuvik::IndexParams p = params_of(nuvik::INDEX_COMPOSITE);
        p["branching"] = 4;

        // The parts, built alone in the composite's order from the same seed.
        set_seed(30);
        Composite composite(data, p);
        composite.buildIndex();
        // The composite builds its k-means tree before its forest, although it creates the forest
        // first. The separate parts have to use the generator in that same build order, or their
        // trees would differ from the composite's and the unions below would not match.
        set_seed(30);
        nuvik::KMeansIndex<D> kmeans(data, p);
        kmeans.buildIndex();
        nuvik::KDTreeIndex<D> forest(data, p);
        forest.buildIndex();

        const float r = 0.02f;
        const Neighbourhoods both = radius(composite, queries, r, 8);
        const Neighbourhoods a = radius(kmeans, queries, r, 8), b = radius(forest, queries, r, 8);
        const Neighbourhoods exact = radius(kmeans, queries, r, -1);
        // The union has to hold for each query, so it starts true and is and-ed. The other two
        // need one query that shows the effect, so they start false and are or-ed.
        bool unions = true, twice = false, partial = false;
        for (std::size_t i = 0; i < queries.rows; ++i) {
            // The two lists are joined with duplicates kept. Sorting then gives the order radius()
            // uses for both[i], so the comparison also checks how often each point is listed.
            Neighbourhoods::value_type merged(a[i]);
            merged.insert(merged.end(), b[i].begin(), b[i].end());
            std::sort(merged.begin(), merged.end());
            unions = unions && merged == both[i];
            twice = twice || std::adjacent_find(both[i].begin(), both[i].end()) != both[i].end();
            partial = partial || a[i] != b[i];
        }
        expect_true(unions);
        expect_true(twice);    // points both parts found are listed twice
        expect_true(partial);  // and the parts do find different points
        // Shows that 8 checks do cut the k-means search short; otherwise the union would have been
        // tested on complete results alone.
        expect_true(exact != a);
    }

    test_that("additions, removals and copies reach both parts; results are ids after a rebuild")
    {
        Rcpp::RNGScope scope;
        set_seed(9);
        Clustered points(420, 3, 5);
        // Rows 0 to 299 are indexed, 300 to 399 are queries, 400 to 404 and 405 to 419 are added
        // later, so no query is ever a row of the index.
        Mat data = points.rows(0, 300), queries = points.rows(300, 100);
        Mat extra = points.rows(400, 5), more = points.rows(405, 15);
        nuvik::IndexParams p = params_of(nuvik::INDEX_COMPOSITE);
        p["branching"] = 8;
        Composite composite(data, p);
        composite.buildIndex();
        nuvik::LinearIndex<D> linear(data);
        linear.buildIndex();
        // checks -1: the k-means part is exact, so the first neighbour is.
        auto first = [&](const nuvik::NNIndex<D>& index) { return knn(index, queries, 1, -1); };
        // One neighbour per query is compared because a point found by both parts is listed twice,
        // which would shift the second neighbour away from the linear scan's.
        expect_true(first(composite) == first(linear));

        // Includes the first and the last row, the ends where a mix-up of ids and positions would
        // show.
        const std::size_t gone[] = {0, 5, 17, 150, 299};
        for (std::size_t id : gone) {
            composite.removePoint(id);
            linear.removePoint(id);
        }
        expect_true(composite.size() == 295);
        expect_true(first(composite) == first(linear));
        // The rebuild moves the points; their ids stay.
        composite.buildIndex();
        linear.buildIndex();
        const Knn after = first(composite);
        expect_true(after == first(linear));
        expect_true(std::find(after.idx.begin(), after.idx.end(), 5) == after.idx.end());

        // New rows get the next ids in both parts: each lists them twice.
        composite.addPoints(extra, 2);
        linear.addPoints(extra, 2);
        // 295 rows plus 5. The new ids run from 300 to 304: they go on from the highest id given
        // out, not from the number of rows left.
        expect_true(composite.size() == 300);
        const Knn twice = knn(composite, extra, 2, -1);
        bool each_twice = true;
        for (std::size_t i = 0; i < 5; ++i) {
            each_twice = each_twice && twice.idx[2 * i] == 300 + i && twice.idx[2 * i + 1] == 300 + i;
        }
        expect_true(each_twice);
        // Compares addresses: the index refers to the caller's row instead of copying it, so added
        // data must stay alive as long as the index.
        expect_true(composite.getPoint(302) == extra[2]);
        // Past the threshold both parts rebuild.
        composite.addPoints(more, 1.01f);
        linear.addPoints(more, 1.01f);
        // 315 rows are more than 1.01 times the 295 of the last build. Both parts were rebuilt and
        // still agree with the linear scan.
        expect_true(first(composite) == first(linear));

        std::unique_ptr<nuvik::NNIndex<D> > copy(composite.clone());
        expect_true(first(*copy) == first(composite));
        // The row removed was the first query's nearest before the additions. Only the copy's
        // answers may change; the original must still match the linear scan, so the two cannot
        // share their record of removed rows.
        copy->removePoint(after.idx[0]);
        expect_true(first(*copy) != first(composite));
        expect_true(first(composite) == first(linear));
    }

    test_that("an interrupted build leaves it refusing searches until it is built again")
    {
        Rcpp::RNGScope scope;
        set_seed(14);
        Clustered points(320, 3, 4);
        Mat data = points.rows(0, 300), queries = points.rows(300, 20);
        Composite composite(data, params_of(nuvik::INDEX_COMPOSITE));
        composite.buildIndex();
        const Knn before = knn(composite, queries, 3, 32);

        expect_true(interrupted([&]() { composite.buildIndex(); }));
        expect_true(message_of([&]() { knn(composite, queries, 3, 32); }) == INCOMPLETE);
        expect_true(message_of([&]() { radius(composite, queries, 0.1f, 32); }) == INCOMPLETE);
        // The copy is expected to throw; the delete is there so that a copy made after all would
        // not leak.
        expect_true(message_of([&]() { delete composite.clone(); }) == INCOMPLETE);
        expect_true(message_of([&]() { composite.addPoints(queries, 2); }) == INCOMPLETE);
        composite.buildIndex();
        // 20 queries with 3 neighbours each: the rebuild has made the index searchable again.
        expect_true(knn(composite, queries, 3, 32).found == 60);

        // An addition interrupted in the tree's rebuild: both parts keep the rows.
        expect_true(interrupted([&]() { composite.addPoints(queries, 1.01f); }));
        expect_true(message_of([&]() { knn(composite, queries, 3, 32); }) == INCOMPLETE);
        composite.buildIndex();
        // 300 rows plus the 20 of the interrupted addition. The addition refused earlier, while
        // the index was incomplete, left nothing behind, or there would be 340.
        expect_true(composite.size() == 320);
        const Knn found = knn(composite, queries, 2, -1);
        bool own = true;
        // The queries are now rows 300 to 319, so each one's nearest point is itself. Finding its
        // id in both slots shows that each part holds the added row under the same id.
        for (std::size_t i = 0; i < 20; ++i) own = own && found.idx[2 * i] == 300 + i && found.idx[2 * i + 1] == 300 + i;
        expect_true(own);
    }
}
