#ifndef NUVIK_KDTREE_SINGLE_BUILD_STATE_H
#define NUVIK_KDTREE_SINGLE_BUILD_STATE_H

// What a build of the single k-d tree shares between its workers, and its
// passes over every point's row. The lowest build file: includes no other.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "../exec/interrupt.h"
#include "../exec/parallel.h"
#include "tree_layout.h"
#include "tuning.h"

namespace nuvik {
namespace kdtree_single {

// Raised in a worker of a parallel build to abandon its subtree once the
// build is stopping (an interrupt, or another worker's failure).
struct BuildStopped {};

// Threads for a build's passes over all n points: those of the build once
// there are many points.
inline int passThreads(std::size_t n, int cores)
{
    return n >= (std::size_t(1) << 16) ? thread_request(cores) : 1;
}

// A build's passes over the point table: n points of veclen coordinates,
// on `threads` threads.
template <typename Distance>
class RowPasses {
public:
    typedef typename Distance::ElementType ElementType;
    typedef typename Tree<Distance>::Interval Interval;

    RowPasses(ElementType** points, std::size_t n, std::size_t veclen, int threads)
        : points_(points), n_(n), veclen_(veclen), threads_(threads) {}

    // Whether point i is row i of `block`, for every i.
    bool pointsInBlock(const ElementType* block) const
    {
        ElementType* const* points = points_;
        const std::size_t veclen = veclen_;
        std::atomic<bool> all(true);
        parallel_for(static_cast<long long>(n_), threads_, [&](long long i) {
            if (points[i] != block + static_cast<std::size_t>(i) * veclen) all.store(false, std::memory_order_relaxed);
        });
        return all.load();
    }

    // Row i of `rows` is the point at place i of point_order_.
    void pointIntoRows(ElementType* rows, const int* order) const
    {
        const std::size_t veclen = veclen_;
        ElementType** points = points_;
        const long long count = static_cast<long long>(n_);
        parallel_for(count, threads_, [&](long long i) {
            points[order[i]] = rows + static_cast<std::size_t>(i) * veclen;
        });
    }

    // The points in position order into `rows`, a run of consecutive rows
    // at a time, in pieces of the positions that the threads share out; a
    // look for an interrupt between runs of rows.
    void copyRows(ElementType* rows) const
    {
        const std::size_t n = n_, veclen = veclen_;
        if (veclen == 0) return;
        ElementType* const* points = points_;
        const int threads = threads_;
        const long long pieces = threads > 1 ? threads * kPiecesPerThread : 1;
        const std::size_t run = rowsPerRun();
        for (std::size_t first = 0; first < n; first += run) {
            check_interrupt();
            const std::size_t count = std::min(run, n - first);
            parallel_for(pieces, threads, [&](long long t) {
                const std::size_t end = first + count * (t + 1) / pieces;
                std::size_t i = first + count * t / pieces;
                while (i < end) {
                    std::size_t j = i + 1;
                    while (j < end && points[j] == points[j - 1] + veclen) ++j;
                    std::memcpy(rows + i * veclen, points[i], (j - i) * veclen * sizeof(ElementType));
                    i = j;
                }
            });
        }
    }

    // The box of the rows (in position order); whether a coordinate is NaN.
    // On several threads the rows are cut into runs that the threads share
    // out and the runs' boxes are joined in order, so that each bound is
    // again the first row's to reach it; NaN breaks that, and the rows are
    // then taken in one run, with a look for an interrupt between runs of
    // rows.
    bool computeBoundingBox(const ElementType* rows, std::vector<Interval>& bbox) const
    {
        const std::size_t n = n_, veclen = veclen_;
        bbox.resize(veclen);
        const int threads = threads_;
        if (threads > 1 && n >= static_cast<std::size_t>(threads * kPiecesPerThread)) {
            const long long pieces = threads * kPiecesPerThread;
            std::vector<Interval> boxes(static_cast<std::size_t>(pieces) * veclen);
            std::vector<char> nan(static_cast<std::size_t>(pieces), 0);
            parallel_for(pieces, threads, [&](long long t) {
                const std::size_t begin = n * t / pieces, end = n * (t + 1) / pieces;
                nan[t] = boxOfRows(rows, begin, end, &boxes[t * veclen]) ? 1 : 0;
            });
            if (std::find(nan.begin(), nan.end(), 1) == nan.end()) {
                std::copy(boxes.begin(), boxes.begin() + veclen, bbox.begin());
                for (long long t = 1; t < pieces; ++t) {
                    const Interval* b = &boxes[t * veclen];
                    for (std::size_t i = 0; i < veclen; ++i) {
                        if (b[i].low_ < bbox[i].low_) bbox[i].low_ = b[i].low_;
                        if (b[i].high_ > bbox[i].high_) bbox[i].high_ = b[i].high_;
                    }
                }
                return false;
            }
        }
        const std::size_t run = rowsPerRun();
        bool has_nan = boxOfRows(rows, 0, std::min(run, n), bbox.data());
        for (std::size_t first = run; first < n; first += run) {
            check_interrupt();
            has_nan = foldRows(rows, first, std::min(first + run, n), bbox.data()) || has_nan;
        }
        return has_nan;
    }

    // The box of rows begin .. end - 1 (at least one), each bound from the
    // first row to reach it; whether a coordinate is NaN.
    bool boxOfRows(const ElementType* rows, std::size_t begin, std::size_t end, Interval* box) const
    {
        const std::size_t veclen = veclen_;
        bool has_nan = false;
        const ElementType* first = rows + begin * veclen;
        for (std::size_t i = 0; i < veclen; ++i) {
            box[i].low_ = first[i];
            box[i].high_ = first[i];
            has_nan = has_nan || first[i] != first[i];
        }
        return foldRows(rows, begin + 1, end, box) || has_nan;
    }

    // Rows begin .. end - 1 into the box; whether a coordinate is NaN.
    bool foldRows(const ElementType* rows, std::size_t begin, std::size_t end, Interval* box) const
    {
        const std::size_t veclen = veclen_;
        bool has_nan = false;
        for (std::size_t k = begin; k < end; ++k) {
            const ElementType* p = rows + k * veclen;
            for (std::size_t i = 0; i < veclen; ++i) {
                if (p[i] < box[i].low_) box[i].low_ = p[i];
                if (p[i] > box[i].high_) box[i].high_ = p[i];
                has_nan = has_nan || p[i] != p[i];
            }
        }
        return has_nan;
    }

private:
    // Rows of a pass over all points between looks for an interrupt.
    std::size_t rowsPerRun() const
    {
        return std::max<std::size_t>(1, kPassBytes / std::max<std::size_t>(1, veclen_ * sizeof(ElementType)));
    }

    ElementType** points_;
    std::size_t n_;
    std::size_t veclen_;
    int threads_;
};

// The passes over the rows of a build's widest nodes, shared by the
// workers of the one job that builds the tree: between passes they wait
// awake (yielding their core), so that a pass costs no wake-up of a thread,
// and each takes the pieces of a pass as it gets to them, so that a thread
// a busy core holds back keeps only the piece it has.
class Team {
public:
    Team() : current_(nullptr), generation_(0), inside_(0), finished_(false) {}

    // On the worker that splits the nodes: body(t) for t = 0 .. pieces - 1,
    // with the workers that serve; returns once every piece is done. body
    // must not throw.
    void run(int pieces, const std::function<void(int)>& body)
    {
        Pass pass(pieces, body);
        generation_.fetch_add(1);
        current_.store(&pass);
        work(pass);
        while (pass.done.load(std::memory_order_acquire) < pieces) std::this_thread::yield();
        // No worker holds the pass once none is inside (they look for it inside only).
        current_.store(nullptr);
        while (inside_.load() != 0) std::this_thread::yield();
    }

    // On every other worker: the pieces of each pass until finish(). A
    // worker only reads while it waits, and enters each pass once.
    void serve()
    {
        unsigned int done = 0;  // the first pass is 1
        for (;;) {
            if (current_.load() == nullptr || generation_.load() == done) {
                if (finished_.load()) return;
                std::this_thread::yield();
                continue;
            }
            inside_.fetch_add(1);
            done = generation_.load();
            Pass* pass = current_.load();
            if (pass != nullptr) work(*pass);
            inside_.fetch_sub(1);
        }
    }

    // After the last pass.
    void finish() { finished_.store(true); }

private:
    struct Pass {
        Pass(int n, const std::function<void(int)>& b) : pieces(n), body(b), next(0), done(0) {}
        const int pieces;
        const std::function<void(int)>& body;
        std::atomic<int> next;
        std::atomic<int> done;
    };

    // Takes pieces of `pass` while there are any.
    static void work(Pass& pass)
    {
        for (;;) {
            const int t = pass.next.fetch_add(1, std::memory_order_relaxed);
            if (t >= pass.pieces) return;
            pass.body(t);
            pass.done.fetch_add(1, std::memory_order_release);
        }
    }

    std::atomic<Pass*> current_;
    std::atomic<unsigned int> generation_;  // passes posted so far
    std::atomic<int> inside_;
    std::atomic<bool> finished_;
};

// What the workers of one build share: the rows and places they reorder
// and the node slots they fill, each worker within its own subtrees.
template <typename Distance>
struct BuildState {
    typedef typename Distance::ElementType ElementType;
    typedef typename Tree<Distance>::Node Node;

    ElementType* rows;
    int* order;
    Node* nodes;
    std::size_t veclen;
    int leaf_limit;
    bool has_nan;
    bool parallel;
    int threads;  // of the build's shared passes and subtrees
    int task_points;
    Team* team;  // where set, the passes in pieces go to it
    std::atomic<bool> stop;
    bool interrupted;
    bool failed;
    std::exception_ptr failure;

    BuildState(ElementType* r, int* o, Node* nd, std::size_t v, int limit, bool nan)
        : rows(r), order(o), nodes(nd), veclen(v), leaf_limit(limit), has_nan(nan),
          parallel(false), threads(1), task_points(0), team(nullptr), stop(false), interrupted(false), failed(false) {}
};

}  // namespace kdtree_single
}  // namespace nuvik

#endif
