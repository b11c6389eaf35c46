#ifndef NUVIK_PARALLEL_H
#define NUVIK_PARALLEL_H

// The engine's parallel sections: a batch of queries handed out in
// contiguous runs to T workers, one collector per worker; and the items of
// a build's work between its random draws. They run as jobs of the
// engine's pool (pool.h): every job shares its work out in pieces that the
// next free worker takes, so a worker that a busy core holds back keeps
// only the piece it has. An exception raised by a worker is carried out of
// the job and rethrown on the calling thread once every worker has finished.

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "interrupt.h"
#include "pool.h"
#include "progress.h"
#include "worker_scratch.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#endif

namespace nuvik {

// True in a process created by fork() from one that had loaded the engine.
// A pool of threads does not survive fork(): a job in the child could wait
// forever for threads that no longer exist, so a forked child runs every
// batch on its calling thread (set by the fork
// handler that fork_guard.cpp registers).
bool in_forked_child();

// The most threads any request gets: the processors this process may run
// on, within the OpenMP runtime's thread limit and the system's limit on the
// user's processes (threads count there). A runtime that cannot start a
// thread it was asked for ends the process, and more threads than
// processors only wait for one another. Asked of the system once.
inline int thread_cap()
{
    static const int cap = [] {
        long procs = static_cast<long>(std::thread::hardware_concurrency());
#ifdef _OPENMP
        procs = omp_get_num_procs();
        if (omp_get_thread_limit() < procs) procs = omp_get_thread_limit();
#endif
#if defined(__unix__) || defined(__APPLE__)
        struct rlimit limit;
        if (getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
            limit.rlim_cur < static_cast<rlim_t>(procs)) {
            procs = static_cast<long>(limit.rlim_cur);
        }
#endif
        return procs >= 1 ? static_cast<int>(procs) : 1;
    }();
    return cap;
}

// Threads for a `cores` request: 0 leaves the choice to the OpenMP runtime,
// a negative request runs on the calling thread alone, and so does every
// request in a forked child; none gets more than thread_cap(), which changes
// no answer (the work is split so that none depends on the thread count).
inline int thread_request(int cores)
{
    if (in_forked_child()) return 1;
    int threads = cores > 0 ? cores : 1;
#ifdef _OPENMP
    if (cores == 0) threads = omp_get_max_threads();
#endif
    return std::min(threads, thread_cap());
}

// The drivers' designed interface returns an int count; a larger total
// (billions of radius neighbours) is reported as the largest int.
inline int saturate_count(std::int64_t total)
{
    return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

// How a parallel region ends early: its first failure, or an interrupt seen
// by the calling thread, stops every worker at its next unit of work, and
// raise() hands it on once the region is over.
class RegionStop {
public:
    RegionStop() : failed_(false), interrupted_(false), stop_(false) {}

    bool stopped() const { return stop_.load(std::memory_order_relaxed); }

    // From a catch block of any worker.
    void fail()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!failed_) {
                failed_ = true;
                failure_ = std::current_exception();
            }
        }
        stop_ = true;
    }

    // The calling thread (worker 0) only: whether it saw an interrupt.
    bool interruptSeen()
    {
        if (!interrupt_requested()) return false;
        interrupted_ = true;
        stop_ = true;
        return true;
    }

    // After the region, on the calling thread.
    void raise() const
    {
        if (failed_) std::rethrow_exception(failure_);
        if (interrupted_) throw_interrupted();
    }

private:
    std::mutex mutex_;
    std::exception_ptr failure_;
    bool failed_;
    bool interrupted_;
    std::atomic<bool> stop_;
};

// Pieces per thread of a shared loop: a thread that a busy core holds back
// keeps only the piece it has, and the others take the rest.
const long long kPiecesPerThread = 8;

// The length of each piece of a loop of n steps shared by `threads`
// threads: some kPiecesPerThread pieces per thread.
inline long long piece_length(long long n, int threads)
{
    const long long pieces = static_cast<long long>(threads) * kPiecesPerThread;
    return std::max<long long>(1, (n + pieces - 1) / pieces);
}

// body(i) for i = 0 .. n - 1, on `threads` threads (a thread_request) in
// runs of consecutive steps that the next free thread takes; one thread
// never enters the pool. For short loops of plain arithmetic: body must
// not throw, and no interrupt is looked for.
template <typename Body>
void parallel_for(long long n, int threads, Body body)
{
    // No more threads than pieces of work.
    if (threads > n) threads = static_cast<int>(n);
    if (threads <= 1) {
        for (long long i = 0; i < n; ++i) body(i);
        return;
    }
    const long long piece = piece_length(n, threads);
    std::atomic<long long> next(0);
    run_shared(threads, [&](int) {
        for (;;) {
            const long long first = next.fetch_add(piece, std::memory_order_relaxed);
            if (first >= n) return;
            const long long last = std::min(n, first + piece);
            for (long long i = first; i < last; ++i) body(i);
        }
    }, std::function<void()>());
}

// Queries of a batch taken together by one worker at least: a run costs an
// atomic exchange.
const long long kLeastRun = 16;

// The next run of a batch of n queries over `workers` workers: half of what
// is left over the workers, at least kLeastRun (or one worker's share of n
// if that is less). The first runs are long, so that neighbouring queries
// stay together; the last are short, so that a worker on a slower core
// takes fewer of them instead of holding up the others. False once none is
// left.
inline bool next_run(std::atomic<long long>& next, long long n, int workers, long long& begin,
                     long long& end)
{
    const long long least = std::min(kLeastRun, (n + workers - 1) / workers);
    long long first = next.load(std::memory_order_relaxed);
    for (;;) {
        const long long left = n - first;
        if (left <= 0) return false;
        const long long size = std::min(left, std::max(least, left / (2 * workers)));
        if (next.compare_exchange_weak(first, first + size, std::memory_order_relaxed)) {
            begin = first;
            end = first + size;
            return true;
        }
    }
}

// The queries answered so far by each worker of a batch, for the progress
// count: kept only while the host watches, each worker's in a line of its
// own, and summed only when the host reads the count.
class QueryTally {
public:
    explicit QueryTally(int workers) : slots_(static_cast<std::size_t>(workers) * kStride) {}

    // A worker's counter, null when none is kept: the worker holds it, so
    // that a query reads nothing of the shared state beside it.
    std::atomic<long long>* slot(int worker)
    {
        return slots_.empty() ? nullptr : &slots_[static_cast<std::size_t>(worker) * kStride];
    }

    static void answered(std::atomic<long long>* slot)
    {
        if (slot == nullptr) return;
        slot->store(slot->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    static long long sum(const void* tally)
    {
        const std::vector<std::atomic<long long> >& slots =
            static_cast<const QueryTally*>(tally)->slots_;
        long long total = 0;
        for (std::size_t i = 0; i < slots.size(); i += kStride) {
            total += slots[i].load(std::memory_order_relaxed);
        }
        return total;
    }

private:
    static const std::size_t kStride = 128 / sizeof(std::atomic<long long>);
    std::vector<std::atomic<long long> > slots_;
};

// The queries answered by a one-thread batch: its loop's index.
inline long long queries_answered(const void* index) { return *static_cast<const int*>(index); }

// make() builds a worker's collector; body(collector, i) answers query i and
// returns the number of results it counts. Returns the total over all
// queries, accumulated in 64 bits. Each worker's searches share one
// WorkerScratch for the batch. Who answers a query changes nothing in its
// answer.
//
// The calling thread (worker 0) also watches for an interrupt, between its
// own queries and then while the others finish: once it sees one, or once
// any worker fails, every worker stops at its next query, and the interrupt
// or the failure is raised after the region.
template <typename MakeCollector, typename Body>
std::int64_t for_each_query(int n, int cores, MakeCollector make, Body body)
{
    // No query, no collector: a large k must not cost memory for nothing.
    if (n <= 0) return 0;

    int threads = thread_request(cores);
    if (threads > n) threads = n;
    // One thread never enters the pool: nothing to hang on.
    if (threads <= 1) {
        WorkerScratch scratch;
        auto collector = make();
        std::int64_t count = 0;
        int i = 0;
        ProgressScope progress(n, kQueriesAnswered);
        progress.countBy(&queries_answered, &i);
        for (; i < n; ++i) {
            check_interrupt();
            count += static_cast<std::int64_t>(body(collector, i));
        }
        return count;
    }

    std::atomic<std::int64_t> total(0);
    ProgressScope progress(n, kQueriesAnswered);
    QueryTally tally(progress.owns() ? threads : 0);
    progress.countBy(&QueryTally::sum, &tally);
    RegionStop stop;
    std::atomic<long long> next(0);
    const int workers = threads;
    run_shared(threads, [&](int worker) {
        try {
            WorkerScratch scratch;
            auto collector = make();
            std::int64_t count = 0;
            std::atomic<long long>* answered = tally.slot(worker);
            long long begin = 0, end = 0;
            bool going = true;
            while (going && next_run(next, n, workers, begin, end)) {
                for (long long i = begin; i < end; ++i) {
                    if (stop.stopped() || (worker == 0 && stop.interruptSeen())) {
                        going = false;
                        break;
                    }
                    count += static_cast<std::int64_t>(body(collector, static_cast<int>(i)));
                    QueryTally::answered(answered);
                }
            }
            total += count;
        } catch (...) {
            stop.fail();
        }
    }, [&] { stop.interruptSeen(); });
    stop.raise();
    return total;
}

// body(i, worker) for i = 0 .. n-1 on up to `threads` threads, each item
// taken by the next free worker (worker 0 being the calling thread): the
// work of a build between its random draws, where every item writes only
// its own results, so the outcome does not depend on who runs what. The
// calling thread watches for an interrupt between its items; once it sees
// one, or once an item fails, the items not yet started are skipped and the
// interrupt or the failure is raised on the calling thread after the region.
// The calling thread first runs first() (work that may call R, such as the
// draws of the next part of a build), while the other workers take items;
// a failure of first() is raised as an item's.
template <typename First, typename Body>
void for_each_item_after(int n, int threads, First first, Body body)
{
    if (n <= 0) {
        first();
        return;
    }
    // Workers that find no item left leave at once.
    if (n == 1) threads = 1;
    if (threads <= 1) {
        first();
        for (int i = 0; i < n; ++i) {
            check_interrupt();
            body(i, 0);
        }
        return;
    }
    RegionStop stop;
    std::atomic<int> next(0);
    run_shared(threads, [&](int worker) {
        try {
            if (worker == 0) first();
            for (;;) {
                if (stop.stopped()) break;
                if (worker == 0 && stop.interruptSeen()) break;
                const int i = next.fetch_add(1);
                if (i >= n) break;
                body(i, worker);
            }
        } catch (...) {
            stop.fail();
        }
    }, [&] { stop.interruptSeen(); });
    stop.raise();
}

// for_each_item_after with nothing first.
template <typename Body>
void for_each_item(int n, int threads, Body body)
{
    for_each_item_after(n, threads, [] {}, body);
}

// Coordinates compared in the least piece of a pass that threads share: a
// microsecond or two of work, more than taking the piece costs.
const double kLeastPieceWork = 4096.0;

// Threads for a pass over `work` coordinates in pieces of kLeastPieceWork
// or more: two pieces per thread at least, at most `threads`.
inline int piece_threads(double work, int threads)
{
    const double share = work / (2.0 * kLeastPieceWork);
    if (share < 2.0) return 1;
    return share < threads ? static_cast<int>(share) : threads;
}

// Positions per run of a pass over n positions of `per_position`
// coordinates each, shared by `threads`: pieces of kLeastPieceWork or more,
// some four per thread; one run on one thread.
inline int piece_positions(int n, double per_position, int threads)
{
    if (threads <= 1 || n <= 1) return n > 1 ? n : 1;
    const int least = static_cast<int>(kLeastPieceWork / (per_position > 1 ? per_position : 1)) + 1;
    const int share = (n + 4 * threads - 1) / (4 * threads);
    return std::max(least, share);
}

// The length of each worker's block of `count` values of T in one buffer
// shared by the workers: a cache line more than the values need, so that no
// two workers ever write to the same line.
template <typename T>
inline std::size_t worker_block(std::size_t count)
{
    const std::size_t line = sizeof(T) < 64 ? 64 / sizeof(T) : 1;
    return ((count + line - 1) / line + 1) * line;
}

// fn(begin, end, worker) over [0, n) in runs of `chunk`, shared by up to
// `threads` threads as for_each_item shares items; on one thread, or when
// n fits in one run, a single call on the calling thread.
template <typename Fn>
void for_each_chunk(int n, int chunk, int threads, Fn fn)
{
    if (n <= 0) return;
    if (threads <= 1 || n <= chunk) {
        fn(0, n, 0);
        return;
    }
    const int runs = (n - 1) / chunk + 1;
    for_each_item(runs, threads, [&](int r, int worker) {
        const int begin = r * chunk;
        fn(begin, n - begin < chunk ? n : begin + chunk, worker);
    });
}

}  // namespace nuvik

#endif
