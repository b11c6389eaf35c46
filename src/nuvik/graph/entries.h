#ifndef NUVIK_GRAPH_ENTRIES_H
#define NUVIK_GRAPH_ENTRIES_H

// The entry points of every walk, spread over the points: the first drawn at
// random, each next one the point farthest from those already chosen, so
// that a small cluster far from the rest has an entry of its own. Floor of
// the graph kind: includes core/, exec/ and float_rows.h.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "../core/random.h"
#include "../exec/parallel.h"
#include "float_rows.h"

namespace nuvik {
namespace graph {

// `count` (at most n) distinct positions: one draw on the calling thread,
// then farthest-point choices, the same on any number of threads (each
// piece's farthest, ties to the lower position, merged in piece order).
template <typename Terms>
std::vector<std::uint32_t> spread_entries(const FloatRows& rows, std::size_t count, int threads)
{
    const std::size_t n = rows.rows();
    std::vector<std::uint32_t> chosen;
    if (n == 0 || count == 0) return chosen;
    count = std::min(count, n);
    const RowDistance<Terms> dist(rows.width());
    chosen.push_back(static_cast<std::uint32_t>(randomIndex(static_cast<int>(n))));
    std::vector<float> nearest(n, std::numeric_limits<float>::infinity());
    const int piece = 4096;
    const std::size_t pieces = (n + piece - 1) / piece;
    std::vector<std::pair<float, std::uint32_t> > best(pieces);
    const int used = piece_threads(static_cast<double>(n) * rows.width(), threads);
    while (chosen.size() < count) {
        const float* last = rows.row(chosen.back());
        for_each_chunk(static_cast<int>(n), piece, used, [&](int begin, int end, int) {
            for (int b = begin; b < end; b += piece) {
                std::pair<float, std::uint32_t> far(-1.0f, 0);
                for (int i = b; i < std::min(end, b + piece); ++i) {
                    const float d = dist(rows.row(i), last);
                    if (d < nearest[i]) nearest[i] = d;
                    if (nearest[i] > far.first) far = std::make_pair(nearest[i], static_cast<std::uint32_t>(i));
                }
                best[b / piece] = far;
            }
        });
        std::pair<float, std::uint32_t> far(-1.0f, 0);
        for (const auto& b : best) {
            if (b.first > far.first) far = b;
        }
        // Every point coincides with a chosen one: no other is farther.
        if (!(far.first > 0)) break;
        chosen.push_back(far.second);
    }
    return chosen;
}

}  // namespace graph
}  // namespace nuvik

#endif
