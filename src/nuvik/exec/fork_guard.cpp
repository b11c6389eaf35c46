// Marks a process forked after the engine's threads started, so that its
// parallel sections run on one thread. How work runs: includes only core/ and exec/.

#include <pthread.h>

#include "parallel.h"

namespace nuvik {

namespace {

volatile bool forked_child = false;

void mark_forked_child() { forked_child = true; }

// Registered once, when the library is loaded; glibc drops the handler again
// if the library is unloaded.
struct ForkGuard {
    ForkGuard() { pthread_atfork(nullptr, nullptr, mark_forked_child); }
};

ForkGuard fork_guard;

}  // namespace

bool in_forked_child() { return forked_child; }

}  // namespace nuvik
