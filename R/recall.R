# RecallCurve(): the recall of an approximate index and its query time for
# a grid of `checks`, against the exact answer computed once; its print and
# plot methods.

#' Recall and query time of an approximate index over a grid of `checks`
#'
#' Searches `query` in `index` once for each value of `checks` and compares
#' each answer with the exact one (computed once): the picture of the
#' trade-off between the search effort, its time and how many true
#' neighbours it finds.
#'
#' The recall of a query is the share of its exact `k` nearest neighbours
#' that the approximate search finds, counted by distance: a neighbour found
#' at most as far as the `k`-th exact one counts, so that ties among equally
#' distant points are not counted as misses. The recall of a row of the
#' result is the mean over the queries.
#'
#' The exact answer comes from `ref` when it is given (an exact k-d tree
#' search over it), else from `index` itself when its kind can search
#' exactly (`"kmeans"` with `checks = -1`); the other approximate kinds need
#' `ref`. Times are the elapsed seconds of a `Neighbour()` call, on the
#' threads that `cores` (or the index) asks for; a call shorter than 50
#' milliseconds is repeated (up to 100 times) and its mean time kept. The
#' machine's other work shows in them: compare curves measured side by side.
#'
#' @param index An approximate index made by [NeighbourIndex()]: `"kmeans"`,
#'   `"forest"`, `"hierarchical"`, `"composite"` or `"autotuned"`.
#' @param query Numeric matrix or data frame of query points, with as many
#'   columns as `index` has dimensions.
#' @param k Neighbours per query, a whole number of at least 1.
#' @param checks Positive whole numbers: the search efforts to measure.
#'   `NULL` (the default) takes powers of two from 16 (or the power of two
#'   at or above `k`) up to the number of points in `index`, at most 16384.
#' @param ... Further arguments of [Neighbour()] for every search, such as
#'   `progress`; not `ref`, `k`, `checks` or `build`.
#' @param ref `NULL` (the default), or the points of `index`, one row per
#'   id in the order of the ids, for the exact answer (see Details).
#' @param target `NULL` (the default), or a recall above 0 and at most 1:
#'   the smallest `checks` of the grid that reaches it is then reported.
#' @param cores Threads of the searches, as in [Neighbour()]; `NULL` takes
#'   the index's.
#' @return A data frame of class `kelvor_recall_curve`, one row per value of
#'   `checks` in increasing order, with columns `checks`, `recall` (mean
#'   recall at `k`, from 0 to 1) and `seconds` (elapsed time of one search
#'   of all of `query`).
#'   Attributes: `k`, `target` and `best`, the smallest `checks` whose recall
#'   reaches `target` (`NA` when none does, or when no target is given).
#'   [plot()] draws recall against time, each point labelled with its
#'   `checks`, and the target as a dashed line.
#' @seealso [Neighbour()], [NeighbourIndex()].
#' @examples
#' x <- as.matrix(quakes[, 1:3])
#' set.seed(1)
#' index <- NeighbourIndex(x, "kmeans", branching = 8)
#' curve <- RecallCurve(index, x[1:200, ], k = 5, checks = c(8, 16, 32, 64),
#'                      target = 0.95)
#' curve
#' attr(curve, "best")      # the least checks with a recall of 0.95
#' plot(curve)
#'
#' # a forest needs its points for the exact answer
#' forest <- NeighbourIndex(x, "forest", trees = 2)
#' RecallCurve(forest, x[1:200, ], k = 5, checks = c(16, 64), ref = x)
#' @export
RecallCurve <- function(index, query, k = 10, checks = NULL, ..., ref = NULL, target = NULL,
                        cores = NULL) {
  check_index(index, "index")
  if (index$build %in% c("kdtree", "linear")) {
    stop(sprintf(paste("`index` is an exact index (\"%s\"), whose recall is 1 at every",
                       "`checks`: give an approximate one"), index$build), call. = FALSE)
  }
  query <- index_points(query, "query", index, "`index`")
  k <- check_whole(k, "k", min = 1L)
  info <- index_info(index)
  if (is.null(checks)) checks <- default_checks(k, info$points)
  checks <- check_checks_grid(checks)
  check_target(target)
  extra <- list(...)
  taken <- intersect(names(extra), c("ref", "k", "checks", "build", "query"))
  if (length(taken) || (length(extra) && is.null(names(extra))) || any(names(extra) == "")) {
    stop("`...` takes only named arguments of Neighbour() other than `ref`, `k`, `checks` and `build`",
         call. = FALSE)
  }
  if (!is.null(ref)) {
    ref <- index_points(ref, "ref", index, "`index`")
    if (nrow(ref) != info$ids || info$removed > 0) {
      stop(sprintf(paste("`ref` has %d rows but `index` has %s ids%s: give its points, one row",
                         "per id"), nrow(ref), format(info$ids),
                   if (info$removed > 0) " and removed points, which `ref` cannot show" else ""),
           call. = FALSE)
    }
  } else if (!identical(index$build, "kmeans")) {
    stop(sprintf(paste("`ref` is needed for the exact answer of a \"%s\" index: give its points,",
                       "one row per id"), index$build), call. = FALSE)
  }

  search <- function(checks) {
    do.call(Neighbour, c(list(query, index, k = k, checks = checks, cores = cores), extra))
  }
  exact <- if (is.null(ref)) {
    search(-1L)
  } else {
    do.call(Neighbour, c(list(query, ref, k = k, cores = cores), exact_distance(index)))
  }
  rows <- lapply(checks, function(ch) {
    # A search shorter than the clock's resolution is repeated, and timed
    # as the mean of its runs (an answer does not change between runs). No
    # garbage collection before each run: in a large session it would cost
    # more than the searches timed.
    runs <- 1L
    spent <- system.time(found <- search(ch), gcFirst = FALSE)[["elapsed"]]
    while (spent < 0.05 && runs < 100L) {
      spent <- spent + system.time(search(ch), gcFirst = FALSE)[["elapsed"]]
      runs <- runs + 1L
    }
    c(checks = ch, recall = mean_recall(found$distances, exact$distances), seconds = spent / runs)
  })
  curve <- as.data.frame(do.call(rbind, rows))
  curve$checks <- as.integer(curve$checks)
  reached <- if (is.null(target)) integer() else curve$checks[curve$recall >= target]
  structure(curve, class = c("kelvor_recall_curve", "data.frame"), k = k, target = target,
            best = if (length(reached)) min(reached) else NA_integer_)
}

# The index's own distance for the exact search, where the index keeps one.
exact_distance <- function(index) {
  if (is.null(index$distance)) list() else list(distance = index$distance)
}

# Powers of two from max(16, k) up to the points (at most 16384).
default_checks <- function(k, points) {
  high <- min(max(points, 16), 16384)
  low <- 2^ceiling(log2(max(16, k)))
  grid <- 2^seq(log2(low), max(log2(low), ceiling(log2(high))))
  as.integer(unique(pmin(grid, max(high, low))))
}

check_checks_grid <- function(checks) {
  if (!is.numeric(checks) || !length(checks) || anyNA(checks) || any(checks < 1) ||
      any(checks != trunc(checks)) || any(checks > .Machine$integer.max)) {
    stop("`checks` must be positive whole numbers, or NULL for the default grid", call. = FALSE)
  }
  sort(unique(as.integer(checks)))
}

check_target <- function(target) {
  if (is.null(target)) return(invisible())
  if (!is.numeric(target) || length(target) != 1L || is.na(target) || target <= 0 ||
      target > 1) {
    stop("`target` must be a single number above 0 and at most 1, or NULL", call. = FALSE)
  }
}

# Mean over the queries of the share of the exact neighbours found, by
# distance: found ones no farther than the last exact one count.
mean_recall <- function(found, exact) {
  wanted <- rowSums(!is.na(exact))
  last <- exact[cbind(seq_len(nrow(exact)), pmax(wanted, 1L))]
  # (Rounding of the two searches' sums: a relative slack of a few ulps.)
  bound <- last + abs(last) * 64 * .Machine$double.eps
  hits <- rowSums(!is.na(found) & found <= bound)
  per_query <- ifelse(wanted > 0, pmin(hits, wanted) / pmax(wanted, 1L), 1)
  mean(per_query)
}

#' @method print kelvor_recall_curve
#' @export
print.kelvor_recall_curve <- function(x, ...) {
  cat(sprintf("Recall at k = %d of %d values of `checks`\n", attr(x, "k"), nrow(x)))
  print(as.data.frame(unclass(x)[c("checks", "recall", "seconds")]), row.names = FALSE, ...)
  target <- attr(x, "target")
  if (!is.null(target)) {
    best <- attr(x, "best")
    cat(if (is.na(best)) sprintf("no `checks` of the grid reaches recall %s\n", format(target))
        else sprintf("smallest `checks` reaching recall %s: %d\n", format(target), best))
  }
  invisible(x)
}

#' @export
plot.kelvor_recall_curve <- function(x, y, ..., xlab = "query time (seconds)",
                                     ylab = sprintf("recall at k = %d", attr(x, "k"))) {
  target <- attr(x, "target")
  graphics::plot(x$seconds, x$recall, type = "b", xlab = xlab, ylab = ylab,
                 ylim = range(c(x$recall, target, 1)), ...)
  graphics::text(x$seconds, x$recall, labels = x$checks, pos = 4, cex = 0.8)
  if (!is.null(target)) graphics::abline(h = target, lty = 2)
  invisible(x)
}
