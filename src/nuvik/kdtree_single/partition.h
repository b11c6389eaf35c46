#ifndef NUVIK_KDTREE_SINGLE_PARTITION_H
#define NUVIK_KDTREE_SINGLE_PARTITION_H

// Places and rows of a single k-d tree's build moved across a cut: the
// partitions of a node's places, on one thread or in tasks. A build file:
// includes build_state.h below it, never a walk file or the kind's header.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "build_state.h"
#include "tree_layout.h"
#include "tuning.h"

namespace nuvik {
namespace kdtree_single {

// The partition steps of one worker over the rows and places it shares in
// `s_`; from_left_ and from_right_ hold a round of pairs to exchange.
template <typename Distance>
class Partition {
public:
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;

    explicit Partition(BuildState<Distance>& state) : s_(state) {}

    const ElementType* row(int place) const
    {
        return s_.rows + static_cast<std::size_t>(place) * s_.veclen;
    }

    void swapPlaces(int a, int b)
    {
        std::swap(s_.order[a], s_.order[b]);
        ElementType* ra = s_.rows + static_cast<std::size_t>(a) * s_.veclen;
        ElementType* rb = s_.rows + static_cast<std::size_t>(b) * s_.veclen;
        std::swap_ranges(ra, ra + s_.veclen, rb);
    }

    // swapPlaces(first, first + 1) where the first has the larger
    // coordinate along dim, by selections (the order is a coin toss).
    void orderPair(int first, int dim)
    {
        const std::size_t veclen = s_.veclen;
        ElementType* a = s_.rows + static_cast<std::size_t>(first) * veclen;
        ElementType* b = a + veclen;
        const bool flip = a[dim] > b[dim];
        for (std::size_t i = 0; i < veclen; ++i) {
            const ElementType u = a[i], v = b[i];
            a[i] = flip ? v : u;
            b[i] = flip ? u : v;
        }
        int* order = s_.order + first;
        const int u = order[0], v = order[1];
        order[0] = flip ? v : u;
        order[1] = flip ? u : v;
    }

    // body(t) for t = 0 .. pieces - 1, shared by the build's threads (each
    // piece taken by the next free one). body must not throw.
    template <typename Body>
    void eachPiece(int pieces, Body body) const
    {
        if (s_.team != nullptr) {
            const std::function<void(int)> piece = [&body](int t) { body(t); };
            s_.team->run(pieces, piece);
            return;
        }
        parallel_for(pieces, s_.threads, [&body](long long t) { body(static_cast<int>(t)); });
    }

    // Place t of `parts` even pieces of count places.
    static int piece(int count, int t, int parts)
    {
        return static_cast<int>(static_cast<long long>(count) * t / parts);
    }

    struct Below {
        DistanceType t;
        bool operator()(DistanceType v) const { return v < t; }
    };

    struct AtMost {
        DistanceType t;
        bool operator()(DistanceType v) const { return v <= t; }
    };

    // Reorders places [first, first + count) so that afterwards, counted
    // from first, [0, lim1) < cutval, [lim1, lim2) == cutval,
    // [lim2, count) > cutval: two scans from both ends, the first taking
    // the points below the cut to the front, the second those at it next.
    void partitionByCut(int first, int count, int cutfeat, DistanceType cutval, int& lim1,
                        int& lim2, int pieces = 1)
    {
        const std::size_t stride = s_.veclen;
        const ElementType* x = row(first) + cutfeat;
        if (!s_.has_nan && cutval == cutval && pieces == 1) {
            // One thread: each scan finds its pairs and its limit at once,
            // and the second runs only where a point lies at the cut.
            Below front1 = {cutval};
            AtMost front2 = {cutval};
            int equal = 0;
            lim1 = exchangeAcross(first, x, 0, count, front1, cutval, equal);
            // Past lim1 nothing is below the cut: with none or all of it
            // at the cut, the second scan would move nothing.
            lim2 = equal == 0 ? lim1
                   : equal == count - lim1 ? count
                                           : exchangeAcross(first, x, lim1, count, front2, cutval, equal);
            return;
        }
        if (!s_.has_nan && cutval == cutval) {
            // Without NaN the limits are counts: of the points below the
            // cut, and past them of those equal to it.
            int below = 0, equal = 0;
            if (pieces > 1) {
                std::vector<int> counts(2 * static_cast<std::size_t>(pieces), 0);
                eachPiece(pieces, [&](int t) {
                    countAround(x, piece(count, t, pieces), piece(count, t + 1, pieces), cutval,
                                counts[2 * t], counts[2 * t + 1]);
                });
                for (int t = 0; t < pieces; ++t) {
                    below += counts[2 * t];
                    equal += counts[2 * t + 1];
                }
            } else {
                countAround(x, 0, count, cutval, below, equal);
            }
            lim1 = below;
            lim2 = below + equal;
            Below front1 = {cutval};
            AtMost front2 = {cutval};
            if (pieces > 1) {
                exchangeShared(first, x, 0, lim1, count, front1, pieces);
                exchangeShared(first, x, lim1, lim2, count, front2, pieces);
            } else {
                exchangeMisplaced(first, x, 0, lim1, count, front1);
                exchangeMisplaced(first, x, lim1, lim2, count, front2);
            }
            return;
        }
        // With NaN about, the comparisons are not a total order: run the
        // two scans themselves.
        int left = 0;
        int right = count - 1;
        while (left <= right) {
            if (x[static_cast<std::size_t>(left) * stride] < cutval) {
                ++left;
                continue;
            }
            while (right >= left && x[static_cast<std::size_t>(right) * stride] >= cutval) --right;
            if (right < left) break;
            swapPlaces(first + left, first + right);
            ++left;
            --right;
        }
        lim1 = left;

        right = count - 1;
        while (left <= right) {
            if (x[static_cast<std::size_t>(left) * stride] <= cutval) {
                ++left;
                continue;
            }
            while (right >= left && x[static_cast<std::size_t>(right) * stride] > cutval) --right;
            if (right < left) break;
            swapPlaces(first + left, first + right);
            ++left;
            --right;
        }
        lim2 = left;
    }

    // How many of the coordinates at places [begin, end) are below t, and equal to it.
    void countAround(const ElementType* x, int begin, int end, DistanceType t, int& below,
                     int& equal) const
    {
        const std::size_t stride = s_.veclen;
        int b = 0, e = 0;
        for (int j = begin; j < end; ++j) {
            const DistanceType v = x[static_cast<std::size_t>(j) * stride];
            b += v < t ? 1 : 0;
            e += v == t ? 1 : 0;
        }
        below = b;
        equal = e;
    }

    // One scan of partitionByCut over places [begin, end) whose `limit`
    // places pass `front`, without its unpredictable branches (a total
    // order only). The scan from both ends swaps the k-th place from the
    // left that fails `front` with the k-th place from the right that
    // passes it, for as long as the two have not crossed; these are
    // exactly the failing places before the limit and the passing places
    // after it, so they are found by counting and exchanged in the same
    // pairs, a round of at most kPairs at a time.
    template <typename Front>
    void exchangeMisplaced(int first, const ElementType* x, int begin, int limit, int end,
                           Front front)
    {
        // With no place on one side of the limit, nothing is misplaced.
        if (limit == begin || limit == end) return;
        const std::size_t stride = s_.veclen;
        int i = begin, j = end - 1;
        for (;;) {
            int wrong = 0;
            for (; i < limit && wrong < kPairs; ++i) {
                from_left_[wrong] = i;
                wrong += front(x[static_cast<std::size_t>(i) * stride]) ? 0 : 1;
            }
            if (wrong == 0) return;
            // As many places after the limit pass as places before it fail.
            for (int pass = 0; pass < wrong; --j) {
                from_right_[pass] = j;
                pass += front(x[static_cast<std::size_t>(j) * stride]) ? 1 : 0;
            }
            for (int k = 0; k < wrong; ++k) swapPlaces(first + from_left_[k], first + from_right_[k]);
        }
    }

    // One scan of partitionByCut over places [begin, end) without its
    // unpredictable branches (a total order only), limit unknown: blocks
    // from both ends, never overlapping, gather the failing places from
    // the left and the passing ones from the right, and exchange them in
    // pairs, the k-th from the left with the k-th from the right. Once
    // every place is seen, the side with places to spare goes on alone
    // into the other's blocks, as far as the classic scan would. Returns
    // the limit (begin + the passing places); `equal` counts the places
    // at t.
    template <typename Front>
    int exchangeAcross(int first, const ElementType* x, int begin, int end, Front front,
                       DistanceType t, int& equal)
    {
        const std::size_t stride = s_.veclen;
        if (end - begin <= kPairs) {
            // One look at every place: the failing ones in order, the
            // passing ones too, taken from the last; pairs while the
            // failing place comes first.
            int nf = 0, np = 0, eq = 0;
            for (int q = begin; q < end; ++q) {
                const DistanceType v = x[static_cast<std::size_t>(q) * stride];
                const int p = front(v) ? 1 : 0;
                from_left_[nf] = q;
                from_right_[np] = q;
                nf += 1 - p;
                np += p;
                eq += v == t ? 1 : 0;
            }
            const int limit = begin + np;
            for (int k = 0; k < nf && from_left_[k] < limit; ++k) {
                swapPlaces(first + from_left_[k], first + from_right_[np - 1 - k]);
            }
            equal = eq;
            return limit;
        }
        int i = begin, j = end - 1;  // the next places to see from each end
        int nl = 0, hl = 0, nr = 0, hr = 0;  // the places gathered, and taken, per side
        int pass = 0, eq = 0;
        for (;;) {
            if (hl == nl && i <= j) {
                // At most half of what is left, so that the right has its share.
                const int stop = i + std::min(kPairs, (j - i + 2) / 2);
                nl = hl = 0;
                for (; i < stop; ++i) {
                    const DistanceType v = x[static_cast<std::size_t>(i) * stride];
                    const int p = front(v) ? 1 : 0;
                    from_left_[nl] = i;
                    nl += 1 - p;
                    pass += p;
                    eq += v == t ? 1 : 0;
                }
            }
            if (hr == nr && i <= j) {
                const int stop = std::max(j - kPairs + 1, i);
                nr = hr = 0;
                for (; j >= stop; --j) {
                    const DistanceType v = x[static_cast<std::size_t>(j) * stride];
                    const int p = front(v) ? 1 : 0;
                    from_right_[nr] = j;
                    nr += p;
                    pass += p;
                    eq += v == t ? 1 : 0;
                }
            }
            const int k = std::min(nl - hl, nr - hr);
            for (int q = 0; q < k; ++q) swapPlaces(first + from_left_[hl + q], first + from_right_[hr + q]);
            hl += k;
            hr += k;
            if (i > j) break;
        }
        // Failing places to spare: the scan from the right goes on down
        // the left's last block, over places not exchanged yet, to its
        // first spare place; and the other way round.
        if (hl < nl) {
            int n = 0;
            for (int r = i - 1; r > from_left_[hl]; --r) {
                from_right_[n] = r;
                n += front(x[static_cast<std::size_t>(r) * stride]) ? 1 : 0;
            }
            for (int q = 0; q < n && hl + q < nl && from_left_[hl + q] < from_right_[q]; ++q) {
                swapPlaces(first + from_left_[hl + q], first + from_right_[q]);
            }
        } else if (hr < nr) {
            int n = 0;
            for (int l = i; l < from_right_[hr]; ++l) {
                from_left_[n] = l;
                n += front(x[static_cast<std::size_t>(l) * stride]) ? 0 : 1;
            }
            for (int q = 0; q < n && hr + q < nr && from_left_[q] < from_right_[hr + q]; ++q) {
                swapPlaces(first + from_left_[q], first + from_right_[hr + q]);
            }
        }
        equal = eq;
        return begin + pass;
    }

    // exchangeMisplaced in pieces, the same pairs exchanged. The failing
    // places before the limit and the passing places after it (counted
    // from the end) are counted in pieces; each piece then takes a run of
    // pair ranks and finds where its pairs start, and, once every piece
    // knows, exchanges them: no two pieces touch the same places.
    template <typename Front>
    void exchangeShared(int first, const ElementType* x, int begin, int limit, int end,
                        Front front, int pieces)
    {
        const std::size_t stride = s_.veclen;
        const int left = limit - begin, right = end - limit;
        if (std::min(left, right) < pieces * kPairs) {
            exchangeMisplaced(first, x, begin, limit, end, front);
            return;
        }
        const Front* f = &front;
        // Piece t on the left: places begin + piece(left, t) ...; on the
        // right, counted from the end: end - piece(right, t + 1) ...
        std::vector<int> wrong(2 * static_cast<std::size_t>(pieces), 0);
        eachPiece(2 * pieces, [&](int t) {
            int n = 0;
            if (t < pieces) {
                for (int i = begin + piece(left, t, pieces); i < begin + piece(left, t + 1, pieces); ++i) {
                    n += (*f)(x[static_cast<std::size_t>(i) * stride]) ? 0 : 1;
                }
            } else {
                const int u = t - pieces;
                for (int j = end - piece(right, u + 1, pieces); j < end - piece(right, u, pieces); ++j) {
                    n += (*f)(x[static_cast<std::size_t>(j) * stride]) ? 1 : 0;
                }
            }
            wrong[t] = n;
        });
        long long pairs = 0;
        for (int t = 0; t < pieces; ++t) pairs += wrong[t];
        if (pairs == 0) return;

        // Where run t of pair ranks starts on each side.
        std::vector<int> from(2 * static_cast<std::size_t>(pieces), -1);
        eachPiece(pieces, [&](int t) {
            const long long rank = pairs * t / pieces;
            if (rank == pairs * (t + 1) / pieces) return;
            long long before = 0;
            int p = 0;
            while (before + wrong[p] <= rank) before += wrong[p++];
            int i = begin + piece(left, p, pieces);
            for (long long k = before;; ++i) {
                if ((*f)(x[static_cast<std::size_t>(i) * stride])) continue;
                if (k++ == rank) break;
            }
            before = 0;
            p = 0;
            while (before + wrong[pieces + p] <= rank) before += wrong[pieces + p++];
            int j = end - piece(right, p, pieces) - 1;
            for (long long k = before;; --j) {
                if (!(*f)(x[static_cast<std::size_t>(j) * stride])) continue;
                if (k++ == rank) break;
            }
            from[t] = i;
            from[pieces + t] = j;
        });
        eachPiece(pieces, [&](int t) {
            if (from[t] < 0) return;
            const long long count = pairs * (t + 1) / pieces - pairs * t / pieces;
            int i = from[t], j = from[pieces + t];
            for (long long k = 0;; ++k) {
                swapPlaces(first + i, first + j);
                if (k + 1 == count) break;
                do ++i; while ((*f)(x[static_cast<std::size_t>(i) * stride]));
                do --j; while (!(*f)(x[static_cast<std::size_t>(j) * stride]));
            }
        });
    }

protected:
    BuildState<Distance>& s_;
    int from_left_[kPairs];
    int from_right_[kPairs];
};

}  // namespace kdtree_single
}  // namespace nuvik

#endif
