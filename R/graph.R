# NeighbourGraph(): the k-NN or radius graph of a set of points as a sparse
# Matrix::dgCMatrix, built from a self-join without any n x n step.

#' The neighbour graph of a set of points, as a sparse matrix
#'
#' The k-nearest-neighbour graph (or the radius graph) of the points of
#' `ref` as an `n` x `n` [Matrix::dgCMatrix-class]: row `i` holds the
#' neighbours of point `i` that a self-join finds ([Neighbour()] with `k`,
#' [RadiusSearch()] with `radius`), never point `i` itself. It is built from
#' the self-join by counting, column by column, with nothing of size `n` x
#' `n`. The k-NN graph of points (not an index) in squared Euclidean
#' distances comes from a search that keeps only each point's neighbours,
#' whose distances are computed again as the graph is filled: its peak
#' memory is little more than the graph's own (12 bytes an edge) and the
#' neighbours' row numbers (4 bytes an edge). Other graphs (radius graphs,
#' those of an index, those searched with another `distance`) are built
#' from the self-join's answer, which is held beside the graph meanwhile.
#'
#' `symmetric` chooses the graph's edges: `"none"` keeps the directed graph
#' (row `i` holds the `k` nearest others of `i`, column `j` the points that
#' have `j` among theirs); `"union"` joins both directions (an edge wherever
#' either point lists the other, the graph most clustering methods take);
#' `"mutual"` keeps only the pairs that list each other. Both symmetric
#' graphs are symmetric matrices (kept as a general `dgCMatrix`).
#'
#' The values are the distances of the search, in its unit: **squared**
#' Euclidean distances by default (take `sqrt()` of the `x` slot, or of the
#' matrix, for Euclidean ones), or the unit of the `distance` the search
#' was asked for. Exact duplicates are neighbours at distance 0, kept as
#' stored zeros: [Matrix::drop0()] would remove those edges. With
#' `weight = "none"` every edge has the value 1.
#'
#' The rows and columns are the points in the order of `ref`'s rows, named
#' by its row names (`dimnames`). For an index, they are its live points in
#' increasing order of id; when points were removed, the ids name them.
#' Points with fewer neighbours than `k` (a `ref` of `k` rows or fewer) or
#' none within `radius` have fewer entries.
#'
#' igraph takes the graph as it is:
#' `igraph::graph_from_adjacency_matrix(g, mode = "directed", weighted = TRUE)`
#' (`mode = "undirected"` for a symmetric one); igraph drops edges of weight
#' 0 there, so give it `weight = "none"` when points may repeat.
#'
#' @param ref Numeric matrix, data frame or [Matrix][Matrix::Matrix-class]
#'   of the points, one per row, or an index made by [NeighbourIndex()] (not
#'   a sharded one).
#' @param k Number of nearest others of each point, a whole number of at
#'   least 1. Give `k` or `radius`, not both.
#' @param radius Bound on the distance (squared by default) within which
#'   the others of each point are its neighbours, as in [RadiusSearch()].
#' @param ... Passed on to the self-join: `build`, `checks`, `distance`
#'   (where the searches take it) and (with `radius`) `max_neighbour`, as in
#'   [Neighbour()] and [RadiusSearch()].
#' @param symmetric `"none"` (the directed graph), `"union"` or `"mutual"`.
#' @param weight `"distance"` (the values are the distances) or `"none"`
#'   (every edge 1).
#' @inheritParams Neighbour
#' @return An `n` x `n` [Matrix::dgCMatrix-class], `n` the number of
#'   points, with the row names of `ref` as row and column names. With `k`,
#'   the directed graph has `n * k` entries (fewer when `ref` has `k` rows
#'   or fewer).
#' @seealso [AsKNN()], [AsFRNN()] and [AsUwotNeighbours()] for other
#'   packages' neighbour objects.
#' @examples
#' x <- as.matrix(iris[, 1:4])
#' g <- NeighbourGraph(x, k = 5)
#' g[1:3, 1:20]
#' length(g@x)   # 150 * 5 entries: five others in every row
#'
#' # points within a Euclidean distance of 0.3 of each other, both ways
#' near <- NeighbourGraph(x, radius = 0.3^2, symmetric = "union",
#'                       weight = "none")
#' Matrix::isSymmetric(near)
#'
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   net <- igraph::graph_from_adjacency_matrix(near, mode = "undirected")
#'   igraph::count_components(net)
#' }
#' @export
NeighbourGraph <- function(ref, k = NULL, radius = NULL, ...,
                           symmetric = c("none", "union", "mutual"),
                           weight = c("distance", "none"), cores = NULL, progress = NULL) {
  if (missing(ref)) stop("`ref` is missing: give points or an index", call. = FALSE)
  symmetric <- check_choice(symmetric, "symmetric", c("none", "union", "mutual"))
  weight <- check_choice(weight, "weight", c("distance", "none"))
  if (is.null(k) == is.null(radius)) {
    stop("give one of `k` (the k nearest others of each point) and `radius` (the others within it)",
         call. = FALSE)
  }
  if (is_sharded(ref)) {
    stop(paste("a sharded index answers searches with a `query` only: make the graph of its",
               "points, or of an index of them in one process"), call. = FALSE)
  }
  extra <- list(...)
  squared <- is.null(extra$distance) || identical(extra$distance, "l2")
  if (!is.null(k) && !is_index(ref) && squared &&
      all(names(extra) %in% c("build", "checks", "distance"))) {
    return(knn_graph(ref, k, extra$build, extra$checks, symmetric, weight == "distance", cores,
                     progress))
  }
  answer <- if (!is.null(k)) {
    Neighbour(ref = ref, k = k, ..., cores = cores, progress = progress)
  } else {
    RadiusSearch(ref = ref, radius = radius, ..., cores = cores, progress = progress)
  }
  answer_graph(answer, symmetric, weight == "distance", cores)
}

# The k-NN graph of points in squared Euclidean distances, from a search
# that keeps only the neighbours' row numbers: the answer is never held
# beside the graph. (The same graph as that of Neighbour(ref = ref, k = k).)
knn_graph <- function(ref, k, build, checks, symmetric, weighted, cores, progress = NULL) {
  names <- point_names(ref)
  ref <- as_point_matrix(ref, "ref", cores = if (is.null(cores)) getOption("kelvor.cores", 1L) else cores)
  k <- check_whole(k, "k", min = 1L)
  build <- check_build(if (is.null(build)) "kdtree" else build)
  cores <- check_cores(cores)
  checks <- check_checks(if (is.null(checks)) -1L else checks)
  n <- nrow(ref)
  # The neighbours' row numbers and the graph's entries.
  check_result_memory(as.double(n) * k, 16, sprintf("`k` = %d for a graph of %d points", k, n))
  if (cores != 1L) cores <- batch_cores(cores, n, n, ncol(ref), builds = TRUE)
  parts <- with_progress(progress, .Call(C_kelvor_knn_graph, ref, k, build, cores, checks,
                                         match(symmetric, c("none", "union", "mutual")) - 1L,
                                         weighted))
  graph_matrix(parts, n, names)
}

# The graph of a self-join answer; its rows are the points.
answer_graph <- function(answer, symmetric, weighted, cores) {
  n <- answer_rows(answer)
  rows <- answer_positions(answer)
  names <- rows$names
  parts <- .Call(C_kelvor_neighbour_graph, rows$indices, answer$distances, n,
                 match(symmetric, c("none", "union", "mutual")) - 1L, weighted,
                 check_cores(cores))
  graph_matrix(parts, n, names)
}

# Matrix is loaded with the first graph, not with kelvor.
graph_matrix <- function(parts, n, names) {
  methods::new(methods::getClass("dgCMatrix", where = asNamespace("Matrix")), i = parts$i,
               p = parts$p, x = parts$x, Dim = rep(as.integer(n), 2L),
               Dimnames = list(names, names))
}

# A choice among fixed strings: the default vector is its first element.
check_choice <- function(x, arg, choices) {
  if (identical(x, choices)) return(choices[1L])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    stop(sprintf("`%s` must be one of %s", arg, paste0('"', choices, '"', collapse = ", ")),
         call. = FALSE)
  }
  x
}
