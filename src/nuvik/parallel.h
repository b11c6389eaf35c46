#ifndef NUVIK_PARALLEL_H
#define NUVIK_PARALLEL_H

// The one parallel section of the engine: a batch of queries split in
// contiguous blocks of ceil(n / T) over T workers, one collector per worker.
// An exception raised by a worker is carried out of the region and rethrown
// on the calling thread once every worker has finished.

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <thread>

#include "interrupt.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace nuvik {

// True in a process created by fork() from one that had loaded the engine.
// An OpenMP runtime's thread pool does not survive fork(): a parallel region
// in the child can wait forever for threads that no longer exist, so a
// forked child runs every batch on its calling thread (set by the fork
// handler that fork_guard.cpp registers).
bool in_forked_child();

// Threads for a `cores` request: 0 leaves the choice to the OpenMP runtime,
// a negative request runs on the calling thread alone, and so does every
// request in a forked child.
inline int thread_request(int cores)
{
    if (in_forked_child()) return 1;
#ifdef _OPENMP
    if (cores == 0) return omp_get_max_threads();
#endif
    return cores > 0 ? cores : 1;
}

// The drivers' designed interface returns an int count; a larger total
// (billions of radius neighbours) is reported as the largest int.
inline int saturate_count(std::int64_t total)
{
    return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

// body(i) for i = 0 .. n - 1, on `threads` threads (a thread_request) in
// contiguous blocks; one thread never enters the runtime. For short loops
// of plain arithmetic: body must not throw, and no interrupt is looked for.
template <typename Body>
void parallel_for(long long n, int threads, Body body)
{
    if (threads <= 1) {
        for (long long i = 0; i < n; ++i) body(i);
        return;
    }
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(static)
#endif
    for (long long i = 0; i < n; ++i) body(i);
}

// make() builds a worker's collector; body(collector, i) answers query i and
// returns the number of results it counts. Returns the total over all
// queries, accumulated in 64 bits.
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
    // One thread never enters the runtime: no region, nothing to hang on.
    if (threads <= 1) {
        auto collector = make();
        std::int64_t count = 0;
        for (int i = 0; i < n; ++i) {
            check_interrupt();
            count += static_cast<std::int64_t>(body(collector, i));
        }
        return count;
    }

    std::int64_t total = 0;
    std::exception_ptr failure;
    bool failed = false;
    bool interrupted = false;
    std::atomic<bool> stop(false);
    std::atomic<int> finished(0);
#ifdef _OPENMP
#pragma omp parallel num_threads(threads)
#endif
    {
        int workers = 1, worker = 0;
#ifdef _OPENMP
        workers = omp_get_num_threads();
        worker = omp_get_thread_num();
#endif
        try {
            auto collector = make();
            long long block = (static_cast<long long>(n) + workers - 1) / workers;
            long long begin = worker * block;
            long long end = begin + block < n ? begin + block : n;
            std::int64_t count = 0;
            for (long long i = begin; i < end; ++i) {
                if (stop.load(std::memory_order_relaxed)) break;
                if (worker == 0 && interrupt_requested()) {
                    interrupted = true;
                    stop = true;
                    break;
                }
                count += static_cast<std::int64_t>(body(collector, static_cast<int>(i)));
            }
#ifdef _OPENMP
#pragma omp atomic
#endif
            total += count;
        } catch (...) {
#ifdef _OPENMP
#pragma omp critical(nuvik_query_failure)
#endif
            {
                if (!failed) {
                    failed = true;
                    failure = std::current_exception();
                }
            }
            stop = true;
        }
        ++finished;
        if (worker == 0) {
            while (finished.load() < workers && !stop.load()) {
                if (interrupt_requested()) {
                    interrupted = true;
                    stop = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    if (failed) std::rethrow_exception(failure);
    if (interrupted) throw Rcpp::internal::InterruptedException();
    return total;
}

}  // namespace nuvik

#endif
