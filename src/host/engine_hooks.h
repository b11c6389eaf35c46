#ifndef KELVOR_ENGINE_HOOKS_H
#define KELVOR_ENGINE_HOOKS_H

// What the engine and the entries ask of R and of the machine: the check for
// a pending interrupt, the physical memory, and the refusal of huge buffers.

namespace kelvor {

// Gives the engine what it asks of R: the check for a pending interrupt.
void install_engine_hooks();

// This machine's physical memory in bytes (infinite when it cannot be told).
double physical_memory_bytes();

// Buffers sized by the arguments before anything is found: a request larger
// than the machine's memory fails at once with std::bad_alloc instead of
// filling memory first.
void check_buffer_memory(double slots, double bytes_per_slot);

}  // namespace kelvor

#endif
