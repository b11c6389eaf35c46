#ifndef NUVIK_GRAPH_PRUNE_H
#define NUVIK_GRAPH_PRUNE_H

// From the descent's lists to the searched graph: each list pruned to the
// out-degree by the occlusion rule, the reverse of every kept link added,
// and the union pruned again. Floor of the graph kind: includes core/,
// exec/, float_rows.h, graph_layout.h and descent.h.
//
// The occlusion rule: going through a point's candidates nearest first, c
// is kept unless an already kept p is so much nearer to c than the point is
// that slack * dist(p, c) < dist(point, c) (for a squared distance, slack
// squared): the walk reaches c through p. A slack above 1 keeps more long
// links. Each point's new row is made from a snapshot of the rows before,
// so the graph does not depend on the number of threads.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "../exec/parallel.h"
#include "descent.h"
#include "float_rows.h"
#include "graph_layout.h"

namespace nuvik {
namespace graph {

// A candidate link, at its distance from the point whose row it may enter.
typedef std::pair<float, std::uint32_t> Link;

template <typename Terms>
struct Pruner {
    const FloatRows& rows;
    RowDistance<Terms> dist;
    float factor;  // slack, raised to the distance's power
    std::uint32_t degree;

    Pruner(const FloatRows& r, float slack, int power, std::uint32_t d)
        : rows(r), dist(r.width()), factor(power == 2 ? slack * slack : slack), degree(d) {}

    // Keeps in `out` at most `degree` of `candidates` (sorted in (dist, id)
    // order, without repeats), by the occlusion rule.
    void prune(const std::vector<Link>& candidates, std::vector<std::uint32_t>& out) const
    {
        out.clear();
        for (std::size_t i = 0; i < candidates.size() && out.size() < degree; ++i) {
            const float to_c = candidates[i].first;
            const std::uint32_t c = candidates[i].second;
            // Only a p nearer to c than this can occlude it.
            const float limit = to_c / factor;
            bool occluded = false;
            for (std::size_t j = 0; j < out.size() && !occluded; ++j) {
                occluded = dist(rows.row(out[j]), rows.row(c), limit) < limit;
            }
            if (!occluded) out.push_back(c);
        }
    }

    // Writes row v of `g` from the links in `out`.
    static void setRow(Graph& g, std::size_t v, const std::vector<std::uint32_t>& out)
    {
        std::uint32_t* r = g.row(v);
        r[0] = static_cast<std::uint32_t>(out.size());
        std::copy(out.begin(), out.end(), r + 1);
    }
};

// Sorts links in (dist, id) order and drops repeats of a point.
inline void sort_links(std::vector<Link>& links)
{
    std::sort(links.begin(), links.end());
    links.erase(std::unique(links.begin(), links.end(),
                            [](const Link& a, const Link& b) { return a.second == b.second; }),
                links.end());
}

// fn(v, candidates, out) for each point v, on `threads` threads, with
// per-thread room for its candidates (emptied) and its kept links.
template <typename Fn>
void for_each_row(std::size_t n, int threads, Fn fn)
{
    for_each_chunk(static_cast<int>(n), 256, threads, [&](int begin, int end, int) {
        std::vector<Link> candidates;
        std::vector<std::uint32_t> out;
        for (int v = begin; v < end; ++v) {
            candidates.clear();
            fn(static_cast<std::size_t>(v), candidates, out);
        }
    });
}

// The graph of the lists: pruned, reversed, pruned again.
template <typename Terms>
void graph_from_lists(const NeighbourLists& lists, const FloatRows& rows, float slack, int power,
                      std::uint32_t degree, int threads, Graph& g)
{
    const std::size_t n = rows.rows(), k = lists.k();
    const Pruner<Terms> pruner(rows, slack, power, degree);
    Graph first;
    first.reset(n, degree);
    for_each_row(n, threads, [&](std::size_t v, std::vector<Link>& candidates,
                                 std::vector<std::uint32_t>& out) {
        const Neighbour* l = lists.list(v);
        for (std::size_t j = 0; j < k && l[j].id != kNoPoint; ++j) {
            candidates.push_back(Link(l[j].dist, l[j].id));
        }
        pruner.prune(candidates, out);
        Pruner<Terms>::setRow(first, v, out);
    });
    const Buckets into = reverse_rows(n, [&](std::size_t v, std::uint32_t& count) {
        count = first.row(v)[0];
        return first.row(v) + 1;
    });
    g.reset(n, degree);
    for_each_row(n, threads, [&](std::size_t v, std::vector<Link>& candidates,
                                 std::vector<std::uint32_t>& out) {
        const Neighbour* l = lists.list(v);
        const std::uint32_t* r = first.row(v);
        // The kept links' distances are in the list, in its order.
        std::size_t at = 0;
        for (std::uint32_t j = 1; j <= r[0]; ++j) {
            while (l[at].id != r[j]) ++at;
            candidates.push_back(Link(l[at].dist, r[j]));
        }
        const bool full = r[0] >= degree;
        for (std::size_t i = into.first[v]; i < into.first[v + 1]; ++i) {
            const std::uint32_t u = into.items[i];
            candidates.push_back(Link(pruner.dist(rows.row(v), rows.row(u)), u));
        }
        sort_links(candidates);
        if (!full && candidates.size() <= degree) {
            out.clear();
            for (const Link& c : candidates) out.push_back(c.second);
        } else {
            pruner.prune(candidates, out);
        }
        Pruner<Terms>::setRow(g, v, out);
    });
}

}  // namespace graph
}  // namespace nuvik

#endif
