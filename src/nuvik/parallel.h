#ifndef NUVIK_PARALLEL_H
#define NUVIK_PARALLEL_H

// The one parallel section of the engine: a batch of queries split in
// contiguous blocks of ceil(n / T) over T workers, one collector per worker.
// An exception raised by a worker is carried out of the region and rethrown
// on the calling thread once every worker has finished.

#include <exception>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace nuvik {

// Threads for a `cores` request: 0 leaves the choice to the OpenMP runtime,
// a negative request runs on the calling thread alone.
inline int thread_request(int cores)
{
#ifdef _OPENMP
    if (cores == 0) return omp_get_max_threads();
#endif
    return cores > 0 ? cores : 1;
}

// make() builds a worker's collector; body(collector, i) answers query i and
// returns the number of results it counts. Returns the total over all queries.
template <typename MakeCollector, typename Body>
int for_each_query(int n, int cores, MakeCollector make, Body body)
{
    // No query, no collector: a large k must not cost memory for nothing.
    if (n <= 0) return 0;
    int total = 0;
    std::exception_ptr failure;
    bool failed = false;
#ifdef _OPENMP
    int threads = thread_request(cores);
    if (threads > n) threads = n;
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
            int count = 0;
            for (long long i = begin; i < end; ++i) {
                count += body(collector, static_cast<int>(i));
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
        }
    }
    if (failed) std::rethrow_exception(failure);
    return total;
}

}  // namespace nuvik

#endif
