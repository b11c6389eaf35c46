#ifndef KELVOR_PROGRESS_BAR_H
#define KELVOR_PROGRESS_BAR_H

// The engine's progress count shown in R: the R function that draws it
// for the call under way (set by R's with_progress()), handed the count
// from the interrupt check, on R's thread.

#include <RcppArmadillo.h>  // before the engine's Rcpp.h, as RcppArmadillo requires

namespace kelvor {

// Makes `sink` (an R function of done, total, unit and step, or R_NilValue
// for none) the one that shows progress; returns the one before it, which
// the caller puts back when its call ends.
SEXP swap_progress_sink(SEXP sink);

// Hands the engine's count to the sink, if there is one and the count has
// moved since it was last shown. False when the update was cut short by
// an interrupt (the caller then stops the work); an error in the sink
// turns the sink off for the rest of the call, the work goes on.
bool show_progress();

}  // namespace kelvor

#endif
