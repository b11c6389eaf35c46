// .Call entries for the R functions' own argument checks: the machine's
// memory and whether values are finite.

#include "../convert.h"
#include "../engine_hooks.h"

// For the R functions' own checks, which name the argument that asks.
extern "C" SEXP kelvor_memory_bytes()
{
    return Rf_ScalarReal(kelvor::physical_memory_bytes());
}

// threads: a whole number of at least 0 (a cores request).
extern "C" SEXP kelvor_all_finite(SEXP x, SEXP threads)
{
    return Rf_ScalarLogical(kelvor::all_finite(x, nuvik::thread_request(Rf_asInteger(threads))));
}
