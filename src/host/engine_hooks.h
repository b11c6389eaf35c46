#ifndef KELVOR_ENGINE_HOOKS_H
#define KELVOR_ENGINE_HOOKS_H

// What the engine and the entries ask of R and of the machine: the check for
// a pending interrupt, the physical memory, the refusal of huge buffers, and
// the memory of builds.

#include <cstddef>
#include <new>

#include <RcppArmadillo.h>  // before the engine's Rcpp.h, as RcppArmadillo requires

#include "../nuvik/instances.h"

namespace kelvor {

// Gives the engine what it asks of R: the check for a pending interrupt.
void install_engine_hooks();

// This machine's physical memory in bytes (infinite when it cannot be told).
double physical_memory_bytes();

// Buffers sized by the arguments before anything is found: a request larger
// than the machine's memory fails at once with std::bad_alloc instead of
// filling memory first.
void check_buffer_memory(double slots, double bytes_per_slot);

// What a build is: the R function that asked for it ("NeighbourIndex()"),
// the engine's parameters, the points and the threads it runs on.
struct BuildRequest {
    const char* call;
    const nuvik::IndexParams& params;
    std::size_t points;
    std::size_t dims;
    int threads;
};

// The least memory in bytes, beside the points, that the build takes by the
// parameters that set sizes (trees, branching), and the parameter whose part
// is the larger ("" when none has one).
double least_build_memory(const BuildRequest& request, const char** key = nullptr);

// Refuses a build whose least memory is beyond this machine's, naming the
// call and the parameter, before any work.
void check_build_memory(const BuildRequest& request);

// The error for a build that ran out of memory all the same: it names the
// call, the size parameters, the points and the estimate, where the engine
// says only "std::bad_alloc".
[[noreturn]] void throw_build_out_of_memory(const BuildRequest& request);

// Runs build(), whose allocation failure becomes that error.
template <typename Build>
void build_in_memory(const BuildRequest& request, Build build)
{
    try {
        build();
    } catch (const std::bad_alloc&) {
        throw_build_out_of_memory(request);
    }
}

}  // namespace kelvor

#endif
