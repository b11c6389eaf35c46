// The single k-d tree (nuvik/kdtree_single/): exact search, tree shapes,
// builds on several threads and deep trees, failures and changes.
#include "nuvik/instances.h"
#include "test-files.h"

#include <testthat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Tree, linear scan and sq_dist share this one squared L2 functor over doubles, so they add
// coordinates in the same order and the tests may compare distances with == instead of a
// tolerance.
typedef nuvik::L2<double> Dist;
typedef nuvik::KDTreeSingleIndex<Dist> KDTree;
typedef KDTree::NodeRef NodeRef;

// Row-major points that own their storage, with a view for the engine.
struct Points {
    // Row i starts at i * cols. The views point into this vector, so it must neither be resized
    // nor destroyed while an index attached to a view is still read.
    std::vector<double> values;
    std::size_t rows, cols;
    // The vector starts out as zeros, which the tests use for queries and points whose values
    // don't matter.
    Points(std::size_t r, std::size_t c) : values(r * c), rows(r), cols(c) {}
    nuvik::Matrix<double> view() { return nuvik::Matrix<double>(values.data(), rows, cols); }
    double* row(std::size_t i) { return &values[i * cols]; }
};

// Standard normal points from R's generator, optionally rounded to `grid`
// steps so that many coordinates coincide; grid 0 keeps them continuous.
Points normal_points(std::size_t n, std::size_t d, double grid = 0)
{
    // Loads R's generator state and writes it back at the end, so set.seed in a test fixes these
    // draws and a second call continues the stream instead of repeating it.
    Rcpp::RNGScope scope;
    Points p(n, d);
    for (double& v : p.values) {
        v = R::rnorm(0, 1);
        // With grid 0.5 a draw of 0.74 becomes round(1.48) * 0.5 = 0.5. With grid 100 a draw
        // within 50 of 0 becomes a zero, which makes the points practically identical.
        if (grid > 0) v = std::round(v / grid) * grid;
    }
    return p;
}

// Answers for a batch of queries, stored flat: neighbour j of query q is at q * k + j in both
// vectors. found is the sum over the batch, not a count per query.
struct Knn {
    std::vector<std::size_t> idx;
    std::vector<double> dist;
    int found;
};

// Takes the base class, so that the tree, the linear scan and a clone are asked through the same
// driver with the same parameters.
Knn knn(const nuvik::NNIndex<Dist>& index, Points& queries, std::size_t k, float eps = 0)
{
    Knn out;
    // Neither filler can be a real answer: the largest data set here has 540000 points, and a
    // squared distance is not negative. A slot that still holds 999999 or -1 was therefore not
    // written.
    out.idx.assign(queries.rows * k, 999999);
    out.dist.assign(queries.rows * k, -1);
    nuvik::Matrix<std::size_t> im(out.idx.data(), queries.rows, k);
    nuvik::Matrix<double> dm(out.dist.data(), queries.rows, k);
    nuvik::SearchParams params;
    params.eps = eps;
    out.found = index.knnSearch(queries.view(), im, dm, k, params);
    return out;
}

// The squared distance as the engine sums it (in groups of four coordinates).
double sq_dist(const double* a, const double* b, std::size_t d)
{
    // Another grouping of the sum could round differently in the last bit and break the ==
    // comparisons with reported distances.
    return Dist()(a, b, d);
}

// The message of the Rcpp::exception that f throws, or "" when it throws none.
template <typename F>
std::string failure_message(F f)
{
    // Other exception types pass through, so that an unexpected failure isn't mistaken for the
    // error code under test.
    try {
        f();
    } catch (Rcpp::exception& e) {
        return e.what();
    }
    return "";
}

// Counts the edges down to the deepest leaf, so a root that is a leaf gives 0. It recurses once
// per level and serves the shallow trees; the test with the chain-like tree asks tree.depth()
// instead.
int depth(const KDTree& tree, const NodeRef& node)
{
    if (node.leaf()) return 0;
    return 1 + std::max(depth(tree, tree.lowChild(node)), depth(tree, tree.highChild(node)));
}

// Checks the tree invariants: the gap between cut_low_ and cut_high_ is
// empty, every point of a subtree lies on its side, leaves partition 0..n-1
// and hold at most leaf_max_size points, children split their parent's range.
void check_subtree(const KDTree& tree, Points& data, const NodeRef& node, std::vector<int>& seen,
                   bool& ok, std::vector<double> low, std::vector<double> high)
{
    const KDTree::IntVector& order = tree.pointOrder();
    if (node.leaf()) {
        // The limit comes from the tree's own parameters, so one check fits trees built with
        // different leaf sizes.
        ok = ok && node.last - node.first <= nuvik::get_param<int>(tree.getParameters(), "leaf_max_size");
        for (int i = node.first; i < node.last; ++i) {
            const double* p = data.row(order[i]);
            // Counts visits instead of setting a flag: a point that sits in two leaves ends at 2
            // and is caught by tree_is_consistent.
            ++seen[order[i]];
            // The box includes its edges, because equal coordinates may end up on both sides of a
            // cut. A NaN coordinate would fail here, so this check is for data without NaN.
            for (std::size_t j = 0; j < data.cols; ++j) ok = ok && p[j] >= low[j] && p[j] <= high[j];
        }
        return;
    }
    const KDTree::Node& inner = tree.node(node);
    const int d = inner.cut_dim_;
    // Equality is allowed: a node of identical points has a gap of width 0.
    ok = ok && inner.cut_low_ <= inner.cut_high_;
    // Both inequalities are strict, so neither child is empty and each child is smaller than its
    // parent. The recursion relies on that to end.
    ok = ok && node.first < inner.split_ && inner.split_ < node.last;
    // Each child needs its own box, changed on one side of one dimension. With cut_low_ 2 and
    // cut_high_ 5, the low child may reach up to 2 and the high child down to 5, so a point at 3
    // fails on either side.
    std::vector<double> h = high, l = low;
    h[d] = inner.cut_low_;
    l[d] = inner.cut_high_;
    const NodeRef lo = tree.lowChild(node), hi = tree.highChild(node);
    // The two child ranges must meet exactly at split_ and cover the parent's places, with no hole
    // and no overlap.
    ok = ok && lo.first == node.first && lo.last == inner.split_ && hi.first == inner.split_ && hi.last == node.last;
    check_subtree(tree, data, lo, seen, ok, low, h);
    check_subtree(tree, data, hi, seen, ok, l, high);
}

// Starts check_subtree at the root with an unbounded box, which each cut on the way down then
// narrows. ok gathers failures from the whole walk, so the caller gets one result per tree.
bool tree_is_consistent(const KDTree& tree, Points& data)
{
    std::vector<int> seen(data.rows, 0);
    bool ok = true;
    std::vector<double> low(data.cols, -HUGE_VAL), high(data.cols, HUGE_VAL);
    check_subtree(tree, data, tree.rootNode(), seen, ok, low, high);
    // A 0 means a point that no leaf holds, a 2 or more a point held several times.
    for (int s : seen) ok = ok && s == 1;
    return ok;
}

// A collector with a fixed bound that counts how often the search reads it.
struct FixedBound : nuvik::ResultSet<double> {
    double bound;
    // Mutable because worstDist() is const but has to count its calls.
    mutable int reads;
    explicit FixedBound(double b) : bound(b), reads(0) {}
    // Claims to be full from the start, so the bound counts from the first leaf on and doesn't
    // depend on the points found.
    bool full() const { return true; }
    void addPoint(double, std::size_t) {}
    double worstDist() const { ++reads; return bound; }
};

// The drivers' sorted-array collector behind the virtual interface: a search
// then takes the plain walk, without the shortcuts made for that collector.
struct WalkedKnn : nuvik::ResultSet<double> {
    // Open to the tests, which clear it between queries and copy the results out of it directly.
    nuvik::KNNSimpleResultSet<double> inner;
    explicit WalkedKnn(std::size_t k) : inner(k) {}
    bool full() const { return inner.full(); }
    void addPoint(double dist, std::size_t index) { inner.addPoint(dist, index); }
    double worstDist() const { return inner.worstDist(); }
};

// Same bits, NaN included.
bool same_values(const std::vector<double>& a, const std::vector<double>& b)
{
    // With == a NaN would differ from itself and 0.0 would equal -0.0; comparing bytes avoids
    // both. The sizes are compared first so that memcmp doesn't read past the shorter vector.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// What a build leaves that anyone can see: the permutation, the saved file,
// the memory count, the depth and the answers to `queries`.
struct Built {
    std::vector<int> order;
    std::vector<unsigned char> bytes;
    int memory, depth;
    Knn answers;
};

// Builds a tree with the given number of threads and copies out what can be observed. The tree
// dies on return, so Built holds its own copies and no pointers into it.
Built build_on(Points& data, Points& queries, int leaf, bool reorder, int cores)
{
    KDTree tree(data.view(), nuvik::KDTreeSingleIndexParams(leaf, reorder));
    // Has to come before buildIndex, which is the call that uses the threads.
    tree.setBuildCores(cores);
    tree.buildIndex();
    Built b;
    b.order.assign(tree.pointOrder().begin(), tree.pointOrder().end());
    b.bytes = files_fixture::saved_bytes(tree);
    b.memory = tree.usedMemory();
    b.depth = tree.depth();
    b.answers = knn(tree, queries, 8);
    return b;
}

// The ids must match too, not just the distances: equal trees visit points in the same order and
// so settle ties alike. The distances go through same_values because a data set with a NaN can
// give NaN distances.
bool same_build(const Built& a, const Built& b)
{
    return a.order == b.order && a.bytes == b.bytes && a.memory == b.memory && a.depth == b.depth &&
           a.answers.idx == b.answers.idx && same_values(a.answers.dist, b.answers.dist);
}

}  // namespace

context("k-d tree search is exact")
{
    test_that("eps 0 gives the linear scan's distances, with valid trees")
    {
        Rcpp::Function("set.seed")(11);
        struct Case { std::size_t n, d; double grid; int leaf; bool reorder; };
        const Case cases[] = {
            {600, 3, 0, 1, true},      // continuous coordinates
            {600, 5, 0, 10, false},    // larger leaves, rows read in place
            {500, 4, 1.0, 1, true},    // many duplicate coordinates
            {300, 2, 100.0, 1, true},  // almost all points identical (grid swallows them)
            {300, 1, 0.5, 3, true},    // one dimension, heavy ties
            {200, 70, 0, 1, true},     // more dimensions than the stack buffer holds
        };
        for (const Case& c : cases) {
            Points data = normal_points(c.n, c.d, c.grid);
            // Queries inside and well outside the root box, and data points themselves.
            Points queries = normal_points(60, c.d, 0);
            // Stretches coordinate 0 of the first 20 queries by 8, which moves many of them
            // outside the data's range. Queries 20 to 39 stay as drawn.
            for (std::size_t i = 0; i < 20; ++i) queries.values[i * c.d] *= 8;
            // Queries 40 to 59 are copies of data rows 40 to 59, so their nearest distance is 0.
            for (std::size_t i = 40; i < 60; ++i)
                std::copy(data.row(i), data.row(i) + c.d, queries.row(i));

            KDTree tree(data.view(), nuvik::KDTreeSingleIndexParams(c.leaf, c.reorder));
            tree.buildIndex();
            nuvik::LinearIndex<Dist> linear(data.view());
            linear.buildIndex();
            expect_true(tree_is_consistent(tree, data));

            const std::size_t k = 7;
            Knn got = knn(tree, queries, k), want = knn(linear, queries, k);
            // Each data set has more than 7 points, so each of the 60 queries must fill its 7
            // slots: 420 in total.
            expect_true(got.found == int(queries.rows * k));
            bool same = true;
            for (std::size_t q = 0; q < queries.rows; ++q) {
                // The ids are not compared with the linear scan's, since among tied points the two
                // may pick different ones. Instead they must be distinct, and each must lie at the
                // distance reported for it.
                std::vector<std::size_t> ids(&got.idx[q * k], &got.idx[q * k] + k);
                std::sort(ids.begin(), ids.end());
                // unique drops only neighbouring repeats, hence the sort before it.
                same = same && std::unique(ids.begin(), ids.end()) == ids.end();
                for (std::size_t j = 0; j < k; ++j) {
                    std::size_t p = got.idx[q * k + j];
                    same = same && got.dist[q * k + j] == want.dist[q * k + j];
                    same = same && got.dist[q * k + j] == sq_dist(data.row(p), queries.row(q), c.d);
                }
            }
            expect_true(same);
        }
    }

    test_that("eps > 0 reports true distances, never below the exact ones")
    {
        Rcpp::Function("set.seed")(12);
        Points data = normal_points(2000, 6);
        Points queries = normal_points(100, 6);
        KDTree tree(data.view(), nuvik::KDTreeSingleIndexParams(1, true));
        tree.buildIndex();
        nuvik::LinearIndex<Dist> linear(data.view());
        const std::size_t k = 5;
        Knn exact = knn(linear, queries, k);
        // An approximate search may miss near points, but it must not report a wrong distance for
        // those it returns.
        for (float eps : {0.5f, 3.0f}) {
            Knn got = knn(tree, queries, k, eps);
            bool ok = got.found == int(queries.rows * k);
            for (std::size_t q = 0; q < queries.rows; ++q) {
                for (std::size_t j = 0; j < k; ++j) {
                    const double d = got.dist[q * k + j];
                    // Recomputes the distance from the returned id, so a lower bound or a partial
                    // sum reported in place of the distance would show up.
                    ok = ok && d == sq_dist(data.row(got.idx[q * k + j]), queries.row(q), 6);
                    // Compares rank by rank: the j-th smallest distance of some of the points
                    // can't be below the j-th smallest of the full set.
                    ok = ok && d >= exact.dist[q * k + j];
                    // Each query's distances must also come in ascending order.
                    ok = ok && (j == 0 || d >= got.dist[q * k + j - 1]);
                }
            }
            expect_true(ok);
        }
    }

    test_that("every collector of the drivers gets the linear scan's answer")
    {
        Rcpp::Function("set.seed")(14);
        // Steps of 0.25 over 800 points in three dimensions give many equal distances, so the
        // collectors have ties to deal with.
        Points data = normal_points(800, 3, 0.25);
        Points queries = normal_points(40, 3);
        KDTree tree(data.view(), nuvik::KDTreeSingleIndexParams(1, true));
        tree.buildIndex();
        nuvik::LinearIndex<Dist> linear(data.view());

        nuvik::SearchParams heap;
        heap.use_heap = nuvik::TRISTATE_TRUE;
        const std::size_t k = 12;
        std::vector<std::size_t> ti(40 * k), li(40 * k);
        std::vector<double> td(40 * k), ld(40 * k);
        nuvik::Matrix<std::size_t> tim(ti.data(), 40, k), lim(li.data(), 40, k);
        nuvik::Matrix<double> tdm(td.data(), 40, k), ldm(ld.data(), 40, k);
        tree.knnSearch(queries.view(), tim, tdm, k, heap);
        linear.knnSearch(queries.view(), lim, ldm, k, heap);
        // Compares distances and leaves the ids out, because tied points may be kept in a
        // different order by the tree and the scan.
        expect_true(td == ld);

        // Runs the radius search with three values of max_neighbors, each of which must give the
        // same count and the same distance lists as the scan.
        for (int cap : {0, -1, 5}) {
            nuvik::SearchParams params;
            params.max_neighbors = cap;
            std::vector<std::vector<std::size_t> > tri, lri;
            std::vector<std::vector<double> > trd, lrd;
            int tn = tree.radiusSearch(queries.view(), tri, trd, 0.3f, params);
            int ln = linear.radiusSearch(queries.view(), lri, lrd, 0.3f, params);
            expect_true(tn == ln);
            expect_true(trd == lrd);
            // With cap 0 the id lists must stay without rows and the answer is just the returned
            // count. For the other caps this line checks nothing.
            expect_true((cap != 0 || tri.empty()));
        }
    }

    test_that("the drivers' collector ends as the plain walk's, ties in the walk's order")
    {
        // Grid points (many ties and repeated points), a few distinct points
        // copied many times, continuous points in the dimensions of every
        // search loop, and a tree with an infinite cut.
        struct Case {
            std::size_t n, d;
            double grid;
            int distinct;
            bool infinite;
        };
        const Case cases[] = {{3000, 2, 1, 0, false},  {3000, 3, 0.5, 0, false}, {2000, 1, 0.5, 0, false},
                              {3000, 3, 0, 4, false},  {3000, 5, 1, 0, false},   {2000, 8, 0, 0, false},
                              {2000, 12, 1, 0, false}, {2000, 3, 1, 0, true}};
        Rcpp::Function("set.seed")(29);
        for (const Case& c : cases) {
            Points data = normal_points(c.n, c.d, c.grid);
            // Repeats the first rows over the whole set: with distinct = 4, row 5 gets the
            // coordinates of row 1, and 3000 rows hold 4 different points.
            if (c.distinct > 0) {
                for (std::size_t i = 0; i < c.n; ++i) {
                    std::copy(data.row(i % c.distinct), data.row(i % c.distinct) + c.d, data.row(i));
                }
            }
            if (c.infinite) data.row(7)[0] = R_PosInf;
            // Queries are rounded as well, to 0.5 where the data is continuous, so that on grid
            // data they often coincide with points or lie equally far from several.
            Points queries = normal_points(200, c.d, c.grid == 0 ? 0.5 : c.grid);
            KDTree tree(data.view(), nuvik::KDTreeSingleIndexParams(1, true));
            tree.buildIndex();
            bool same = true;
            for (std::size_t k : {1, 6, 25}) {
                // Both collectors are reused from query to query, so each must be cleared first;
                // otherwise neighbours of the previous query would stay in.
                nuvik::KNNSimpleResultSet<double> direct(k);
                WalkedKnn walked(k);
                std::vector<std::size_t> di(k), wi(k);
                std::vector<double> dd(k), wd(k);
                for (std::size_t q = 0; q < queries.rows; ++q) {
                    direct.clear();
                    walked.inner.clear();
                    // Same tree, query and parameters; only the collector's type differs, and with
                    // it the route the search takes.
                    tree.findNeighbors(direct, queries.row(q), nuvik::SearchParams());
                    tree.findNeighbors(walked, queries.row(q), nuvik::SearchParams());
                    direct.copy(di.data(), dd.data(), k);
                    walked.inner.copy(wi.data(), wd.data(), k);
                    // Here the ids are compared in order as well, since the two routes must agree
                    // on which of several tied points is kept and where it stands.
                    same = same && direct.size() == walked.inner.size() && di == wi && same_values(dd, wd);
                }
            }
            expect_true(same);
        }
    }

    test_that("a branch whose bound equals the worst distance is visited")
    {
        // Low leaf (0, 1), high leaf (2, 0), cut on dimension 0; from (1.5, 0)
        // the low cell is at squared distance 2.25.
        double pts[] = {0, 1, 2, 0};
        nuvik::Matrix<double> data(pts, 2, 2);
        KDTree tree(data, nuvik::KDTreeSingleIndexParams(1, true));
        tree.buildIndex();
        double q[] = {1.5, 0};
        // Reads: after the near child, then at the entry of each leaf visited.
        FixedBound at(2.25), below(2.0);
        tree.findNeighbors(at, q, nuvik::SearchParams());
        tree.findNeighbors(below, q, nuvik::SearchParams());
        // One read at the entry of the near (high) leaf, one after it, and one at the entry of the
        // low leaf: the low cell's 2.25 equals the bound and must not be skipped.
        expect_true(at.reads == 3);
        // With 2.0 the low cell's 2.25 is beyond the bound, so the search stops after the near
        // leaf and the read that follows it.
        expect_true(below.reads == 2);
    }
}

context("k-d tree shapes")
{
    test_that("one point is a leaf; two points cut at their own coordinates")
    {
        double one[] = {3, 4};
        KDTree single(nuvik::Matrix<double>(one, 1, 2), nuvik::KDTreeSingleIndexParams(1, true));
        single.buildIndex();
        NodeRef root = single.rootNode();
        expect_true(root.leaf());
        expect_true((root.first == 0 && root.last == 1));
        Points q(1, 2);
        q.values = {100, -100};
        Knn r = knn(single, q, 1);
        // The query is (100, -100) and the point (3, 4), so the differences are 97 and 104. The
        // query lies far outside the one-point box, yet the distance must be exact.
        expect_true((r.idx[0] == 0 && r.dist[0] == 97 * 97 + 104 * 104));

        // Widest dimension is 1 (span 3): the children hold exactly 2 and 5.
        double two[] = {0, 5, 1, 2};
        KDTree pair(nuvik::Matrix<double>(two, 2, 2), nuvik::KDTreeSingleIndexParams(1, true));
        pair.buildIndex();
        root = pair.rootNode();
        expect_true(pair.node(root).cut_dim_ == 1);
        expect_true((pair.node(root).cut_low_ == 2 && pair.node(root).cut_high_ == 5));
        const NodeRef low = pair.lowChild(root);
        const NodeRef high = pair.highChild(root);
        expect_true((low.leaf() && high.leaf()));
        expect_true((low.last - low.first == 1 && high.last - high.first == 1));
        // Point 1 is (1, 2) and has the smaller value in dimension 1, so it moves to the first
        // place ahead of point 0.
        expect_true(pair.pointOrder()[low.first] == 1);
        expect_true((pair.rootBounds()[1].low_ == 2 && pair.rootBounds()[1].high_ == 5));

        // Infinite extremes cut at NaN: the two scans exchange the pair anyway.
        double wide[] = {-INFINITY, INFINITY};
        KDTree infinite(nuvik::Matrix<double>(wide, 2, 1), nuvik::KDTreeSingleIndexParams(1, true));
        infinite.buildIndex();
        expect_true((infinite.pointOrder()[0] == 1 && infinite.pointOrder()[1] == 0));
    }

    test_that("the permutation follows the two-pass partition exactly")
    {
        // Followed step by step through the split rule: the root cuts dimension 0 at
        // 5 with 4 and 5 as the children's extremes; ties at the cut and the
        // swaps of both passes fix the order inside each side.
        double pts[] = {3, 1, 1, 4, 4, 1, 1, 5, 5, 9, 2, 6, 6, 5, 3, 5, 5, 8, 9, 7, 4, 9, 3, 2};
        nuvik::Matrix<double> data(pts, 12, 2);
        // The two orders differ just in points 5 and 7. Leaf size 3 leaves them as a split further
        // up put them, while leaf size 1 splits on and exchanges them.
        const int leaf1[] = {1, 0, 2, 11, 3, 5, 7, 10, 6, 9, 8, 4};
        const int leaf3[] = {1, 0, 2, 11, 3, 7, 5, 10, 6, 9, 8, 4};
        for (int leaf : {1, 3}) {
            KDTree tree(data, nuvik::KDTreeSingleIndexParams(leaf, true));
            tree.buildIndex();
            const int* want = leaf == 1 ? leaf1 : leaf3;
            expect_true(std::equal(want, want + 12, tree.pointOrder().begin()));
            const KDTree::Node& root = tree.node(tree.rootNode());
            // Both dimensions run from 1 to 9, so this also fixes that the first one wins a tie in
            // width. The cut is (1 + 9) / 2 = 5; points 4 and 8 lie on it and go to the high side,
            // which leaves 4 as the largest low value.
            expect_true((root.cut_dim_ == 0 && root.cut_low_ == 4 && root.cut_high_ == 5));
        }

        // A NaN point compares false everywhere: both scans stop at it.
        std::vector<double> with_nan(pts, pts + 24);
        // Appends a 13th point, id 12, with NaN in both coordinates.
        with_nan.push_back(NAN);
        with_nan.push_back(NAN);
        KDTree tree(nuvik::Matrix<double>(with_nan.data(), 13, 2),
                    nuvik::KDTreeSingleIndexParams(1, true));
        tree.buildIndex();
        // The order for leaf size 1 with 12 put in second place: the NaN point must not disturb
        // how the others are arranged.
        const int want[] = {1, 12, 0, 2, 11, 3, 5, 7, 10, 6, 9, 8, 4};
        expect_true(std::equal(want, want + 13, tree.pointOrder().begin()));
    }

    test_that("a root over two leaves orders its places as the two classic scans do")
    {
        // Any number of places, ties at the cut, lopsided cuts: the permutation
        // is the one of the scans from both ends, run here on the positions.
        Rcpp::Function("set.seed")(23);
        struct Case { const char* why; std::size_t n; double grid; bool far; };
        const Case cases[] = {
            {"many places", 5000, 0, false},
            {"many places, ties at the cut", 5000, 0.5, false},
            {"many places, one far point", 5000, 0, true},
            {"few places, ties", 60, 0.5, false},
            {"few places, one far point", 60, 0, true},
        };
        for (const Case& c : cases) {
            CATCH_INFO(c.why);
            Points data = normal_points(c.n, 2, c.grid);
            // Moves one row to (40, 40). If the lowest coordinate is -4, the cut falls at 18, far
            // above the other draws, so one side holds that single point.
            if (c.far) data.values[2 * (c.n / 3)] = data.values[2 * (c.n / 3) + 1] = 40;
            // With a leaf size of n - 1 the root has to split, but neither child can be larger
            // than a leaf. The permutation is then the work of one partition, which the loop below
            // can reproduce.
            KDTree tree(data.view(), nuvik::KDTreeSingleIndexParams(static_cast<int>(c.n) - 1, true));
            tree.buildIndex();
            const int dim = tree.node(tree.rootNode()).cut_dim_;
            std::vector<double> x(c.n);
            for (std::size_t i = 0; i < c.n; ++i) x[i] = data.row(i)[dim];
            // The middle of the range in the cut dimension, not the median, which is why one far
            // point makes the split lopsided.
            const double cut = (*std::min_element(x.begin(), x.end()) + *std::max_element(x.begin(), x.end())) / 2;
            std::vector<int> order(c.n);
            for (std::size_t i = 0; i < c.n; ++i) order[i] = static_cast<int>(i);
            // Not reset between the passes: the second one starts where the first has left off, so
            // the values below the cut stay where they are.
            int left = 0;
            for (int pass = 0; pass < 2; ++pass) {
                // Pass 0 brings values below the cut to the front, pass 1 those equal to it, which
                // gives below, equal, above. With cut 2 the values 3, 2, 1 become 1, 2, 3 in pass
                // 0, and pass 1 then finds the 2 already in place.
                auto front = [&](double v) { return pass == 0 ? v < cut : v <= cut; };
                int right = static_cast<int>(c.n) - 1;
                for (;;) {
                    while (left <= right && front(x[left])) ++left;
                    while (right >= left && !front(x[right])) --right;
                    if (right < left) break;
                    std::swap(x[left], x[right]);
                    // Ids move along with their coordinates, so order[i] keeps naming the point
                    // whose value is x[i]. Both ends step inwards past the exchanged pair.
                    std::swap(order[left++], order[right--]);
                }
            }
            expect_true((order.size() == tree.pointOrder().size() &&
                         std::equal(order.begin(), order.end(), tree.pointOrder().begin())));
        }
    }

    test_that("identical points split in halves and are all at distance 0")
    {
        Points data(1000, 3);
        std::fill(data.values.begin(), data.values.end(), 1.25);
        KDTree tree(data.view(), nuvik::KDTreeSingleIndexParams(1, false));
        tree.buildIndex();
        // No cut can separate equal points, so the node has to be divided by count. Peeling points
        // off one at a time would give a depth of 999.
        expect_true(depth(tree, tree.rootNode()) == 10);  // ceil(log2(1000))
        expect_true(tree.depth() == 10);
        // The largest low value and the smallest high value are both 1.25.
        expect_true(tree.node(tree.rootNode()).cut_low_ == tree.node(tree.rootNode()).cut_high_);
        Points q(1, 3);
        q.values = {1.25, 1.25, 1.25};
        Knn r = knn(tree, q, 20);
        // Twenty of the thousand tied points come back and which ones is left open, but none may
        // appear twice.
        std::sort(r.idx.begin(), r.idx.end());
        expect_true(std::unique(r.idx.begin(), r.idx.end()) == r.idx.end());
        expect_true(*std::max_element(r.dist.begin(), r.dist.end()) == 0);
    }

    test_that("empty and zero-dimensional data sets build and search")
    {
        // No rows: no tree, nothing found, outputs untouched.
        double none[1] = {0};
        // The array has one element just to provide a valid pointer; the matrix has 0 rows.
        KDTree empty(nuvik::Matrix<double>(none, 0, 3), nuvik::KDTreeSingleIndexParams(1, true));
        empty.buildIndex();
        expect_true(!empty.hasTree());
        Points q(2, 3);
        Knn r = knn(empty, q, 2);
        // dist[3] is the last of the 2 * 2 slots, so the second query's output is covered too.
        expect_true((r.found == 0 && r.idx[0] == 999999 && r.dist[3] == -1));

        // No columns: every point is the same point.
        double flat[5] = {0};
        KDTree zero(nuvik::Matrix<double>(flat, 5, 0), nuvik::KDTreeSingleIndexParams(1, true));
        zero.buildIndex();
        Points q0(1, 0);
        Knn z = knn(zero, q0, 3);
        // A sum over no coordinates is 0, so three of the five points are found at distance 0.
        expect_true((z.found == 3 && z.dist[0] == 0 && z.dist[2] == 0));
    }

    test_that("huge finite coordinates still split")
    {
        // The extremes 1.5e308 and 1.7e308 add up to more than a double can hold, so a middle
        // taken as their plain sum halved would be infinite.
        double pts[] = {1.5e308, 1.7e308, 1.6e308, 1.7e308};
        KDTree tree(nuvik::Matrix<double>(pts, 4, 1), nuvik::KDTreeSingleIndexParams(1, true));
        tree.buildIndex();
        // Depth 2 is the least possible for four leaves of one point and needs two points on each
        // side of the root; a lopsided root would give 3.
        expect_true(depth(tree, tree.rootNode()) == 2);
    }
}

context("k-d tree builds on several threads and deep trees")
{
    test_that("a build on several threads is the build on one thread")
    {
        Rcpp::Function("set.seed")(15);
        struct Case { const char* why; std::size_t n, d; double grid; int leaf; bool reorder; bool nan; };
        const Case cases[] = {
            // Nodes of a million coordinates are split with every thread.
            {"large nodes split with every thread", 70000, 16, 0, 1, true, false},
            {"many ties at the cuts of large nodes", 540000, 2, 0.05, 1, true, false},
            {"subtrees as tasks only", 40000, 3, 0, 1, true, false},
            {"larger leaves, rows read in place", 30000, 5, 0, 4, false, false},
            {"more dimensions than one pass takes", 20000, 12, 0, 1, true, false},
            {"a NaN: no shared splits, subtrees as tasks", 20000, 2, 0, 1, true, true},
            {"more threads than large subtrees", 5000, 3, 0, 1, true, false},
        };
        for (const Case& c : cases) {
            CATCH_INFO(c.why);
            Points data = normal_points(c.n, c.d, c.grid);
            // Puts the NaN in coordinate 0 of row 7. The copied queries below use rows 0, 3, 6, 9
            // and so on, so that row is not among them.
            if (c.nan) data.values[7 * c.d] = NAN;
            Points queries = normal_points(300, c.d);
            for (std::size_t i = 0; i < 100; ++i) std::copy(data.row(3 * i), data.row(3 * i) + c.d, queries.row(i));
            // The build on one thread is the reference. Thread timing must not show in the
            // permutation, the saved bytes, the memory count, the depth or the answers.
            const Built one = build_on(data, queries, c.leaf, c.reorder, 1);
            for (int cores : {2, 5, 16}) {
                // Adds the thread count to the message of a failure, next to the case's
                // description.
                CATCH_INFO(cores);
                expect_true(same_build(one, build_on(data, queries, c.leaf, c.reorder, cores)));
            }
        }
    }

    test_that("a tree deeper than any call stack builds, saves, loads and searches")
    {
        // Points at the powers 3^-i on each axis: every split halves a range
        // and peels off one point, a chain as deep as the points.
        const std::size_t d = 7, per_axis = 670;
        Points data(d * per_axis, d);
        std::fill(data.values.begin(), data.values.end(), 0.0);
        for (std::size_t j = 0; j < d; ++j) {
            // On one axis the range 0 to 1 is cut at 0.5, which separates just the point at 1,
            // since the next is at 1/3. Then 0 to 1/3 is cut at 1/6, above 1/9, and so on down the
            // axis.
            for (std::size_t i = 0; i < per_axis; ++i) data.row(j * per_axis + i)[j] = std::pow(3.0, -static_cast<double>(i));
        }
        Points queries(64, d);
        for (std::size_t q = 0; q < queries.rows; ++q) {
            // Spreads the exponents over 0 to 699, so queries land at many depths of the chain.
            // The smallest powers underflow to 0.
            for (std::size_t j = 0; j < d; ++j) queries.row(q)[j] = std::pow(3.0, -static_cast<double>((q * 37 + j * 11) % 700));
        }
        KDTree tree(data.view(), nuvik::KDTreeSingleIndexParams(1, true));
        tree.buildIndex();
        // A balanced tree over 4690 points would be 13 levels deep; this one must come close to
        // one level per point.
        expect_true(tree.depth() > 4500);
        nuvik::LinearIndex<Dist> linear(data.view());
        const Knn want = knn(linear, queries, 5);
        const Knn got = knn(tree, queries, 5);
        expect_true(got.dist == want.dist);

        // The same tree on several threads; a file that loads into the same answers.
        const Built one = build_on(data, queries, 1, true, 1);
        expect_true(same_build(one, build_on(data, queries, 1, true, 4)));
        FILE* f = files_fixture::stream_of(one.bytes);
        // Attached to the same rows and with the same parameters as the saved tree before the file
        // is read into it.
        KDTree loaded(data.view(), nuvik::KDTreeSingleIndexParams(1, true));
        loaded.loadIndex(f);
        std::fclose(f);
        expect_true(loaded.depth() == tree.depth());
        const Knn again = knn(loaded, queries, 5);
        // Ids are compared as well: the loaded tree has to visit points in the same order and so
        // settle ties as the built one does.
        expect_true((again.idx == got.idx && again.dist == got.dist));
    }
}

context("k-d tree failures and changes")
{
    test_that("leaf size 0 fails with 2, a wrong column count with 1")
    {
        Points data = normal_points(20, 2);
        KDTree bad(data.view(), nuvik::KDTreeSingleIndexParams(0, true));
        // The constructor accepts a leaf size of 0; the error comes from buildIndex, with the code
        // as its message.
        expect_true(failure_message([&] { bad.buildIndex(); }) == "2");

        KDTree tree(data.view(), nuvik::KDTreeSingleIndexParams(1, true));
        tree.buildIndex();
        Points wrong(3, 3);
        // The tree has two columns and the new rows three, so they must be refused.
        expect_true(failure_message([&] { tree.addPoints(wrong.view()); }) == "1");
        // The refused call must leave the tree with the 20 points it had.
        expect_true(tree.size() == 20);
    }

    test_that("removed points stay away, also after points are added")
    {
        Rcpp::Function("set.seed")(13);
        Points data = normal_points(200, 3);
        KDTree tree(data.view(), nuvik::KDTreeSingleIndexParams(1, true));
        tree.buildIndex();
        Points q(1, 3);
        // The query is point 17 itself, which would be the nearest answer at distance 0 if it were
        // still found.
        std::copy(data.row(17), data.row(17) + 3, q.row(0));
        tree.removePoint(17);
        // Asks for as many neighbours as there were points, so the answer lists each one left:
        // 199, with the last slot unwritten.
        Knn before = knn(tree, q, 200);
        expect_true(before.found == 199);
        expect_true(std::find(before.idx.begin(), before.idx.end(), 17) == before.idx.end());

        // The rebuild drops 17 but keeps the other ids; the new point is id 200.
        Points more(1, 3);
        // The new point has the coordinates of the removed one. If 17 came back with the rebuild,
        // it would tie with the new point at distance 0.
        std::copy(q.row(0), q.row(0) + 3, more.row(0));
        tree.addPoints(more.view());
        Knn after = knn(tree, q, 200);
        expect_true(after.found == 200);
        expect_true((after.idx[0] == 200 && after.dist[0] == 0));
        expect_true(std::find(after.idx.begin(), after.idx.end(), 17) == after.idx.end());
        // Id 199 is still found beside the new 200, so the ids above 17 have not moved down to
        // close the gap.
        expect_true(std::find(after.idx.begin(), after.idx.end(), 199) != after.idx.end());
    }

    test_that("a tree that holds its own rows builds, grows and shrinks as one over the caller's")
    {
        Rcpp::Function("set.seed")(17);
        struct Case { const char* why; std::size_t n, d; double grid; int leaf; bool reorder; int cores; };
        const Case cases[] = {
            {"leaves of one point", 3000, 3, 0, 1, true, 1},
            {"ties, on several threads", 30000, 2, 0.05, 1, true, 4},
            {"larger leaves, no reordered copy", 2000, 12, 0, 4, false, 1},
            {"more dimensions than a register pass", 2000, 20, 0.5, 1, true, 3},
        };
        for (const Case& c : cases) {
            CATCH_INFO(c.why);
            Points data = normal_points(c.n, c.d, c.grid);
            Points more = normal_points(c.n / 10 + 1, c.d, c.grid);
            Points queries = normal_points(100, c.d, c.grid);
            const nuvik::IndexParams params = nuvik::KDTreeSingleIndexParams(c.leaf, c.reorder);
            // The holding tree is attached to a copy of the rows that it takes over.
            double* block = new double[data.values.size()];
            std::copy(data.values.begin(), data.values.end(), block);
            // This tree goes on reading the caller's rows, so data, and later more, must stay
            // alive and unchanged while it is used.
            KDTree copying(data.view(), params);
            KDTree holding(nuvik::Matrix<double>(block, c.n, c.d), params);
            copying.setBuildCores(c.cores);
            holding.setBuildCores(c.cores);
            holding.adoptDataset(block);
            copying.buildIndex();
            holding.buildIndex();
            expect_true(holding.holdsRows());
            // Captures by reference, so each call looks at the trees as they are then: first after
            // the build, later after the removal and addition.
            const auto same = [&]() {
                const Knn a = knn(copying, queries, 6), b = knn(holding, queries, 6);
                return a.idx == b.idx && same_values(a.dist, b.dist) &&
                       files_fixture::saved_bytes(copying) == files_fixture::saved_bytes(holding) &&
                       copying.usedMemory() == holding.usedMemory();
            };
            expect_true(same());
            // A removal and an addition rebuild both; the holding tree takes the
            // added rows into its block, so the caller's may go.
            copying.removePoint(5);
            holding.removePoint(5);
            // Each tree gets its own copy of the added rows, so that one copy can be overwritten
            // below while the other tree still reads its rows.
            Points more_copy = more;
            copying.addPoints(more.view());
            holding.addPoints(more_copy.view());
            // If the holding tree still read these rows, squared differences near 1e600 would
            // overflow to infinity and same() would fail.
            std::fill(more_copy.values.begin(), more_copy.values.end(), 1e300);
            expect_true(holding.holdsRows());
            expect_true(same());
            // Its own rows also serve a clone.
            nuvik::NNIndex<Dist>* clone = holding.clone();
            // Taken after the changes, so the clone has to carry over the removed point and the
            // added rows too.
            const Knn want = knn(holding, queries, 6);
            const Knn got = knn(*clone, queries, 6);
            expect_true((got.idx == want.idx && same_values(got.dist, want.dist)));
            delete clone;
        }
    }

    test_that("a loaded tree that holds its reordered rows answers as before")
    {
        Rcpp::Function("set.seed")(19);
        Points data = normal_points(2000, 3);
        Points queries = normal_points(50, 3);
        KDTree tree(data.view(), nuvik::KDTreeSingleIndexParams(1, true));
        tree.buildIndex();
        // Removed before saving, so the file and the answers compared below cover a tree with a
        // removed point.
        tree.removePoint(3);
        const std::vector<unsigned char> bytes = files_fixture::saved_bytes(tree);
        const Knn want = knn(tree, queries, 5);
        // A separate copy for the loaded tree, which can be overwritten while data keeps the true
        // values for comparison.
        Points rows = data;
        FILE* f = files_fixture::stream_of(bytes);
        KDTree loaded(rows.view(), nuvik::KDTreeSingleIndexParams(1, true));
        loaded.loadIndex(f);
        std::fclose(f);
        // Must come before the rows are overwritten: from here on the loaded tree answers from
        // rows of its own.
        loaded.holdReorderedRows();
        std::fill(rows.values.begin(), rows.values.end(), 1e300);
        const Knn got = knn(loaded, queries, 5);
        expect_true((got.idx == want.idx && same_values(got.dist, want.dist)));
        // Holding rows must not change what is saved: the bytes are those the tree was loaded
        // from.
        expect_true(files_fixture::saved_bytes(loaded) == bytes);
        // Looks up a point by its id, not by its place in the reordered rows, and compares it with
        // data because rows now holds 1e300.
        expect_true(*loaded.getPoint(10) == data.row(10)[0]);
    }

    test_that("cut coordinates keep the bits of the first point to reach them")
    {
        // Zeros of both signs compare equal: each gap edge is the first of
        // its child's places to reach it (a leaf's box scanned in order).
        Rcpp::Function("set.seed")(21);
        Points data = normal_points(4000, 10, 1.0);
        for (double& v : data.values) {
            // Rounding to whole numbers turns draws within 0.5 of 0 into zeros. About half of them
            // are set to -0.0 here, so zeros of both signs are mixed among the places of a node.
            if (v == 0 && R::runif(0, 1) < 0.5) v = -0.0;
        }
        KDTree tree(data.view(), nuvik::KDTreeSingleIndexParams(5, true));
        tree.buildIndex();
        const KDTree::IntVector& order = tree.pointOrder();
        // The first value of places [first, last) along d that no later one beats.
        const auto edge = [&](int first, int last, int d, bool high) {
            double best = data.row(order[first])[d];
            for (int i = first + 1; i < last; ++i) {
                const double v = data.row(order[i])[d];
                // The comparison is strict, so an equal later value does not replace an earlier
                // one: for 0.0 followed by -0.0 the result is 0.0.
                if (high ? v > best : v < best) best = v;
            }
            return best;
        };
        bool ok = true;
        // A list of nodes still to visit takes the place of recursion. The order of visits doesn't
        // matter, as each inner node is checked by itself.
        std::vector<NodeRef> todo(1, tree.rootNode());
        while (!todo.empty()) {
            const NodeRef node = todo.back();
            todo.pop_back();
            if (node.leaf()) continue;
            const KDTree::Node& inner = tree.node(node);
            // cut_low_ is the largest value among the low child's places, cut_high_ the smallest
            // among the high child's, hence the different last argument.
            const double low = edge(node.first, inner.split_, inner.cut_dim_, true);
            const double high = edge(inner.split_, node.last, inner.cut_dim_, false);
            // == would accept 0.0 for -0.0; comparing the bytes tells them apart.
            ok = ok && std::memcmp(&low, &inner.cut_low_, sizeof(double)) == 0 &&
                 std::memcmp(&high, &inner.cut_high_, sizeof(double)) == 0;
            todo.push_back(tree.lowChild(node));
            todo.push_back(tree.highChild(node));
        }
        expect_true(ok);
    }

    test_that("usedMemory counts nodes and permutation, not the reordered copy")
    {
        Points data = normal_points(500, 4);
        KDTree with_copy(data.view(), nuvik::KDTreeSingleIndexParams(1, true));
        KDTree without(data.view(), nuvik::KDTreeSingleIndexParams(1, false));
        with_copy.buildIndex();
        without.buildIndex();
        // 499 inner nodes over 500 one-point leaves (leaves are not stored),
        // plus 4 bytes per point.
        expect_true(with_copy.usedMemory() == int(499 * sizeof(KDTree::Node) + 4 * 500));
        // The reordered copy would take 500 * 4 * 8 = 16000 bytes more, so equal counts show that
        // it is left out.
        expect_true(with_copy.usedMemory() == without.usedMemory());
    }

    test_that("a clone shares nothing with its source")
    {
        Points data = normal_points(300, 3);
        Points queries = normal_points(30, 3);
        // Allocated with new so that the source can be destroyed before the clone is searched.
        KDTree* tree = new KDTree(data.view(), nuvik::KDTreeSingleIndexParams(1, true));
        tree->buildIndex();
        Knn want = knn(*tree, queries, 4);
        const int memory = tree->usedMemory();
        nuvik::NNIndex<Dist>* copy = tree->clone();
        // The source goes first, and its answers and memory count were taken before. A clone that
        // pointed into the source's nodes or permutation would now read freed memory.
        delete tree;
        Knn got = knn(*copy, queries, 4);
        expect_true(copy->getType() == nuvik::INDEX_KDTREE_SINGLE);
        expect_true(copy->usedMemory() == memory);
        expect_true((got.idx == want.idx && got.dist == want.dist));
        delete copy;
    }
}
