#ifndef NUVIK_POOL_H
#define NUVIK_POOL_H

// The engine's own threads: a pool that runs one shared job at a time.
// The calling thread always takes part; each pool thread that wakes while
// the job is still open joins it, and one that wakes after it closed goes
// back to sleep. So a thread that a busy core holds back costs nothing: the
// job's work is shared out in pieces by the job itself, and the caller
// waits only for the threads that joined. A pool thread that finishes a job
// watches for the next one a fraction of a millisecond before it blocks, so
// that a build's many small jobs, a few microseconds apart, start without a
// wake-up each; past that, idle pool threads leave the cores to the rest of
// the machine.

#include <functional>

namespace nuvik {

// Runs job(worker) on the calling thread (worker 0) and on up to
// threads - 1 pool threads (workers 1, 2, ... in the order they join), and
// returns once every worker that joined has returned. `job` must not throw
// and must share its work so that any number of workers finishes it
// (worker 0 alone included). While the job runs, the calling thread calls
// `wait()` every few milliseconds once its own part is done (an interrupt
// watch); `wait` may be empty. A job started from a pool thread, or while
// another job of this thread runs, runs on the calling thread alone.
void run_shared(int threads, const std::function<void(int)>& job, const std::function<void()>& wait);

// Whether the calling thread is one of the pool's.
bool in_pool_thread();

// Within a job: the calling thread's worker number, and the workers the job
// was posted for (the threads it asked for, as the pool could give them);
// outside one, 0 and 1.
int pool_worker();
int pool_workers();

}  // namespace nuvik

#endif
