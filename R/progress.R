# Progress bars of long work: whether a call shows one (`progress`), and
# with_progress(), which draws the engine's count with cli while a .Call
# runs. The engine hands its count to the sink made here from its interrupt
# check, on R's thread; cli shows the bar once the work has lasted
# `getOption("cli.progress_show_after", 2)` seconds.

# `progress` as given: TRUE, FALSE, or NULL for the option kelvor.progress,
# itself interactive() when unset.
check_progress <- function(progress) {
  if (is.null(progress)) {
    progress <- getOption("kelvor.progress", interactive())
    if (!is_flag(progress)) {
      stop("option `kelvor.progress` must be TRUE or FALSE", call. = FALSE)
    }
    return(progress)
  }
  if (!is_flag(progress)) stop("`progress` must be TRUE, FALSE or NULL", call. = FALSE)
  progress
}

# Whether `progress` is FALSE, or NULL with the option making it so: a call
# that shows no bar. Any value check_progress() refuses counts as not.
no_progress <- function(progress) {
  if (is.null(progress)) progress <- getOption("kelvor.progress", interactive())
  identical(progress, FALSE)
}

is_flag <- function(x) is.logical(x) && length(x) == 1L && !is.na(x)

# The value of `code` (a .Call of the engine), with a progress bar of its
# work when `progress` (see check_progress()) says so. One line at the call:
#   with_progress(progress, .Call(C_kelvor_index_build, ...))
# The bar is made the first time the engine reports a count, so a call that
# ends before its first interrupt check costs nothing; it ends as done when
# `code` returns and as failed when an error or an interrupt leaves it.
with_progress <- function(progress, code) {
  if (!check_progress(progress)) return(code)
  frame <- environment()
  bar <- NULL
  last <- NULL  # the latest count: done, total, unit and step
  show <- function(done, total, unit, step) {
    if (is.null(bar)) {
      bar <<- cli::cli_progress_bar(
        total = total, format = progress_format, status = progress_status(done, total, unit),
        auto_terminate = FALSE, .auto_close = FALSE, .envir = frame)
    } else if (!identical(step, last$step)) {
      cli::cli_progress_update(total = total, id = bar, .envir = frame)
    }
    last <<- list(done = done, total = total, unit = unit, step = step)
    cli::cli_progress_update(set = done, status = progress_status(done, total, unit), id = bar,
                             .envir = frame)
  }
  previous <- .Call(C_kelvor_progress_sink, show)
  finished <- FALSE
  on.exit({
    .Call(C_kelvor_progress_sink, previous)
    if (!is.null(bar)) progress_end(bar, frame, if (finished) last)
  })
  value <- code
  finished <- TRUE
  value
}

# Ends a bar: done at its last step's total when the work finished
# (`last` its latest count), else failed where it stopped.
progress_end <- function(bar, frame, last) {
  if (is.null(last)) return(cli::cli_progress_done(id = bar, .envir = frame, result = "failed"))
  cli::cli_progress_update(set = last$total, status = progress_status(last$total, last$total,
                                                                      last$unit),
                           id = bar, .envir = frame)
  cli::cli_progress_done(id = bar, .envir = frame, result = "done")
}

progress_format <- "{cli::pb_bar} {cli::pb_percent} | {cli::pb_status} | ETA: {cli::pb_eta}"

# "1,200/5,000 queries answered", "3.1 Mb/12 Mb read": the count padded to
# the width of the total, so that the line keeps its length (cli sizes the
# bar when it is made).
progress_status <- function(done, total, unit) {
  if (identical(unit, "bytes read")) {
    size <- function(b) format(structure(b, class = "object_size"), units = "auto")
    return(sprintf("%8s/%s read", size(done), size(total)))
  }
  count <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)
  shown <- count(total)
  sprintf("%*s/%s %s", nchar(shown), count(done), shown, unit)
}
