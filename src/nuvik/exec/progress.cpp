// The one count of the engine's work that the host may show (progress.h).

#include "progress.h"

namespace nuvik {

// Keeps one count for the whole process, claimed by a scope, fed by workers and polled by the
// host. Construction resets the state and raises progress_counting, the flag that lets
// progress_add count. Destruction lowers it, and progress_reading answers only in between.
const char* const kQueriesAnswered = "queries answered";
const char* const kPointsPlaced = "points placed";
const char* const kBytesRead = "bytes read";

namespace detail {
std::atomic<bool> progress_counting(false);
std::atomic<long long> progress_added(0);
}  // namespace detail

namespace {

// The owning scope's state; the calling thread's only, but for the two
// atomics above, which workers add to.
long long owner_total = 0;
const char* owner_unit = nullptr;
ProgressScope::Count owner_count = nullptr;
const void* owner_context = nullptr;
unsigned owner_step = 0;
bool watched = false;

}  // namespace

ProgressScope::ProgressScope(long long total, const char* unit)
    : owns_(watched && !detail::progress_counting.load(std::memory_order_relaxed))
{
    if (!owns_) return;
    owner_total = total;
    owner_unit = unit;
    owner_count = nullptr;
    owner_context = nullptr;
    // Moves for owners only, so a nested scope leaves the step unchanged.
    ++owner_step;
    detail::progress_added.store(0, std::memory_order_relaxed);
    detail::progress_counting.store(true, std::memory_order_relaxed);
}

ProgressScope::~ProgressScope()
{
    if (!owns_) return;
    detail::progress_counting.store(false, std::memory_order_relaxed);
    // The context may die with the work it describes, so no pointer to it outlives the scope.
    owner_count = nullptr;
    owner_context = nullptr;
}

void ProgressScope::countBy(Count count, const void* context)
{
    if (!owns_) return;
    owner_count = count;
    owner_context = context;
}

// Consulted only when a scope begins: switching off midway leaves an owning scope counting to its
// end.
void watch_progress(bool on) { watched = on; }

bool progress_reading(ProgressReading& reading)
{
    if (!detail::progress_counting.load(std::memory_order_relaxed)) return false;
    reading.done = owner_count != nullptr ? owner_count(owner_context)
                                          : detail::progress_added.load(std::memory_order_relaxed);
    reading.total = owner_total;
    reading.unit = owner_unit;
    reading.step = owner_step;
    // Work beyond the declared total is capped: 120 done of 100 reads as 100.
    if (reading.done > reading.total) reading.done = reading.total;
    return true;
}

}  // namespace nuvik
