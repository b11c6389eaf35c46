#ifndef NUVIK_PARALLEL_H
#define NUVIK_PARALLEL_H

// The one parallel section of the engine: a batch of queries split in
// contiguous blocks of ceil(n / T) over T workers, one collector per worker.
// An exception raised by a worker is carried out of the region and rethrown
// on the calling thread once every worker has finished.

#include <climits>
#include <cstdint>
#include <exception>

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

// make() builds a worker's collector; body(collector, i) answers query i and
// returns the number of results it counts. Returns the total over all
// queries, accumulated in 64 bits.
template <typename MakeCollector, typename Body>
std::int64_t for_each_query(int n, int cores, MakeCollector make, Body body)
{
    // No query, no collector: a large k must not cost memory for nothing.
    if (n <= 0) return 0;

    // Worker `worker` of `workers` answers its block and returns its count.
    auto run_block = [&](int worker, int workers) {
        auto collector = make();
        long long block = (static_cast<long long>(n) + workers - 1) / workers;
        long long begin = worker * block;
        long long end = begin + block < n ? begin + block : n;
        std::int64_t count = 0;
        for (long long i = begin; i < end; ++i) {
            count += static_cast<std::int64_t>(body(collector, static_cast<int>(i)));
        }
        return count;
    };

    int threads = thread_request(cores);
    if (threads > n) threads = n;
    // One thread never enters the runtime: no region, nothing to hang on.
    if (threads <= 1) return run_block(0, 1);

    std::int64_t total = 0;
    std::exception_ptr failure;
    bool failed = false;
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
            std::int64_t count = run_block(worker, workers);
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
        }
    }
    if (failed) std::rethrow_exception(failure);
    return total;
}

}  // namespace nuvik

#endif
