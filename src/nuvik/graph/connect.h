#ifndef NUVIK_GRAPH_CONNECT_H
#define NUVIK_GRAPH_CONNECT_H

// Making every point of a graph reachable from its entry points: a point no
// walk can reach (a small cluster whose nearest points are all its own)
// gets a link from the nearest reachable point a walk finds for it. Floor
// of the graph kind: stands on graph_search.h. One point after another, in
// their order, so the graph depends only on the points.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../exec/interrupt.h"
#include "graph_layout.h"
#include "graph_search.h"

namespace nuvik {
namespace graph {

// Marks in `reached` every point reachable from `from` (breadth first, an
// explicit queue).
inline void reach_from(const Graph& g, std::uint32_t from, std::vector<char>& reached,
                       std::vector<std::uint32_t>& queue)
{
    if (reached[from]) return;
    reached[from] = 1;
    queue.clear();
    queue.push_back(from);
    for (std::size_t q = 0; q < queue.size(); ++q) {
        const std::uint32_t* r = g.row(queue[q]);
        for (std::uint32_t j = 1; j <= r[0]; ++j) {
            if (!reached[r[j]]) {
                reached[r[j]] = 1;
                queue.push_back(r[j]);
            }
        }
    }
}

// Links each point not reachable from the entries from the nearest
// reachable point with a free slot among the `pool` a walk finds (from the
// nearest one, in place of its farthest link, when none has one).
template <typename Terms>
void connect_all(Graph& g, const FloatRows& rows, std::size_t pool)
{
    const std::size_t n = g.points();
    if (n == 0 || g.entries.empty()) return;
    std::vector<char> reached(n, 0);
    std::vector<std::uint32_t> queue;
    for (std::uint32_t e : g.entries) reach_from(g, e, reached, queue);
    const Walker<Terms> walker(g, rows);
    WalkScratch s;
    for (std::size_t v = 0; v < n; ++v) {
        if (reached[v]) continue;
        check_interrupt();
        s.begin(n, pool, rows.width());
        walker.walk(rows.row(v), pool, s);
        std::uint32_t from = s.pool.front().id;
        for (const Candidate& c : s.pool) {
            if (g.row(c.id)[0] < g.degree) {
                from = c.id;
                break;
            }
        }
        std::uint32_t* r = g.row(from);
        if (r[0] < g.degree) ++r[0];
        r[r[0]] = static_cast<std::uint32_t>(v);
        reach_from(g, static_cast<std::uint32_t>(v), reached, queue);
    }
}

}  // namespace graph
}  // namespace nuvik

#endif
