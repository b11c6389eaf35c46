// What the engine and the entries ask of R and of the machine: the interrupt
// check the engine calls, the physical memory, and the buffer check.

#include <limits>
#include <new>

#include <unistd.h>

#include "../nuvik/instances.h"
#include "engine_hooks.h"

namespace kelvor {

namespace {

double ask_physical_memory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<double>::infinity();
    return static_cast<double>(pages) * static_cast<double>(page_size);
}

}  // namespace

// Asked of the system once per session: the question is a system call,
// which costs more than a small search.
double physical_memory_bytes()
{
    static const double bytes = ask_physical_memory();
    return bytes;
}

void check_buffer_memory(double slots, double bytes_per_slot)
{
    if (slots * bytes_per_slot > physical_memory_bytes()) throw std::bad_alloc();
}

namespace {

void check_user_interrupt(void*) { R_CheckUserInterrupt(); }

// R_CheckUserInterrupt jumps when an interrupt is pending; run inside
// R_ToplevelExec, the jump ends there and is reported as FALSE.
bool user_interrupt_pending()
{
    return R_ToplevelExec(check_user_interrupt, nullptr) == FALSE;
}

}  // namespace

void install_engine_hooks() { nuvik::set_interrupt_check(user_interrupt_pending); }

}  // namespace kelvor
