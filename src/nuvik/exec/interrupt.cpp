// The host's interrupt check, asked at most every few dozen milliseconds.

#include <chrono>
#include <ctime>

#include "interrupt.h"
#include "pool.h"

namespace nuvik {

namespace {

InterruptCheck host_check = nullptr;

// The host is asked once kInterval has passed since it was last asked
// (the calling thread's state: nothing else calls here).
const std::chrono::milliseconds kInterval(40);
std::chrono::nanoseconds last_check(0);

// A monotonic clock read per query: the coarse one where there is one (a
// few nanoseconds, to a few milliseconds, plenty beside kInterval).
std::chrono::nanoseconds monotonic_now()
{
#if defined(CLOCK_MONOTONIC_COARSE)
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0) {
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
#endif
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

void set_interrupt_check(InterruptCheck check) { host_check = check; }

bool interrupt_requested()
{
    // The host's check calls R, which no pool thread may do.
    if (host_check == nullptr || in_pool_thread()) return false;
    const std::chrono::nanoseconds now = monotonic_now();
    if (now - last_check < kInterval) return false;
    last_check = now;
    return host_check();
}

}  // namespace nuvik
