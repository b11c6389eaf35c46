#' kelvor: fast exact and approximate nearest-neighbour search
#'
#' [Neighbour()] finds the `k` nearest reference rows of every query row;
#' [RadiusSearch()] finds the reference rows within a squared distance.
#' Both build a search index over the reference rows for each call: a single
#' k-d tree (`"kdtree"`), a hierarchical k-means tree (`"kmeans"`) or an
#' exhaustive scan (`"linear"`), and answer the queries in parallel.
#'
#' [NeighbourIndex()] builds an index once, of any of eight kinds (exact,
#' approximate, autotuned), to be searched many times by the same two
#' functions, grown by [AddPoints()] and shrunk by [RemovePoints()], and
#' kept in a file by [SaveIndex()] and [LoadIndex()].
#'
#' All distances are **squared** Euclidean distances: take `sqrt()` of them
#' for Euclidean distances.
#'
#' @useDynLib kelvor, .registration = TRUE, .fixes = "C_"
#' @importFrom Rcpp evalCpp
#' @keywords internal
"_PACKAGE"
