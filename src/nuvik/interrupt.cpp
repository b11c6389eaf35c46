#include <chrono>

#include "interrupt.h"

namespace nuvik {

namespace {

InterruptCheck host_check = nullptr;

// The host is asked once kInterval has passed since it was last asked
// (the calling thread's state: nothing else calls here).
const std::chrono::milliseconds kInterval(40);
std::chrono::steady_clock::time_point last_check;

}  // namespace

void set_interrupt_check(InterruptCheck check) { host_check = check; }

bool interrupt_requested()
{
    if (host_check == nullptr) return false;
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    if (now - last_check < kInterval) return false;
    last_check = now;
    return host_check();
}

}  // namespace nuvik
