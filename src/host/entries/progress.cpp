// The .Call entry of progress bars, for with_progress() in R/progress.R.

#include "../progress_bar.h"

// Makes `sink` (an R function, or NULL) the one that shows the engine's
// progress; returns the one before it.
extern "C" SEXP kelvor_progress_sink(SEXP sink) { return kelvor::swap_progress_sink(sink); }
