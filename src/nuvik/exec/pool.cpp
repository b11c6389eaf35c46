// The engine's pool of threads (pool.h): started as jobs first need them,
// kept for the life of the process, blocked on a condition while idle.
// How work runs: includes only core/ and exec/.

#include "pool.h"
#include "parallel.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace nuvik {

namespace {

thread_local bool pool_thread = false;
thread_local int worker_number = 0;
thread_local int worker_count = 1;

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

// One job: the slots still open to pool threads, the next worker number,
// the workers inside it. Guarded by the pool's mutex.
struct Job {
    const std::function<void(int)>* fn;
    int workers;
    int slots;
    int next_worker;
    int active;
    bool open;
};

class Pool {
public:
    // Posts `job` (threads - 1 slots) and returns the slots the pool can
    // fill, starting threads as needed; zero while another job runs.
    int post(Job& job, int wanted)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (job_ != nullptr) return 0;
        while (started_ < wanted) {
            try {
                std::thread(&Pool::serve, this).detach();
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the job runs on fewer
            }
            ++started_;
        }
        job.slots = wanted < started_ ? wanted : started_;
        if (job.slots == 0) return 0;
        job.workers = job.slots + 1;
        job_ = &job;
        ++generation_;
        wake_.notify_all();
        return job.slots;
    }

    // Closes `job` to late threads and waits for those inside it, calling
    // `wait` between looks.
    void close(Job& job, const std::function<void()>& wait)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        job.open = false;
        while (job.active > 0) {
            if (wait) {
                done_.wait_for(lock, std::chrono::milliseconds(2));
                if (job.active == 0) break;
                lock.unlock();
                wait();
                lock.lock();
            } else {
                done_.wait(lock);
            }
        }
        job_ = nullptr;
    }

private:
    void serve()
    {
        pool_thread = true;
        unsigned long seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return generation_ != seen; });
            seen = generation_;
            Job* job = job_;
            if (job == nullptr || !job->open || job->slots == 0) continue;
            --job->slots;
            const int worker = job->next_worker++;
            ++job->active;
            lock.unlock();
            {
                WorkerScope scope(worker, job->workers);
                (*job->fn)(worker);
            }
            lock.lock();
            if (--job->active == 0) done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    Job* job_ = nullptr;
    unsigned long generation_ = 0;
    int started_ = 0;
};

// Never destroyed: its threads stay blocked until the process ends.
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
    Job shared = {&job, 1, 0, 1, 0, true};
    if (pool().post(shared, threads - 1) == 0) {
        WorkerScope scope(0, 1);
        job(0);
        return;
    }
    running = true;
    {
        WorkerScope scope(0, shared.workers);
        job(0);
    }
    running = false;
    pool().close(shared, wait);
}

}  // namespace nuvik
