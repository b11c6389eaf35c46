// The engine's pool of threads (pool.h): started as jobs first need them,
// kept for the life of the process; idle, each watches for a job a short
// while, then blocks on a condition. How work runs: includes only core/ and exec/.

#include "pool.h"
#include "parallel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NUVIK_CPU_RELAX() _mm_pause()
#else
#define NUVIK_CPU_RELAX() ((void)0)
#endif

namespace nuvik {

namespace {

thread_local bool pool_thread = false;
thread_local int worker_number = 0;
thread_local int worker_count = 1;

// How long an idle pool thread, or a caller whose own part is done, looks
// for work before it blocks: longer than the serial steps between the jobs
// of a build (a split's counts, a chooser's draws), short enough to cost
// the machine nothing between batches.
const std::chrono::microseconds kWatch(200);

// The worker number and count of the job a thread runs, restored after it.
class WorkerScope {
public:
    WorkerScope(int worker, int workers) : worker_(worker_number), workers_(worker_count)
    {
        worker_number = worker;
        worker_count = workers;
    }
    ~WorkerScope()
    {
        worker_number = worker_;
        worker_count = workers_;
    }

private:
    int worker_, workers_;
};

// Calls ready() until it holds or `watch` has passed; returns whether it
// held. Every 64 looks it reads the clock and yields the core, so that on
// a machine with more threads than cores a watching thread does not hold
// back one with work.
template <typename Ready>
bool watch_for(Ready ready, std::chrono::microseconds watch)
{
    const std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + watch;
    for (unsigned looks = 1;; ++looks) {
        if (ready()) return true;
        NUVIK_CPU_RELAX();
        if (looks % 64 == 0) {
            if (std::chrono::steady_clock::now() >= until) return ready();
            std::this_thread::yield();
        }
    }
}

// The pool holds the one job it runs at a time, so that a thread that looks
// at it late never reads a job that is gone: a thread counts itself in
// `inside_` before it reads the job, and a job is over once it is closed and
// no thread is inside.
class Pool {
public:
    // Posts `job` for threads - 1 pool threads and returns the slots the
    // pool can fill, starting threads as needed; zero while another job runs.
    int post(const std::function<void(int)>* job, int wanted)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (posted_) return 0;
        while (started_ < wanted) {
            try {
                std::thread(&Pool::serve, this).detach();
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the job runs on fewer
            }
            ++started_;
        }
        const int slots = wanted < started_ ? wanted : started_;
        if (slots == 0) return 0;
        posted_ = true;
        fn_ = job;
        workers_ = slots + 1;
        next_worker_.store(1, std::memory_order_relaxed);
        slots_.store(slots, std::memory_order_relaxed);
        open_.store(true, std::memory_order_release);
        generation_.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) > 0) wake_.notify_all();
        return slots;
    }

    // Closes the job to late threads and waits for those inside it: first
    // watching, then blocked, calling `wait` between looks.
    void close(const std::function<void()>& wait)
    {
        open_.store(false, std::memory_order_seq_cst);
        const auto over = [this] { return inside_.load(std::memory_order_seq_cst) == 0; };
        if (!watch_for(over, kWatch)) {
            std::unique_lock<std::mutex> lock(mutex_);
            closing_.store(true, std::memory_order_seq_cst);
            while (!over()) {
                if (wait) {
                    done_.wait_for(lock, std::chrono::milliseconds(2));
                    if (over()) break;
                    lock.unlock();
                    wait();
                    lock.lock();
                } else {
                    done_.wait(lock, over);
                }
            }
            closing_.store(false, std::memory_order_relaxed);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        fn_ = nullptr;
        posted_ = false;
    }

private:
    void serve()
    {
        pool_thread = true;
        unsigned long seen = 0;
        for (;;) {
            const auto posted = [&] { return generation_.load(std::memory_order_acquire) != seen; };
            if (!watch_for(posted, kWatch)) {
                std::unique_lock<std::mutex> lock(mutex_);
                sleepers_.fetch_add(1, std::memory_order_seq_cst);
                while (!posted()) wake_.wait(lock);
                sleepers_.fetch_sub(1, std::memory_order_relaxed);
            }
            seen = generation_.load(std::memory_order_acquire);
            join();
        }
    }

    // Takes a slot of the open job, if one is left, and runs it.
    void join()
    {
        inside_.fetch_add(1, std::memory_order_seq_cst);
        if (open_.load(std::memory_order_seq_cst)) {
            int slots = slots_.load(std::memory_order_relaxed);
            while (slots > 0 &&
                   !slots_.compare_exchange_weak(slots, slots - 1, std::memory_order_acq_rel)) {
            }
            if (slots > 0) {
                const int worker = next_worker_.fetch_add(1, std::memory_order_relaxed);
                WorkerScope scope(worker, workers_);
                (*fn_)(worker);
            }
        }
        if (inside_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
            closing_.load(std::memory_order_seq_cst)) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    bool posted_ = false;                        // guarded by mutex_
    int started_ = 0;                            // guarded by mutex_
    const std::function<void(int)>* fn_ = nullptr;
    int workers_ = 1;
    std::atomic<unsigned long> generation_{0};
    std::atomic<int> slots_{0};
    std::atomic<int> next_worker_{1};
    std::atomic<int> inside_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<bool> open_{false};
    std::atomic<bool> closing_{false};
};

// Never destroyed: its threads stay until the process ends.
Pool& pool()
{
    static Pool* p = new Pool();
    return *p;
}

}  // namespace

bool in_pool_thread() { return pool_thread; }

int pool_worker() { return worker_number; }

int pool_workers() { return worker_count; }

void run_shared(int threads, const std::function<void(int)>& job, const std::function<void()>& wait)
{
    static thread_local bool running = false;
    // The pool's threads do not survive fork(): a forked child runs alone.
    if (threads <= 1 || pool_thread || running || in_forked_child()) {
        WorkerScope scope(0, 1);
        job(0);
        return;
    }
    const int slots = pool().post(&job, threads - 1);
    if (slots == 0) {
        WorkerScope scope(0, 1);
        job(0);
        return;
    }
    running = true;
    {
        WorkerScope scope(0, slots + 1);
        job(0);
    }
    running = false;
    pool().close(wait);
}

}  // namespace nuvik
