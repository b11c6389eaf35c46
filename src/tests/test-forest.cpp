// The randomized k-d forest (nuvik/extra/): its build, search, insertion,
// memory count and factory entry.
#include "nuvik/instances.h"
#include "test-helpers.h"

#include <testthat.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace test_helpers;

namespace {

// Distances here are sums of squared differences, so the bounds worked out in the tests are
// squares too, such as 0.16 for a gap of 0.4.
typedef nuvik::L2<double> D;
typedef nuvik::KDTreeIndex<D> Forest;
typedef nuvik::Matrix<double> Mat;
typedef Forest::Node Node;

// The value under "trees" has to be stored as an int. The parameter lookup does not convert: the
// factory test at the end stores 2.0f there and expects a bad_any_cast.
nuvik::IndexParams forest_params(int trees)
{
    nuvik::IndexParams p;
    p["algorithm"] = nuvik::INDEX_KDTREE;
    p["trees"] = trees;
    return p;
}

// Read access to the trees for the tests; every walk is iterative, so that
// deep trees can be inspected too.
class ForestProbe : public Forest {
public:
    // This sets the parameters but builds nothing, so the tests call buildIndex before they look
    // at the trees. The index refers to the caller's rows by pointer, so the array behind data has
    // to outlive the probe.
    ForestProbe(const Mat& data, int trees) : Forest(data, forest_params(trees)) {}
    // Copying is how a test looks inside a forest it did not create as a probe, such as one that
    // came from the factory.
    explicit ForestProbe(const Forest& other) : Forest(other) {}

    int treeCount() const { return static_cast<int>(roots_.size()); }
    const Node* root(int t) const { return roots_[t]; }
    std::size_t sizeAtBuild() const { return size_at_build_; }
    int poolBytes() const { return pool_.used_bytes_ + pool_.wasted_bytes_; }
    // Meant to be asked after a build: both work arrays for means and variances must be gone by
    // then.
    bool scratchReleased() const { return sample_mean_ == nullptr && sample_var_ == nullptr; }

    // Tree t in pre-order: cut dimension and value of inner nodes, -1 and
    // the position of leaves.
    std::vector<double> fingerprint(int t) const
    {
        // Each node adds two numbers. Since -1 marks the leaves and the order is fixed, two equal
        // vectors mean the same shape, the same cuts and the same point in each leaf.
        std::vector<double> out;
        walk(t, [&](const Node* n, int) {
            // A leaf has no low child and reuses cut_dim_ for the position of its point, so the
            // field must not be read as a dimension before this test.
            const bool leaf = n->low_child_ == nullptr;
            out.push_back(leaf ? -1 : n->cut_dim_);
            out.push_back(leaf ? n->cut_dim_ : n->cut_value_);
        });
        return out;
    }

    // Leaf positions of tree t from left to right.
    std::vector<int> leaves(int t) const
    {
        std::vector<int> out;
        // The walk visits the low subtree before the high one, which is what makes the order of
        // the pushes run from left to right.
        walk(t, [&](const Node* n, int) {
            if (n->low_child_ == nullptr) out.push_back(n->cut_dim_);
        });
        return out;
    }

    // The root must be an inner node. A tree of one point has no low child, and leafCount needs a
    // node to start from.
    int lowLeaves(int t) const { return leafCount(roots_[t]->low_child_); }

    // Depth counts edges from the root, so a tree with a single leaf has depth 0, and so does an
    // empty one.
    int depth(int t) const
    {
        int best = 0;
        walk(t, [&](const Node*, int d) { best = std::max(best, d); });
        return best;
    }

    // Every tree: inner nodes have both children, the leaves hold each
    // position exactly once and point at that position's row.
    bool consistent() const
    {
        bool ok = true;
        for (int t = 0; t < treeCount(); ++t) {
            // One counter per point now in the index, inserted ones included. With no points the
            // vector is empty and the walk does nothing, so an empty forest counts as consistent.
            std::vector<int> seen(size_, 0);
            walk(t, [&](const Node* n, int) {
                if ((n->low_child_ == nullptr) != (n->high_child_ == nullptr)) ok = false;
                if (n->low_child_ != nullptr) return;
                const int p = n->cut_dim_;
                // The range is tested first because p indexes both points_ here and seen below.
                // The pointer comparison checks that the leaf refers to the row itself and not
                // merely to equal values.
                if (p < 0 || p >= static_cast<int>(size_) || n->point_ != points_[p]) {
                    ok = false;
                    return;
                }
                ++seen[p];
            });
            // A count of 0 is a point the tree lost and a count of 2 or more is one stored twice;
            // either makes the result false.
            for (int s : seen) ok = ok && s == 1;
        }
        return ok;
    }

    // Whether every inner node of tree t sends count / 2 of its leaves low.
    bool halves(int t) const
    {
        bool ok = true;
        walk(t, [&](const Node* n, int) {
            if (n->low_child_ == nullptr) return;
            const int low = leafCount(n->low_child_), high = leafCount(n->high_child_);
            // Integer division gives the odd point to the high side: 9 leaves split into 4 and 5.
            // Leaves are counted afresh at each inner node, which is slow for large or deep trees
            // but needs no extra state.
            ok = ok && low == (low + high) / 2;
        });
        return ok;
    }

private:
    // Calls f with each node and its depth, parents before children. The pending nodes are kept in
    // a vector instead of on the call stack, so a chain of 10000 nodes is no problem.
    template <typename F>
    void walk(int t, F f) const
    {
        if (roots_[t] == nullptr) return;
        std::vector<std::pair<const Node*, int> > todo(1, std::make_pair(roots_[t], 0));
        while (!todo.empty()) {
            const Node* n = todo.back().first;
            const int d = todo.back().second;
            todo.pop_back();
            f(n, d);
            if (n->low_child_ == nullptr) continue;
            // The high child goes in first so that the low child comes off the stack first. Both
            // fingerprint and leaves depend on this order.
            todo.push_back(std::make_pair(n->high_child_, d + 1));
            todo.push_back(std::make_pair(n->low_child_, d + 1));
        }
    }

    // Counts with its own stack for the same reason as walk; the order of visits does not matter
    // here. The node passed in must not be null.
    static int leafCount(const Node* n)
    {
        int c = 0;
        std::vector<const Node*> todo(1, n);
        while (!todo.empty()) {
            const Node* m = todo.back();
            todo.pop_back();
            if (m->low_child_ == nullptr) {
                ++c;
                continue;
            }
            todo.push_back(m->low_child_);
            todo.push_back(m->high_child_);
        }
        return c;
    }
};

// The values come from R's random number stream, so the caller needs an active RNGScope, and the
// result depends on the seed and on all draws made before.
std::vector<double> gaussian_rows(int n, int d)
{
    // The cast makes the product a std::size_t, so it is not computed in int.
    std::vector<double> v(static_cast<std::size_t>(n) * d);
    for (double& x : v) x = norm_rand();
    return v;
}

// n reference and nq query rows of d standard normal coordinates, drawn
// after set.seed(seed).
struct Sample {
    Sample(int seed, int n, int nq, int d_) : d(d_)
    {
        set_seed(seed);
        // References are drawn before queries from one stream, so changing n also changes the
        // query points that a given seed yields.
        v = gaussian_rows(n, d);
        q = gaussian_rows(nq, d);
    }
    // The matrix points into v and owns nothing: the Sample must live as long as any index built
    // on it. The row count is derived from the length, which needs d to be above zero.
    Mat data() { return Mat(v.data(), v.size() / d, d); }
    Mat queries() { return Mat(q.data(), q.size() / d, d); }

    std::size_t d;
    std::vector<double> v, q;
};

// Row i of the results starts at i * k in both vectors, while found is a single total over all
// queries.
struct Knn {
    std::vector<std::size_t> idx;
    std::vector<double> dist;
    int found;
};

Knn knn(const nuvik::NNIndex<D>& index, const Mat& q, std::size_t k, int checks)
{
    Knn out;
    // Slots the search does not fill keep these start values, 999999 and -1, which lets a test
    // tell an untouched slot from a real result.
    out.idx.assign(q.rows * k, 999999);
    out.dist.assign(q.rows * k, -1);
    // Both matrices are views of the vectors in out, so the search writes its results straight
    // into them.
    Mat dm(out.dist.data(), q.rows, k);
    nuvik::Matrix<std::size_t> im(out.idx.data(), q.rows, k);
    out.found = index.knnSearch(q, im, dm, k, nuvik::SearchParams(checks));
    return out;
}

// Share of the exact neighbours found, and whether every reported distance
// is the true distance of the reported point.
struct Quality {
    double recall;
    bool true_distances;
};

Quality quality(const Knn& r, const Knn& exact, const std::vector<double>& v,
                const std::vector<double>& q, std::size_t d, std::size_t k)
{
    const std::size_t nq = q.size() / d, n = v.size() / d;
    Quality out = {0, true};
    int hits = 0;
    for (std::size_t i = 0; i < nq; ++i) {
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t p = r.idx[i * k + j];
            // The test p < n comes before the distance is computed, so an unfilled slot holding
            // 999999 is never used to index v. The distances are compared exactly, as the index is
            // expected to report the very value the functor returns.
            out.true_distances = out.true_distances && p < n &&
                                 r.dist[i * k + j] == D()(&v[p * d], &q[i * d], d);
            // A hit counts wherever the point stands among the k exact neighbours, so a different
            // order of the same points costs no recall.
            for (std::size_t t = 0; t < k; ++t) hits += exact.idx[i * k + t] == p;
        }
    }
    out.recall = hits / static_cast<double>(nq * k);
    return out;
}

// A k-NN collector that records every point offered to it.
struct Recording : nuvik::KNNSimpleResultSet<double> {
    // Kept in the order of arrival, which the test of the far sides compares directly.
    std::vector<std::size_t> offered;
    explicit Recording(std::size_t k) : nuvik::KNNSimpleResultSet<double>(k) {}
    // The index is noted before the base class decides whether to keep the point, so offers that
    // are too far away are recorded as well.
    void addPoint(double dist, std::size_t index)
    {
        offered.push_back(index);
        nuvik::KNNSimpleResultSet<double>::addPoint(dist, index);
    }
    bool distinct() const
    {
        // Sorting a copy brings repeats side by side and leaves the recorded order untouched.
        std::vector<std::size_t> s(offered);
        std::sort(s.begin(), s.end());
        return std::adjacent_find(s.begin(), s.end()) == s.end();
    }
};

}  // namespace

context("randomized k-d forest build")
{
    test_that("draws: none for one point, size - 1 per shuffle and one per split")
    {
        Rcpp::RNGScope scope;
        struct Case { int n, d, trees; bool same; int draws; };
        // A tree over n points has n - 1 splits, so with coordinates it costs 2 * (n - 1) draws.
        // For 60 points and 3 trees that is 3 * 2 * 59 = 354; for 5 points without coordinates
        // only the shuffles remain, 2 * 4 = 8.
        const Case cases[] = {
            {0, 3, 4, false, 0},     {1, 3, 4, false, 0},     {2, 3, 1, false, 2},
            {2, 3, 4, false, 8},     {60, 3, 3, false, 354},  {250, 8, 2, false, 996},
            {300, 2, 2, true, 1196}, {10, 3, 0, false, 0},    {10, 3, -2, false, 0},
            // Without coordinates there is no dimension to draw: shuffles only.
            {5, 0, 2, false, 8},
        };
        set_seed(1);
        for (const Case& c : cases) {
            std::vector<double> v = c.same ? std::vector<double>(c.n * c.d, 2.0)
                                           : gaussian_rows(c.n, c.d);
            v.push_back(0);  // a row to point at when there are no coordinates
            ForestProbe index(Mat(v.data(), c.n, c.d), c.trees);
            expect_true(draws_exactly([&]() { index.buildIndex(); }, c.draws));
            // A negative number of trees is treated like zero and gives a forest without roots.
            expect_true(index.treeCount() == std::max(c.trees, 0));
            expect_true(index.consistent());
            expect_true(index.scratchReleased());
            // The same seed, the same trees.
            ForestProbe again(Mat(v.data(), c.n, c.d), c.trees);
            // The comparison holds only if the first build, run inside draws_exactly, began from
            // this same seed, so the number here is tied to that helper.
            set_seed(17);
            again.buildIndex();
            for (int t = 0; t < again.treeCount(); ++t) {
                expect_true(again.fingerprint(t) == index.fingerprint(t));
            }
        }
    }

    test_that("two points cut at their mean in one of the five widest dimensions")
    {
        Rcpp::RNGScope scope;
        // Spreads grow with the coordinate of the second point; the five
        // widest, in order, are dimensions 1, 3, 5, 6, 2. Equal spreads keep
        // the lower dimension in front; with 3 dimensions all 3 are drawn from.
        struct Case { std::vector<double> far; std::vector<int> top; };
        const Case cases[] = {{{1, 7, 3, 6, 2, 5, 4}, {1, 3, 5, 6, 2}},
                              {{2, 2, 2, 2, 2, 2, 2}, {0, 1, 2, 3, 4}},
                              {{1, 3, 2}, {1, 2, 0}}};
        for (const Case& c : cases) {
            const std::size_t d = c.far.size();
            std::vector<double> v(d, 0.0);
            v.insert(v.end(), c.far.begin(), c.far.end());
            for (int s = 1; s <= 12; ++s) {
                set_seed(s);
                // The draws are read ahead and the seed is set again below, so the build consumes
                // the same two numbers and its choice can be predicted.
                const std::vector<double> u = r_runif(2);  // the shuffle's, the split's
                ForestProbe index(Mat(v.data(), 2, d), 1);
                set_seed(s);
                index.buildIndex();
                // The second draw is scaled to a place in the list of candidates. With five of
                // them and a draw of 0.5 this is place 2, dimension 5 in the first case.
                const int dim = c.top[static_cast<int>(c.top.size() * u[1])];
                const Node* root = index.root(0);
                expect_true(root->cut_dim_ == dim);
                expect_true(root->cut_value_ == c.far[dim] / 2);
                // The first point is all zeros and the second is positive everywhere, so position
                // 0 lies below any of these cuts, whichever way the shuffle went.
                expect_true((root->low_child_->cut_dim_ == 0 && root->high_child_->cut_dim_ == 1));
            }
        }
    }

    test_that("each tree's shuffle continues from the order the previous one left")
    {
        Rcpp::RNGScope scope;
        // Identical points: nothing moves in a partition and every split
        // halves, so the leaves of tree t show the order after t + 1 shuffles.
        const int n = 9, trees = 3;
        std::vector<double> v(n * 2, 2.0);
        for (int s = 1; s <= 5; ++s) {
            set_seed(s);
            // Each tree takes n - 1 draws for its shuffle and n - 1 for its splits, here 16 per
            // tree and 48 in all.
            const std::vector<double> u = r_runif(trees * 2 * (n - 1));
            ForestProbe index(Mat(v.data(), n, 2), trees);
            set_seed(s);
            index.buildIndex();
            // The order is set up once, outside the loop over the trees. Resetting it for each
            // tree would model independent shuffles, which is not what the build does.
            std::vector<int> ind(n);
            for (int i = 0; i < n; ++i) ind[i] = i;
            std::size_t next = 0;
            for (int t = 0; t < trees; ++t) {
                for (int i = 1; i < n; ++i) {
                    // Entry i changes places with one of the entries 0 to i, itself included. The
                    // direction of the loop matters, as another form of shuffle would use the same
                    // draws to reach a different order.
                    std::swap(ind[i], ind[static_cast<int>(std::floor(u[next++] * (i + 1)))]);
                }
                next += n - 1;  // the splits' draws
                expect_true(index.leaves(t) == ind);
                expect_true(index.halves(t));
            }
        }
    }

    test_that("the cut is the mean of the first 101 shuffled points, times 1/101")
    {
        Rcpp::RNGScope scope;
        const int n = 150;
        bool reciprocal_differs = false;  // from dividing by 101, for some seed
        for (int s = 1; s <= 40; ++s) {
            std::vector<double> v = gaussian_rows(n, 1);
            set_seed(s);
            // The shuffle's draws are enough. With one dimension the split's own draw cannot
            // change which dimension is cut.
            const std::vector<double> u = r_runif(n - 1);
            std::vector<int> ind(n);
            for (int i = 0; i < n; ++i) ind[i] = i;
            for (int i = 1; i < n; ++i) {
                std::swap(ind[i], ind[static_cast<int>(std::floor(u[i - 1] * (i + 1)))]);
            }
            double sum = 0;
            // The sum runs in shuffled order because floating point addition depends on the order,
            // and the result is compared for exact equality.
            for (int j = 0; j < 101; ++j) sum += v[ind[j]];
            const double mean = sum * (1.0 / 101);
            // Multiplying by the reciprocal and dividing can round differently. At least one seed
            // has to show the difference, or the test could not tell the two formulas apart.
            reciprocal_differs = reciprocal_differs || mean != sum / 101;
            int below = 0;
            // All 150 points are counted, not just the sampled 101: the sample fixes the cut, but
            // every point is then placed by it.
            for (int i = 0; i < n; ++i) below += v[i] < mean;

            ForestProbe index(Mat(v.data(), n, 1), 1);
            set_seed(s);
            index.buildIndex();
            expect_true(index.root(0)->cut_value_ == mean);
            expect_true(index.lowLeaves(0) == below);
        }
        expect_true(reciprocal_differs);
    }

    test_that("the split offset keeps the points at the cut together where it can")
    {
        Rcpp::RNGScope scope;
        // 64 points in one dimension whose mean is exactly 1: `below` under
        // it, `at` on it, the rest above (at 3, or at 2 when fewer lie above).
        // The low side takes lim1 when that passes half, lim2 when that stays
        // under half, else half; points that all miss the mean are halved.
        struct Case { int below, at; double low_value, high_value; int low_leaves; };
        // With lim1 the count below the cut and lim2 the count up to and including it, half is 32.
        // Case one has lim1 = 34, above half, so 34 go low. Case two has lim1 = 17 and lim2 = 30,
        // so 30 go low. Case three has 16 and 56 on either side of half, so 32 go low.
        const Case cases[] = {{34, 13, 0, 3, 34}, {17, 13, -1, 2, 30}, {16, 40, 0, 3, 32}};
        for (const Case& c : cases) {
            std::vector<double> v(c.below, c.low_value);
            v.resize(c.below + c.at, 1.0);
            v.resize(64, c.high_value);
            ForestProbe index(Mat(v.data(), 64, 1), 1);
            // No seed is needed: 64 points all fit into the sample, their sum is exact in any
            // order, and there is one dimension to choose.
            index.buildIndex();
            expect_true(index.root(0)->cut_value_ == 1);
            expect_true(index.lowLeaves(0) == c.low_leaves);
        }
        // A hundred copies of 0.1 sum to a mean just below 0.1.
        std::vector<double> same(100, 0.1);
        ForestProbe index(Mat(same.data(), 100, 1), 1);
        index.buildIndex();
        // Every point lies above the cut, so both limits are 0 and following them would leave the
        // low side empty. Halving keeps the recursion going down.
        expect_true((index.root(0)->cut_value_ < 0.1 && index.halves(0)));
    }

    test_that("coordinates that are not numbers never stop a build or a search")
    {
        Rcpp::RNGScope scope;
        set_seed(5);
        const int n = 300, d = 3;
        std::vector<double> v = gaussian_rows(n, d);
        for (std::size_t i = 0; i < v.size(); i += 7) v[i] = NAN;
        for (int i = 0; i < 10 * d; ++i) v[i] = NAN;                  // whole rows
        for (int i = 0; i < n; ++i) v[i * d + 2] = NAN;               // a whole column
        std::vector<double> q = gaussian_rows(20, d);
        // The first query loses its first coordinate, and the second query its last two.
        q[0] = q[4] = q[5] = NAN;
        ForestProbe index(Mat(v.data(), n, d), 4);
        index.buildIndex();
        expect_true(index.consistent());
        for (int checks : {-1, 1, 64, 100000}) {
            Knn r = knn(index, Mat(q.data(), 20, d), 3, checks);
            // Which neighbours come back is left open with such data. The test asks that the call
            // returns and reports no more than 20 * 3 results.
            expect_true(r.found <= 60);
        }
        // A threshold of 0 inserts the points one at a time into the existing trees, so descent
        // and leaf splitting also meet coordinates that are not numbers.
        index.addPoints(Mat(q.data(), 20, d), 0);
        expect_true(index.consistent());
        Knn r = knn(index, Mat(q.data(), 20, d), 3, 64);
        expect_true(r.found <= 60);
    }
}

context("randomized k-d forest search")
{
    test_that("recall against the linear scan rises with checks; distances are true")
    {
        Rcpp::RNGScope scope;
        const int nq = 100, k = 5;
        Sample s(52, 2000, nq, 4);
        Mat data = s.data(), qm = s.queries();
        nuvik::LinearIndex<D> lin(data);
        Knn exact = knn(lin, qm, k, -1);
        Forest index(data, forest_params(4));
        index.buildIndex();
        double last = -1;
        bool rising = true, true_distances = true;
        // The last budget, 8000, is four trees times 2000 points, so it cannot be what ends the
        // search. Neighbours still missing then are lost to pruning, which is why the final check
        // asks for more than 0.99 and not for 1.
        for (int checks : {1, 4, 16, 64, 256, 1024, 8000}) {
            Quality got = quality(knn(index, qm, k, checks), exact, s.v, s.q, s.d, k);
            true_distances = true_distances && got.true_distances;
            rising = rising && got.recall >= last;
            last = got.recall;
        }
        expect_true(true_distances);
        expect_true(rising);
        expect_true(last > 0.99);

        // Radius search: only true neighbours, at their true distances.
        std::vector<std::vector<std::size_t> > fi, li;
        std::vector<std::vector<double> > fd, ld;
        nuvik::SearchParams p(256);
        index.radiusSearch(qm, fi, fd, 0.3f, p);
        lin.radiusSearch(qm, li, ld, 0.3f, p);
        bool subset = true;
        for (int i = 0; i < nq; ++i) {
            for (std::size_t j = 0; j < fi[i].size(); ++j) {
                // For a point absent from the linear result, at equals the length of the list, so
                // the length is tested before ld is read.
                std::size_t at = std::find(li[i].begin(), li[i].end(), fi[i][j]) - li[i].begin();
                subset = subset && at < li[i].size() && ld[i][at] == fd[i][j];
            }
        }
        // A subset is all that can be asked, since a search with a budget of 256 may miss points
        // inside the radius.
        expect_true(subset);
    }

    test_that("checks -1 searches the first tree only, and is not exact")
    {
        Rcpp::RNGScope scope;
        const int k = 3;
        Sample s(61, 2000, 200, 2);
        Mat data = s.data(), qm = s.queries();
        ForestProbe one(data, 1), four(data, 4);
        set_seed(62);
        one.buildIndex();
        // Seeding again before the second build gives both forests the same first tree, as the
        // first tree's draws come before those of the other three.
        set_seed(62);
        four.buildIndex();
        expect_true(one.fingerprint(0) == four.fingerprint(0));
        Knn a = knn(one, qm, k, -1), b = knn(four, qm, k, -1);
        expect_true((a.idx == b.idx && a.dist == b.dist));

        // The bound counts a dimension again at every cut in it, so a nearer
        // point behind such a cut can be missed; what is found is true.
        nuvik::LinearIndex<D> lin(data);
        Knn exact = knn(lin, qm, k, -1);
        Quality got = quality(a, exact, s.v, s.q, s.d, k);
        expect_true(got.true_distances);
        expect_true(got.recall < 1);
        // The lower limit keeps the test from passing on a search that returns true distances but
        // hardly any of the nearest points.
        expect_true(got.recall > 0.5);
    }

    test_that("far sides: the single-tree search tests the parent's bound, the other their own")
    {
        Rcpp::RNGScope scope;
        // Cuts at 11/3 and 0.5. The nearest point, 1, leaves a worst distance
        // of 0.01, below both far sides' own bounds (0.16 and 7.6), yet above
        // their parents' bound 0: the single-tree search enters both, nearer
        // first; the budgeted search, with budget to spare, enters neither.
        double pts[] = {0, 1, 10};
        double q[] = {0.9};
        Forest index(Mat(pts, 3, 1), forest_params(1));
        index.buildIndex();
        // Room for one point means that the first offer, at 0.01, already fills the collector and
        // sets the worst distance used for pruning.
        Recording single(1), budgeted(1);
        index.findNeighbors(single, q, nuvik::SearchParams(-1));
        // The budget equals the number of points, so leaving out points 0 and 2 must come from
        // their bounds and not from running out of checks.
        index.findNeighbors(budgeted, q, nuvik::SearchParams(3));
        const std::vector<std::size_t> all = {1, 0, 2}, nearest = {1};
        expect_true(single.offered == all);
        expect_true(budgeted.offered == nearest);
    }

    test_that("each point is examined once; past the budget only until the collector is full")
    {
        Rcpp::RNGScope scope;
        const int d = 3;
        Sample s(71, 500, 10, d);
        const std::vector<double>& q = s.q;
        Forest index(s.data(), forest_params(6));
        index.buildIndex();
        for (int i = 0; i < 10; ++i) {
            for (std::size_t k : {1, 5}) {
                for (int checks : {1, 5, 40, 2000}) {
                    Recording r(k);
                    index.findNeighbors(r, &q[i * d], nuvik::SearchParams(checks));
                    expect_true(r.distinct());
                    // The larger of the two limits applies: with checks 1 and k = 5 the search
                    // goes on to five points, while with checks 40 it may offer up to 40.
                    expect_true(r.offered.size() <= std::max<std::size_t>(checks, k));
                    // Below the budget nothing stops the first descents.
                    if (checks == 1) expect_true(r.offered.size() == k);
                }
            }
        }
        // Three points reached through six trees, five wanted: each offered once.
        Forest small(Mat(s.v.data(), 3, d), forest_params(6));
        small.buildIndex();
        Recording r(5);
        small.findNeighbors(r, &q[0], nuvik::SearchParams(1));
        // The collector can never fill, so the search has to end by running out of nodes, and
        // points met again in later trees must be skipped.
        expect_true((r.offered.size() == 3 && r.distinct()));
    }

    test_that("removed points are never returned and cost no budget")
    {
        Rcpp::RNGScope scope;
        const int n = 600, nq = 40;
        Sample s(81, n, nq, 2);
        Mat qm = s.queries();
        Forest index(s.data(), forest_params(4));
        index.buildIndex();
        for (int i = 0; i < n; i += 2) index.removePoint(i);
        for (int checks : {-1, 1, 32, 5000}) {
            Knn r = knn(index, qm, 6, checks);
            bool odd = true;
            // An unfilled slot holds 999999, which is odd and passes this test, so the check of
            // found below is what shows that the slots were filled.
            for (std::size_t j = 0; j < r.idx.size(); ++j) odd = odd && r.idx[j] % 2 == 1;
            expect_true(odd);
            // Even with a budget of 1 all 240 results are required: removed points met on the way
            // must neither use up the budget nor fill a slot.
            if (checks > 0) expect_true(r.found == 6 * nq);
        }
        for (int i = 1; i < n; i += 2) index.removePoint(i);
        // With every point removed the collector stays empty, so these calls also show that the
        // search ends without reaching its wanted count.
        expect_true(knn(index, qm, 1, 10).found == 0);
        expect_true(knn(index, qm, 1, -1).found == 0);
    }

    test_that("a clone searches like the original, also once the original is gone")
    {
        Rcpp::RNGScope scope;
        Sample s(91, 400, 30, 3);
        Mat qm = s.queries();
        ForestProbe* original = new ForestProbe(s.data(), 3);
        original->buildIndex();
        nuvik::NNIndex<D>* cloned = original->clone();
        ForestProbe copy(*original);
        expect_true(cloned->usedMemory() == original->usedMemory());
        expect_true(copy.consistent());
        for (int t = 0; t < 3; ++t) expect_true(copy.fingerprint(t) == original->fingerprint(t));
        // Results are taken while the original exists, both with a budget and with checks -1, as
        // the two modes take different search paths.
        Knn before = knn(*original, qm, 4, 16), exact_before = knn(*original, qm, 4, -1);
        // This destroys the original's trees, so the clone must have nodes of its own. The rows
        // themselves belong to s and stay valid for it.
        delete original;
        Knn after = knn(*cloned, qm, 4, 16), exact_after = knn(*cloned, qm, 4, -1);
        expect_true((after.idx == before.idx && after.dist == before.dist));
        expect_true((exact_after.idx == exact_before.idx && exact_after.dist == exact_before.dist));
        delete cloned;
    }

    test_that("an empty dataset finds nothing, then grows by insertion or rebuild")
    {
        Rcpp::RNGScope scope;
        double none[1] = {0};
        double rows[] = {0, 0, 3, 4, 1, 1};
        double q[] = {2.9, 4.1};
        for (float threshold : {0.0f, 2.0f}) {
            ForestProbe index(Mat(none, 0, 2), 2);
            index.buildIndex();
            for (int checks : {-1, 32}) {
                Knn r = knn(index, Mat(q, 1, 2), 2, checks);
                // The start values are still in place, so an empty index writes nothing into the
                // result matrices.
                expect_true((r.found == 0 && r.dist[0] == -1 && r.idx[0] == 999999));
            }
            std::vector<std::vector<std::size_t> > ri;
            std::vector<std::vector<double> > rd;
            nuvik::SearchParams p;
            expect_true(index.radiusSearch(Mat(q, 1, 2), ri, rd, 100.0f, p) == 0);

            index.addPoints(Mat(rows, 3, 2), threshold);
            // With threshold 2 the build size of 0 is outgrown at once and the trees are rebuilt
            // over 3 points. With threshold 0 the points are inserted and the build size stays 0.
            expect_true(index.sizeAtBuild() == (threshold > 1 ? 3u : 0u));
            expect_true(index.consistent());
            Knn r = knn(index, Mat(q, 1, 2), 3, 32);
            // The squared distances from (2.9, 4.1) are 0.02 to row 1, 13.22 to row 2 and 25.22 to
            // row 0, which gives the order expected here.
            expect_true((r.found == 3 && r.idx[0] == 1 && r.idx[1] == 2 && r.idx[2] == 0));
        }
    }
}

context("randomized k-d forest insertion and memory")
{
    test_that("an inserted point splits its leaf where the two differ most")
    {
        Rcpp::RNGScope scope;
        // Against the leaf point (3, 4): equal points cut at 3 in dimension 0
        // with the new point high; a tie between dimensions goes to the first.
        struct Case { double x, y; int dim; double cut; bool new_high; };
        // The cut lies midway between the two values in the chosen dimension. For (3, 9) the
        // differences from the leaf are 0 and 5, so dimension 1 is cut at (4 + 9) / 2 = 6.5; for
        // (5, 6) both are 2, so dimension 0 is cut at 4.
        const Case cases[] = {{3, 4, 0, 3, true},  {3, 9, 1, 6.5, true}, {1, 4, 0, 2, false},
                              {3, -1, 1, 1.5, false}, {5, 6, 0, 4, true}};
        double leaf[] = {3, 4};
        for (const Case& c : cases) {
            double added[] = {c.x, c.y};
            ForestProbe index(Mat(leaf, 1, 2), 2);
            index.buildIndex();
            // Insertion draws no random numbers, so both trees, each a single leaf before, must
            // end up with the same split.
            expect_true(draws_exactly([&]() { index.addPoints(Mat(added, 1, 2), 0); }, 0));
            for (int t = 0; t < 2; ++t) {
                const Node* root = index.root(t);
                expect_true((root->cut_dim_ == c.dim && root->cut_value_ == c.cut));
                const Node* mine = c.new_high ? root->high_child_ : root->low_child_;
                const Node* theirs = c.new_high ? root->low_child_ : root->high_child_;
                // The new point takes the next free position, 1, and its leaf points at the
                // caller's array itself. That array is therefore declared before the index and
                // outlives it.
                expect_true((mine->cut_dim_ == 1 && mine->point_ == added));
                expect_true((theirs->cut_dim_ == 0 && theirs->point_ == leaf));
            }
        }
    }

    test_that("addPoints rebuilds only past a threshold above 1")
    {
        Rcpp::RNGScope scope;
        set_seed(31);
        std::vector<double> v = gaussian_rows(400, 2);
        struct Case { int first, added; float threshold; bool rebuilds; };
        // A rebuild needs the build size times the threshold to be less than the new total. At
        // threshold 2, 100 points grown to 200 stay as they are, and 201 are rebuilt.
        const Case cases[] = {{100, 300, 1.0f, false}, {100, 300, 0.5f, false},
                              {100, 300, -1.0f, false}, {100, 100, 2.0f, false},
                              {100, 101, 2.0f, true},   {100, 300, 2.0f, true}};
        for (const Case& c : cases) {
            ForestProbe index(Mat(v.data(), c.first, 2), 3);
            index.buildIndex();
            // A rebuild costs the draws of a full build over the new total, for 201 points 3 * 2 *
            // 200 = 1200, so the count alone shows which path was taken.
            const int draws = c.rebuilds ? 3 * 2 * (c.first + c.added - 1) : 0;
            expect_true(draws_exactly(
                [&]() { index.addPoints(Mat(&v[2 * c.first], c.added, 2), c.threshold); }, draws));
            const int built = c.rebuilds ? c.first + c.added : c.first;
            expect_true(index.sizeAtBuild() == static_cast<std::size_t>(built));
            expect_true(index.consistent());
        }
        Forest index(Mat(v.data(), 10, 2), forest_params(2));
        index.buildIndex();
        bool refused = false;
        try {
            index.addPoints(Mat(v.data(), 2, 1), 0);
        } catch (Rcpp::exception&) {
            refused = true;
        }
        // The added rows have one column where the index has two. The size must still be 10, so
        // the refusal has to come before the index takes in any of the new points.
        expect_true((refused && index.size() == 10));
    }

    test_that("a tree as deep as the data is large is built on, searched and copied")
    {
        Rcpp::RNGScope scope;
        // Rising values inserted one by one make one chain of cuts.
        const int n = 10000;
        std::vector<double> v(n + 1);
        for (int i = 0; i <= n; ++i) v[i] = i;
        ForestProbe index(Mat(v.data(), 1, 1), 1);
        index.buildIndex();
        // Each value is larger than all before it, so it goes high at every cut and splits the
        // last leaf: 1 makes a cut at 0.5, 2 one at 1.5. Each insertion adds one level, hence the
        // depth of n.
        index.addPoints(Mat(&v[1], n, 1), 0);
        expect_true(index.depth(0) == n);
        ForestProbe copy(index);
        expect_true(copy.fingerprint(0) == index.fingerprint(0));
        // The queries aim at the deepest leaf, the one right below the root and one halfway down,
        // so both long and short descents are covered.
        double q[] = {n + 0.25, 0.25, n / 2 + 0.25};
        for (int checks : {-1, 8}) {
            Knn r = knn(copy, Mat(q, 3, 1), 1, checks);
            expect_true((r.idx[0] == static_cast<std::size_t>(n) && r.idx[1] == 0 &&
                         r.idx[2] == static_cast<std::size_t>(n / 2)));
        }
    }

    test_that("usedMemory counts the nodes of every tree and 4 bytes per point")
    {
        Rcpp::RNGScope scope;
        set_seed(41);
        std::vector<double> v = gaussian_rows(300, 3);
        ForestProbe index(Mat(v.data(), 300, 3), 4);
        index.buildIndex();
        const int bytes = index.poolBytes();
        // One node per leaf and per split, 48 bytes each, and blocks' ends.
        expect_true((bytes >= 4 * 599 * 48 && index.usedMemory() == bytes + 4 * 300));
        index.buildIndex();
        // The number of nodes depends on the number of points, not on the random cuts, so an
        // unchanged total shows that the second build replaced the first one's nodes instead of
        // adding to them.
        expect_true(index.poolBytes() == bytes);
    }
}

context("randomized k-d forest through the factory")
{
    test_that("the factory and the facade build it; trees default to 4")
    {
        Rcpp::RNGScope scope;
        set_seed(3);
        std::vector<double> v = gaussian_rows(200, 2);
        Mat data(v.data(), 200, 2);
        nuvik::IndexParams only;
        only["algorithm"] = nuvik::INDEX_KDTREE;
        nuvik::NNIndex<D>* made = nuvik::create_index_by_type(nuvik::INDEX_KDTREE, data, only, D());
        expect_true(made->getType() == nuvik::INDEX_KDTREE);
        made->buildIndex();
        // The type check above is what justifies the cast. The probe is a copy, so the object from
        // the factory still has to be deleted separately.
        ForestProbe dflt(*static_cast<Forest*>(made));
        expect_true(dflt.treeCount() == 4);
        delete made;

        nuvik::Index<D> facade(data, forest_params(2));
        facade.buildIndex();
        std::vector<std::size_t> idx(1);
        std::vector<double> dist(1);
        nuvik::Matrix<std::size_t> im(idx.data(), 1, 1);
        Mat dm(dist.data(), 1, 1);
        // With two columns &v[10] is the start of row 5. The query is thus a reference point
        // itself, and the answer must be index 5 at distance 0.
        expect_true(facade.knnSearch(Mat(&v[10], 1, 2), im, dm, 1, nuvik::SearchParams(64)) == 1);
        expect_true((idx[0] == 5 && dist[0] == 0));

        nuvik::IndexParams wrong = forest_params(2);
        wrong["trees"] = 2.0f;
        bool refused = false;
        try {
            // The wrong type shows up already in the constructor, before any build.
            Forest index(data, wrong);
        } catch (nuvik::anyimpl::bad_any_cast&) {
            refused = true;
        }
        expect_true(refused);
    }
}

context("randomized k-d forest: the scan from both ends on several threads")
{
    test_that("the shared scan leaves the order and the boundary of the one-thread scan")
    {
        // Sizes below, at and across the 4096 entries of a shared piece;
        // coordinates with many ties and some that are not numbers (which
        // stop both cursors); cuts below all, above all and in between.
        const int sizes[] = {1, 2, 7, 4096, 4097, 9000, 30001};
        const double cuts[] = {-1.0, 0.0, 2.0, 3.5, 9.0};
        // The data come from a small generator of its own with a fixed start, so this test needs
        // no RNGScope and sees the same values on each run. The multiplication may wrap around,
        // which is well defined for unsigned types.
        std::size_t draw = 12345;
        auto next = [&draw]() {
            draw = draw * 6364136223846793005ULL + 1442695040888963407ULL;
            return static_cast<int>((draw >> 33) % 1000);
        };
        for (int n : sizes) {
            std::vector<double> x(n);
            for (int i = 0; i < n; ++i) {
                const int r = next();
                // About 2 in 100 entries are not numbers; the others take the values 0 to 9, so
                // cuts such as 2.0 meet many equal entries.
                x[i] = r < 20 ? std::nan("") : static_cast<double>(r % 10);
            }
            std::vector<int> start(n);
            // 7919 is prime and divides none of the sizes, so this visits each position once and
            // start is a permutation. The largest product, 30000 * 7919, still fits into an int.
            for (int i = 0; i < n; ++i) start[i] = (i * 7919) % n;
            if (n > 1) std::swap(start[0], start[n - 1]);
            for (double cut : cuts) {
                for (int or_equal = 0; or_equal < 2; ++or_equal) {
                    // A start above 0 checks that the scan leaves the entries in front of left
                    // alone, since the whole vectors are compared afterwards.
                    for (int left : {0, n / 3}) {
                        const bool eq = or_equal != 0;
                        const auto stop_left = [&](int p) {
                            // The negation matters. Comparing NAN yields false, so both conditions
                            // stop at it; written as x[p] > cut or x[p] >= cut, the left cursor
                            // would run past it.
                            return !(eq ? x[p] <= cut : x[p] < cut);
                        };
                        const auto stop_right = [&](int p) {
                            return !(eq ? x[p] > cut : x[p] >= cut);
                        };
                        std::vector<int> want = start;
                        // The one-thread scan rearranges want in place and so supplies both the
                        // expected order and the expected boundary.
                        const int at = nuvik::scan_from_both_ends(want.data(), left, n, stop_left,
                                                                  stop_right);
                        for (int threads : {1, 2, 4}) {
                            std::vector<int> got = start;
                            // The conditions only read x and the cut, so several threads can call
                            // them at the same time.
                            const int end = nuvik::partition_from_both_ends(
                                got.data(), left, n, stop_left, stop_right, threads);
                            expect_true(end == at);
                            // Equal order is stricter than a correct partition: the same points on
                            // each side in another sequence would fail here.
                            expect_true(got == want);
                        }
                    }
                }
            }
        }
    }
}
