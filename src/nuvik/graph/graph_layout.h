#ifndef NUVIK_GRAPH_LAYOUT_H
#define NUVIK_GRAPH_LAYOUT_H

// The neighbour graph as stored: each point's links in a row of fixed
// length, and the entry points where every walk starts. Floor of the graph
// kind: includes only core/ and io/; the build writes it, the walks and the
// file part read it.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "../io/serialization.h"

namespace nuvik {
namespace graph {

// Most links per point and most entry points a graph may have (also the
// bounds a file is checked against).
const std::uint32_t kMaxDegree = 1024;
const std::uint32_t kMaxEntries = 4096;

// Row i of `links` is at i * (degree + 1): its link count, then `degree`
// slots, the first `count` of them positions of other points (nearest
// first as the build left them). Positions are 32-bit, so a graph holds
// fewer than 2^32 - 1 points.
struct Graph {
    std::uint32_t degree = 0;
    std::vector<std::uint32_t> links;
    std::vector<std::uint32_t> entries;  // positions (a repeated one is walked once)

    std::size_t stride() const { return static_cast<std::size_t>(degree) + 1; }
    std::size_t points() const { return links.size() / stride(); }
    const std::uint32_t* row(std::size_t i) const { return links.data() + i * stride(); }
    std::uint32_t* row(std::size_t i) { return links.data() + i * stride(); }

    // n points with no links.
    void reset(std::size_t n, std::uint32_t d)
    {
        degree = d;
        std::vector<std::uint32_t>(n * stride(), 0).swap(links);
        entries.clear();
    }

    void clear()
    {
        std::vector<std::uint32_t>().swap(links);
        std::vector<std::uint32_t>().swap(entries);
    }

    std::size_t bytes() const { return (links.size() + entries.size()) * sizeof(std::uint32_t); }

    // The file part: the degree, the rows and the entries; on loading,
    // everything a walk relies on is checked against the `n` points.
    template <typename Archive>
    void serialize(Archive& ar, std::size_t n)
    {
        using serialization::require_valid;
        ar & degree;
        if (Archive::is_loading) {
            require_valid(degree >= 1 && degree <= kMaxDegree, "the graph's degree is out of range");
            require_valid(n < std::numeric_limits<std::uint32_t>::max(),
                          "the graph has too many points");
        }
        ar & links & entries;
        if (Archive::is_loading) check(n);
    }

    void check(std::size_t n) const
    {
        using serialization::require_valid;
        require_valid(links.size() == n * stride(), "the graph's links do not match the points");
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t* r = row(i);
            require_valid(r[0] <= degree, "a point has more links than the degree");
            for (std::uint32_t j = 1; j <= r[0]; ++j) {
                require_valid(r[j] < n, "a link is not a point of the index");
            }
        }
        require_valid(entries.size() <= kMaxEntries && entries.size() <= n,
                      "the graph has too many entry points");
        require_valid(n == 0 || !entries.empty(), "the graph has no entry point");
        for (std::size_t e = 0; e < entries.size(); ++e) {
            require_valid(entries[e] < n, "an entry point is not a point of the index");
        }
    }
};

// Lists of positions by point, made in one pass: point i's at
// items[first[i]] .. items[first[i + 1] - 1].
struct Buckets {
    std::vector<std::size_t> first;
    std::vector<std::uint32_t> items;
};

// The reverse of n rows of positions: for each point, the points whose row
// holds it, in their order. row(v, count) gives row v and its length.
template <typename Row>
Buckets reverse_rows(std::size_t n, Row row)
{
    Buckets b;
    b.first.assign(n + 1, 0);
    std::uint32_t count = 0;
    for (std::size_t v = 0; v < n; ++v) {
        const std::uint32_t* r = row(v, count);
        for (std::uint32_t j = 0; j < count; ++j) ++b.first[r[j] + 1];
    }
    for (std::size_t i = 0; i < n; ++i) b.first[i + 1] += b.first[i];
    b.items.resize(b.first[n]);
    std::vector<std::size_t> at(b.first.begin(), b.first.end() - 1);
    for (std::size_t v = 0; v < n; ++v) {
        const std::uint32_t* r = row(v, count);
        for (std::uint32_t j = 0; j < count; ++j) b.items[at[r[j]]++] = static_cast<std::uint32_t>(v);
    }
    return b;
}

}  // namespace graph
}  // namespace nuvik

#endif
