#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

namespace kelvor {
void install_engine_hooks();
}

// The entries are found by their exported names: nothing is registered. A
// C++ source at the top of src/ also makes R link the library as C++, so
// it records its dependency on the C++ runtime.
extern "C" void R_init_kelvor(DllInfo* dll)
{
    R_useDynamicSymbols(dll, TRUE);
    kelvor::install_engine_hooks();
}
