// The neighbour graph (nuvik/graph/): the same graph from one seed on any
// number of threads, recall against the exhaustive scan, removals,
// insertions, its settings and the checks of its file part.
#include "nuvik/instances.h"
#include "test-files.h"
#include "test-helpers.h"

#include <testthat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace test_helpers;

namespace {

// Results under this type are compared as doubles, bit for bit where an exact scan is the
// reference. The L1 case below spells out its own type.
typedef nuvik::L2<double> D;
typedef nuvik::GraphIndex<D> Graph;
typedef nuvik::Matrix<double> Mat;

// n points of d coordinates around 20 centres (no R draws: a fixed generator).
std::vector<double> clustered(std::size_t n, std::size_t d, unsigned state = 99)
{
    // Unsigned arithmetic wraps, so the sequence depends on the starting state alone. The low 8
    // bits are dropped and five decimal digits kept: a shifted state of 1234567 gives 34567, hence
    // 0.34567. Results run from 0 to 0.99999.
    auto next = [&state]() {
        state = state * 1103515245u + 12345u;
        return static_cast<double>((state >> 8) % 100000) / 100000.0;
    };
    std::vector<double> centres(20 * d);
    for (double& c : centres) c = next();
    std::vector<double> v(n * d);
    for (std::size_t i = 0; i < n; ++i) {
        // The largest draw, 0.99999, gives 19.9998 and so centre 19; the remainder keeps the index
        // below 20 whatever the rounding. Each coordinate then lies within 0.025 of its centre's.
        const std::size_t c = static_cast<std::size_t>(next() * 20) % 20;
        for (std::size_t j = 0; j < d; ++j) v[i * d + j] = centres[c * d + j] + 0.05 * (next() - 0.5);
    }
    return v;
}

// Small values keep the builds quick. Tests that need another setting overwrite its key in the
// returned map.
nuvik::IndexParams graph_params(int degree = 12, int candidates = 12)
{
    return {{"algorithm", nuvik::INDEX_GRAPH}, {"degree", degree}, {"candidates", candidates},
            {"entries", 32}};
}

// Works for the graph and the linear index alike, so both answers have the same layout: k
// positions per query, row after row. The const_cast is there because Matrix takes a mutable
// pointer.
template <typename Index>
std::vector<std::size_t> knn_ids(const Index& index, const std::vector<double>& q, std::size_t d,
                                 std::size_t k, int checks)
{
    const std::size_t nq = q.size() / d;
    KnnOut out(nq, k);
    index.knnSearch(Mat(const_cast<double*>(q.data()), nq, d), out.indices, out.dists, k,
                    nuvik::SearchParams(checks));
    return out.idx;
}

// The share of the exact k nearest that `found` holds, row by row.
double recall(const std::vector<std::size_t>& found, const std::vector<std::size_t>& truth,
              std::size_t k)
{
    // Order within a row does not count, as each row of the truth becomes a set. With k = 10, a
    // row that holds nine of the ten true positions adds 9 hits.
    std::size_t hits = 0;
    for (std::size_t r = 0; r < truth.size() / k; ++r) {
        std::set<std::size_t> want(truth.begin() + r * k, truth.begin() + (r + 1) * k);
        for (std::size_t j = 0; j < k; ++j) hits += want.count(found[r * k + j]);
    }
    return static_cast<double>(hits) / truth.size();
}

}  // namespace

context("neighbour graph")
{
    test_that("one seed gives the same graph on 1, 3 and 8 threads; another seed another graph")
    {
        const std::size_t n = 3000, d = 8;
        std::vector<double> pts = clustered(n, d);
        const Mat data(pts.data(), n, d);
        std::vector<std::uint32_t> first;
        for (int threads : {1, 3, 8}) {
            Graph g(data, graph_params());
            g.setBuildCores(threads);
            // The seed is set again before each build, so that all three start from the same
            // generator state and the thread count is the one thing that differs.
            set_seed(5);
            g.buildIndex();
            // The single-threaded build comes first and becomes the reference for the builds on 3
            // and 8 threads.
            if (first.empty()) first = g.links().links;
            expect_true(g.links().links == first);
        }
        Graph other(data, graph_params());
        set_seed(6);
        other.buildIndex();
        // Without this check a build that ignored the seed would pass the comparisons above.
        expect_true(other.links().links != first);
    }

    test_that("walks find the true neighbours; checks -1 is exact; removed points are never returned")
    {
        const std::size_t n = 4000, d = 12, k = 10;
        std::vector<double> pts = clustered(n, d);
        // Another starting state gives other centres as well as other offsets, so the queries do
        // not simply sit inside the clusters of the data.
        std::vector<double> q = clustered(200, d, 7);
        const Mat data(pts.data(), n, d);
        nuvik::LinearIndex<D> linear(data);
        const std::vector<std::size_t> truth = knn_ids(linear, q, d, k, -1);
        set_seed(1);
        Graph g(data, graph_params());
        g.buildIndex();
        expect_true(recall(knn_ids(g, q, d, k, 40), truth, k) >= 0.9);
        // A pool below k still answers k.
        expect_true(recall(knn_ids(g, q, d, k, 1), truth, k) >= 0.5);
        // Here the positions must agree in order too, not just as sets, which a recall of 1 would
        // not show.
        expect_true(knn_ids(g, q, d, k, -1) == truth);

        // With L1 too.
        nuvik::GraphIndex<nuvik::L1<double> > g1(data, graph_params());
        nuvik::LinearIndex<nuvik::L1<double> > linear1(data);
        g1.buildIndex();
        expect_true(recall(knn_ids(g1, q, d, k, 40), knn_ids(linear1, q, d, k, -1), k) >= 0.85);

        // The points are removed after the build and the graph is not built again, so the walk has
        // to leave them out of its answers. Positions 0, 3, 6 and so on must not appear.
        for (std::size_t i = 0; i < n; i += 3) g.removePoint(i);
        for (std::size_t id : knn_ids(g, q, d, k, 40)) expect_true(id % 3 != 0);
    }

    test_that("added points are linked in and found, without a rebuild")
    {
        const std::size_t n = 2000, d = 6;
        // All 2300 rows come from one call, so the 300 added later share the 20 centres of the
        // first 2000.
        std::vector<double> pts = clustered(n + 300, d, 3);
        set_seed(2);
        Graph g(Mat(pts.data(), n, d), graph_params(8, 10));
        g.buildIndex();
        g.addPoints(Mat(pts.data() + n * d, 300, d), 0);
        expect_true(g.size() == n + 300);
        std::vector<double> added(pts.begin() + n * d, pts.end());
        const std::vector<std::size_t> found = knn_ids(g, added, d, 1, 16);
        std::size_t self = 0;
        // Added row i gets position n + i, and its own coordinates are the query, so its nearest
        // neighbour is itself at distance 0. Walks are approximate, hence the allowance of five
        // misses in 300.
        for (std::size_t i = 0; i < 300; ++i) self += found[i] == n + i ? 1 : 0;
        expect_true(self >= 295);
        // The first number of a row is its count of links. Linking in new points adds links to old
        // ones, and the count must still stay within the degree of 8.
        for (std::size_t i = 0; i < g.links().points(); ++i) {
            expect_true(g.links().row(i)[0] <= 8);
        }
    }

    test_that("settings out of range are refused, naming the setting")
    {
        std::vector<double> pts = clustered(50, 2);
        const Mat data(pts.data(), 50, 2);
        // The values sit at or just past the ends of the allowed ranges, such as 1 and 1025 for a
        // range of 2 to 1024.
        const struct { const char* key; nuvik::any value; const char* message; } cases[] = {
            {"degree", 1, "graph index: \"degree\" is 1, it must be from 2 to 1024"},
            {"degree", 1025, "graph index: \"degree\" is 1025, it must be from 2 to 1024"},
            {"candidates", 0, "graph index: \"candidates\" is 0, it must be from 2 to 1024"},
            {"slack", 0.5f, "graph index: \"slack\" is 0.500000, it must be from 1 to 4"},
            {"iterations", -2, "graph index: \"iterations\" is -2, it must be -1 or more"},
            {"entries", 0, "graph index: \"entries\" is 0, it must be from 1 to 4096"},
        };
        for (const auto& c : cases) {
            // Each case starts from valid settings and changes one, so the message can be about
            // that key alone. The constructor has to refuse it, as no build follows.
            nuvik::IndexParams p = graph_params();
            p[c.key] = c.value;
            expect_true(message_of([&]() { Graph g(data, p); }) == c.message);
        }
    }

    test_that("a saved graph whose links, counts or entries name no point is refused")
    {
        using namespace files_fixture;
        std::vector<double> pts = clustered(40, 3);
        const Mat data(pts.data(), 40, 3);
        nuvik::IndexParams p = graph_params(4, 4);
        p["entries"] = 2;
        Graph g(data, p);
        g.buildIndex();
        const std::vector<unsigned char> bytes = saved_bytes(g);
        // The file ends with the links (40 rows of 1 + 4) and the entries
        // (a count of 8 bytes, then 2).
        const std::size_t entries_at = bytes.size() - 8, last_row = entries_at - 8 - 4 * 5;
        // With 40 points the highest position is 39, so 40 is the first invalid one; with a degree
        // of 4, a count of 5 is the first too large.
        const struct { std::size_t at; std::uint32_t value; const char* message; } cases[] = {
            {entries_at + 4, 40, "Invalid index file: an entry point is not a point of the index"},
            {last_row, 5, "Invalid index file: a point has more links than the degree"},
            {last_row + 4, 40, "Invalid index file: a link is not a point of the index"},
        };
        for (const auto& c : cases) {
            std::vector<unsigned char> damaged = bytes;
            // Copied as bytes, since the offset in the vector need not be aligned for a 4-byte
            // integer.
            std::memcpy(&damaged[c.at], &c.value, 4);
            if (c.at == last_row + 4) damaged[last_row] = 1;  // a link that is read
            CATCH_INFO(c.message);
            expect_true(load_message(nuvik::INDEX_GRAPH, damaged, 40, 3) == c.message);
        }
    }
}
