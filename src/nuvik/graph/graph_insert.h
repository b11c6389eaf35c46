#ifndef NUVIK_GRAPH_INSERT_H
#define NUVIK_GRAPH_INSERT_H

// Adding a point to a built graph: a walk finds its candidates, the
// occlusion rule picks its links, and each point it links to links back
// (pruned again where its row is full). Floor of the graph kind: stands on
// graph_search.h and prune.h. One point after another, so the graph
// depends only on the order of the points.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph_layout.h"
#include "graph_search.h"
#include "prune.h"

namespace nuvik {
namespace graph {

// Links point p (a row of `g` with no links yet) into `g`, from the `pool`
// nearest points a walk finds for it.
template <typename Terms>
void insert_point(Graph& g, const FloatRows& rows, std::uint32_t p, std::size_t pool,
                  const Pruner<Terms>& pruner, WalkScratch& s)
{
    const Walker<Terms> walker(g, rows);
    s.begin(g.points(), pool, rows.width());
    walker.walk(rows.row(p), pool, s);
    std::vector<Link> candidates;
    for (const Candidate& c : s.pool) {
        if (c.id != p) candidates.push_back(Link(c.dist, c.id));
    }
    std::vector<std::uint32_t> out, back;
    pruner.prune(candidates, out);
    Pruner<Terms>::setRow(g, p, out);
    for (std::uint32_t q : out) {
        std::uint32_t* r = g.row(q);
        if (r[0] < g.degree) {
            r[++r[0]] = p;
            continue;
        }
        candidates.clear();
        for (std::uint32_t j = 1; j <= r[0]; ++j) {
            candidates.push_back(Link(pruner.dist(rows.row(q), rows.row(r[j])), r[j]));
        }
        candidates.push_back(Link(pruner.dist(rows.row(q), rows.row(p)), p));
        sort_links(candidates);
        pruner.prune(candidates, back);
        Pruner<Terms>::setRow(g, q, back);
    }
}

}  // namespace graph
}  // namespace nuvik

#endif
