#ifndef KELVOR_INDEX_TRAVEL_H
#define KELVOR_INDEX_TRAVEL_H

// Index objects that travel through R's serialization (saveRDS(), save(),
// socket workers): the handle R holds for an index object, and why a
// handle holds none.

#include <string>

#include <Rinternals.h>
#include <R_ext/Rdynload.h>

namespace kelvor {

// Registers the handle's class; called once, when R loads the package.
void register_index_travel(DllInfo* dll);

// The handle of a live index: an ALTREP raw vector of length 0 around its
// external pointer `xp`. Serialized (format version 3, R's default), it
// writes the index file's bytes with the points, produced only then; read
// back, it loads them into a new index, or, when they cannot be loaded,
// becomes a handle that holds none and says why.
SEXP travelling_handle(SEXP xp);

// The external pointer inside a handle (a bare pointer is its own), or
// R_NilValue.
SEXP handle_pointer(SEXP handle);

// Why `handle` holds no index, as the end of a sentence; empty when it
// holds one, or is no index handle at all.
std::string handle_failure(SEXP handle);

}  // namespace kelvor

#endif
