#' Nearest neighbours of every query row
#'
#' For every row of `query`, finds the `k` rows of `ref` nearest to it in
#' Euclidean distance (or the `distance` chosen), through a search index
#' built over `ref` for this call.
#'
#' **Distances are squared** Euclidean distances by default (`distance =
#' "l2"`), as the search computes them; `distance = "euclidean"` reports
#' their square roots.
#'
#' @section Distances:
#' `distance` chooses what "nearest" means and the unit of the distances
#' reported (and of `radius` in [RadiusSearch()]):
#' * `"l2"` (the default): the squared Euclidean distance, as before this
#'   argument existed; the answer has no `"distance"` attribute.
#' * `"euclidean"`: the same neighbours, their plain Euclidean distances.
#' * `"manhattan"`: the sum of absolute differences of the coordinates;
#'   searched by every kind but `"lsh"`, exactly by `"kdtree"`, `"linear"`
#'   and `"kmeans"` with `checks = -1`.
#' * `"cosine"`: 1 minus the cosine similarity of the rows, from 0 (same
#'   direction) to 2 (opposite). The rows are scaled to unit length (those
#'   of `ref` once, those of `query` for each search) and searched as
#'   squared Euclidean ones, since on unit rows 1 - cos = d^2 / 2. A row of
#'   zeros has no direction and is an error naming its argument and row.
#'   The choice for embeddings (of text, images or cells), whose length
#'   carries no meaning; Euclidean distances on scaled rows give the same
#'   neighbours.
#'
#' An answer of another distance than `"l2"` carries it as
#' `attr(result, "distance")`. With an index as `ref`, the index's own
#' distance is searched (see [NeighbourIndex()]); a different `distance`
#' is an error.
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
#' `ref` may also be an index made by [NeighbourIndex()]: nothing is built,
#' the index is searched as it is, and row numbers are the ids of its points
#' (see [AddPoints()]). `build` cannot be given then; `checks` and `cores`
#' mean what they mean here (`cores` defaults to the index's own, if it was
#' given one), and for an `"autotuned"` index the default `checks` is the
#' tuned one. A sharded index (see [kelvor_sharded_index]) is searched by
#' all its workers at once, each with `cores` threads and `checks` per
#' shard, and answers with global ids; it takes no self-joins.
#'
#' **Self-joins**: without `query` (or with `query = NULL`), every row of
#' `ref`, or every point of an index, gets its `k` nearest *other* rows. A
#' row is left out of its own answer by its row number (or id), not by its
#' distance: an exact duplicate of it is still found, and with exact kinds
#' the distances are those of `k + 1` neighbours with the row itself taken
#' out.
#'
#' **Threads**: `cores` threads answer the queries, and build the index
#' when the call builds one; results do not depend on their number. No
#' search runs on more threads than the processors R may run on, the OpenMP
#' runtime's thread limit (`OMP_THREAD_LIMIT`) and the system's limit on the
#' user's processes (`ulimit -u`): a larger `cores` runs on that many,
#' silently, as `0` does. A k-NN search too small to gain from threads,
#' where the query rows times the reference rows times the columns come to
#' less than `getOption("kelvor.min_parallel_work", 8388608)` (and, for a
#' call that builds, the reference has fewer than 4096 rows), runs on one
#' thread: starting threads would take longer than the search. In a process
#' forked from R (as `parallel::mclapply()` and `future`'s multicore plan
#' do) every search runs on one thread, because OpenMP's threads do not
#' survive a fork.
#'
#' @param query Numeric matrix or data frame, one query point per row (`nq`
#'   rows, `d` columns). Integer matrices are accepted. A numeric vector of
#'   length `ncol(ref)` is one point; any other numeric vector is one column
#'   of points. No missing or infinite values. Missing or `NULL`: a
#'   self-join of `ref`. A [Matrix][Matrix::Matrix-class] (sparse or dense)
#'   is taken as its dense copy, refused first if that could not fit in
#'   memory. Its row names (a data frame's, unless automatic) name the rows
#'   of the answer.
#' @param ref Numeric matrix, data frame or [Matrix][Matrix::Matrix-class]
#'   of reference points, one per row, with the same `d` columns as `query`.
#'   A numeric vector is one column. Or an index made by [NeighbourIndex()],
#'   with `d` dimensions, sharded or not. In a self-join its row names name
#'   the rows of the answer.
#' @param k Number of neighbours wanted per query, a whole number of at
#'   least one. When `ref` has fewer than `k` rows, the missing neighbours
#'   are `NA`. The result has `nq * k` slots of each kind, allocated before
#'   the search: a `k` whose result cannot fit in memory is refused.
#' @param build Index kind: `"kdtree"` (single k-d tree, exact), `"kmeans"`
#'   (hierarchical k-means tree, exact or approximate by `checks`) or
#'   `"linear"` (exhaustive scan, exact). Not with an index as `ref`; build
#'   other kinds with [NeighbourIndex()].
#' @param cores Threads for the search, a whole number of at least 0: `0`
#'   uses every core, and `NULL` takes `getOption("kelvor.cores", 1L)`, one
#'   thread unless that option is set. Results do not depend on it; see
#'   Details for the limits and for the searches that run on one thread.
#' @param checks Search effort of `"kmeans"`: `-1` (the default) searches
#'   exactly; a positive value is the number of reference points to examine
#'   at least. Ignored by `"kdtree"` and `"linear"`. With an index, the same
#'   for its kind (see [NeighbourIndex()]); an `"autotuned"` index also takes
#'   `-2`, its tuned value, which is then the default. Other values are
#'   refused. The count covers only points examined in leaves: in many
#'   dimensions most paths of the k-means tree end in a subtree that cannot
#'   hold a nearer point before they reach a leaf, so with `"kmeans"`
#'   (branching 2) a budget above a few dozen points can cost as much as an
#'   exact search, or more; a larger `branching` of an index
#'   ([NeighbourIndex()]) makes the budget bite.
#' @param distance `"l2"` (the default, squared Euclidean), `"euclidean"`,
#'   `"manhattan"` or `"cosine"` (1 - cosine similarity); see the section
#'   on distances. With an index as `ref`, its own distance, which need not
#'   be given.
#' @param progress `TRUE` shows a progress bar (queries answered) for a
#'   search that lasts more than about two seconds, also in a
#'   non-interactive session; `FALSE` never does; `NULL` (the default) takes
#'   `getOption("kelvor.progress", interactive())`. The bar is cli's (its
#'   options, such as `cli.progress_show_after`, apply), drawn on R's thread
#'   between queries; it costs the search nothing measurable.
#' @return A list of two `nq` x `k` matrices:
#'   \describe{
#'     \item{`indices`}{integer; row `i` holds the 1-based row numbers in `ref`
#'       of the neighbours of query row `i`, nearest first.}
#'     \item{`distances`}{double; their **squared** Euclidean distances (or
#'       the distances in the unit of `distance`), in the same order.}
#'   }
#'   Under another distance than `"l2"`, the list has the attribute
#'   `"distance"`, the distance's name. A self-join on an index adds `ids`,
#'   the id of the point of each row (its live points in increasing order).
#'   The rows are named by the row names of `query` (of `ref` in a
#'   self-join), if it has any.
#'
#'   Slots that no neighbour filled (when `k > nrow(ref)`) are `NA` in both
#'   matrices. A reference row whose squared distance overflows to `Inf`
#'   (coordinates beyond about `1e154`) is never reported, so its slot is
#'   `NA` too. Among neighbours at equal distance the order is unspecified.
#' @seealso [RadiusSearch()] for all neighbours within a distance.
#' @examples
#' x <- as.matrix(iris[, 1:4])
#' nn <- Neighbour(x[1:5, ], x, k = 3)
#' nn$indices        # each row is its own nearest, unless it has duplicates
#' sqrt(nn$distances)
#'
#' # approximate search, reproducible with set.seed()
#' set.seed(1)
#' Neighbour(x[1:5, ], x, k = 3, build = "kmeans", checks = 16)$indices
#'
#' # each row's 2 nearest other rows (row 143 duplicates row 102)
#' Neighbour(ref = x, k = 2)$indices[c(1, 102, 143), ]
#'
#' # an index built once, searched twice
#' index <- NeighbourIndex(x)
#' Neighbour(x[1:2, ], index, k = 3)$indices
#' Neighbour(x[3:4, ], index, k = 3)$indices
#'
#' # plain Euclidean, Manhattan and cosine distances
#' Neighbour(x[1:2, ], x, k = 3, distance = "euclidean")$distances
#' Neighbour(x[1:2, ], x, k = 3, distance = "manhattan")$distances
#' nn <- Neighbour(x[1:2, ], x, k = 3, distance = "cosine")
#' nn$distances      # 1 - cosine similarity
#' attr(nn, "distance")
#' @export
Neighbour <- function(query, ref, k = 1L, build = c("kdtree", "kmeans", "linear"),
                      cores = NULL, checks = -1L, distance = "l2", progress = NULL) {
  if (missing(ref)) stop("`ref` is missing: give reference points or an index", call. = FALSE)
  self_join <- missing(query) || is.null(query)
  if (self_join) query <- NULL
  row_names <- point_names(if (self_join) ref else query)
  # (Indexes are objects; a plain matrix is not looked at for their classes.)
  ref_object <- is.object(ref)
  if (ref_object && is_sharded(ref)) {
    check_sharded_search(ref, self_join, !missing(build))
    distance <- check_index_distance(ref, distance, !missing(distance))
    return(name_answer(mark_distance(sharded_knn(ref, query, k, cores, checks,
                                                 default_checks = missing(checks)), distance),
                       row_names))
  }
  if (ref_object && is_index(ref)) {
    check_index(ref, "ref")
    if (!missing(build)) stop_build_with_index(ref)
    distance <- check_index_distance(ref, distance, !missing(distance))
    autotuned <- identical(ref$build, "autotuned")
    if (autotuned && missing(checks)) checks <- -2L
    if (!self_join) {
      query <- distance_rows(index_points(query, "query", ref, "the index `ref`"), distance,
                             "query")
    }
    k <- check_whole(k, "k", min = 1L)
    cores <- index_cores(ref, cores)
    checks <- check_checks(checks, autotuned = autotuned)
    nq <- if (self_join) dim(ref)[1L] else nrow(query)
    if (cores != 1L) cores <- batch_cores(cores, nq, dim(ref)[1L], dim(ref)[2L])
    slots <- as.double(nq) * (as.double(k) + self_join)
    # (The description of the request is made only when a message needs it.)
    check_result_memory(slots, 32, knn_memory_what(k, nq))
    return(name_answer(in_distance_unit(with_memory_message(
      with_progress(progress, .Call(C_kelvor_index_knn, ref$ptr, query, k, cores, checks)),
      knn_memory_what(k, nq), slots * 32), distance), row_names))
  }
  if (!identical(distance, "l2")) distance <- check_distance(distance)

  # The common request, two plain matrices and plain numbers, is checked in
  # one step, and answered in it too on one thread without a progress bar;
  # anything else goes through the checks one by one.
  plain <- if (!self_join) {
    .Call(C_kelvor_plain_Neighbour, query, ref, k, if (missing(build)) "kdtree" else build,
          if (is.null(cores)) getOption("kelvor.cores", 1L) else cores, checks,
          distance == "l2" && no_progress(progress))
  }
  if (is.list(plain)) return(name_answer(plain, row_names))
  if (!is.null(plain)) {
    k <- plain[1L]
    build <- "kdtree"
    cores <- plain[2L]
    checks <- plain[3L]
    nq <- nrow(query)
  } else {
    points <- search_points(query, ref, self_join)
    query <- points$query
    ref <- points$ref
    k <- check_whole(k, "k", min = 1L)
    build <- check_build(if (missing(build)) "kdtree" else build)
    cores <- check_cores(cores)
    checks <- check_checks(checks)
    nq <- nrow(if (self_join) ref else query)
    # The engine's row-major buffers and R's two matrices: 28 bytes a slot,
    # and a copy of the indices when unfilled slots are set to NA. (The
    # description of the request is made only when a message needs it.)
    check_result_memory(as.double(nq) * (as.double(k) + self_join), 32, knn_memory_what(k, nq))
  }
  if (cores != 1L) cores <- batch_cores(cores, nq, nrow(ref), ncol(ref), builds = TRUE)
  result_bytes <- as.double(nq) * (as.double(k) + self_join) * 32
  if (distance == "manhattan") {
    res <- with_memory_message(
      with_progress(progress, .Call(C_kelvor_index_knn, one_shot_index(ref, build, cores, distance),
                                    query, k, cores, checks)),
      knn_memory_what(k, nq), result_bytes)
    res$ids <- NULL
    return(name_answer(in_distance_unit(res, distance), row_names))
  }
  if (distance == "cosine") {
    ref <- distance_rows(ref, distance, "ref")
    if (!self_join) query <- distance_rows(query, distance, "query")
  }

  if (self_join) {
    res <- with_memory_message(
      with_progress(progress, .Call(C_kelvor_knn_self, ref, k, build, cores, checks)),
      knn_memory_what(k, nq), result_bytes)
    res$ids <- NULL
    return(name_answer(in_distance_unit(res, distance), row_names))
  }
  res <- with_memory_message(
    with_progress(progress, .Call(C_kelvor_Neighbour, query, ref, k, build, cores, checks)),
    knn_memory_what(k, nq), result_bytes)
  if (anyNA(res$distances)) res$indices[is.na(res$distances)] <- NA_integer_
  name_answer(in_distance_unit(res, distance), row_names)
}

# The engine's index for a one-shot search of a distance its one-shot entries
# do not take (the Manhattan one), built as those entries build theirs: the
# kind's defaults, on `cores` threads.
one_shot_index <- function(ref, build, cores, distance) {
  kind <- index_kinds[[build]]
  engine <- engine_params(kind, kind$defaults)
  .Call(C_kelvor_index_build, ref, engine$values, engine$types, cores, FALSE,
        distances[[distance]]$code)
}

# The points of a search that builds its index: `query` (NULL for a
# self-join) and `ref` as point matrices of the same width.
search_points <- function(query, ref, self_join) {
  if (self_join) return(list(query = NULL, ref = as_point_matrix(ref, "ref")))
  point_matrices(query, ref)
}

knn_memory_what <- function(k, nq) {
  sprintf("`k` = %d for %d query row%s", k, nq, if (nq == 1L) "" else "s")
}

stop_build_with_index <- function(index) {
  stop(sprintf("`build` cannot be given with an index as `ref`: it is a \"%s\" index already",
               index$build), call. = FALSE)
}

check_sharded_search <- function(index, self_join, build_given) {
  if (self_join) {
    stop(paste("a sharded index answers searches with a `query` only: a self-join would send",
               "every shard to every worker"), call. = FALSE)
  }
  if (build_given) stop_build_with_index(index)
}

#' Reference rows within a distance of every query row
#'
#' For every row of `query`, finds the rows of `ref` whose **squared**
#' Euclidean distance (or distance in the unit of `distance`) to it is
#' strictly below `radius`, keeping at most `max_neighbour` of them,
#' nearest first.
#'
#' `radius` is in the unit of `distance` (see the section on distances of
#' [Neighbour()]): with the default `"l2"` it bounds the *squared* distance,
#' so to find the rows within Euclidean distance `r`, pass `radius = r^2`,
#' or `radius = r` with `distance = "euclidean"`; with `"manhattan"` it
#' bounds the sum of absolute differences, with `"cosine"` 1 - cosine
#' similarity (`radius = 0.1` keeps rows within about 25.8 degrees). It is applied in single precision (the
#' nearest `float`), so a row very slightly beyond a `radius` such as `0.1`
#' can be reported.
#'
#' The search index is built exactly as in [Neighbour()]; `build`, `cores` and
#' `checks` mean the same, and the limits on threads of [Neighbour()] hold. With `"kmeans"` and a positive `checks` the search
#' is approximate and may miss rows inside the radius. `ref` may be an index
#' made by [NeighbourIndex()], searched as in [Neighbour()] (an
#' `"autotuned"` index answers only [Neighbour()]); without `query` the
#' search is a self-join, each row's own row number (or id) left out of its
#' answer.
#'
#' Neighbours are collected as they are found: memory grows with the number
#' of neighbours found, whatever `max_neighbour` is. A search whose answer
#' does not fit in memory fails with an error saying so.
#'
#' @inheritParams Neighbour
#' @param radius Bound on the distance, a single non-negative number in
#'   the unit of `distance`: a squared Euclidean distance by default. Rows
#'   at exactly this distance are not reported.
#' @param max_neighbour Most neighbours kept per query, a whole number of at
#'   least 0; the nearest ones are kept. Defaults to `nrow(ref)` (no cap).
#' @return A list of two lists, each with one element per query row:
#'   \describe{
#'     \item{`indices`}{integer vectors of the 1-based row numbers in `ref` of
#'       the neighbours found, nearest first; empty when none lies inside the
#'       radius.}
#'     \item{`distances`}{double vectors of their squared distances (or
#'       distances in the unit of `distance`), same order and length.}
#'   }
#'   Under another distance than `"l2"`, the list has the attribute
#'   `"distance"`.
#'   A self-join on an index adds `ids`, the id of the point of each element.
#'   The elements are named by the row names of `query` (of `ref` in a
#'   self-join), if it has any.
#' @seealso [Neighbour()] for a fixed number of neighbours.
#' @examples
#' x <- as.matrix(quakes[, c("lat", "long")])
#' near <- RadiusSearch(x[1:3, ], x, radius = 0.5^2, max_neighbour = 10)
#' lengths(near$indices)
#' near$indices[[1]]
#'
#' # every quake's other quakes within 0.5 degrees, through an index
#' index <- NeighbourIndex(x)
#' lengths(RadiusSearch(ref = index, radius = 0.5^2)$indices)[1:10]
#'
#' # the same radius as a plain Euclidean distance
#' near <- RadiusSearch(x[1:3, ], x, radius = 0.5, distance = "euclidean")
#' lengths(near$indices)
#' @export
RadiusSearch <- function(query, ref, radius, max_neighbour = nrow(ref),
                         build = c("kdtree", "kmeans", "linear"), cores = NULL,
                         checks = -1L, distance = "l2", progress = NULL) {
  if (missing(ref)) stop("`ref` is missing: give reference points or an index", call. = FALSE)
  self_join <- missing(query) || is.null(query)
  if (self_join) query <- NULL
  row_names <- point_names(if (self_join) ref else query)
  if (is_sharded(ref)) {
    check_sharded_search(ref, self_join, !missing(build))
    distance <- check_index_distance(ref, distance, !missing(distance))
    return(name_answer(mark_distance(sharded_radius(ref, query, radius, max_neighbour, cores,
                                                    checks, distance), distance), row_names))
  }
  on_index <- is_index(ref)
  if (on_index) {
    check_index(ref, "ref")
    if (!missing(build)) stop_build_with_index(ref)
    distance <- check_index_distance(ref, distance, !missing(distance))
    if (identical(ref$build, "autotuned")) {
      stop(paste("`ref` is an autotuned index, which answers only k-NN searches: use",
                 "Neighbour(), or build another kind for RadiusSearch()"), call. = FALSE)
    }
    if (!self_join) query <- index_points(query, "query", ref, "the index `ref`")
  } else {
    distance <- check_distance(distance)
    points <- search_points(query, ref, self_join)
    query <- points$query
    ref <- points$ref
  }
  check_radius(radius, distance)
  max_neighbour <- check_whole(max_neighbour, "max_neighbour", min = 0L)
  if (!on_index) build <- check_build(if (missing(build)) "kdtree" else build)
  cores <- if (on_index) index_cores(ref, cores) else check_cores(cores)
  checks <- check_checks(checks)
  # Neighbours are collected as they are found, so memory follows the
  # answer; a cap of every point is no cap at all.
  cap <- if (max_neighbour >= nrow(ref)) -1L else max_neighbour
  nq <- if (self_join) nrow(ref) else nrow(query)
  what <- sprintf("the neighbours within `radius` = %s of %d query row%s", format(radius), nq,
                  if (nq == 1L) "" else "s")

  bound <- engine_radius(as.double(radius), distance)
  if (!self_join) query <- distance_rows(query, distance, "query")
  if (!on_index) ref <- distance_rows(ref, distance, "ref")
  res <- with_memory_message(with_progress(progress,
    if (on_index) {
      .Call(C_kelvor_index_radius, ref$ptr, query, bound, cap, cores, checks)
    } else if (distance == "manhattan") {
      .Call(C_kelvor_index_radius, one_shot_index(ref, build, cores, distance), query, bound,
            cap, cores, checks)
    } else {
      .Call(C_kelvor_radius_found, query, ref, bound, cap, build, cores, checks)
    }),
    what)
  if (!on_index) res$ids <- NULL
  name_answer(in_distance_unit(res, distance), row_names)
}
