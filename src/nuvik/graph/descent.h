#ifndef NUVIK_GRAPH_DESCENT_H
#define NUVIK_GRAPH_DESCENT_H

// The approximate k-NN graph the neighbour graph is pruned from: lists of
// the `k` nearest points found so far, started from the leaves of a random
// split tree and refined by neighbour descent (each point introduces its
// neighbours to one another, and each list keeps the nearest it is offered).
// Floor of the graph kind: includes core/, exec/ and float_rows.h.
//
// Every list is the first k of all the points ever offered to it in (dist,
// id) order, whatever the order of the offers: offers from many threads
// (under a lock per group of lists) give the same lists as one thread, and
// what a pass reads is a snapshot made before it, so the graph does not
// depend on the number of threads.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "../core/random.h"
#include "../exec/interrupt.h"
#include "../exec/parallel.h"
#include "float_rows.h"
#include "graph_layout.h"

namespace nuvik {
namespace graph {

// A list entry: a point, its distance and its state (bit 0: not yet
// introduced to the others; the bits above: the pass that offered it).
struct Neighbour {
    float dist;
    std::uint32_t id;
    std::uint32_t state;
};

const std::uint32_t kNoPoint = std::numeric_limits<std::uint32_t>::max();

inline bool precedes(float d, std::uint32_t id, const Neighbour& e)
{
    return d < e.dist || (d == e.dist && id < e.id);
}

// The n lists of k entries, each sorted in (dist, id) order, empty slots
// (infinitely far) last.
class NeighbourLists {
public:
    NeighbourLists(std::size_t n, std::size_t k)
        : n_(n), k_(k), entries_(n * k, Neighbour{std::numeric_limits<float>::infinity(), kNoPoint, 0}),
          worst_(new std::atomic<float>[n]), locks_(new std::atomic<bool>[kLocks])
    {
        for (std::size_t i = 0; i < n; ++i) worst_[i].store(std::numeric_limits<float>::infinity());
        for (std::size_t i = 0; i < kLocks; ++i) locks_[i].store(false);
    }

    std::size_t k() const { return k_; }
    Neighbour* list(std::size_t v) { return entries_.data() + v * k_; }
    const Neighbour* list(std::size_t v) const { return entries_.data() + v * k_; }

    std::size_t count(std::size_t v) const
    {
        const Neighbour* l = list(v);
        std::size_t c = 0;
        while (c < k_ && l[c].id != kNoPoint) ++c;
        return c;
    }

    // The k-th distance of v's list as last seen: any offer above it would
    // not stay. Read without the lock (it only falls).
    float bound(std::size_t v) const { return worst_[v].load(std::memory_order_relaxed); }

    // Offers u to v's list at distance d in pass `pass`; returns whether it
    // was taken. Safe from any thread.
    bool offer(std::uint32_t v, float d, std::uint32_t u, std::uint32_t pass)
    {
        if (u == v || !(d <= bound(v))) return false;
        std::atomic<bool>& lock = locks_[v % kLocks];
        while (lock.exchange(true, std::memory_order_acquire)) {
            while (lock.load(std::memory_order_relaxed)) {}
        }
        Neighbour* l = list(v);
        bool taken = false;
        if (precedes(d, u, l[k_ - 1])) {
            std::size_t at = k_ - 1;
            while (at > 0 && precedes(d, u, l[at - 1])) --at;
            if (at == 0 || l[at - 1].id != u) {
                for (std::size_t j = k_ - 1; j > at; --j) l[j] = l[j - 1];
                l[at] = Neighbour{d, u, (pass << 1) | 1u};
                worst_[v].store(l[k_ - 1].dist, std::memory_order_relaxed);
                taken = true;
            }
        }
        lock.store(false, std::memory_order_release);
        return taken;
    }

private:
    static const std::size_t kLocks = 4096;
    std::size_t n_, k_;
    std::vector<Neighbour> entries_;
    std::unique_ptr<std::atomic<float>[]> worst_;
    std::unique_ptr<std::atomic<bool>[]> locks_;
};

// The descent's settings: k per list, s of them introduced per pass (new
// ones, and as many reverse ones), at most `passes` passes, stopping once
// a pass changes fewer than stop * n * k entries.
struct DescentSettings {
    std::size_t k;
    std::size_t sample;
    int passes;
    double stop;
    std::size_t leaf;
    int trees;
    int threads;
};

template <typename Terms>
class Descent {
public:
    Descent(const FloatRows& rows, const DescentSettings& settings)
        : rows_(rows), n_(rows.rows()), set_(settings), dist_(rows.width()), lists_(n_, settings.k)
    {
    }

    // The lists, refined. Draws on the calling thread only (the split tree
    // and the random fill), in an order that depends on nothing but the points.
    NeighbourLists& run()
    {
        if (n_ < 2) return lists_;
        for (int t = 0; t < set_.trees; ++t) {
            std::vector<std::pair<std::uint32_t, std::uint32_t> > leaves;
            std::vector<std::uint32_t> order = splitTree(leaves);
            joinLeaves(order, leaves);
        }
        fillAtRandom();
        for (int pass = 1; pass <= set_.passes; ++pass) {
            const std::size_t changed = descend(static_cast<std::uint32_t>(pass));
            if (static_cast<double>(changed) < set_.stop * static_cast<double>(n_ * set_.k)) break;
        }
        return lists_;
    }

private:
    const FloatRows& rows_;
    std::size_t n_;
    DescentSettings set_;
    RowDistance<Terms> dist_;
    NeighbourLists lists_;

    float distance(std::uint32_t a, std::uint32_t b, float bound = -1.0f) const
    {
        return dist_(rows_.row(a), rows_.row(b), bound);
    }

    // The points in the order of a random split tree, and its leaves (runs
    // of at most `leaf` points): each node is split by which of two of its
    // points, drawn at random, a point is nearer to (in half where that
    // would leave a side empty). An explicit stack: no recursion.
    std::vector<std::uint32_t> splitTree(std::vector<std::pair<std::uint32_t, std::uint32_t> >& leaves)
    {
        std::vector<std::uint32_t> order(n_);
        for (std::size_t i = 0; i < n_; ++i) order[i] = static_cast<std::uint32_t>(i);
        std::vector<std::pair<std::uint32_t, std::uint32_t> > stack;
        stack.push_back(std::make_pair(0u, static_cast<std::uint32_t>(n_)));
        const std::size_t leaf = std::max<std::size_t>(set_.leaf, 2);
        while (!stack.empty()) {
            const std::uint32_t begin = stack.back().first, end = stack.back().second;
            stack.pop_back();
            const std::uint32_t m = end - begin;
            if (m <= leaf) {
                leaves.push_back(std::make_pair(begin, end));
                continue;
            }
            check_interrupt();
            const std::uint32_t i = begin + static_cast<std::uint32_t>(randomIndex(static_cast<int>(m)));
            std::uint32_t j = begin + static_cast<std::uint32_t>(randomIndex(static_cast<int>(m - 1)));
            if (j >= i) ++j;
            const float* a = rows_.row(order[i]);
            const float* b = rows_.row(order[j]);
            std::uint32_t mid = begin;
            for (std::uint32_t p = begin; p < end; ++p) {
                const float* x = rows_.row(order[p]);
                if (dist_(x, a) < dist_(x, b)) std::swap(order[p], order[mid++]);
            }
            if (mid == begin || mid == end) mid = begin + m / 2;
            stack.push_back(std::make_pair(begin, mid));
            stack.push_back(std::make_pair(mid, end));
        }
        return order;
    }

    // Every pair in each leaf, offered both ways.
    void joinLeaves(const std::vector<std::uint32_t>& order,
                    const std::vector<std::pair<std::uint32_t, std::uint32_t> >& leaves)
    {
        for_each_item(static_cast<int>(leaves.size()), set_.threads, [&](int l, int) {
            const std::uint32_t begin = leaves[l].first, end = leaves[l].second;
            for (std::uint32_t p = begin; p < end; ++p) {
                for (std::uint32_t q = p + 1; q < end; ++q) {
                    const std::uint32_t a = order[p], b = order[q];
                    const float d = distance(a, b);
                    lists_.offer(a, d, b, 0);
                    lists_.offer(b, d, a, 0);
                }
            }
        });
    }

    // Points whose leaf left them fewer than `sample` neighbours get points
    // drawn at random (a bounded number of draws each).
    void fillAtRandom()
    {
        const std::size_t want = std::min(set_.sample, n_ - 1);
        for (std::size_t v = 0; v < n_; ++v) {
            std::size_t have = lists_.count(v);
            for (std::size_t tries = 0; have < want && tries < 4 * want; ++tries) {
                const std::uint32_t u = static_cast<std::uint32_t>(randomIndex(static_cast<int>(n_)));
                if (lists_.offer(static_cast<std::uint32_t>(v), distance(static_cast<std::uint32_t>(v), u), u, 0)) {
                    ++have;
                }
            }
        }
    }

    // Each point's part of a pass: its new entries (at most `sample`,
    // nearest first, which stop being new) and its old ones.
    struct Snapshot {
        std::vector<std::uint32_t> fresh, fresh_count, old, old_count;
    };

    Snapshot snapshot()
    {
        const std::size_t k = set_.k, s = set_.sample;
        Snapshot snap;
        snap.fresh.resize(n_ * s);
        snap.fresh_count.assign(n_, 0);
        snap.old.resize(n_ * k);
        snap.old_count.assign(n_, 0);
        for_each_chunk(static_cast<int>(n_), 1024, set_.threads, [&](int begin, int end, int) {
            for (int v = begin; v < end; ++v) {
                Neighbour* l = lists_.list(v);
                std::uint32_t f = 0, o = 0;
                for (std::size_t j = 0; j < k && l[j].id != kNoPoint; ++j) {
                    if (l[j].state & 1u) {
                        if (f < s) {
                            snap.fresh[v * s + f++] = l[j].id;
                            l[j].state &= ~1u;
                        }
                    } else {
                        snap.old[v * k + o++] = l[j].id;
                    }
                }
                snap.fresh_count[v] = f;
                snap.old_count[v] = o;
            }
        });
        return snap;
    }

    // The reverse of a snapshot's lists: for each point, the points that
    // list it, the `sample` nearest of them (in (dist, id) order).
    Buckets reverse(const std::vector<std::uint32_t>& ids, const std::vector<std::uint32_t>& counts,
                    std::size_t stride)
    {
        Buckets b = reverse_rows(n_, [&](std::size_t v, std::uint32_t& count) {
            count = counts[v];
            return ids.data() + v * stride;
        });
        // Nearest first within each bucket, then cut to `sample`.
        const std::size_t s = set_.sample;
        for_each_chunk(static_cast<int>(n_), 1024, set_.threads, [&](int begin, int end, int) {
            std::vector<std::pair<float, std::uint32_t> > keyed;
            for (int u = begin; u < end; ++u) {
                const std::size_t f = b.first[u], l = b.first[u + 1];
                if (l - f <= s) continue;
                keyed.clear();
                for (std::size_t i = f; i < l; ++i) {
                    keyed.push_back(std::make_pair(distance(u, b.items[i]), b.items[i]));
                }
                std::partial_sort(keyed.begin(), keyed.begin() + s, keyed.end());
                for (std::size_t i = 0; i < s; ++i) b.items[f + i] = keyed[i].second;
            }
        });
        return b;
    }

    // A bucket's items, at most `sample` of them.
    std::size_t bucketSize(const Buckets& b, std::size_t u) const
    {
        return std::min(b.first[u + 1] - b.first[u], set_.sample);
    }

    // One pass; returns the entries it put into the lists.
    std::size_t descend(std::uint32_t pass)
    {
        Snapshot snap = snapshot();
        const Buckets rev_fresh = reverse(snap.fresh, snap.fresh_count, set_.sample);
        const Buckets rev_old = reverse(snap.old, snap.old_count, set_.k);
        const std::size_t k = set_.k, s = set_.sample;
        for_each_chunk(static_cast<int>(n_), 256, set_.threads, [&](int begin, int end, int) {
            std::vector<std::uint32_t> fresh, old;
            for (int v = begin; v < end; ++v) {
                fresh.assign(snap.fresh.begin() + v * s, snap.fresh.begin() + v * s + snap.fresh_count[v]);
                const std::size_t rf = rev_fresh.first[v];
                fresh.insert(fresh.end(), rev_fresh.items.begin() + rf,
                             rev_fresh.items.begin() + rf + bucketSize(rev_fresh, v));
                old.assign(snap.old.begin() + v * k, snap.old.begin() + v * k + snap.old_count[v]);
                const std::size_t ro = rev_old.first[v];
                old.insert(old.end(), rev_old.items.begin() + ro,
                           rev_old.items.begin() + ro + bucketSize(rev_old, v));
                distinct(fresh);
                distinct(old);
                join(fresh, old, pass);
            }
        });
        std::vector<std::size_t> per_chunk((n_ + 1023) / 1024, 0);
        for_each_chunk(static_cast<int>(n_), 1024, set_.threads, [&](int begin, int end, int) {
            std::size_t changed = 0;
            for (int v = begin; v < end; ++v) {
                const Neighbour* l = lists_.list(v);
                for (std::size_t j = 0; j < k; ++j) changed += (l[j].state >> 1) == pass ? 1 : 0;
            }
            per_chunk[begin / 1024] += changed;
        });
        std::size_t changed = 0;
        for (std::size_t c : per_chunk) changed += c;
        return changed;
    }

    static void distinct(std::vector<std::uint32_t>& ids)
    {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }

    // Introduces the new points to one another and to the old ones (old
    // ones that are also new count as new).
    void join(const std::vector<std::uint32_t>& fresh, const std::vector<std::uint32_t>& old,
              std::uint32_t pass)
    {
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            const std::uint32_t a = fresh[i];
            for (std::size_t j = i + 1; j < fresh.size(); ++j) meet(a, fresh[j], pass);
            for (std::size_t j = 0; j < old.size(); ++j) {
                if (!std::binary_search(fresh.begin(), fresh.end(), old[j])) meet(a, old[j], pass);
            }
        }
    }

    void meet(std::uint32_t a, std::uint32_t b, std::uint32_t pass)
    {
        const float bound = std::max(lists_.bound(a), lists_.bound(b));
        const float d = distance(a, b, bound);
        if (d > bound) return;
        lists_.offer(a, d, b, pass);
        lists_.offer(b, d, a, pass);
    }
};

}  // namespace graph
}  // namespace nuvik

#endif
