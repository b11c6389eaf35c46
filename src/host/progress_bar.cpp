// The R function that shows the engine's progress count, and the call to it
// from the interrupt check (progress_bar.h).


#include "progress_bar.h"

#include "../nuvik/instances.h"

namespace kelvor {

namespace {

SEXP sink = R_NilValue;      // preserved while set
nuvik::ProgressReading shown = {-1, -1, nullptr, 0};

struct Update {
    SEXP call;
    bool failed;
};

SEXP eval_update(void* data) { return Rf_eval(static_cast<Update*>(data)->call, R_GlobalEnv); }

SEXP update_failed(SEXP, void* data)
{
    static_cast<Update*>(data)->failed = true;
    return R_NilValue;
}

// Inside R_ToplevelExec: an error is caught here, and a jump that is not
// an error (an interrupt) ends the toplevel context, which reports it.
void run_update(void* data)
{
    R_tryCatchError(eval_update, data, update_failed, data);
}

}  // namespace

SEXP swap_progress_sink(SEXP next)
{
    SEXP previous = sink;
    if (next != R_NilValue) R_PreserveObject(next);
    sink = next;
    shown.step = 0;
    shown.done = -1;
    nuvik::watch_progress(next != R_NilValue);
    // The caller holds `previous` from here on.
    if (previous != R_NilValue) R_ReleaseObject(previous);
    return previous;
}

bool show_progress()
{
    if (sink == R_NilValue) return true;
    nuvik::ProgressReading now;
    if (!nuvik::progress_reading(now)) return true;
    if (now.step == shown.step && now.done == shown.done) return true;
    shown = now;
    SEXP done = PROTECT(Rf_ScalarReal(static_cast<double>(now.done)));
    SEXP total = PROTECT(Rf_ScalarReal(static_cast<double>(now.total)));
    SEXP unit = PROTECT(Rf_mkString(now.unit));
    SEXP step = PROTECT(Rf_ScalarInteger(static_cast<int>(now.step)));
    SEXP call = PROTECT(Rf_lang5(sink, done, total, unit, step));
    Update update = {call, false};
    const Rboolean finished = R_ToplevelExec(run_update, &update);
    UNPROTECT(5);
    if (update.failed) swap_progress_sink(R_NilValue);
    return finished == TRUE;
}

}  // namespace kelvor
