#ifndef NUVIK_FOREST_PARTITION_H
#define NUVIK_FOREST_PARTITION_H

// The forest's scan from both ends of a split (KDTreeIndex::partitionPass),
// on several threads, leaving the very order that the one-thread scan
// leaves. A leaf kind's helper: includes only core/ and exec/.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "../exec/parallel.h"

namespace nuvik {

// The scan from both ends over ind[left .. count-1]: a left cursor passes
// the entries where stop_left(entry) is false, a right cursor those where
// stop_right(entry) is false; while they have not crossed, the two entries
// they stop at swap places. Returns where the left cursor ends.
template <typename StopLeft, typename StopRight>
int scan_from_both_ends(int* ind, int left, int count, StopLeft stop_left, StopRight stop_right)
{
    int right = count - 1;
    for (;;) {
        while (left <= right && !stop_left(ind[left])) ++left;
        while (left <= right && !stop_right(ind[right])) --right;
        if (left > right) break;
        std::swap(ind[left], ind[right]);
        ++left;
        --right;
    }
    return left;
}

// The same scan on `threads` threads, with the same outcome.
//
// Both cursors read only entries that no swap has moved yet, so the k-th
// swap pairs the k-th entry from the left where stop_left holds (A[k])
// with the k-th from the right where stop_right holds (B[k]); it happens
// while A[k] <= B[k], which holds for a first run of k, K swaps in all
// (an entry where both hold, such as a coordinate that is not a number,
// can swap with itself). The left cursor then ends at A[K], or once it
// passes the right one, whichever comes first. The swaps move distinct
// entries, so they can run in any order.
template <typename StopLeft, typename StopRight>
int partition_from_both_ends(int* ind, int left, int count, StopLeft stop_left,
                             StopRight stop_right, int threads)
{
    const int n = count - left;
    if (n <= 0) return left;
    const int chunk = std::max(4096, (n + 4 * threads - 1) / (4 * threads));
    const int chunks = (n + chunk - 1) / chunk;
    std::vector<int> lefts(chunks + 1, 0), rights(chunks + 1, 0);
    for_each_item(chunks, threads, [&](int c, int) {
        const int begin = left + c * chunk, end = std::min(count, begin + chunk);
        int l = 0, r = 0;
        for (int i = begin; i < end; ++i) {
            l += stop_left(ind[i]) ? 1 : 0;
            r += stop_right(ind[i]) ? 1 : 0;
        }
        lefts[c + 1] = l;
        rights[c] = r;  // summed from the right below
    });
    // lefts[c]: the stops of the left cursor before chunk c; rights[c]: the
    // right cursor's after chunk c.
    for (int c = 0; c < chunks; ++c) lefts[c + 1] += lefts[c];
    int after = 0;
    for (int c = chunks - 1; c >= 0; --c) {
        const int here = rights[c];
        rights[c] = after;
        after += here;
    }
    rights[chunks] = after;  // every stop of the right cursor
    std::vector<int> a(lefts[chunks]), b(after);
    for_each_item(chunks, threads, [&](int c, int) {
        const int begin = left + c * chunk, end = std::min(count, begin + chunk);
        int l = lefts[c];
        int r = rights[c];
        for (int i = end; i-- > begin;) {
            if (stop_right(ind[i])) b[r++] = i;
        }
        for (int i = begin; i < end; ++i) {
            if (stop_left(ind[i])) a[l++] = i;
        }
    });
    int lo = 0, hi = static_cast<int>(std::min(a.size(), b.size()));
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (a[mid] <= b[mid]) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    const int swaps = lo;
    parallel_for(swaps, swaps >= 65536 ? threads : 1, [&](long long k) {
        std::swap(ind[a[k]], ind[b[k]]);
    });
    // After the last swap the cursors stand at a[swaps - 1] + 1 and
    // b[swaps - 1] - 1, two apart once a swap was of one entry with itself.
    const int next_stop = swaps < static_cast<int>(a.size()) ? a[swaps] : count;
    const int passed = swaps > 0 ? std::max(a[swaps - 1] + 1, b[swaps - 1]) : count;
    return std::min(next_stop, passed);
}

}  // namespace nuvik

#endif
