// .Call entries for the R functions' own argument checks: the machine's
// memory, whether values are finite, and the common k-NN request at once.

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

// The common k-NN request, checked at once (kelvor::plain_knn_request).
// Returns c(k, cores, checks), or NULL for anything else, which the argument
// checks then take one by one (and name what they refuse).
extern "C" SEXP kelvor_plain_knn_args(SEXP query, SEXP ref, SEXP k, SEXP build, SEXP cores,
                                      SEXP checks)
{
    kelvor::PlainKnn plain;
    if (!kelvor::plain_knn_request(query, ref, k, build, cores, checks, plain)) return R_NilValue;
    SEXP out = PROTECT(Rf_allocVector(INTSXP, 3));
    INTEGER(out)[0] = plain.k;
    INTEGER(out)[1] = plain.cores;
    INTEGER(out)[2] = plain.checks;
    UNPROTECT(1);
    return out;
}
