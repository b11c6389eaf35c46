#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

/* The entries are found by their exported names: nothing is registered. */
void R_init_kelvor(DllInfo* dll)
{
    R_useDynamicSymbols(dll, TRUE);
}
