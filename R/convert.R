# Answers in the shapes other packages take: dbscan's kNN and frNN objects
# and uwot's precomputed neighbours, built here (neither package is needed),
# and the reading of answers that NeighbourGraph() shares.

#' A k-NN answer as a dbscan `kNN` object
#'
#' Turns an answer of [Neighbour()] into the `kNN` object that dbscan's
#' functions take instead of the points: `dbscan::sNN()`,
#' `dbscan::kNNdistplot()`, `dbscan::kNNdist()`, `dbscan::hdbscan()` and
#' others. The object is built by kelvor; dbscan is needed only to use it.
#'
#' dbscan works in Euclidean distances, so the answer's squared distances
#' are given their square root; an answer searched with
#' `distance = "euclidean"` is taken as it is, and other distances are
#' refused (a `kNN` object has no unit). The answer of a self-join
#' (`Neighbour(ref = x, k = k)`, each point's `k` nearest *others*) is what
#' dbscan's own `kNN(x, k)` computes, and what `sNN()` needs; an answer for
#' other query points is a `kNN` object of those queries. A self-join of an
#' index numbers its live points 1 to `n` in increasing order of id.
#'
#' @param x A list with `indices` and `distances`, as [Neighbour()] returns
#'   it, with no `NA` (every row with its `k` neighbours).
#' @return A list of class `c("kNN", "NN")`: `dist` and `id` (`n` x `k`
#'   matrices, Euclidean distances and 1-based row numbers), `k` and
#'   `sort = TRUE`.
#' @seealso [AsFRNN()] for radius answers, [NeighbourGraph()].
#' @examples
#' x <- as.matrix(iris[, 1:4])
#' nn <- AsKNN(Neighbour(ref = x, k = 10))
#' nn$dist[1:3, 1:4]   # Euclidean
#' if (requireNamespace("dbscan", quietly = TRUE)) {
#'   shared <- dbscan::sNN(nn, k = 10)
#'   dbscan::kNNdistplot(nn, k = 5)
#' }
#' @export
AsKNN <- function(x) {
  check_answer(x, "x", knn = TRUE)
  to_euclidean <- euclidean_conversion(x, "AsKNN()")
  id <- answer_positions(x)$indices
  check_no_na(id, "AsKNN()", "dbscan's kNN objects have none")
  structure(list(dist = to_euclidean(x$distances), id = id, k = ncol(id), sort = TRUE),
            class = c("kNN", "NN"))
}

#' A radius answer as a dbscan `frNN` object
#'
#' Turns an answer of [RadiusSearch()] into the fixed-radius `frNN` object
#' that `dbscan::dbscan()` and `dbscan::frNN()` take instead of the points
#' (`dbscan()` then reads its `eps` from it), as does `dbscan::optics()` in
#' the versions of dbscan whose `optics()` takes `frNN` objects (1.1-11, in
#' Debian 12, takes only points or distances). Built by kelvor; dbscan is
#' needed only to use it.
#'
#' The answer's squared distances are given their square root, and the
#' squared `radius` of the search becomes the Euclidean `eps`; an answer
#' searched with `distance = "euclidean"` is taken as it is, other distances
#' are refused. Clustering needs a self-join (`RadiusSearch(ref = x, radius
#' = r^2)`), each point's others within the radius; dbscan counts the point
#' itself where it needs it. Unlike dbscan's own search (within `eps`), the
#' radius is strict: a point at exactly `eps` is left out.
#'
#' @param x A list with `indices` and `distances`, as [RadiusSearch()]
#'   returns it.
#' @param radius The `radius` the search was asked with (a squared
#'   distance by default).
#' @return A list of class `c("frNN", "NN")`: `dist` and `id` (lists of
#'   Euclidean distances and 1-based row numbers, one element per point),
#'   `eps` (the Euclidean radius) and `sort = TRUE`.
#' @seealso [AsKNN()], [NeighbourGraph()].
#' @examples
#' x <- as.matrix(iris[, 1:4])
#' fr <- AsFRNN(RadiusSearch(ref = x, radius = 0.5^2), radius = 0.5^2)
#' fr$eps
#' if (requireNamespace("dbscan", quietly = TRUE)) {
#'   table(dbscan::dbscan(fr, minPts = 5)$cluster)
#' }
#' @export
AsFRNN <- function(x, radius) {
  check_answer(x, "x", knn = FALSE)
  if (missing(radius)) {
    stop("`radius` is missing: give the radius the search was asked with", call. = FALSE)
  }
  check_radius(radius)
  to_euclidean <- euclidean_conversion(x, "AsFRNN()")
  id <- answer_positions(x)$indices
  dist <- lapply(x$distances, to_euclidean)
  names(dist) <- names(id)
  structure(list(dist = dist, id = id, eps = to_euclidean(as.double(radius)), sort = TRUE),
            class = c("frNN", "NN"))
}

#' A self-join as uwot's precomputed neighbours
#'
#' Turns a k-NN self-join ([Neighbour()] without `query`) into the
#' `list(idx, dist)` that `uwot::umap(nn_method = )` (and uwot's other
#' embeddings) take instead of searching themselves. uwot counts every
#' point as its own nearest neighbour, so the point is put first, at
#' distance 0: a self-join with `k` others gives `k + 1` columns, which uwot
#' takes as its `n_neighbors`.
#'
#' uwot expects Euclidean distances: the answer's squared distances are
#' given their square root; an answer searched with `distance =
#' "euclidean"` is taken as it is, and other distances are refused (give
#' uwot its `metric` only when it searches itself).
#'
#' @param x A self-join answer of [Neighbour()], with no `NA`.
#' @return A list of two `n` x `(k + 1)` matrices: `idx` (1-based row
#'   numbers, the point itself first) and `dist` (Euclidean distances, 0
#'   first).
#' @seealso [AsKNN()], [NeighbourGraph()].
#' @examples
#' x <- as.matrix(iris[, 1:4])
#' nn <- AsUwotNeighbours(Neighbour(ref = x, k = 14))
#' dim(nn$idx)   # 150 x 15
#' if (requireNamespace("uwot", quietly = TRUE)) {
#'   set.seed(1)
#'   layout <- uwot::umap(NULL, nn_method = nn, n_epochs = 50)
#'   dim(layout)
#' }
#' @export
AsUwotNeighbours <- function(x) {
  check_answer(x, "x", knn = TRUE)
  to_euclidean <- euclidean_conversion(x, "AsUwotNeighbours()")
  id <- answer_positions(x)$indices
  check_no_na(id, "AsUwotNeighbours()", "uwot's neighbours have none")
  n <- nrow(id)
  own <- which(id == seq_len(n), arr.ind = TRUE)
  if (nrow(own) > 0L) {
    stop(sprintf(paste("`x` must be a self-join (Neighbour(ref = x, k = k)): row %d lists",
                       "itself, so `x` answers queries of its own"), own[1L, 1L]), call. = FALSE)
  }
  list(idx = cbind(seq_len(n), id, deparse.level = 0),
       dist = cbind(0, to_euclidean(x$distances), deparse.level = 0))
}

# --- Reading answers ----------------------------------------------------

# A list with `indices` and `distances` as Neighbour() (`knn`) or
# RadiusSearch() return them.
check_answer <- function(x, arg, knn) {
  shaped <- is.list(x) && !is.null(x$indices) && !is.null(x$distances)
  if (shaped && knn) {
    shaped <- is.matrix(x$indices) && is.integer(x$indices) && is.matrix(x$distances) &&
      is.double(x$distances) && identical(dim(x$indices), dim(x$distances))
  } else if (shaped) {
    shaped <- is.list(x$indices) && is.list(x$distances) &&
      length(x$indices) == length(x$distances)
  }
  if (!shaped) {
    stop(sprintf("`%s` must be an answer of %s: a list of `indices` and `distances`", arg,
                 if (knn) "Neighbour()" else "RadiusSearch()"), call. = FALSE)
  }
}

answer_rows <- function(answer) {
  if (is.matrix(answer$indices)) nrow(answer$indices) else length(answer$indices)
}

# The answer's neighbours as row numbers of its own rows, and the names of
# those rows. A self-join of an index numbers its points by id: where ids
# were removed, they become the positions of the live ids and name them.
answer_positions <- function(answer) {
  indices <- answer$indices
  names <- if (is.matrix(indices)) rownames(indices) else names(indices)
  ids <- answer$ids
  if (is.null(ids) || identical(as.integer(ids), seq_along(ids))) {
    return(list(indices = indices, names = names))
  }
  if (is.null(names)) names <- as.character(ids)
  if (is.matrix(indices)) {
    positions <- matrix(match(indices, ids), nrow(indices), ncol(indices))
    rownames(positions) <- names
  } else {
    flat <- match(unlist(indices, use.names = FALSE), ids)
    owner <- factor(rep.int(seq_along(indices), lengths(indices)), levels = seq_along(indices))
    positions <- unname(split(flat, owner))
    names(positions) <- names
  }
  list(indices = positions, names = names)
}

# How the answer's distances become Euclidean ones, read from the unit the
# search recorded (none: squared Euclidean).
euclidean_conversion <- function(answer, what) {
  unit <- attr(answer, "distance")
  if (is.null(unit) || identical(unit, "l2")) return(sqrt)
  if (identical(unit, "euclidean")) return(identity)
  stop(sprintf(paste("%s takes Euclidean distances, and `x` has \"%s\" distances: search",
                     "with distance = \"l2\" (the default) or \"euclidean\""), what,
               paste(unit, collapse = ", ")), call. = FALSE)
}

check_no_na <- function(indices, what, why) {
  if (anyNA(indices)) {
    row <- which(rowSums(is.na(indices)) > 0L)[1L]
    stop(sprintf(paste("%s needs every row with all its neighbours, and row %d of `x` has",
                       "fewer (NA), as %s: ask for a smaller `k`"), what, row, why),
         call. = FALSE)
  }
}
