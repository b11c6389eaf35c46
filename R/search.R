#' Nearest neighbours of every query row
#'
#' For every row of `query`, finds the `k` rows of `ref` nearest to it in
#' Euclidean distance, through a search index built over `ref` for this call.
#'
#' **Distances are squared** Euclidean distances, as the search computes them;
#' use `sqrt(result$distances)` for Euclidean distances.
#'
#' The default, `build = "kdtree"` with `checks = -1`, is an exact search.
#' `"linear"` is an exact exhaustive scan. `"kmeans"` builds a hierarchical
#' k-means tree whose initial centres are drawn from R's random number
#' generator: call [set.seed()] first to reproduce a result. With
#' `checks = -1` its search is exact; with a positive `checks` it is
#' approximate and examines at least `checks` reference points per query
#' (more effort, better recall).
#'
#' `query` and `ref` must have the same number of columns. A plain vector
#' whose length is `ncol(ref)` is taken as a single query point.
#'
#' The raw `.Call` entry behind this function (`kelvor_Neighbour`) returns
#' the same 1-based row numbers but fills slots that no neighbour filled with
#' 1 in `indices`; this function puts `NA` there.
#'
#' @param query Numeric matrix or data frame, one query point per row (`nq`
#'   rows, `d` columns). Integer matrices are accepted. A numeric vector of
#'   length `ncol(ref)` is one point; any other numeric vector is one column
#'   of points. No missing or infinite values.
#' @param ref Numeric matrix or data frame of reference points, one per row,
#'   with the same `d` columns as `query`. A numeric vector is one column.
#' @param k Number of neighbours wanted per query, a whole number of at
#'   least one. When `ref` has fewer than `k` rows, the missing neighbours
#'   are `NA`. The result has `nq * k` slots of each kind, allocated before
#'   the search: a `k` whose result cannot fit in memory is refused.
#' @param build Index kind: `"kdtree"` (single k-d tree, exact), `"kmeans"`
#'   (hierarchical k-means tree, exact or approximate by `checks`) or
#'   `"linear"` (exhaustive scan, exact).
#' @param cores Threads for the queries, a whole number of at least 0. `0`
#'   uses every core (OpenMP's default). `NULL` takes
#'   `getOption("kelvor.cores", 1L)`, so the default is one thread. Results do
#'   not depend on the thread count. In a process forked from R (as
#'   `parallel::mclapply()` and `future`'s multicore plan do) every search
#'   runs on one thread, because OpenMP's threads do not survive a fork.
#' @param checks Search effort of `"kmeans"`: `-1` (the default) searches
#'   exactly; a positive value is the number of reference points to examine
#'   at least. Ignored by `"kdtree"` and `"linear"`. Other values are refused.
#' @return A list of two `nq` x `k` matrices:
#'   \describe{
#'     \item{`indices`}{integer; row `i` holds the 1-based row numbers in `ref`
#'       of the neighbours of query row `i`, nearest first.}
#'     \item{`distances`}{double; their **squared** Euclidean distances, in the
#'       same order.}
#'   }
#'   Slots that no neighbour filled (when `k > nrow(ref)`) are `NA` in both
#'   matrices. A reference row whose squared distance overflows to `Inf`
#'   (coordinates beyond about `1e154`) is never reported, so its slot is
#'   `NA` too. Among neighbours at equal distance the order is unspecified.
#' @seealso [RadiusSearch()] for all neighbours within a distance.
#' @examples
#' x <- as.matrix(iris[, 1:4])
#' nn <- Neighbour(x[1:5, ], x, k = 3)
#' nn$indices        # a row is its own nearest neighbour, unless it has duplicates
#' sqrt(nn$distances)
#'
#' # approximate search, reproducible with set.seed()
#' set.seed(1)
#' Neighbour(x[1:5, ], x, k = 3, build = "kmeans", checks = 16)$indices
#' @export
Neighbour <- function(query, ref, k = 1L, build = c("kdtree", "kmeans", "linear"),
                      cores = NULL, checks = -1L) {
  points <- point_matrices(query, ref)
  k <- check_whole(k, "k", min = 1L)
  build <- check_build(if (missing(build)) "kdtree" else build)
  cores <- check_cores(cores)
  checks <- check_checks(checks)
  nq <- nrow(points$query)
  what <- sprintf("`k` = %d for %d query row%s", k, nq, if (nq == 1L) "" else "s")
  # The engine's row-major buffers and R's two matrices: 28 bytes a slot,
  # and a copy of the indices when unfilled slots are set to NA.
  check_result_memory(as.double(nq) * k, 32, what)

  res <- with_memory_message(
    .Call("kelvor_Neighbour", points$query, points$ref, k, build, cores, checks,
          PACKAGE = "kelvor"),
    what)
  if (anyNA(res$distances)) res$indices[is.na(res$distances)] <- NA_integer_
  res
}

#' Reference rows within a distance of every query row
#'
#' For every row of `query`, finds the rows of `ref` whose **squared**
#' Euclidean distance to it is strictly below `radius`, keeping at most
#' `max_neighbour` of them, nearest first.
#'
#' `radius` bounds the *squared* distance: to find the rows within Euclidean
#' distance `r`, pass `radius = r^2`. It is applied in single precision (the
#' nearest `float`), so a row very slightly beyond a `radius` such as `0.1`
#' can be reported.
#'
#' The search index is built exactly as in [Neighbour()]; `build`, `cores` and
#' `checks` mean the same. With `"kmeans"` and a positive `checks` the search
#' is approximate and may miss rows inside the radius.
#'
#' The raw `.Call` entry behind this function (`kelvor_RadiusSearch`) returns
#' **0-based** row numbers, returns an empty `indices` list for
#' `max_neighbour = 0`, and fails with "std::bad_alloc" for a negative
#' `max_neighbour`; this function returns 1-based row numbers and one
#' (possibly empty) element per query row in both lists.
#'
#' @inheritParams Neighbour
#' @param radius Bound on the squared Euclidean distance, a single
#'   non-negative number. Rows at exactly this squared distance are not
#'   reported.
#' @param max_neighbour Most neighbours kept per query, a whole number of at
#'   least 0; the nearest ones are kept. The search reserves memory for
#'   `nrow(query) * min(max_neighbour, nrow(ref))` results up front (12 bytes
#'   each), so keep it moderate for large problems; a reservation larger
#'   than this machine's memory is refused. Defaults to `nrow(ref)` (no cap).
#' @return A list of two lists, each with one element per query row:
#'   \describe{
#'     \item{`indices`}{integer vectors of the 1-based row numbers in `ref` of
#'       the neighbours found, nearest first; empty when none lies inside the
#'       radius.}
#'     \item{`distances`}{double vectors of their squared distances, same order
#'       and length.}
#'   }
#' @seealso [Neighbour()] for a fixed number of neighbours.
#' @examples
#' x <- as.matrix(quakes[, c("lat", "long")])
#' near <- RadiusSearch(x[1:3, ], x, radius = 0.5^2, max_neighbour = 10)
#' lengths(near$indices)
#' near$indices[[1]]
#' @export
RadiusSearch <- function(query, ref, radius, max_neighbour = nrow(ref),
                         build = c("kdtree", "kmeans", "linear"), cores = NULL,
                         checks = -1L) {
  points <- point_matrices(query, ref)
  if (!is.numeric(radius) || length(radius) != 1L || is.na(radius) || radius < 0) {
    stop("`radius` must be a single non-negative number (a squared distance)", call. = FALSE)
  }
  max_neighbour <- check_whole(max_neighbour, "max_neighbour", min = 0L)
  build <- check_build(if (missing(build)) "kdtree" else build)
  cores <- check_cores(cores)
  checks <- check_checks(checks)
  # No query has more than nrow(ref) neighbours; a larger cap would only
  # reserve memory that is never used.
  max_neighbour <- min(max_neighbour, nrow(points$ref))
  nq <- nrow(points$query)
  what <- sprintf("`max_neighbour` = %d for %d query row%s", max_neighbour, nq,
                  if (nq == 1L) "" else "s")
  # Every query's rows are reserved at full width before the search (12 bytes a slot).
  check_result_memory(as.double(nq) * max_neighbour, 12, what)

  res <- with_memory_message(
    .Call("kelvor_RadiusSearch", points$query, points$ref, as.double(radius), max_neighbour,
          build, cores, checks, PACKAGE = "kelvor"),
    what)
  if (max_neighbour == 0L) {
    res$indices <- rep(list(integer()), nq)
  } else {
    res$indices <- lapply(res$indices, function(i) i + 1L)
  }
  res
}
