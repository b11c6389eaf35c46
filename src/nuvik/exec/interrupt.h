#ifndef NUVIK_INTERRUPT_H
#define NUVIK_INTERRUPT_H

// Stopping long work when the user asks. The engine never calls R itself:
// the host registers a check (set_interrupt_check) that tells whether an
// interrupt is pending, and the engine asks it on the calling thread only,
// at most every few dozen milliseconds, between queries and between the
// steps of a build. An interrupt unwinds as Rcpp's interrupt exception, so
// everything is released on the way out and the host hands R its interrupt.

#include <Rcpp.h>

namespace nuvik {

typedef bool (*InterruptCheck)();

// The host's check; none (the default) means nothing ever interrupts.
void set_interrupt_check(InterruptCheck check);

// Whether the user asked to stop. It reads the clock (some tens of
// nanoseconds) and runs the host's check only when enough time has passed
// since the last one: call it per query, or per node of a build that holds
// many points. Calling thread only.
bool interrupt_requested();

// What an interrupt unwinds as; the rest of the engine names it only here.
typedef Rcpp::internal::InterruptedException Interrupted;

[[noreturn]] inline void throw_interrupted()
{
    throw Interrupted();
}

// The unwinding form, for builds.
inline void check_interrupt()
{
    if (interrupt_requested()) throw_interrupted();
}

}  // namespace nuvik

#endif
