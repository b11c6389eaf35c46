# The help page of the two raw .Call entries that search in one call, for
# those who call them without Neighbour() and RadiusSearch() around them.

#' The raw `.Call` entries of the one-call searches
#'
#' `kelvor_Neighbour` and `kelvor_RadiusSearch` are the compiled entries
#' that build an index over `ref`, search it and release it in one call.
#' [Neighbour()] calls the first and tidies its answer; [RadiusSearch()]
#' calls neither. They check less than the R functions and answer
#' differently: use the R functions unless you need the entries themselves.
#'
#' Both take `query` and `ref` as double matrices, and read only the first
#' `ncol(query)` columns of `ref`. `build` is `"kdtree"`, `"kmeans"` or
#' `"linear"`; `cores` and `checks` mean what they mean for [Neighbour()].
#'
#' `.Call(kelvor:::C_kelvor_Neighbour, query, ref, k, build, cores, checks)`
#' returns the list of [Neighbour()] with 1-based row numbers, but a slot
#' that no neighbour filled (when `k > nrow(ref)`) holds `1` in `indices`
#' and `NA` in `distances`; [Neighbour()] puts `NA` in both.
#'
#' `.Call(kelvor:::C_kelvor_RadiusSearch, query, ref, radius, max_neighbour,
#' build, cores, checks)` reserves `max_neighbour` slots per query before it
#' searches, and returns **0-based** row numbers, nearest first, at most
#' `max_neighbour` per query. For `max_neighbour = 0` its `indices` is an
#' empty list; a negative `max_neighbour` fails with "std::bad_alloc".
#' [RadiusSearch()] collects neighbours as they are found instead, so that
#' memory follows the answer, returns 1-based row numbers and one (possibly
#' empty) element per query row in both lists.
#'
#' @name kelvor_entries
#' @keywords internal
#' @examples
#' x <- as.matrix(iris[, 1:4])
#' # k = 3 among 2 rows: the third slot holds 1 and NA
#' .Call(kelvor:::C_kelvor_Neighbour, x[1:2, ], x[1:2, ], 3L, "kdtree",
#'       1L, -1L)
#' # 0-based row numbers, at most 5 a query
#' .Call(kelvor:::C_kelvor_RadiusSearch, x[1:2, ], x, 0.1, 5L, "kdtree",
#'       1L, -1L)
NULL
