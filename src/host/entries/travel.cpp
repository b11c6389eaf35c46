// .Call entry of index handles that travel, for R/travel.R.

#include <string>

#include "../index_travel.h"

// Why the handle `handleSEXP` holds no search index, or NULL when it holds
// one (or is no index handle).
extern "C" SEXP kelvor_index_failure(SEXP handleSEXP)
{
    const std::string why = kelvor::handle_failure(handleSEXP);
    return why.empty() ? R_NilValue : Rf_mkString(why.c_str());
}
