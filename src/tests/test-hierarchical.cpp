// The hierarchical clustering index (nuvik/extra/): configuration, build
// pinned to R's draws, search, growth and copies.
#include "nuvik/instances.h"
#include "test-helpers.h"

#include <testthat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using namespace test_helpers;

namespace {

// Distances under this type are squared, and so are the expected values below: a gap of (3, 3)
// counts as 18.
typedef nuvik::L2<double> D;
typedef nuvik::HierarchicalClusteringIndex<D> Hier;
typedef nuvik::Matrix<double> Mat;

// The order matters: tests that list draw counts per chooser index this array and their own with
// the same number.
const nuvik::nuvik_centers_init_t CHOOSERS[] = {nuvik::CENTERS_RANDOM, nuvik::CENTERS_GONZALES,
                                                nuvik::CENTERS_KMEANSPP};

// Read access to the trees for the tests.
class HierProbe : public Hier {
public:
    // The probe adds no state of its own, so building, searching and copying through it run the
    // code of the index itself.
    HierProbe(const Mat& data, const nuvik::IndexParams& params) : Hier(data, params) {}
    explicit HierProbe(const Hier& other) : Hier(other) {}

    typedef Hier::Node Node;
    std::size_t treeCount() const { return roots_.size(); }
    const Node* root(std::size_t t = 0) const { return roots_[t]; }
    int branching() const { return branching_; }
    int trees() const { return trees_; }
    int leafMaxSize() const { return leaf_max_size_; }
    nuvik::nuvik_centers_init_t centersInit() const { return centers_init_; }
    // Sets the field directly, past the check in the constructor, so that a test can hand clone()
    // a method the constructor would refuse.
    void setCentersInit(nuvik::nuvik_centers_init_t c) { centers_init_ = c; }
    std::size_t sizeAtBuild() const { return size_at_build_; }

    // Every node of every tree in preorder: pivot position, child count,
    // leaf size, leaf positions.
    std::vector<std::size_t> fingerprint() const
    {
        // The counts come before the positions they announce, so two different trees cannot
        // flatten to the same list. The trees follow one another in the order of roots_.
        std::vector<std::size_t> out;
        walk([&](const Node* n, int) {
            out.push_back(n->pivot_index);
            out.push_back(n->children.size());
            out.push_back(n->points.size());
            for (const PointInfo& p : n->points) out.push_back(p.index);
        });
        return out;
    }

    // Whether every pivot and leaf entry points at this index's row of its
    // position, and every inner node has branching_ children.
    bool rowsConsistent() const
    {
        bool ok = true;
        walk([&](const Node* n, int depth) {
            // A root stands for the whole dataset and has no pivot row, so its pointer must be
            // null. Below the root the pointer must be this index's own row, which shows up a copy
            // that still points into the rows of its source.
            if (depth > 1) ok = ok && n->pivot == points_[n->pivot_index];
            if (depth == 1) ok = ok && n->pivot == nullptr;
            ok = ok && (n->children.empty() || n->children.size() == std::size_t(branching_));
            for (const PointInfo& p : n->points) ok = ok && p.point == points_[p.index];
        });
        return ok;
    }

    // Whether the leaves of every tree hold each position below size_ once.
    bool leavesPartition() const
    {
        // Each tree is checked by itself, because every tree holds all the points. The order of
        // the visit is of no importance, as the positions are sorted afterwards.
        for (std::size_t t = 0; t < roots_.size(); ++t) {
            std::vector<std::size_t> seen;
            std::vector<const Node*> todo(1, roots_[t]);
            while (!todo.empty()) {
                const Node* n = todo.back();
                todo.pop_back();
                for (const PointInfo& p : n->points) seen.push_back(p.index);
                for (const Node* c : n->children) todo.push_back(c);
            }
            std::sort(seen.begin(), seen.end());
            // The size test catches lost or extra entries and the loop catches repeats: for four
            // points, 0, 1, 1, 3 has the right size but fails at i = 2.
            if (seen.size() != size_) return false;
            for (std::size_t i = 0; i < seen.size(); ++i) {
                if (seen[i] != i) return false;
            }
        }
        return true;
    }

    // Counts levels, with the root as 1, and gives the deepest over all trees; without trees the
    // result is 0.
    int depth() const
    {
        int best = 0;
        walk([&](const Node*, int d) { best = std::max(best, d); });
        return best;
    }

private:
    // Keeps its own stack instead of recursing, so a chain hundreds of levels deep costs no call
    // stack. f gets each node with its level, the root being level 1.
    template <typename F>
    void walk(F f) const
    {
        for (std::size_t t = 0; t < roots_.size(); ++t) {
            std::vector<std::pair<const Node*, int> > todo(1, std::make_pair(roots_[t], 1));
            while (!todo.empty()) {
                const Node* n = todo.back().first;
                const int d = todo.back().second;
                todo.pop_back();
                f(n, d);
                // Pushed from last to first, so child 0 is popped next and its whole subtree is
                // visited before child 1. The preorder of fingerprint() rests on this.
                for (std::size_t j = n->children.size(); j-- > 0;) {
                    todo.push_back(std::make_pair(n->children[j], d + 1));
                }
            }
        }
    }
};

// The values must have exactly the types the index reads: int for the numbers and the enum for the
// centre method. A double for leaf_max_size is refused, as a test below shows.
nuvik::IndexParams hier_params(int branching, int trees, nuvik::nuvik_centers_init_t init,
                               int leaf_max_size)
{
    nuvik::IndexParams p;
    p["algorithm"] = nuvik::INDEX_HIERARCHICAL;
    p["branching"] = branching;
    p["trees"] = trees;
    p["centers_init"] = init;
    p["leaf_max_size"] = leaf_max_size;
    return p;
}

// Number of uniforms f() takes from the stream of `seed`.
template <typename F>
int draws_made_by(F f, int seed, int max_draws = 4000)
{
    // Records the stream of the seed, rewinds it, runs f() and looks up the next uniform in the
    // record. If f() took 21 draws, the next value equals ref[21] and the result is 21.
    set_seed(seed);
    std::vector<double> ref(max_draws);
    for (int i = 0; i < max_draws; ++i) ref[i] = unif_rand();
    set_seed(seed);
    f();
    double next = unif_rand();
    for (int i = 0; i < max_draws; ++i) {
        if (ref[i] == next) return i;
    }
    // The stream went further than the record, so f() took max_draws or more. Callers that expect
    // many draws have to pass a larger limit.
    return -1;
}

// Draws from R's generator where it stands, so the data depend on the seed set before and on all
// draws since. Callers hold an RNGScope, which loads and stores the generator's state.
std::vector<double> gaussian_rows(int n, int d)
{
    std::vector<double> v(n * d);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = norm_rand();
    return v;
}

// Both vectors hold k slots per query, row after row, while found is the total over all queries: 2
// queries with 4 neighbours each give 8.
struct Knn {
    std::vector<std::size_t> idx;
    std::vector<double> dist;
    int found;
};

// Takes the base class, so the same call serves the clustering index, the linear scan that gives
// the truth and the pointers that clone() returns.
template <typename Dist>
Knn knn(const nuvik::NNIndex<Dist>& index, const Mat& q, std::size_t k, int checks)
{
    Knn out;
    // Slots the search does not fill keep 999999 and -1. No point has that position and no squared
    // distance is negative, so tests can tell them from answers.
    out.idx.assign(q.rows * k, 999999);
    out.dist.assign(q.rows * k, -1);
    Mat dm(out.dist.data(), q.rows, k);
    nuvik::Matrix<std::size_t> im(out.idx.data(), q.rows, k);
    out.found = index.knnSearch(q, im, dm, k, nuvik::SearchParams(checks));
    return out;
}

// Compares the distances exactly, without tolerance, so it also holds two searches to the same
// arithmetic and the same order among ties.
bool same_answers(const Knn& a, const Knn& b) { return a.idx == b.idx && a.dist == b.dist; }

// Share of the exact neighbours that `r` found.
double recall(const Knn& r, const Knn& exact, std::size_t k)
{
    int hits = 0;
    for (std::size_t i = 0; i < exact.idx.size(); i += k) {
        for (std::size_t j = 0; j < k; ++j) {
            // Looks for each reported position in the exact row of the same query alone, so a
            // neighbour of another query does not count.
            hits += std::count(exact.idx.begin() + i, exact.idx.begin() + i + k, r.idx[i + j]) > 0;
        }
    }
    return hits / static_cast<double>(exact.idx.size());
}

// The build written as the plain recursion it is (fine for small fixtures),
// with the real chooser: emits what HierProbe::fingerprint emits.
void reference_clustering(nuvik::CenterChooser<D>& chooser, const std::vector<double*>& rows,
                          std::size_t d, int b, int leaf_max_size, int* ind, int n,
                          std::size_t pivot, std::vector<std::size_t>& out)
{
    // Every node starts with its pivot, then its child count and leaf size, as in the fingerprint.
    // The root has no pivot of its own and is passed position 0.
    out.push_back(pivot);
    std::vector<int> centres(b);
    int m = 0;
    // The chooser runs for groups that are large enough and for no others, because each call may
    // take draws. Calling it for small groups too would shift the stream for everything after.
    if (n >= leaf_max_size) chooser(b, ind, n, centres.data(), m);
    // Two ways to a leaf: too few points, or fewer distinct centres than branches. In the second
    // case the draws are already spent, and the leaf may be larger than leaf_max_size.
    if (n < leaf_max_size || m < b) {
        out.push_back(0);
        out.push_back(n);
        for (int i = 0; i < n; ++i) out.push_back(ind[i]);
        return;
    }
    std::vector<int> labels(n);
    for (int i = 0; i < n; ++i) {
        double best = D()(rows[ind[i]], rows[centres[0]], d);
        for (int j = 1; j < b; ++j) {
            double dj = D()(rows[ind[i]], rows[centres[j]], d);
            // The strict comparison leaves a tie with the lower centre. A NaN distance compares
            // false, so it cannot win over an earlier centre, and a NaN for centre 0 leaves the
            // point with label 0.
            if (dj < best) {
                best = dj;
                labels[i] = j;
            }
        }
    }
    out.push_back(b);
    out.push_back(0);
    int start = 0, end = 0;
    for (int j = 0; j < b; ++j) {
        for (int i = 0; i < n; ++i) {
            if (labels[i] != j) continue;
            // Moves the members of group j to the front of what is left, and the labels must move
            // along with them. With labels 1 0 0 1 0, the order 0 1 2 3 4 becomes 1 2 4 3 0, so
            // the second group reads 3, 0.
            std::swap(ind[i], ind[end]);
            std::swap(labels[i], labels[end]);
            ++end;
        }
        // Recursing before the next group is formed gives the draws their depth-first order. It
        // reorders ind below the next start, which does no harm: the labels there are below the
        // next j, so later passes skip them.
        reference_clustering(chooser, rows, d, b, leaf_max_size, ind + start, end - start,
                             centres[j], out);
        start = end;
    }
}

}  // namespace

context("hierarchical clustering configuration")
{
    double pts[] = {0, 1, 2, 3};
    Mat data(pts, 4, 1);

    test_that("bad branching factors and tree counts fail at build time, not at construction")
    {
        // The constructor accepts these values, and the error appears when buildIndex() reads
        // them; the index is therefore made outside the checked call.
        for (int b : {1, 0, -3}) {
            Hier index(data, hier_params(b, 1, nuvik::CENTERS_RANDOM, 2));
            expect_true(message_of([&]() { index.buildIndex(); }) ==
                        "Branching factor must be at least 2");
        }
        Hier negative(data, hier_params(2, -1, nuvik::CENTERS_RANDOM, 2));
        expect_true(message_of([&]() { negative.buildIndex(); }) ==
                    "Number of trees must not be negative");
        // No tree: nothing is found.
        HierProbe none(data, hier_params(2, 0, nuvik::CENTERS_RANDOM, 2));
        none.buildIndex();
        expect_true((none.treeCount() == 0 && knn(none, data, 1, 8).found == 0));
    }

    test_that("an unknown centre method is refused by the constructor and by clone")
    {
        const std::string unknown = "Unknown algorithm for choosing initial centers.";
        for (int c : {3, -1}) {
            expect_true(message_of([&]() {
                Hier index(data, hier_params(2, 1, static_cast<nuvik::nuvik_centers_init_t>(c), 2));
            }) == unknown);
        }
        // Starts from a valid method, so both the constructor and the build succeed and the error
        // can come from clone() alone.
        HierProbe index(data, hier_params(2, 1, nuvik::CENTERS_GONZALES, 2));
        index.buildIndex();
        index.setCentersInit(static_cast<nuvik::nuvik_centers_init_t>(7));
        // The delete frees the copy should clone() return one, so that a failed expectation does
        // not also leak.
        expect_true(message_of([&]() { delete index.clone(); }) == unknown);
    }

    test_that("defaults, the factory and the facade")
    {
        nuvik::IndexParams only_algorithm;
        only_algorithm["algorithm"] = nuvik::INDEX_HIERARCHICAL;
        HierProbe dflt(data, only_algorithm);
        expect_true((dflt.branching() == 32 && dflt.trees() == 4 && dflt.leafMaxSize() == 100));
        expect_true(dflt.centersInit() == nuvik::CENTERS_RANDOM);

        // The factory hands over a plain pointer, which the test owns and deletes below.
        nuvik::NNIndex<D>* made =
            nuvik::create_index_by_type<D>(nuvik::INDEX_HIERARCHICAL, data, only_algorithm, D());
        expect_true((made->getType() == nuvik::INDEX_HIERARCHICAL && made->size() == 4));
        made->buildIndex();
        expect_true(made->usedMemory() > 0);
        delete made;

        nuvik::Index<D> facade(data, hier_params(2, 2, nuvik::CENTERS_KMEANSPP, 2));
        facade.buildIndex();
        // The squared distances from 2.2 to the points 0 to 3 are 4.84, 1.44, 0.04 and 0.64, so
        // the two nearest are positions 2 and 3, in that order.
        double q[] = {2.2};
        std::size_t idx[2];
        double dist[2];
        nuvik::Matrix<std::size_t> im(idx, 1, 2);
        Mat dm(dist, 1, 2);
        expect_true(facade.knnSearch(Mat(q, 1, 1), im, dm, 2, nuvik::SearchParams(4)) == 2);
        expect_true((idx[0] == 2 && idx[1] == 3));

        nuvik::IndexParams wrong = hier_params(2, 1, nuvik::CENTERS_RANDOM, 2);
        wrong["leaf_max_size"] = 2.0;  // double, not int
        expect_true(message_of([&]() { Hier index(data, wrong); }) != "<no error>");
    }
}

context("hierarchical clustering build")
{
    test_that("fewer points than leaf_max_size: one leaf per tree, in position order, no draw")
    {
        Rcpp::RNGScope scope;
        std::vector<double> v = gaussian_rows(8, 2);
        for (nuvik::nuvik_centers_init_t init : CHOOSERS) {
            HierProbe index(Mat(v.data(), 7, 2), hier_params(2, 3, init, 8));
            // Seven points are fewer than leaf_max_size 8, so the chooser is not consulted and the
            // generator must stand where the seed put it, whichever chooser is set.
            expect_true(draws_made_by([&]() { index.buildIndex(); }, 1) == 0);
            expect_true(index.treeCount() == 3);
            for (std::size_t t = 0; t < 3; ++t) {
                const HierProbe::Node* root = index.root(t);
                bool in_order = root->children.empty() && root->points.size() == 7;
                for (std::size_t i = 0; in_order && i < 7; ++i) {
                    in_order = root->points[i].index == i;
                }
                expect_true(in_order);
            }
            expect_true(index.rowsConsistent());
        }
        // As many points as leaf_max_size: the root is split (7 draws of the
        // random chooser per tree, the groups below are leaves).
        HierProbe split(Mat(v.data(), 8, 2), hier_params(2, 3, nuvik::CENTERS_RANDOM, 8));
        // For n points the random chooser takes n - 1 uniforms, here 7, and three trees make 21.
        // Both groups below hold fewer than 8 points and draw nothing.
        expect_true(draws_made_by([&]() { split.buildIndex(); }, 1) == 21);
        expect_true(split.root(2)->children.size() == 2);
        double one[] = {4, 4};
        HierProbe single(Mat(one, 1, 2), nuvik::IndexParams());
        expect_true(draws_made_by([&]() { single.buildIndex(); }, 1) == 0);
    }

    test_that("a Gonzales split, pinned to R's draws: strict ties, grouping by swapping")
    {
        Rcpp::RNGScope scope;
        // The first centre is position floor(5u); the second is the farthest
        // point. Position 2 (value 5) is equidistant from 0 and 10 and joins
        // the lower centre; the groups form by swapping, so position 3 comes
        // before position 0 in the second group of the last case.
        double pts[] = {0, 10, 5, 1, 9};
        Mat data(pts, 5, 1);
        std::vector<bool> seen(5, false);
        for (int s = 1; s <= 12; ++s) {
            // Reads the first three uniforms of the seed in advance: u[0] and u[1] are the draws
            // of the two trees, and u[2] must be the next one left after the build.
            std::vector<double> u = r_runif(s, 3);
            HierProbe index(data, hier_params(2, 2, nuvik::CENTERS_GONZALES, 5));
            set_seed(s);
            index.buildIndex();
            expect_true(unif_rand() == u[2]);  // one draw per tree
            for (std::size_t t = 0; t < 2; ++t) {
                const std::size_t c0 = static_cast<std::size_t>(5 * u[t]);
                seen[c0] = true;
                // Starting from value 0 or 1 the farthest point is 10, at position 1. Starting
                // from 10, 5 or 9 it is 0, at position 0; from 5 both ends are equally far and the
                // lower position wins.
                const bool low = c0 == 0 || c0 == 3;
                const HierProbe::Node* root = index.root(t);
                expect_true(root->children.size() == 2);
                const HierProbe::Node* a = root->children[0];
                const HierProbe::Node* b = root->children[1];
                expect_true((a->pivot_index == c0 && b->pivot_index == (low ? 1u : 0u)));
                std::vector<std::size_t> pa, pb;
                for (const auto& p : a->points) pa.push_back(p.index);
                for (const auto& p : b->points) pb.push_back(p.index);
                expect_true(pa == (low ? std::vector<std::size_t>({0, 2, 3})
                                       : std::vector<std::size_t>({1, 2, 4})));
                expect_true(pb == (low ? std::vector<std::size_t>({1, 4})
                                       : std::vector<std::size_t>({3, 0})));
            }
        }
        // Makes sure the twelve seeds between them tried each of the five starting positions, so
        // that both outcomes above were really met.
        expect_true(std::count(seen.begin(), seen.end(), true) == 5);
    }

    test_that("the trees are those of the plain recursion, draw for draw, for every chooser")
    {
        Rcpp::RNGScope scope;
        set_seed(61);
        const int n = 400, d = 2;
        std::vector<double> v = gaussian_rows(n, d);
        std::vector<double*> rows(n);
        // The chooser and the reference work on pointers to the same rows as the index, so equal
        // positions mean equal coordinates.
        for (int i = 0; i < n; ++i) rows[i] = &v[i * d];
        std::size_t dim = d;
        for (nuvik::nuvik_centers_init_t init : CHOOSERS) {
            HierProbe index(Mat(v.data(), n, d), hier_params(3, 2, init, 9));
            set_seed(62);
            index.buildIndex();
            // The state is saved at once, since the reference run below sets the seed again and
            // moves the generator on.
            std::vector<int> after_index = rng_state();

            nuvik::CenterChooser<D>* chooser = nuvik::createCenterChooser<D>(init, rows, dim);
            std::vector<std::size_t> expected;
            std::vector<int> ind(n);
            set_seed(62);
            for (int t = 0; t < 2; ++t) {
                // Each tree starts from the positions in order. The previous tree left ind
                // shuffled, and the chooser's picks depend on the order it is given.
                for (int i = 0; i < n; ++i) ind[i] = i;
                reference_clustering(*chooser, rows, dim, 3, 9, ind.data(), n, 0, expected);
            }
            delete chooser;
            expect_true(index.fingerprint() == expected);
            // Equal trees alone would not show a surplus draw after the last split; the generator
            // has to stand at the same place as well.
            expect_true(rng_state() == after_index);
            // Guards against a trivial comparison: the data must give trees with several levels of
            // splits.
            expect_true(index.depth() > 3);
            expect_true((index.rowsConsistent() && index.leavesPartition()));
        }
    }

    test_that("the same seed gives the same trees, answers and generator state")
    {
        Rcpp::RNGScope scope;
        set_seed(63);
        const int n = 1500, d = 3;
        std::vector<double> v = gaussian_rows(n, d);
        std::vector<double> q = gaussian_rows(200, d);
        Mat data(v.data(), n, d), qm(q.data(), 200, d);
        for (nuvik::nuvik_centers_init_t init : CHOOSERS) {
            HierProbe a(data, hier_params(4, 3, init, 10));
            HierProbe b(data, hier_params(4, 3, init, 10));
            HierProbe other(data, hier_params(4, 3, init, 10));
            set_seed(64);
            a.buildIndex();
            std::vector<int> state_a = rng_state();
            set_seed(64);
            b.buildIndex();
            expect_true(rng_state() == state_a);
            expect_true(a.fingerprint() == b.fingerprint());
            expect_true(same_answers(knn(a, qm, 5, 40), knn(b, qm, 5, 40)));
            set_seed(65);
            other.buildIndex();
            // Equality above would prove little if the seed had no influence, so another seed has
            // to give other trees.
            expect_false(other.fingerprint() == a.fingerprint());
        }
    }

    test_that("fewer centres than the branching factor make a leaf above leaf_max_size")
    {
        Rcpp::RNGScope scope;
        // 60 points on three values, branching 4.
        std::vector<double> v(60);
        for (int i = 0; i < 60; ++i) v[i] = i % 3;
        Mat data(v.data(), 60, 1);
        // Random: 59 draws for the 60 points in each of two trees. Gonzales: one draw per tree,
        // for the first centre. Either finds just three distinct centres where four are needed.
        const int draws[] = {2 * 59, 2 * 1};
        for (int c = 0; c < 2; ++c) {
            HierProbe index(data, hier_params(4, 2, CHOOSERS[c], 10));
            expect_true(draws_made_by([&]() { index.buildIndex(); }, 7) == draws[c]);
            for (std::size_t t = 0; t < 2; ++t) {
                const HierProbe::Node* root = index.root(t);
                expect_true((root->children.empty() && root->points.size() == 60));
                expect_true((root->points[0].index == 0 && root->points[59].index == 59));
            }
        }
        // k-means++ repeats the first candidate as its fourth centre: that
        // child stays empty (ties go to the lower centre). The groups of
        // coincident points below get four coinciding centres, so all their
        // points join one: they stay leaves instead of being split forever.
        HierProbe kmpp(data, hier_params(4, 2, nuvik::CENTERS_KMEANSPP, 10));
        // Each call of k-means++ here takes one draw per centre. The root and its three groups of
        // 20 make four calls of 4 draws, so 16 per tree; the empty child is below leaf_max_size
        // and takes none.
        expect_true(draws_made_by([&]() { kmpp.buildIndex(); }, 7) == 2 * 16);
        for (std::size_t t = 0; t < 2; ++t) {
            const HierProbe::Node* root = kmpp.root(t);
            expect_true(root->children.size() == 4);
            for (int j = 0; j < 3; ++j) {
                const HierProbe::Node* child = root->children[j];
                bool one_value = child->children.empty() && child->points.size() == 20;
                for (const auto& p : child->points) {
                    // The three values fall into separate children, so each child's points must
                    // share the value of its pivot.
                    one_value = one_value && v[p.index] == v[child->pivot_index];
                }
                expect_true(one_value);
            }
            const HierProbe::Node* empty = root->children[3];
            expect_true((empty->children.empty() && empty->points.empty()));
            expect_true(empty->pivot_index == 0);  // the zero potential picks the first candidate
        }
        // Searches pass the empty leaves by.
        double q[] = {0.2, 1.9};
        Knn r = knn(kmpp, Mat(q, 2, 1), 3, 1);
        // Both queries get their three neighbours although one check is allowed: 0.2 is nearest to
        // the twenty zeros and 1.9 to the twenty twos. The second query's slots start at 3.
        expect_true((r.found == 6 && r.dist[0] == 0.2 * 0.2 && r.dist[2] == 0.2 * 0.2));
        expect_true((v[r.idx[3]] == 2 && r.dist[5] == (2 - 1.9) * (2 - 1.9)));
    }

    test_that("coincident points, a skewed chain and NaN coordinates neither hang nor crash")
    {
        Rcpp::RNGScope scope;
        const int n = 5000;
        std::vector<double> same(n * 2, 1.5);
        // One call of the chooser per build, at the root: the random one draws 4999 times for 5000
        // points, Gonzales once, and k-means++ once for each of two centres.
        const int draws[] = {n - 1, 1, 2};
        for (int c = 0; c < 3; ++c) {
            HierProbe index(Mat(same.data(), n, 2), hier_params(2, 1, CHOOSERS[c], 4));
            // The record must reach past the 4999 draws of the random chooser, more than the
            // default limit covers, hence n + 10.
            expect_true(draws_made_by([&]() { index.buildIndex(); }, 3, n + 10) == draws[c]);
            expect_true((index.root()->children.empty() && index.root()->points.size() == n));
            double q[] = {1.5, 2.5};
            Knn r = knn(index, Mat(q, 1, 2), 3, 1);
            expect_true((r.found == 3 && r.dist[0] == 1 && r.dist[2] == 1));
        }

        // Powers of two: every split peels off the largest point (or the two
        // largest, where rounding makes the second one equidistant).
        const int m = 500;
        // The largest value is 2 to the power 499, whose square is still finite in a double, so
        // the distances do not overflow.
        std::vector<double> chain(m);
        for (int i = 0; i < m; ++i) chain[i] = std::ldexp(1.0, i);
        HierProbe deep(Mat(chain.data(), m, 1), hier_params(2, 1, nuvik::CENTERS_GONZALES, 2));
        // A binary tree with 500 leaves of one point has 499 splits, and each split takes one
        // Gonzales draw.
        expect_true(draws_made_by([&]() { deep.buildIndex(); }, 4, 1000) == m - 1);
        // A split removes at most two points from the chain, so the depth exceeds half the number
        // of points. Building, walking and copying must all cope with such a tree.
        expect_true((deep.depth() > m / 2 && deep.leavesPartition()));
        nuvik::LinearIndex<D> lin(Mat(chain.data(), m, 1));
        Mat qm(chain.data() + 100, 50, 1);
        // With a budget of all 500 points the search must give the distances of the exhaustive
        // scan, however deep the descent goes.
        expect_true(knn(deep, qm, 2, m).dist == knn(lin, qm, 2, -1).dist);
        HierProbe copy(deep);
        expect_true(copy.fingerprint() == deep.fingerprint());

        // Every seventh point has a NaN coordinate; then every point has one.
        set_seed(74);
        std::vector<double> v = gaussian_rows(300, 2);
        // The NaN alternates between the first and the second coordinate, so neither position in
        // the row is favoured.
        for (int i = 0; i < 300; i += 7) v[2 * i + (i % 2)] = NAN;
        std::vector<double> all_nan(100, NAN);
        double q[] = {0.1, -0.2, NAN, 0.5};
        for (nuvik::nuvik_centers_init_t init : CHOOSERS) {
            for (int trial = 0; trial < 2; ++trial) {
                Mat data = trial == 0 ? Mat(v.data(), 300, 2) : Mat(all_nan.data(), 50, 2);
                HierProbe index(data, hier_params(3, 2, init, 4));
                index.buildIndex();
                expect_true(index.leavesPartition());
                Knn r = knn(index, Mat(q, 2, 2), 4, 300);
                // Two queries of four neighbours each. The second query has a NaN coordinate
                // itself, so all its distances are NaN, and its slots must be filled all the same.
                expect_true(r.found == 8);
            }
        }
    }

    test_that("an empty dataset gives trees that find nothing and can grow")
    {
        Rcpp::RNGScope scope;
        double pts[] = {0, 0, 3, 4};
        double q[] = {0, 1};
        for (nuvik::nuvik_centers_init_t init : CHOOSERS) {
            // With a limit of 0 an empty group is not below leaf_max_size, so size alone does not
            // make it a leaf. The build must still end without a draw, as it does with 100.
            for (int leaf : {0, 100}) {
                HierProbe index(Mat(pts, 0, 2), hier_params(2, 2, init, leaf));
                expect_true(draws_made_by([&]() { index.buildIndex(); }, 5) == 0);
                expect_true((index.treeCount() == 2 && index.root(1)->points.empty()));
                for (int checks : {-1, 0, 8}) {
                    Knn r = knn(index, Mat(q, 1, 2), 1, checks);
                    // The prefilled -1 is still there, so the search reported nothing and also
                    // wrote nothing.
                    expect_true((r.found == 0 && r.dist[0] == -1));
                }
                index.addPoints(Mat(pts, 2, 2));  // past twice nothing: a rebuild
                expect_true((index.sizeAtBuild() == 2 && index.leavesPartition()));
                Knn r = knn(index, Mat(q, 1, 2), 2, 2);
                // From (0, 1) the point (0, 0) is at 1 and (3, 4) at 9 + 9 = 18, so the second
                // distance shows that the added rows were read correctly.
                expect_true((r.found == 2 && r.idx[0] == 0 && r.dist[1] == 18));
            }
        }
    }
}

context("hierarchical clustering search")
{
    test_that("recall rises to 1 with the budget; reported distances are always true")
    {
        Rcpp::RNGScope scope;
        set_seed(71);
        const int n = 2000, d = 4, nq = 100, k = 5;
        std::vector<double> v = gaussian_rows(n, d);
        std::vector<double> q = gaussian_rows(nq, d);
        Mat data(v.data(), n, d), qm(q.data(), nq, d);
        nuvik::LinearIndex<D> lin(data);
        Knn exact = knn(lin, qm, k, -1);
        for (nuvik::nuvik_centers_init_t init : CHOOSERS) {
            Hier index(data, hier_params(8, 2, init, 16));
            index.buildIndex();
            double last = -1;
            bool rising = true, true_distances = true;
            // The last budget equals the number of points, so nothing can be cut off and the
            // recall must reach exactly 1.
            for (int checks : {1, 8, 32, 128, 512, n}) {
                Knn r = knn(index, qm, k, checks);
                for (int i = 0; i < nq * k; ++i) {
                    const std::size_t p = r.idx[i];
                    // Recomputes each distance from the reported position, with i / k as the
                    // query's row. Exact equality holds the search to complete sums, not partial
                    // ones from an early exit.
                    true_distances = true_distances && p < std::size_t(n) &&
                                     r.dist[i] == D()(&v[p * d], &q[(i / k) * d], d);
                }
                const double got = recall(r, exact, k);
                // Equal recall is allowed, since a larger budget may find nothing new, but a fall
                // is not.
                rising = rising && got >= last;
                last = got;
            }
            expect_true((true_distances && rising && last == 1));
        }
    }

    test_that("a leaf once entered is scanned in full; checks -1 stops when the set is full")
    {
        Rcpp::RNGScope scope;
        // Two clusters of ten points on a line, far apart: the root splits
        // into one leaf per cluster.
        std::vector<double> v(20 * 2, 0.0);
        for (int i = 0; i < 10; ++i) {
            v[2 * i] = 0.1 * i;
            v[2 * (10 + i)] = 100 + 0.1 * i;
        }
        Mat data(v.data(), 20, 2);
        nuvik::LinearIndex<D> lin(data);
        double q[] = {0.62, 0};
        Mat qm(q, 1, 2);
        for (int s = 1; s <= 4; ++s) {
            set_seed(s);
            // The limit of 11 lies between the two sizes: 20 points are split, and each cluster of
            // 10 stays a leaf.
            HierProbe index(data, hier_params(2, 1, nuvik::CENTERS_GONZALES, 11));
            index.buildIndex();
            expect_true(index.root()->children.size() == 2);
            // One check allowed, five wanted: the whole first leaf is read.
            expect_true(same_answers(knn(index, qm, 5, 1), knn(lin, qm, 5, -1)));
            // More wanted than the leaf holds: the search goes on to the next.
            Knn twelve = knn(index, qm, 12, 1);
            // Ten points come from the first leaf and two from the other cluster. The budget of
            // one is long spent by then, so an unfilled result set has to keep the search going.
            expect_true((twelve.found == 12 && twelve.dist == knn(lin, qm, 12, -1).dist));
        }
        set_seed(72);
        std::vector<double> g = gaussian_rows(1000, 2), gq = gaussian_rows(50, 2);
        Hier index(Mat(g.data(), 1000, 2), hier_params(4, 3, nuvik::CENTERS_RANDOM, 8));
        index.buildIndex();
        Mat gm(gq.data(), 50, 2);
        // Budgets of -1, 0 and 1 must all end at the same place, once three neighbours are held.
        Knn a = knn(index, gm, 3, -1), b = knn(index, gm, 3, 0), c = knn(index, gm, 3, 1);
        expect_true((same_answers(a, b) && same_answers(a, c)));
    }

    test_that("the search answers as with the plain sums, ties and removed points included")
    {
        Rcpp::RNGScope scope;
        for (int d : {3, 8, 13, 37}) {
            CATCH_INFO("d " << d);
            set_seed(70 + d);
            // Every fourth row repeats the one before it: ties between points.
            std::vector<double> v = gaussian_rows(1200, d), q = gaussian_rows(50, d);
            // Row 2 is copied over row 3, row 6 over row 7, and so on. Each pair ties for every
            // query, so the answers also show which of two equal points is kept.
            for (int i = 3; i < 1200; i += 4) std::copy(&v[(i - 1) * d], &v[i * d], &v[i * d]);
            Mat data(v.data(), 1200, d), qm(q.data(), 50, d);
            set_seed(8);
            Hier fast(data, hier_params(8, 3, nuvik::CENTERS_RANDOM, 20));
            fast.buildIndex();
            // The same seed again, so that both indexes build the same trees and any difference in
            // the answers comes from the way distances are summed.
            set_seed(8);
            nuvik::HierarchicalClusteringIndex<test_helpers::PlainL2> plain(
                data, hier_params(8, 3, nuvik::CENTERS_RANDOM, 20));
            plain.buildIndex();
            // The first round searches all points. The removals at its end leave the second round
            // with two thirds of them, on unchanged trees.
            for (int round = 0; round < 2; ++round) {
                for (int checks : {-1, 1, 40, 300}) {
                    for (std::size_t k : {1, 7}) {
                        expect_true(same_answers(knn(fast, qm, k, checks), knn(plain, qm, k, checks)));
                    }
                }
                for (int i = 0; i < 1200; i += 3) {
                    fast.removePoint(i);
                    plain.removePoint(i);
                }
            }
        }
    }

    test_that("equidistant pivots: the descent takes the lower child")
    {
        Rcpp::RNGScope scope;
        double pts[] = {-1, 1};
        double q[] = {0};
        for (int s = 1; s <= 6; ++s) {
            set_seed(s);
            HierProbe index(Mat(pts, 2, 1), hier_params(2, 1, nuvik::CENTERS_RANDOM, 2));
            index.buildIndex();
            // Reads which point ended up in the lower child, since the random chooser may make
            // either one the first centre. The query at 0 is at distance 1 from both pivots.
            const std::size_t lower = index.root()->children[0]->points[0].index;
            expect_true(lower != index.root()->children[1]->points[0].index);
            expect_true(knn(index, Mat(q, 1, 1), 1, 1).idx[0] == lower);
        }
    }

    test_that("a point in several trees is examined once")
    {
        Rcpp::RNGScope scope;
        double pts[] = {0, 1, 2, 3, 4, 5};
        Mat data(pts, 6, 1);
        // Six points are below the limit of 100, so each of the four trees is a single leaf with
        // the same six points.
        Hier index(data, hier_params(2, 4, nuvik::CENTERS_RANDOM, 100));
        index.buildIndex();
        double q[] = {2.4};
        Knn r = knn(index, Mat(q, 1, 1), 8, 1);
        expect_true(r.found == 6);
        // Eight are asked for and six exist, so the last two slots keep their filler. A point
        // taken again from a second tree would have filled them.
        expect_true(r.idx == std::vector<std::size_t>({2, 3, 1, 4, 0, 5, 999999, 999999}));
    }

    test_that("removed points are never returned and cost no budget")
    {
        Rcpp::RNGScope scope;
        set_seed(73);
        std::vector<double> v = gaussian_rows(600, 2), q = gaussian_rows(40, 2);
        Mat data(v.data(), 600, 2), qm(q.data(), 40, 2);
        for (nuvik::nuvik_centers_init_t init : CHOOSERS) {
            Hier index(data, hier_params(3, 2, init, 10));
            nuvik::LinearIndex<D> lin(data);
            index.buildIndex();
            for (int i = 0; i < 600; i += 2) {
                index.removePoint(i);
                lin.removePoint(i);
            }
            bool odd = true;
            for (int checks : {0, 5, 50}) {
                Knn r = knn(index, qm, 6, checks);
                for (std::size_t j = 0; j < r.idx.size(); ++j) odd = odd && r.idx[j] % 2 == 1;
            }
            expect_true(odd);
            // A budget of 600 is never spent on 300 live points: every one is read.
            expect_true(same_answers(knn(index, qm, 6, 600), knn(lin, qm, 6, -1)));
            for (int i = 1; i < 600; i += 2) index.removePoint(i);
            // With all points removed the leaves still hold their entries, but none of them may be
            // reported.
            expect_true(knn(index, qm, 1, 10).found == 0);
        }
    }
}

context("hierarchical clustering growth and copies")
{
    test_that("addPoints inserts, re-clusters full leaves, and rebuilds only past a threshold above 1")
    {
        Rcpp::RNGScope scope;
        set_seed(81);
        std::vector<double> v = gaussian_rows(400, 2), q = gaussian_rows(30, 2);
        struct Case { int first; int added; float threshold; bool rebuilds; };
        // Starting from 100 points, a threshold of 2 allows growth to 200: adding 100 inserts and
        // adding 101 rebuilds. A threshold of 1 or less does not rebuild, even at four times the
        // size.
        const Case cases[] = {{100, 300, 1.0f, false}, {100, 300, 0.5f, false},
                              {100, 300, -1.0f, false}, {100, 100, 2.0f, false},
                              {100, 101, 2.0f, true}, {100, 300, 2.0f, true}};
        for (const Case& c : cases) {
            HierProbe index(Mat(v.data(), c.first, 2), hier_params(3, 2, nuvik::CENTERS_RANDOM, 8));
            index.buildIndex();
            index.addPoints(Mat(&v[2 * c.first], c.added, 2), c.threshold);
            const std::size_t total = c.first + c.added;
            // The size at build moves with a rebuild and stays put on insertion, which tells the
            // two ways of growing apart.
            expect_true(index.sizeAtBuild() == (c.rebuilds ? total : c.first));
            expect_true((index.leavesPartition() && index.rowsConsistent()));
            // The first rows and the added ones lie next to each other in v, so the scan over the
            // total sees the same points under the same positions.
            nuvik::LinearIndex<D> lin(Mat(v.data(), total, 2));
            Mat qm(q.data(), 30, 2);
            expect_true(knn(index, qm, 4, total).dist == knn(lin, qm, 4, -1).dist);
        }
        Hier index(Mat(v.data(), 10, 2), hier_params(2, 1, nuvik::CENTERS_RANDOM, 4));
        expect_true(message_of([&]() { index.addPoints(Mat(v.data(), 2, 1), 0); }) == "...");
        expect_true(index.size() == 10);
    }

    test_that("an inserted point joins the nearest pivot, the lower on a tie; leaves split by reading the appended rows")
    {
        Rcpp::RNGScope scope;
        double pts[] = {0, 10, 5, 1, 9};
        for (int s = 1; s <= 4; ++s) {
            set_seed(s);
            HierProbe index(Mat(pts, 5, 1), hier_params(2, 1, nuvik::CENTERS_GONZALES, 5));
            index.buildIndex();
            const HierProbe::Node* a = index.root()->children[0];
            const HierProbe::Node* b = index.root()->children[1];
            // Halfway between the pivots both distances are equal: for pivots 0 and 10 the point
            // is 5, at 25 from either. It must join child a, the lower one.
            double mid[] = {(pts[a->pivot_index] + pts[b->pivot_index]) / 2};
            // The leaf reaches the branching factor but stays below
            // leaf_max_size: it stays a leaf, with the point appended.
            expect_true(draws_made_by([&]() { index.addPoints(Mat(mid, 1, 1), 0); }, 9) == 0);
            expect_true((a->points.size() == 4 && a->points[3].index == 5 && b->points.size() == 2));
        }

        // The index holds row 0 of `block`; the row after it in memory is
        // not the row that is appended.
        double block[] = {1, 1, 5, 5};
        double added[] = {1, 1};
        double other[] = {5, 5};
        for (int s = 1; s <= 5; ++s) {
            set_seed(s);
            HierProbe index(Mat(block, 1, 2), hier_params(2, 1, nuvik::CENTERS_RANDOM, 2));
            index.buildIndex();
            // Two points reach leaf_max_size, so a split is tried. Had position 1 been read from
            // the memory after the first row, it would have been (5, 5), a second centre, and the
            // leaf would have split here.
            index.addPoints(Mat(added, 1, 2), 0);  // a duplicate: one centre, still a leaf
            expect_true((index.root()->children.empty() && index.root()->points.size() == 2));
            index.addPoints(Mat(other, 1, 2), 0);  // distinct: the leaf splits
            expect_true((index.root()->children.size() == 2 && index.rowsConsistent()));
            expect_true(index.leavesPartition());
        }
    }

    test_that("a rebuild after removal clusters the surviving rows")
    {
        Rcpp::RNGScope scope;
        set_seed(82);
        const int n = 300, d = 3;
        std::vector<double> v = gaussian_rows(n, d);
        std::vector<double> kept;
        for (int i = 0; i < n; ++i) {
            // Collects the rows that stay, in their old order, so that their positions here match
            // those the index gives them when it is rebuilt.
            if (i % 3 != 0) kept.insert(kept.end(), v.begin() + i * d, v.begin() + (i + 1) * d);
        }
        for (nuvik::nuvik_centers_init_t init : CHOOSERS) {
            HierProbe index(Mat(v.data(), n, d), hier_params(3, 2, init, 6));
            index.buildIndex();
            for (int i = 0; i < n; i += 3) index.removePoint(i);
            // Both builds start from the same seed, so equal fingerprints mean that the rebuild
            // clustered the 200 surviving rows as if the others had not been there.
            set_seed(83);
            index.buildIndex();
            HierProbe fresh(Mat(kept.data(), kept.size() / d, d), hier_params(3, 2, init, 6));
            set_seed(83);
            fresh.buildIndex();
            expect_true(index.fingerprint() == fresh.fingerprint());
        }
    }

    test_that("a clone searches like the original and clusters its own rows")
    {
        Rcpp::RNGScope scope;
        set_seed(84);
        const int n = 200, d = 2;
        std::vector<double> v = gaussian_rows(n, d);
        std::vector<double> extra = gaussian_rows(40, d);
        Mat data(v.data(), n, d), q(extra.data(), 40, d);
        for (nuvik::nuvik_centers_init_t init : CHOOSERS) {
            // Held by pointer so that it can be destroyed while its copies live on.
            HierProbe* original = new HierProbe(data, hier_params(3, 2, init, 6));
            HierProbe unbuilt(*original);
            // A copy made before the build has no trees; it does not build them itself.
            expect_true(unbuilt.treeCount() == 0);
            original->buildIndex();
            nuvik::NNIndex<D>* cloned = original->clone();
            HierProbe copy(*original);
            expect_true((copy.fingerprint() == original->fingerprint() && copy.rowsConsistent()));
            expect_true(same_answers(knn(*cloned, q, 3, 20), knn(*original, q, 3, 20)));
            for (int i = 0; i < n; i += 2) original->removePoint(i);
            original->buildIndex();
            delete original;
            // The original has been changed, rebuilt and deleted by now. Answers that still agree
            // show that neither copy shared its nodes or its removals.
            expect_true(same_answers(knn(*cloned, q, 3, 20), knn(copy, q, 3, 20)));
            delete cloned;

            HierProbe fresh(data, hier_params(3, 2, init, 6));
            set_seed(85);
            fresh.buildIndex();
            set_seed(85);
            // The copy must carry over the settings and the rows, since with the same seed its
            // build has to match that of an index made from the data.
            copy.buildIndex();
            expect_true(copy.fingerprint() == fresh.fingerprint());
            set_seed(86);
            fresh.addPoints(q, 0);
            set_seed(86);
            // Growing is compared as well, from equal trees and equal seeds, so the copy must also
            // insert and split as an ordinary index does.
            copy.addPoints(q, 0);
            expect_true(copy.fingerprint() == fresh.fingerprint());
        }
    }
}

context("hierarchical clustering files")
{
    test_that("a saved index loads over rows only where its points still lie nearest their pivots")
    {
        Rcpp::RNGScope scope;
        set_seed(87);
        const int n = 300, d = 3;
        std::vector<double> v = gaussian_rows(n, d);
        std::vector<double> extra = gaussian_rows(30, d);
        Hier index(Mat(v.data(), n, d), hier_params(3, 2, nuvik::CENTERS_KMEANSPP, 6));
        index.buildIndex();
        // The threshold of 0 keeps the trees of the first build, so the file holds leaves formed
        // by insertion as well as by clustering.
        index.addPoints(Mat(extra.data(), 30, d), 0);  // inserted, leaves split
        for (int i = 0; i < n; i += 7) index.removePoint(i);
        FILE* f = std::tmpfile();
        index.saveIndex(f);

        std::vector<double> rows = v;
        // Put together in the order the index knows them: positions 0 to 299 are the first rows
        // and 300 to 329 the added ones.
        rows.insert(rows.end(), extra.begin(), extra.end());
        const std::vector<double> kept = rows;
        // The message of loading the file over `rows`, "" when it loads.
        auto load_over = [&](const std::vector<double>& r) -> std::string {
            Hier loaded(Mat(const_cast<double*>(r.data()), r.size() / d, d), nuvik::IndexParams());
            // The one file is loaded several times, and each load leaves its position further on,
            // so every attempt goes back to the start.
            std::rewind(f);
            try {
                loaded.loadIndex(f);
            } catch (nuvik::NUVIKException& e) {
                return e.what();
            }
            return "";
        };
        const char* refused = "Invalid index file: a point is nearer another pivot than its cluster's";
        expect_true(load_over(rows) == "");
        // Shifting drops out of the differences and doubling multiplies each squared distance by
        // 4, so every point keeps its nearest pivot although all the coordinates have changed.
        for (double& x : rows) x = 2 * x + 5;  // every distance scaled alike
        expect_true(load_over(rows) == "");
        rows = kept;
        // A coordinate this large would make the squared distances overflow, so a check that read
        // these rows could hardly pass. The rows are those of the points removed before saving.
        for (int i = 0; i < n; i += 7) rows[i * d] = 1e300;  // removed points' rows are not read
        expect_true(load_over(rows) == "");
        rows = kept;
        // Reverses the single numbers, so the rows change places and their coordinates change
        // order too. The shape and the values are the same, and just the distances to the pivots
        // can show the mismatch.
        std::reverse(rows.begin(), rows.end());
        expect_true(load_over(rows) == refused);
        // New rows of the right count and width, from the same distribution, must be refused for
        // the same reason.
        rows = gaussian_rows(n + 30, d);
        expect_true(load_over(rows) == refused);
        std::fclose(f);
    }
}
