// Registers the .Call entries (all of them in host/entries/) and installs
// the engine's hooks when R loads the package.

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

namespace kelvor {
void install_engine_hooks();
void register_index_travel(DllInfo* dll);
}

extern "C" SEXP kelvor_memory_bytes();
extern "C" SEXP kelvor_all_finite(SEXP, SEXP);
extern "C" SEXP kelvor_unit_rows(SEXP);
extern "C" SEXP kelvor_index_save(SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP kelvor_index_load(SEXP, SEXP, SEXP);
extern "C" SEXP kelvor_file_identity(SEXP);
extern "C" SEXP kelvor_file_checksum(SEXP);
extern "C" SEXP kelvor_index_build(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP kelvor_index_alive(SEXP);
extern "C" SEXP kelvor_index_failure(SEXP);
extern "C" SEXP kelvor_index_info(SEXP);
extern "C" SEXP kelvor_index_add(SEXP, SEXP, SEXP);
extern "C" SEXP kelvor_index_remove(SEXP, SEXP);
extern "C" SEXP kelvor_index_knn(SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP kelvor_index_radius(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP kelvor_knn_self(SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP kelvor_radius_found(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP kelvor_neighbour_graph(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP kelvor_knn_graph(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP kelvor_Neighbour(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP kelvor_plain_Neighbour(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP kelvor_RadiusSearch(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP kelvor_progress_sink(SEXP);

// The entries are registered, so that the R code calls them through their
// symbols rather than looking them up by name on every call; other symbols
// (the engine tests' entry) are still found by name. A C++ source at the top
// of src/ also makes R link the library as C++, so it records its dependency
// on the C++ runtime.
static const R_CallMethodDef kCallEntries[] = {
    {"kelvor_memory_bytes", (DL_FUNC)&kelvor_memory_bytes, 0},
    {"kelvor_all_finite", (DL_FUNC)&kelvor_all_finite, 2},
    {"kelvor_unit_rows", (DL_FUNC)&kelvor_unit_rows, 1},
    {"kelvor_index_save", (DL_FUNC)&kelvor_index_save, 4},
    {"kelvor_index_load", (DL_FUNC)&kelvor_index_load, 3},
    {"kelvor_file_identity", (DL_FUNC)&kelvor_file_identity, 1},
    {"kelvor_file_checksum", (DL_FUNC)&kelvor_file_checksum, 1},
    {"kelvor_index_build", (DL_FUNC)&kelvor_index_build, 6},
    {"kelvor_index_alive", (DL_FUNC)&kelvor_index_alive, 1},
    {"kelvor_index_failure", (DL_FUNC)&kelvor_index_failure, 1},
    {"kelvor_index_info", (DL_FUNC)&kelvor_index_info, 1},
    {"kelvor_index_add", (DL_FUNC)&kelvor_index_add, 3},
    {"kelvor_index_remove", (DL_FUNC)&kelvor_index_remove, 2},
    {"kelvor_index_knn", (DL_FUNC)&kelvor_index_knn, 5},
    {"kelvor_index_radius", (DL_FUNC)&kelvor_index_radius, 6},
    {"kelvor_knn_self", (DL_FUNC)&kelvor_knn_self, 5},
    {"kelvor_radius_found", (DL_FUNC)&kelvor_radius_found, 7},
    {"kelvor_neighbour_graph", (DL_FUNC)&kelvor_neighbour_graph, 6},
    {"kelvor_knn_graph", (DL_FUNC)&kelvor_knn_graph, 7},
    {"kelvor_Neighbour", (DL_FUNC)&kelvor_Neighbour, 6},
    {"kelvor_plain_Neighbour", (DL_FUNC)&kelvor_plain_Neighbour, 7},
    {"kelvor_RadiusSearch", (DL_FUNC)&kelvor_RadiusSearch, 7},
    {"kelvor_progress_sink", (DL_FUNC)&kelvor_progress_sink, 1},
    {NULL, NULL, 0}};

extern "C" void R_init_kelvor(DllInfo* dll)
{
    R_registerRoutines(dll, NULL, kCallEntries, NULL, NULL);
    R_useDynamicSymbols(dll, TRUE);
    kelvor::install_engine_hooks();
    kelvor::register_index_travel(dll);
}
