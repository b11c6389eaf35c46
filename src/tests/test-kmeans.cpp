// The k-means tree (nuvik/kmeans/): configuration, centre choosers, build,
// growth, memory, search and builds on several threads.
#include "nuvik/instances.h"
#include "test-files.h"
#include "test-helpers.h"

#include <testthat.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// Builds small indexes, reads their trees through a probe subclass and checks the shape, the draws
// taken and the answers returned. A tree is compared by flattening it into one vector of doubles;
// an answer is compared with a linear scan or with a second tree. Building may draw from R's
// random stream, so two builds that should match need the same seed set directly before each of
// them. Matrices are views over arrays the caller holds, so these must outlive the view. Most
// random cases get their rows and queries from one scene object and their answers from one search
// helper.
typedef nuvik::L2<double> D;
typedef nuvik::KMeansIndex<D> KMeans;
typedef nuvik::Matrix<double> Mat;

// Read access to the tree for the tests.
class KMeansProbe : public KMeans {
public:
    KMeansProbe(const Mat& data, const nuvik::IndexParams& params) : KMeans(data, params) {}
    // Goes through the base class's copy constructor, so a probe made this way tests what that
    // constructor copies.
    explicit KMeansProbe(const KMeans& other) : KMeans(other) {}

    // Repeated in the public section so that code outside the class can name the node type as
    // KMeansProbe::Node.
    typedef KMeans::Node Node;
    const Node* root() const { return root_node_; }
    int iterations() const { return iterations_; }
    int centreBytes() const { return memory_counter_; }
    std::size_t sizeAtBuild() const { return size_at_build_; }

    // Every node in preorder: size, radius, variance, centre, child count,
    // leaf point positions.
    std::vector<double> fingerprint() const
    {
        // An explicit stack stands in for recursion, because one test takes the fingerprint of a
        // tree 12000 levels deep.
        std::vector<double> out;
        std::vector<const Node*> todo(1, root_node_);
        while (!todo.empty()) {
            const Node* n = todo.back();
            todo.pop_back();
            out.push_back(n->size);
            out.push_back(n->radius);
            out.push_back(n->variance);
            // The centre of an empty cluster can be NaN, so fingerprints have to be compared with
            // same_values() and not with the vectors' own ==.
            for (std::size_t k = 0; k < veclen_; ++k) out.push_back(n->center[k]);
            // The child count goes in so that the shape of the tree takes part in the comparison,
            // not just the values in its nodes.
            out.push_back(static_cast<double>(n->children.size()));
            for (std::size_t i = 0; i < n->points.size(); ++i) {
                out.push_back(static_cast<double>(n->points[i].index));
            }
            // Pushed last to first, so that child 0 is popped next and the order is preorder.
            // Testing i before the decrement keeps the unsigned counter from wrapping when a node
            // has no children.
            for (std::size_t i = n->children.size(); i-- > 0;) todo.push_back(n->children[i]);
        }
        return out;
    }

    int depth() const
    {
        // Levels are counted from 1 at the root. A tree over n points that splits off one point at
        // a time has nodes of size n, n - 1, ..., 1 along its longest path, so its depth is n.
        int best = 0;
        std::vector<std::pair<const Node*, int> > todo(1, std::make_pair(root_node_, 1));
        while (!todo.empty()) {
            const Node* n = todo.back().first;
            int d = todo.back().second;
            todo.pop_back();
            if (d > best) best = d;
            for (std::size_t i = 0; i < n->children.size(); ++i) {
                todo.push_back(std::make_pair(n->children[i], d + 1));
            }
        }
        return best;
    }
};

// Exact comparison, without a tolerance, in which two NaNs at the same place count as equal. With
// plain == a tree holding an empty cluster would differ even from its own copy.
bool same_values(const std::vector<double>& a, const std::vector<double>& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
    }
    return true;
}

// The message of the NUVIKException f() throws; empty when it throws none.
template <typename F>
std::string nuvik_message(F f)
{
    // Only NUVIKException is turned into a message. Any other exception passes through and fails
    // the test that called this.
    try {
        f();
    } catch (nuvik::NUVIKException& e) {
        return e.what();
    }
    return std::string();
}

// Calls R's own set.seed, which restarts the stream that unif_rand() and norm_rand() read here and
// in the index.
void set_seed(int s) { Rcpp::Function("set.seed")(s); }

// Number of uniforms f() takes from the stream of `seed`.
template <typename F>
int draws_made_by(F f, int seed, int max_draws = 2000)
{
    // The first max_draws uniforms of the seed are recorded, the stream is restarted, f() runs,
    // and one more uniform is drawn. Where that uniform stands in the record is the number f()
    // used up: if f() draws nothing, next equals ref[0] and the result is 0; after three draws it
    // equals ref[3].
    set_seed(seed);
    std::vector<double> ref(max_draws);
    for (int i = 0; i < max_draws; ++i) ref[i] = unif_rand();
    set_seed(seed);
    f();
    double next = unif_rand();
    for (int i = 0; i < max_draws; ++i) {
        if (ref[i] == next) return i;
    }
    // Reached when f() took max_draws uniforms or more, so a caller that passes a small max_draws
    // gets -1, which matches no expected count, instead of the true number.
    return -1;
}

// cb_index has to remain a float. The index refuses a double stored under that key, as the
// configuration tests show.
nuvik::IndexParams kmeans_params(int branching, int iterations, nuvik::nuvik_centers_init_t init,
                                 float cb_index = 0.2f)
{
    return nuvik::KMeansIndexParams(branching, iterations, init, cb_index);
}

std::vector<double> gaussian_rows(int n, int d)
{
    // Row by row: coordinate k of row i is v[i * d + k]. The values come from R's stream, so the
    // caller needs an RNGScope, and what is drawn here moves the stream for whatever draws next.
    std::vector<double> v(n * d);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = norm_rand();
    return v;
}

// Rows drawn from a handful of distinct values: many exact duplicates.
std::vector<double> duplicate_rows(int n, int d)
{
    std::vector<double> v(n * d);
    // unif_rand() stays strictly between 0 and 1, so the values are 0, 1 or 2. With d = 2 there
    // are just 9 different rows, and 800 rows must repeat many times.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::floor(unif_rand() * 3);
    return v;
}

// Reference and query rows drawn after set_seed(seed).
struct Scene {
    Scene(int seed, int n, int nq, int d, bool duplicates = false) : dim(d)
    {
        // One seed covers both sets, rows first and queries second, so changing n changes the
        // queries too. A build that follows without a new seed goes on from where the queries left
        // the stream.
        set_seed(seed);
        v = duplicates ? duplicate_rows(n, d) : gaussian_rows(n, d);
        q = duplicates ? duplicate_rows(nq, d) : gaussian_rows(nq, d);
    }
    // A view into v, not a copy: the scene has to live as long as the matrix is read. The row
    // count is recovered by division, for example 4500 values of dimension 3 give 1500 rows.
    Mat data() { return Mat(v.data(), v.size() / dim, dim); }
    Mat queries() { return Mat(q.data(), q.size() / dim, dim); }

    std::vector<double> v, q;
    std::size_t dim;
};

// Results of all queries in one block: neighbour j of query i is at i * k + j in both vectors.
struct Knn {
    std::vector<std::size_t> idx;
    std::vector<double> dist;
};

// Takes the common base class, so the same call serves the k-means tree, the linear scan and a
// clone held by base pointer. The tests pass checks = -1 for the exact search and other values for
// one limited by a budget.
template <typename Dist>
Knn knn(const nuvik::NNIndex<Dist>& index, const Mat& q, std::size_t k, int checks)
{
    Knn out;
    // Slots that the search doesn't fill keep these values. A squared distance can't be negative,
    // so tests read a distance of -1 as "nothing found here".
    out.idx.assign(q.rows * k, 999999);
    out.dist.assign(q.rows * k, -1);
    // Both matrices are views over the vectors of out, so the search writes straight into the
    // result that is returned.
    Mat dm(out.dist.data(), q.rows, k);
    nuvik::Matrix<std::size_t> im(out.idx.data(), q.rows, k);
    nuvik::SearchParams p(checks);
    index.knnSearch(q, im, dm, k, p);
    return out;
}

// Added strictly from left to right. Callers compare the result with == against distances the
// index reports, so grouping the additions in another way could break them through rounding alone.
double sqdist(const double* a, const double* b, std::size_t d)
{
    double s = 0;
    for (std::size_t i = 0; i < d; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
    return s;
}

}  // namespace

context("k-means tree configuration")
{
    test_that("a branching factor below 2 fails at build time, not at construction")
    {
        double pts[] = {0, 1, 2, 3};
        Mat data(pts, 4, 1);
        const int bad[] = {1, 0, -3};
        for (int b : bad) {
            // Constructed outside the lambda on purpose: an exception from the constructor would
            // escape and fail the test, so only buildIndex() can supply the expected message.
            KMeans index(data, kmeans_params(b, 10, nuvik::CENTERS_RANDOM));
            expect_true(nuvik_message([&]() { index.buildIndex(); }) ==
                        "Branching factor must be at least 2");
        }
    }

    test_that("an unknown centre method is refused by the constructor")
    {
        double pts[] = {0, 1};
        Mat data(pts, 2, 1);
        const nuvik::nuvik_centers_init_t unknown = static_cast<nuvik::nuvik_centers_init_t>(3);
        // Here the constructor itself runs inside the lambda, since it is the call that must
        // throw; no build is needed.
        expect_true(nuvik_message([&]() { KMeans index(data, kmeans_params(2, 10, unknown)); }) ==
                    "Unknown algorithm for choosing initial centers.");
    }

    test_that("defaults, a negative iteration count and a wrongly typed key")
    {
        double pts[] = {0, 1};
        Mat data(pts, 2, 1);
        KMeansProbe neg(data, kmeans_params(2, -1, nuvik::CENTERS_RANDOM));
        // 2147483647 is 2^31 - 1, the largest int. A negative count thus means "iterate until
        // nothing changes", with a limit that practical runs don't reach.
        expect_true(neg.iterations() == 2147483647);
        expect_true(neg.getType() == nuvik::INDEX_KMEANS);

        nuvik::IndexParams only_algorithm;
        // Only the algorithm is given, so the iteration count read below is the index's own
        // default.
        only_algorithm["algorithm"] = nuvik::INDEX_KMEANS;
        KMeansProbe dflt(data, only_algorithm);
        expect_true(dflt.iterations() == 11);

        nuvik::IndexParams wrong = kmeans_params(2, 10, nuvik::CENTERS_RANDOM);
        wrong["cb_index"] = 0.2;  // double, not float
        bool refused = false;
        try {
            KMeans index(data, wrong);
        } catch (std::exception&) {
            refused = true;
        }
        expect_true(refused);
    }
}

context("k-means centre choosers")
{
    test_that("each chooser makes exactly the draws its method needs")
    {
        // RNGScope loads R's generator state and writes it back when the test ends. It has to be
        // in place before the first draw.
        Rcpp::RNGScope scope;
        std::vector<double> v = gaussian_rows(40, 2);
        std::vector<double*> rows(40);
        for (int i = 0; i < 40; ++i) rows[i] = &v[2 * i];
        std::size_t dim = 2;
        std::vector<int> cand(40);
        // In reverse, so that a candidate's position and its value differ everywhere: position 0
        // holds row 39 and position 39 holds row 0.
        for (int i = 0; i < 40; ++i) cand[i] = 39 - i;
        int centres[5];
        int count = -1;

        nuvik::RandomCenterChooser<D> random(rows, dim);
        nuvik::GonzalesCenterChooser<D> gonzales(rows, dim);
        nuvik::KMeansppCenterChooser<D> kmpp(rows, dim);
        // The random chooser takes one draw fewer than there are candidates, 39 for 40, however
        // few centres are asked for. Gonzales draws once, and k-means++ once per centre. These
        // counts are part of the contract: a changed count shifts the stream and with it every
        // later split of a seeded tree.
        expect_true(draws_made_by([&]() { random(5, cand.data(), 40, centres, count); }, 3) == 39);
        expect_true(count == 5);
        expect_true(draws_made_by([&]() { gonzales(5, cand.data(), 40, centres, count); }, 3) == 1);
        expect_true(count == 5);
        expect_true(draws_made_by([&]() { kmpp(5, cand.data(), 40, centres, count); }, 3) == 5);
        expect_true(count == 5);
        // Centres are values of the candidate array, and distinct here.
        for (int j = 0; j < 5; ++j) {
            expect_true((centres[j] >= 0 && centres[j] < 40));
            for (int i = 0; i < j; ++i) expect_true(centres[i] != centres[j]);
        }
    }

    test_that("coincident candidates: random and Gonzales stop short, k-means++ repeats")
    {
        Rcpp::RNGScope scope;
        // Rows 0 and 1 are within 1e-16 (squared) of each other, row 2 is not.
        double pts[] = {0.0, 0.5e-8, 1.0};
        std::vector<double*> rows = {&pts[0], &pts[1], &pts[2]};
        std::size_t dim = 1;
        int cand[] = {0, 1, 2};
        int centres[3];
        int count = -1;
        // Several seeds, so that the close pair is met in different orders, before row 2 and after
        // it.
        for (int s = 1; s <= 20; ++s) {
            set_seed(s);
            nuvik::RandomCenterChooser<D> random(rows, dim);
            random(3, cand, 3, centres, count);
            // The squared distance of rows 0 and 1 is 2.5e-17, below the 1e-16 limit, so whichever
            // comes first shuts the other out. Row 2 is far from both and must therefore be one of
            // the two centres.
            expect_true(count == 2);
            expect_true((centres[0] == 2 || centres[1] == 2));
        }

        double same[] = {4, 4, 4, 4};
        std::vector<double*> srows = {&same[0], &same[1], &same[2], &same[3]};
        int scand[] = {0, 1, 2, 3};
        nuvik::GonzalesCenterChooser<D> gonzales(srows, dim);
        gonzales(3, scand, 4, centres, count);
        // After the first centre no candidate lies at a distance above zero, so there is no second
        // centre and the count reports 1.
        expect_true(count == 1);
        nuvik::KMeansppCenterChooser<D> kmpp(srows, dim);
        kmpp(3, scand, 4, centres, count);
        // k-means++ fills the requested number even when it has to repeat a candidate, so a full
        // count doesn't mean distinct centres. The builds on coincident points below depend on
        // this.
        expect_true(count == 3);
        expect_true((centres[1] == 0 && centres[2] == 0));  // zero potential selects position 0
    }
}

context("k-means tree build")
{
    test_that("fewer points than the branching factor, and no points, give one leaf")
    {
        Rcpp::RNGScope scope;
        double pts[] = {1, 2, 3, 5, 6, 7};
        Mat three(pts, 3, 2);
        KMeansProbe index(three, kmeans_params(4, 10, nuvik::CENTERS_RANDOM));
        // Three points can't fill four clusters, so the root stays a leaf and no chooser runs,
        // which leaves the random stream untouched.
        expect_true(draws_made_by([&]() { index.buildIndex(); }, 1) == 0);
        const KMeansProbe::Node* root = index.root();
        expect_true((root->children.empty() && root->points.size() == 3 && root->size == 3));
        expect_true(std::fabs(root->center[0] - 10.0 / 3) < 1e-12);
        expect_true(std::fabs(root->center[1] - 14.0 / 3) < 1e-12);
        // The radius is a squared distance. From the mean (10/3, 14/3) the points (1, 2) and (6,
        // 7) are both 49/9 + 64/9 = 113/9 away, and (3, 5) is 1/9 + 1/9 = 2/9 away. The largest is
        // the radius, and the average of the three is the variance.
        expect_true(std::fabs(root->radius - 113.0 / 9) < 1e-12);
        expect_true(std::fabs(root->variance - (113.0 / 9 * 2 + 2.0 / 9) / 3) < 1e-12);

        Mat none(pts, 0, 2);
        KMeansProbe empty(none, kmeans_params(2, 10, nuvik::CENTERS_RANDOM));
        empty.buildIndex();
        // The mean of no points is 0/0, hence the NaN centre of a root without points.
        expect_true((empty.root()->children.empty() && std::isnan(empty.root()->center[0])));
        double q[] = {0, 0};
        // The search must return without offering anything: -1 is the value knn() put there
        // beforehand. The exact search and the budgeted one are checked separately.
        expect_true(knn(empty, Mat(q, 1, 2), 1, -1).dist[0] == -1);
        expect_true(knn(empty, Mat(q, 1, 2), 1, 8).dist[0] == -1);
    }

    test_that("identical points stay one leaf with the random and Gonzales choosers")
    {
        Rcpp::RNGScope scope;
        std::vector<double> same(50 * 3, 2.5);
        Mat data(same.data(), 50, 3);
        const nuvik::nuvik_centers_init_t inits[] = {nuvik::CENTERS_RANDOM, nuvik::CENTERS_GONZALES};
        // The draws of a single call to each chooser on 50 candidates. The root tries once, gets
        // one centre where it needs two, and stays a leaf. k-means++ is left out because it would
        // report two centres here.
        const int draws[] = {49, 1};
        for (int m = 0; m < 2; ++m) {
            KMeansProbe index(data, kmeans_params(2, 10, inits[m]));
            expect_true(draws_made_by([&]() { index.buildIndex(); }, 5) == draws[m]);
            expect_true((index.root()->children.empty() && index.root()->size == 50));
        }
    }

    test_that("k-means++ centres that coincide without refinement leave an empty child")
    {
        Rcpp::RNGScope scope;
        // Two distinct points and branching 3: the third centre repeats one.
        double pts[] = {0, 0, 0, 0, 3, 4};
        Mat data(pts, 3, 2);
        for (int s = 1; s <= 10; ++s) {
            KMeansProbe index(data, kmeans_params(3, 0, nuvik::CENTERS_KMEANSPP));
            // Only the root draws, once per centre. Its children hold two, one and no points, all
            // fewer than the branching factor of 3, so none of them is split.
            expect_true(draws_made_by([&]() { index.buildIndex(); }, s) == 3);
            // The third centre repeats an earlier one, and a point equally near to two centres
            // goes to the one with the lower number. Without iterations no repair follows, so the
            // last child gets nothing.
            const KMeansProbe::Node* empty = index.root()->children[2];
            expect_true((empty->size == 0 && empty->radius == 0 && std::isnan(empty->variance)));
            expect_true((empty->children.empty() && empty->points.empty()));
            // Both searches pass the empty leaf by.
            double q[] = {3, 4.5, 0.1, 0};
            Mat qm(q, 2, 2);
            for (int checks : {-1, 1, 3}) {
                // k equals the number of points, so every budget has to deliver all three: the
                // search doesn't stop before it holds k results, even with checks = 1.
                Knn r = knn(index, qm, 3, checks);
                // Query (3, 4.5) is 0.25 from point 2 and 29.25 from the pair at the origin; query
                // (0.1, 0) is nearest to the pair. The positions of the pair aren't checked, as
                // the two tie and may come in either order.
                expect_true((r.idx[0] == 2 && r.dist[0] == sqdist(&pts[4], &q[0], 2)));
                expect_true((r.dist[1] == sqdist(&pts[0], &q[0], 2) && r.dist[2] == r.dist[1]));
                expect_true((r.idx[5] == 2 && r.dist[5] == sqdist(&pts[4], &q[2], 2)));
                expect_true((r.dist[3] == sqdist(&pts[0], &q[2], 2) && r.dist[4] == r.dist[3]));
            }
        }
    }

    test_that("iterations 0 keeps the chosen points as centres; -1 refines to the means")
    {
        Rcpp::RNGScope scope;
        double pts[] = {0, 1, 2, 10, 11, 12};
        Mat data(pts, 6, 1);
        set_seed(4);
        KMeansProbe none(data, kmeans_params(2, 0, nuvik::CENTERS_GONZALES));
        none.buildIndex();
        // The same seed as for the first tree, so both start from the same centres and differ only
        // by the refinement.
        set_seed(4);
        KMeansProbe full(data, kmeans_params(2, -1, nuvik::CENTERS_GONZALES));
        full.buildIndex();
        const KMeansProbe::Node* c0 = none.root()->children[0];
        const KMeansProbe::Node* c1 = none.root()->children[1];
        bool chosen_points = true;
        for (const KMeansProbe::Node* c : {c0, c1}) {
            double v = c->center[0];
            chosen_points = chosen_points && (v == 0 || v == 1 || v == 2 || v == 10 || v == 11 ||
                                              v == 12);
        }
        expect_true(chosen_points);
        double m0 = full.root()->children[0]->center[0], m1 = full.root()->children[1]->center[0];
        // The clusters {0, 1, 2} and {10, 11, 12} have means 1 and 11; which becomes child 0
        // depends on the first draw.
        expect_true(((m0 == 1 && m1 == 11) || (m0 == 11 && m1 == 1)));
        // Holds for either cluster: the squared distances from the mean are 1, 0 and 1, which
        // average 2/3.
        expect_true(std::fabs(full.root()->children[0]->variance - 2.0 / 3) < 1e-12);
    }

    test_that("coincident points with k-means++ neither exhaust the stack nor hang")
    {
        Rcpp::RNGScope scope;
        // Each split peels one point off, so the tree is as deep as the data
        // is large (the build costs n^2 / 2 point visits, hence the modest n);
        // with iterations -1 every split would iterate 2^31 times unless the
        // repeating assignment ends it. Iterations 0 would split the same
        // points again and again, recursing without end.
        const int n = 12000;
        std::vector<double> same(n, 1.0);
        Mat data(same.data(), n, 1);
        set_seed(2);
        KMeansProbe deep(data, kmeans_params(2, -1, nuvik::CENTERS_KMEANSPP));
        deep.buildIndex();
        expect_true(deep.depth() == n);
        double q[] = {1.5};
        Knn exact = knn(deep, Mat(q, 1, 1), 2, -1);
        // (1.5 - 1)^2 is 0.25 without any rounding, so == is right here.
        expect_true((exact.dist[0] == 0.25 && exact.dist[1] == 0.25));
        Knn approx = knn(deep, Mat(q, 1, 1), 2, 4);
        expect_true((approx.dist[0] == 0.25 && approx.dist[1] == 0.25));
        // Copying and destroying a tree this deep must not overflow the stack either.
        KMeansProbe copy(deep);
        expect_true(same_values(copy.fingerprint(), deep.fingerprint()));

        KMeansProbe flat(data, kmeans_params(2, 0, nuvik::CENTERS_KMEANSPP));
        // Two draws in all mean that only the root was split. Child 0 received all 12000 points,
        // and splitting it again would draw at least twice more; past ten draws the helper returns
        // -1, which fails too.
        expect_true(draws_made_by([&]() { flat.buildIndex(); }, 2, 10) == 2);
        expect_true(flat.root()->children.size() == 2);
        expect_true((flat.root()->children[0]->size == n && flat.root()->children[1]->size == 0));
    }

    test_that("a refinement caught in a cycle ends where the full iteration count would")
    {
        Rcpp::RNGScope scope;
        // Four copies of 0.3: the mean of three of them is not 0.3 (rounding),
        // so after the first repair the single point and the other three
        // swap clusters every iteration, a cycle of two assignments. The
        // outcome depends on the parity of the iteration count; 3 and 4 run
        // in full, 2^31 - 1 (odd) and 2^31 - 2 (even) end via the cycle.
        double pts[] = {0.3, 0.3, 0.3, 0.3};
        Mat data(pts, 4, 1);
        auto tree = [&](int iterations) {
            KMeansProbe index(data, kmeans_params(2, iterations, nuvik::CENTERS_KMEANSPP));
            // Seeded on every call, so that the trees differ only through their iteration count.
            set_seed(8);
            index.buildIndex();
            return index.fingerprint();
        };
        std::vector<double> odd = tree(3), even = tree(4);
        // Shows that parity matters for this seed. If both trees were equal, the three checks
        // below couldn't tell an odd count from an even one.
        expect_false(same_values(odd, even));
        // -1 stands for 2147483647, so this and the next line must give the same tree. Cutting a
        // cycle of length two short is right only if the number of iterations left over keeps its
        // parity.
        expect_true(same_values(tree(-1), odd));
        expect_true(same_values(tree(2147483647), odd));
        expect_true(same_values(tree(2147483646), even));
    }

    test_that("a point moved by the empty-cluster repair goes to the empty cluster")
    {
        Rcpp::RNGScope scope;
        // Three coincident points, branching 3, k-means++, one iteration:
        // clusters 1 and 2 are empty after the means are formed and take the
        // first two points (the repair of cluster 2 wraps to donor 0).
        double pts[] = {7, 7, 7};
        Mat data(pts, 3, 1);
        KMeansProbe index(data, kmeans_params(3, 1, nuvik::CENTERS_KMEANSPP));
        index.buildIndex();
        const KMeansProbe::Node* root = index.root();
        expect_true(root->children.size() == 3);
        // All points are equally near to every centre and so start in cluster 0. The repair takes
        // points 0 and 1 away, and point 2 is what remains.
        expect_true((root->children[0]->points.size() == 1 && root->children[0]->points[0].index == 2));
        expect_true(root->children[1]->points[0].index == 0);
        expect_true(root->children[2]->points[0].index == 1);
        // Their centres were formed before the repair: not numbers.
        expect_true((std::isnan(root->children[1]->center[0]) && root->children[1]->radius == 0));
    }
}

context("k-means tree sees the index's current points")
{
    test_that("a rebuild after removal clusters the surviving rows")
    {
        Rcpp::RNGScope scope;
        set_seed(11);
        const int n = 300, d = 3;
        std::vector<double> v = gaussian_rows(n, d);
        std::vector<double> kept;
        for (int i = 0; i < n; ++i) {
            if (i % 3 == 0) continue;
            // Appends the whole row i. The rows skipped above are the same ones that removePoint()
            // takes out below, 100 of 300.
            kept.insert(kept.end(), v.begin() + i * d, v.begin() + (i + 1) * d);
        }
        const nuvik::nuvik_centers_init_t inits[] = {nuvik::CENTERS_RANDOM, nuvik::CENTERS_GONZALES,
                                              nuvik::CENTERS_KMEANSPP};
        for (nuvik::nuvik_centers_init_t init : inits) {
            KMeansProbe index(Mat(v.data(), n, d), kmeans_params(3, 5, init));
            // This first build gives the index a tree over all the rows; the second build has to
            // replace it, not reuse it.
            index.buildIndex();
            for (int i = 0; i < n; i += 3) index.removePoint(i);
            set_seed(12);
            index.buildIndex();
            KMeansProbe fresh(Mat(kept.data(), kept.size() / d, d), kmeans_params(3, 5, init));
            set_seed(12);
            fresh.buildIndex();
            // Fingerprints contain point positions, so equality also shows that positions count
            // the surviving rows after the rebuild: former row 1 is position 0, row 2 is position
            // 1 and row 4 is position 2.
            expect_true(same_values(index.fingerprint(), fresh.fingerprint()));
        }
    }

    test_that("a leaf split by insertion reads the appended rows")
    {
        Rcpp::RNGScope scope;
        // The index's dataset is row 0 of `block`; the row after it in memory
        // differs from the row that is actually appended.
        double block[] = {1, 1, 5, 5};
        double added[] = {1, 1};
        double other[] = {5, 5};
        for (int s = 1; s <= 5; ++s) {
            set_seed(s);
            KMeansProbe random(Mat(block, 1, 2), kmeans_params(2, 10, nuvik::CENTERS_RANDOM));
            random.buildIndex();
            random.addPoints(Mat(added, 1, 2), 0);  // a duplicate: no second centre
            // A split that read the memory after row 0 would find (5, 5) there, see two distinct
            // points and split. Staying a leaf of size 2 shows that the appended (1, 1) was read.
            expect_true((random.root()->children.empty() && random.root()->size == 2));
            random.addPoints(Mat(other, 1, 2), 0);  // distinct: the leaf splits
            expect_true(random.root()->children.size() == 2);

            // The reverse arrangement: the memory after row 0 repeats it, so a split that read
            // there would find only one centre and leave a leaf, whereas the appended (5, 5) must
            // split it.
            double twin[] = {1, 1, 1, 1};
            KMeansProbe gonz(Mat(twin, 1, 2), kmeans_params(2, 10, nuvik::CENTERS_GONZALES));
            gonz.buildIndex();
            gonz.addPoints(Mat(other, 1, 2), 0);    // far from row 0: split
            expect_true(gonz.root()->children.size() == 2);
            expect_true((gonz.root()->children[0]->size == 1 && gonz.root()->children[1]->size == 1));
        }
    }

    test_that("a clone clusters its own rows, after the original changed or is gone")
    {
        Rcpp::RNGScope scope;
        set_seed(21);
        const int n = 200, d = 2;
        std::vector<double> v = gaussian_rows(n, d);
        std::vector<double> extra = gaussian_rows(40, d);
        Mat data(v.data(), n, d);
        const nuvik::nuvik_centers_init_t inits[] = {nuvik::CENTERS_RANDOM, nuvik::CENTERS_GONZALES,
                                              nuvik::CENTERS_KMEANSPP};
        for (nuvik::nuvik_centers_init_t init : inits) {
            // On the heap so that it can be destroyed in the middle of the test, while its copy
            // and its clone are still in use.
            KMeansProbe* original = new KMeansProbe(data, kmeans_params(2, 10, init));
            original->buildIndex();
            KMeansProbe copy(*original);
            // clone() returns a new object through the base class, and the caller has to delete
            // it.
            nuvik::NNIndex<D>* cloned = original->clone();
            expect_true(same_values(copy.fingerprint(), original->fingerprint()));
            expect_true(cloned->usedMemory() == original->usedMemory());
            // Changes and then destroys the original. If a copy still shared nodes or row
            // bookkeeping with it, the comparisons after this would go wrong.
            for (int i = 0; i < n; i += 2) original->removePoint(i);
            original->buildIndex();
            delete original;

            KMeansProbe fresh(data, kmeans_params(2, 10, init));
            set_seed(22);
            fresh.buildIndex();
            set_seed(22);
            copy.buildIndex();
            expect_true(same_values(copy.fingerprint(), fresh.fingerprint()));

            // Growth is compared as well: both trees insert the same rows from the same seed, so
            // splits of their leaves must choose the same centres.
            set_seed(23);
            fresh.addPoints(Mat(extra.data(), 40, d), 0);
            set_seed(23);
            copy.addPoints(Mat(extra.data(), 40, d), 0);
            expect_true(same_values(copy.fingerprint(), fresh.fingerprint()));

            // The clone() result answers like the index it was made from.
            set_seed(22);
            cloned->buildIndex();
            Mat q(extra.data(), 40, d);
            // A budget of 1 makes the answer depend on the shape of the tree. The exact search
            // would return the same distances from any correct tree and show little about the
            // clone.
            Knn a = knn(*cloned, q, 3, 1);
            KMeansProbe ref(data, kmeans_params(2, 10, init));
            set_seed(22);
            ref.buildIndex();
            Knn c = knn(ref, q, 3, 1);
            expect_true((a.idx == c.idx && a.dist == c.dist));
            delete cloned;
        }
    }
}

context("k-means tree growth and memory")
{
    test_that("addPoints rebuilds only past a threshold above 1")
    {
        Rcpp::RNGScope scope;
        set_seed(31);
        std::vector<double> v = gaussian_rows(400, 2);
        struct Case { int first; int added; float threshold; bool rebuilds; };
        // A rebuild needs a threshold above 1 and more points than threshold times the size at the
        // last build. With threshold 2 and 100 points, growing to 200 isn't enough, but 201 is;
        // 0.5, 1 and -1 never cause one, even at 400 points.
        const Case cases[] = {{100, 300, 1.0f, false}, {100, 300, 0.5f, false},
                              {100, 300, -1.0f, false}, {100, 100, 2.0f, false},
                              {100, 101, 2.0f, true}, {100, 300, 2.0f, true}};
        for (const Case& c : cases) {
            KMeansProbe index(Mat(v.data(), c.first, 2), kmeans_params(2, 10, nuvik::CENTERS_RANDOM));
            index.buildIndex();
            // Row c.first begins at v[2 * c.first], so the added rows continue directly after the
            // first ones. The linear scan can then take the first `total` rows of v as the same
            // data set.
            index.addPoints(Mat(&v[2 * c.first], c.added, 2), c.threshold);
            const std::size_t total = c.first + c.added;
            expect_true(index.sizeAtBuild() == (c.rebuilds ? total : c.first));
            expect_true(index.root()->size == static_cast<int>(total));
            // Exact after insertion too: every radius still covers its points.
            std::vector<double> q = gaussian_rows(30, 2);
            nuvik::LinearIndex<D> lin(Mat(v.data(), total, 2));
            Knn r = knn(index, Mat(q.data(), 30, 2), 4, -1);
            Knn e = knn(lin, Mat(q.data(), 30, 2), 4, -1);
            // Only distances are compared; the two indexes may order equally distant points
            // differently.
            expect_true(r.dist == e.dist);
        }
        KMeans index(Mat(v.data(), 10, 2), kmeans_params(2, 10, nuvik::CENTERS_RANDOM));
        bool refused = false;
        try {
            index.addPoints(Mat(v.data(), 2, 1), 0);
        } catch (Rcpp::exception&) {
            refused = true;
        }
        // The matrix has one column where the index has two. It must be refused before any row is
        // taken over, so the size remains 10.
        expect_true((refused && index.size() == 10));
    }

    test_that("a tree grown by insertion loads over its points: running variances stay within rounding")
    {
        Rcpp::RNGScope scope;
        set_seed(43);
        // Far from the origin, so that every distance loses digits.
        std::vector<double> v = gaussian_rows(3050, 3);
        for (double& x : v) x = 5000 + 1000 * x;
        for (int branching : {2, 7}) {
            const nuvik::IndexParams params = kmeans_params(branching, 10, nuvik::CENTERS_RANDOM);
            KMeans index(Mat(v.data(), 50, 3), params);
            index.buildIndex();
            // Row 50 begins at v[150]. Threshold 0 rules out a rebuild, so all 3000 rows are
            // inserted into the tree of the first 50 and the node statistics are updated point by
            // point.
            index.addPoints(Mat(&v[150], 3000, 3), 0);
            const std::vector<unsigned char> bytes = files_fixture::saved_bytes(index);
            // The loading index is given all 3050 rows in the order in which the grown index
            // received them, since the tree refers to points by position.
            KMeans loaded(Mat(v.data(), 3050, 3), params);
            FILE* f = files_fixture::stream_of(bytes);
            loaded.loadIndex(f);
            std::fclose(f);
            // Saving the loaded tree again has to give the same bytes, so loading neither
            // recomputes nor rounds anything that is stored.
            expect_true(files_fixture::saved_bytes(loaded) == bytes);
        }
    }

    test_that("usedMemory keeps the centre bytes of earlier builds")
    {
        Rcpp::RNGScope scope;
        set_seed(41);
        std::vector<double> v = gaussian_rows(500, 3);
        KMeansProbe index(Mat(v.data(), 500, 3), kmeans_params(2, 10, nuvik::CENTERS_RANDOM));
        set_seed(42);
        index.buildIndex();
        const int bytes = index.centreBytes();
        const int used = index.usedMemory();
        // A centre takes 3 doubles, 24 bytes, so the counter is a multiple of 24. usedMemory()
        // comes out larger because it covers more than the centres.
        expect_true((bytes > 0 && bytes % 24 == 0 && used > bytes));
        set_seed(42);
        index.buildIndex();
        // The same seed gives the same tree and therefore the same number of centres, so the
        // counter exactly doubles. usedMemory() grows by just those bytes: the rest of the tree is
        // counted once.
        expect_true(index.centreBytes() == 2 * bytes);
        expect_true(index.usedMemory() == used + bytes);
    }
}

context("k-means tree search")
{
    test_that("exact search returns the linear scan's distances")
    {
        Rcpp::RNGScope scope;
        // The second pass uses rows with many duplicates, which is why distances are compared and
        // not positions: equal rows may be reported in any order.
        for (int dup = 0; dup < 2; ++dup) {
            Scene scene(51, 1500, 100, 3, dup == 1);
            Mat data = scene.data(), qm = scene.queries();
            nuvik::LinearIndex<D> lin(data);
            Knn e = knn(lin, qm, 10, -1);
            const nuvik::nuvik_centers_init_t inits[] = {nuvik::CENTERS_RANDOM, nuvik::CENTERS_GONZALES,
                                                  nuvik::CENTERS_KMEANSPP};
            for (nuvik::nuvik_centers_init_t init : inits) {
                KMeans index(data, kmeans_params(2, 10, init));
                index.buildIndex();
                expect_true(knn(index, qm, 10, -1).dist == e.dist);
                // Run to convergence, no radius can miss a point moved by the
                // empty-cluster repair of a last iteration.
                KMeans wide(data, kmeans_params(7, -1, init));
                wide.buildIndex();
                expect_true(knn(wide, qm, 10, -1).dist == e.dist);
                // More children than the searches keep room for on the stack.
                KMeans wider(data, kmeans_params(40, -1, init));
                wider.buildIndex();
                expect_true(knn(wider, qm, 10, -1).dist == e.dist);
                // The budget equals the number of points, so the budgeted search can visit all of
                // them and has to be exact as well.
                expect_true(knn(wider, qm, 10, 1500).dist == e.dist);
            }
        }
    }

    test_that("a cluster handed a point by the repair of the last iteration covers it")
    {
        Rcpp::RNGScope scope;
        // Scenes where the last reassignment empties a cluster that keeps
        // the mean of its former points, and the repair hands it a point
        // far from that mean.
        struct Case { int seed, branching, iterations; int dim; };
        // Seed, branching, iterations and dimension belong together. The build continues the
        // stream after the scene's draws, so any change in how many numbers are drawn, or in which
        // order, would lose the situation these seeds produce.
        const Case cases[] = {{119, 6, 1, 2}, {141, 4, 2, 3}};
        for (const Case& c : cases) {
            Scene scene(c.seed, 60, 60, c.dim);
            Mat data = scene.data(), qm = scene.queries();
            const nuvik::IndexParams params = kmeans_params(c.branching, c.iterations, nuvik::CENTERS_RANDOM);
            KMeans index(data, params);
            index.buildIndex();
            nuvik::LinearIndex<D> lin(data);
            expect_true(knn(index, qm, 1, -1).dist == knn(lin, qm, 1, -1).dist);
            // Its file passes the load's checks of every radius.
            const std::vector<unsigned char> bytes = files_fixture::saved_bytes(index);
            KMeans loaded(data, params);
            FILE* f = files_fixture::stream_of(bytes);
            loaded.loadIndex(f);
            std::fclose(f);
            expect_true(files_fixture::saved_bytes(loaded) == bytes);
        }
    }

    test_that("recall rises to 1 with the budget; reported distances are always true")
    {
        Rcpp::RNGScope scope;
        const int n = 2000, d = 4, nq = 100, k = 5;
        Scene scene(52, n, nq, d);
        const std::vector<double>& v = scene.v;
        const std::vector<double>& q = scene.q;
        Mat data = scene.data(), qm = scene.queries();
        nuvik::LinearIndex<D> lin(data);
        Knn e = knn(lin, qm, k, -1);
        KMeans index(data, kmeans_params(2, 10, nuvik::CENTERS_RANDOM));
        index.buildIndex();
        // Below any possible recall, so the first budget can't count as a fall.
        double last = -1;
        bool rising = true, true_distances = true;
        for (int checks : {1, 4, 16, 64, 256, 1024, 2000}) {
            Knn r = knn(index, qm, k, checks);
            int hits = 0;
            for (int i = 0; i < nq; ++i) {
                for (int j = 0; j < k; ++j) {
                    std::size_t p = r.idx[i * k + j];
                    // The order of the tests matters: an unfilled slot holds 999999, and p < n
                    // stops the evaluation before v is read at that position.
                    true_distances = true_distances && p < static_cast<std::size_t>(n) &&
                                     r.dist[i * k + j] == sqdist(&v[p * d], &q[i * d], d);
                    for (int t = 0; t < k; ++t) hits += (e.idx[i * k + t] == p);
                }
            }
            double recall = hits / static_cast<double>(nq * k);
            rising = rising && recall >= last;
            last = recall;
        }
        expect_true(true_distances);
        expect_true(rising);
        // The last budget equals the number of points, so all 500 neighbours must be found, and
        // 500 / 500 is exactly 1.
        expect_true(last == 1);
    }

    test_that("checks 0 and -2 behave alike and stop once the result set is full")
    {
        Rcpp::RNGScope scope;
        Scene scene(53, 1000, 50, 2);
        Mat data = scene.data(), qm = scene.queries();
        KMeans index(data, kmeans_params(2, 10, nuvik::CENTERS_RANDOM));
        index.buildIndex();
        Knn a = knn(index, qm, 3, 0), b = knn(index, qm, 3, -2), c = knn(index, qm, 3, 1);
        expect_true((a.idx == b.idx && a.dist == b.dist));
        // A budget of 1 is spent by the time three points are held, so it ends the search at the
        // same moment as 0 and -2 do: when the result set is full.
        expect_true((a.idx == c.idx && a.dist == c.dist));
        // k larger than any leaf: the search goes on until it holds k points.
        Knn many = knn(index, qm, 40, 0);
        // A single unfilled slot would still hold -1 and show up as the minimum.
        expect_true(*std::min_element(many.dist.begin(), many.dist.end()) >= 0);
    }

    test_that("equidistant children: the descent takes the lower, the exact search the higher")
    {
        Rcpp::RNGScope scope;
        double pts[] = {-1, 1};
        double q[] = {0};
        for (int s = 1; s <= 6; ++s) {
            set_seed(s);
            KMeansProbe index(Mat(pts, 2, 1), kmeans_params(2, 10, nuvik::CENTERS_RANDOM));
            index.buildIndex();
            // The seed decides which point becomes which child, so the positions are read from the
            // tree. Both points are at distance 1 from the query, and only the tie rule selects
            // the answer.
            std::size_t lower = index.root()->children[0]->points[0].index;
            std::size_t higher = index.root()->children[1]->points[0].index;
            expect_true(lower != higher);
            expect_true(knn(index, Mat(q, 1, 1), 1, 1).idx[0] == lower);
            expect_true(knn(index, Mat(q, 1, 1), 1, -1).idx[0] == higher);
        }
    }

    test_that("removed points are skipped by both searches and cost no budget")
    {
        Rcpp::RNGScope scope;
        Scene scene(54, 600, 40, 2);
        Mat data = scene.data(), qm = scene.queries();
        KMeans index(data, kmeans_params(2, 10, nuvik::CENTERS_RANDOM));
        nuvik::LinearIndex<D> lin(data);
        index.buildIndex();
        // There is no rebuild after the removals: the tree still contains the removed points, and
        // the searches have to pass over them.
        for (int i = 0; i < 600; i += 2) {
            index.removePoint(i);
            lin.removePoint(i);
        }
        expect_true(knn(index, qm, 6, -1).dist == knn(lin, qm, 6, -1).dist);
        bool odd = true;
        for (int checks : {0, 5, 50}) {
            Knn r = knn(index, qm, 6, checks);
            for (std::size_t j = 0; j < r.idx.size(); ++j) odd = odd && r.idx[j] % 2 == 1;
        }
        expect_true(odd);
        // With every point removed nothing is offered, whatever the budget.
        for (int i = 1; i < 600; i += 2) index.removePoint(i);
        // Even the nearest slot keeps its preset -1, and the search must end although it can never
        // fill its result set.
        expect_true(knn(index, qm, 1, 10).dist[0] == -1);
    }

    test_that("both searches answer as with the plain sums, ties and removed points included")
    {
        Rcpp::RNGScope scope;
        // Dimensions with every remainder of four; duplicated rows make ties.
        for (int d : {3, 8, 13, 37}) {
            Scene scene(60 + d, 1200, 50, d, true);
            Mat data = scene.data(), qm = scene.queries();
            for (int b : {2, 16}) {
                CATCH_INFO("d " << d << ", branching " << b);
                // The same seed before both builds gives both indexes the same tree, provided
                // their distances agree to the last bit during clustering.
                set_seed(7);
                KMeans fast(data, kmeans_params(b, 10, nuvik::CENTERS_RANDOM));
                fast.buildIndex();
                set_seed(7);
                nuvik::KMeansIndex<test_helpers::PlainL2> plain(
                    data, kmeans_params(b, 10, nuvik::CENTERS_RANDOM));
                plain.buildIndex();
                // The first round searches all the points, the second after every third one has
                // been removed.
                for (int round = 0; round < 2; ++round) {
                    for (int checks : {-1, 0, 1, 40, 300}) {
                        for (std::size_t k : {1, 7}) {
                            Knn f = knn(fast, qm, k, checks), p = knn(plain, qm, k, checks);
                            // Positions are compared too, so the two distance classes must also
                            // break ties in the same way.
                            expect_true((f.idx == p.idx && f.dist == p.dist));
                        }
                    }
                    for (int i = 0; i < 1200; i += 3) {
                        fast.removePoint(i);
                        plain.removePoint(i);
                    }
                }
            }
        }
    }

    test_that("radius search agrees with the linear scan in both modes")
    {
        Rcpp::RNGScope scope;
        Scene scene(55, 800, 30, 2, true);
        Mat data = scene.data(), qm = scene.queries();
        KMeans index(data, kmeans_params(2, 10, nuvik::CENTERS_RANDOM));
        index.buildIndex();
        nuvik::LinearIndex<D> lin(data);
        nuvik::SearchParams p(-1);
        std::vector<std::vector<std::size_t> > ki, li;
        std::vector<std::vector<double> > kd, ld;
        // The coordinates are whole numbers, so the squared distances are as well, and a radius of
        // 1.5 has no point exactly on its edge. The full lists per query must then agree with the
        // scan.
        int kn = index.radiusSearch(qm, ki, kd, 1.5f, p);
        int ln = lin.radiusSearch(qm, li, ld, 1.5f, p);
        expect_true((kn == ln && kd == ld));
        p.checks = 32;  // every radius result set is always full: stops on the budget
        kn = index.radiusSearch(qm, ki, kd, 1.5f, p);
        // The budget may cut the search short, so it can find fewer points than the scan but not
        // more.
        expect_true((kn <= ln && kn > 0));
    }
}

context("k-means tree builds on several threads")
{
    test_that("a build on several threads makes the one-thread tree, file and draws")
    {
        Rcpp::RNGScope scope;
        struct Case {
            int branching, iterations;
            nuvik::nuvik_centers_init_t init;
            bool duplicates;
        };
        const Case cases[] = {{2, 10, nuvik::CENTERS_RANDOM, false},
                              {5, -1, nuvik::CENTERS_KMEANSPP, false},
                              {3, 4, nuvik::CENTERS_GONZALES, true}};
        for (const Case& c : cases) {
            Scene scene(61, 5000, 50, 5, c.duplicates);
            Mat data = scene.data(), qm = scene.queries();
            // Filled by the one-thread build and compared with all the others.
            std::vector<double> tree, after;
            std::vector<unsigned char> file;
            Knn answers;
            int memory = 0;
            // 64 threads: more than a split's runs of positions; 100000:
            // far more than the machine has, so more than any split runs on.
            for (int threads : {1, 2, 3, 64, 100000}) {
                KMeansProbe index(data, kmeans_params(c.branching, c.iterations, c.init));
                index.setBuildCores(threads);
                set_seed(62);
                index.buildIndex();
                // The first uniform after the build. If a build on several threads took more or
                // fewer draws, the stream would stand elsewhere and this value would differ, even
                // if the trees happened to agree.
                const std::vector<double> next(1, unif_rand());
                const Knn found = knn(index, qm, 8, 40);
                if (threads == 1) {
                    tree = index.fingerprint();
                    after = next;
                    file = files_fixture::saved_bytes(index);
                    answers = found;
                    memory = index.usedMemory();
                    continue;
                }
                expect_true(same_values(index.fingerprint(), tree));
                expect_true(next == after);
                expect_true(files_fixture::saved_bytes(index) == file);
                expect_true((found.idx == answers.idx && found.dist == answers.dist));
                expect_true(index.usedMemory() == memory);
            }
        }
    }

    test_that("a split keeps scratch for the threads it runs on, not for those requested")
    {
        typedef nuvik::kmeans::Builder<D>::SplitWork Work;
        struct Case {
            int branching, n;
            std::size_t dim;
            int requested, threads;
        };
        // The thread limit is branching * n * dim / 8192, at least 1 and at most the request. 32 *
        // 20000 * 64 = 40960000 gives 5000 and 64 * 1024 * 64 = 4194304 gives 512, while 2 * 200 *
        // 3 = 1200 isn't enough for one full share.
        const Case cases[] = {
            {2, 200, 3, 100000, 1},        // too little work for a second thread
            {32, 20000, 64, 100000, 5000}, // two pieces of 4096 coordinates per thread
            {64, 1024, 64, 100000, 512},
            {32, 20000, 64, 4, 4},         // the request
        };
        for (const Case& c : cases) {
            Work w(c.branching, c.dim, c.requested);
            // The thread count to check is the one that holds after resize(), when the number of
            // points of the split is known.
            w.resize(c.n, c.dim);
            expect_true(w.threads == c.threads);
            // Per thread a distance per cluster, rounded up to cache lines
            // plus one; once the means' rows and the positions by cluster.
            const std::size_t per_thread = (c.branching + 16) * sizeof(double);
            const std::size_t once = c.branching * c.dim * sizeof(double) + c.n * sizeof(int);
            // In the first case the bound is 144 + 48 + 800 = 992 bytes. Scratch for the 100000
            // threads requested would take megabytes and fail here.
            expect_true(w.scratchBytes() <= c.threads * per_thread + once);
        }
    }
}
