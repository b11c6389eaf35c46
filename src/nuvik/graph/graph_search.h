#ifndef NUVIK_GRAPH_SEARCH_H
#define NUVIK_GRAPH_SEARCH_H

// The best-first walk of the graph: from the entry points, always the
// nearest point found and not yet expanded is expanded next, and a pool of
// the `pool` nearest points found bounds the walk. Floor of the graph kind:
// stands on graph_layout.h and float_rows.h, never on the build.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../core/dist.h"
#include "float_rows.h"
#include "graph_layout.h"

namespace nuvik {
namespace graph {

// A point found by a walk, at its single-precision distance.
struct Candidate {
    float dist;
    std::uint32_t id;
    std::uint32_t expanded;
};

// (dist, id) order: ties between distances go to the lower position, so a
// pool's content never depends on the order of its offers.
inline bool before(float d, std::uint32_t id, const Candidate& c)
{
    return d < c.dist || (d == c.dist && id < c.id);
}

// What a walk keeps from one query to the next: the visited marks (the
// number of the walk that last reached each point, so that nothing is
// cleared between walks), the pool, the query in single precision and the
// points of one expansion still to measure.
struct WalkScratch {
    std::vector<std::uint32_t> visited;
    std::uint32_t walk = 0;
    std::vector<Candidate> pool;
    std::vector<float> query;
    std::vector<std::uint32_t> fresh;

    void begin(std::size_t points, std::size_t pool_size, std::size_t width)
    {
        if (visited.size() != points) {
            visited.assign(points, 0);
            walk = 0;
        }
        if (++walk == 0) {
            std::fill(visited.begin(), visited.end(), 0);
            walk = 1;
        }
        pool.clear();
        pool.reserve(pool_size + 1);
        query.resize(width);
    }

    // Whether point i is reached for the first time in this walk.
    bool visit(std::uint32_t i)
    {
        if (visited[i] == walk) return false;
        visited[i] = walk;
        return true;
    }

    // Offers a point to a pool of at most `size`; returns where it went, or
    // `size` when it was not kept.
    std::size_t offer(float d, std::uint32_t id, std::size_t size)
    {
        if (pool.size() >= size && !before(d, id, pool.back())) return size;
        std::size_t at = pool.size();
        while (at > 0 && before(d, id, pool[at - 1])) --at;
        if (pool.size() >= size) pool.pop_back();
        pool.insert(pool.begin() + static_cast<std::ptrdiff_t>(at), Candidate{d, id, 0});
        return at;
    }
};

// One walk over a finished graph and the rows it was built over.
template <typename Terms>
struct Walker {
    const Graph& graph;
    const FloatRows& rows;
    RowDistance<Terms> distance;

    Walker(const Graph& g, const FloatRows& r) : graph(g), rows(r), distance(r.width()) {}

    // Leaves in s.pool the `size` (at least 1) nearest points the walk from
    // the entries finds for the padded query `q` (s.query may be it),
    // nearest first; the query's state must have been begun with `size`.
    void walk(const float* q, std::size_t size, WalkScratch& s) const
    {
        for (std::size_t e = 0; e < graph.entries.size(); ++e) {
            const std::uint32_t id = graph.entries[e];
            if (s.visit(id)) s.offer(distance(q, rows.row(id)), id, size);
        }
        std::size_t next = 0;
        while (next < s.pool.size()) {
            s.pool[next].expanded = 1;
            const std::uint32_t* links = graph.row(s.pool[next].id);
            const std::uint32_t count = links[0];
            s.fresh.clear();
            for (std::uint32_t j = 1; j <= count; ++j) {
                const std::uint32_t u = links[j];
                if (!s.visit(u)) continue;
                prefetch_row(rows.row(u), rows.width());
                s.fresh.push_back(u);
            }
            std::size_t lowest = size;
            for (std::size_t j = 0; j < s.fresh.size(); ++j) {
                const std::uint32_t u = s.fresh[j];
                const bool full = s.pool.size() >= size;
                const float d = distance(q, rows.row(u), full ? s.pool.back().dist : -1.0f);
                const std::size_t at = s.offer(d, u, size);
                if (at < lowest) lowest = at;
            }
            if (lowest <= next) {
                next = lowest;
            }
            while (next < s.pool.size() && s.pool[next].expanded) ++next;
        }
    }
};

}  // namespace graph
}  // namespace nuvik

#endif
