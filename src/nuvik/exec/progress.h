#ifndef NUVIK_PROGRESS_H
#define NUVIK_PROGRESS_H

// Counting long work while it runs, for the host to show. The engine only
// counts; the host reads the count from its interrupt check (interrupt.h),
// on the calling thread, so the count costs the work a few plain additions
// and one relaxed atomic addition per kTallyUnits units. One piece of work
// counts at a time: the ProgressScope begun while none counts owns the
// count until it ends, and scopes begun inside it (a search inside a build)
// count nothing; steps one after another (a composite's two trees) count
// in turn, each with its own total.

#include <atomic>

namespace nuvik {

// What the counting scope has done: `done` of `total` units of `unit`
// ("queries answered"); `step` changes from one scope to the next.
struct ProgressReading {
    long long done;
    long long total;
    const char* unit;
    unsigned step;
};

// Whether the host shows the count (off by default): while it does not,
// no scope counts. Calling thread only.
void watch_progress(bool watched);

// The count of the scope that counts now; false when none does. Calling
// thread only.
bool progress_reading(ProgressReading& reading);

namespace detail {
extern std::atomic<bool> progress_counting;
extern std::atomic<long long> progress_added;
}  // namespace detail

// Adds n units to the owning scope's count, if one counts. Any thread.
inline void progress_add(long long n)
{
    if (detail::progress_counting.load(std::memory_order_relaxed)) {
        detail::progress_added.fetch_add(n, std::memory_order_relaxed);
    }
}

// The work of a scope, counted where the work is done: through
// progress_add, or by a function that the host's reading calls, from the
// calling thread, when the work keeps its own count (the queries answered
// by every worker, the bytes read of a file).
class ProgressScope {
public:
    typedef long long (*Count)(const void* context);

    ProgressScope(long long total, const char* unit);
    ~ProgressScope();

    // Whether this scope owns the count (the host watches, and none counted
    // when it began).
    bool owns() const { return owns_; }

    // From now on, the count is count(context); an owner only.
    void countBy(Count count, const void* context);

private:
    ProgressScope(const ProgressScope&);
    ProgressScope& operator=(const ProgressScope&);

    bool owns_;
};

// A worker's units, handed to the owning scope kTallyUnits at a time and
// when the tally ends: for counts made per leaf or per point.
class ProgressTally {
public:
    static const long long kTallyUnits = 4096;

    ProgressTally() : pending_(0) {}
    ~ProgressTally() { flush(); }

    void add(long long n)
    {
        pending_ += n;
        if (pending_ >= kTallyUnits) flush();
    }

    void flush()
    {
        if (pending_ != 0) progress_add(pending_);
        pending_ = 0;
    }

private:
    ProgressTally(const ProgressTally&);
    ProgressTally& operator=(const ProgressTally&);

    long long pending_;
};

// The units the engine counts in.
extern const char* const kQueriesAnswered;
extern const char* const kPointsPlaced;
extern const char* const kBytesRead;

}  // namespace nuvik

#endif
