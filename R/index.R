# Index objects: an index built once over a reference set and searched many
# times. The R object is a list around an external pointer; the compiled
# object behind it owns the index and a row-major copy of every point it
# holds, and is released by the pointer's finalizer.

#' Build a nearest-neighbour index to search many times
#'
#' Builds a search index over the rows of `ref` once, to be searched by
#' [Neighbour()] and [RadiusSearch()] (give the index as their `ref`), grown
#' by [AddPoints()] and shrunk by [RemovePoints()].
#'
#' The index keeps its own row-major copy of the points of `ref` (and of
#' every block of points added later); nothing else of `ref` is kept. Its
#' memory is released when the garbage collector collects the last R
#' reference to it.
#'
#' Indexes have **reference semantics**: a copy of an index object
#' (`b <- a`) is the same index, and [AddPoints()] or [RemovePoints()] on
#' either changes both, as with the index objects of RcppAnnoy and
#' RcppHNSW.
#'
#' @section Indexes that travel:
#' An index given to [saveRDS()], kept in a saved workspace ([save()],
#' [save.image()]) or sent to the workers of a socket cluster
#' ([parallel::clusterExport()], the arguments of [parallel::parLapply()],
#' `future`'s multisession plan) is written as its index file with the
#' points, the bytes `SaveIndex(index, file, with_data = TRUE)` writes, and
#' is read back as an index that answers the same searches, with the same
#' ids, removals, parameters and threads. Those bytes are made only while R
#' serializes the object: a live index holds no second copy of itself, and
#' serializing one needs memory for one copy of its file while it runs.
#' `saveRDS(index, file, compress = FALSE)` takes about the time of
#' [SaveIndex()]; the default gzip compression takes some ten times longer
#' and saves little room on coordinates (some 4 % on random doubles).
#' Each serialized object comes back as an index of its own: two copies of
#' one index inside one saved object come back as two indexes, and the
#' worker's index is not the caller's (an [AddPoints()] there changes only
#' the worker's). Forked workers ([parallel::mclapply()], `future`'s
#' multicore plan) share the caller's index as they share all its memory.
#'
#' An object that cannot be revived (its bytes damaged, a copy made by a
#' newer kelvor, or a copy in version 2 of R's serialization format, which
#' keeps no index) is read back, with a warning where bytes were refused, as
#' an index that holds none: [print()] and every function given it say why.
#' A sharded index travels as its description only (see
#' [kelvor_sharded_index]). [SaveIndex()] and [LoadIndex()] remain the way
#' to keep an index in the engine's own file format, or without its points.
#'
#' Kinds whose build draws random numbers (`"kmeans"`, `"forest"`,
#' `"hierarchical"`, `"composite"`, `"autotuned"`) draw them from R's
#' generator: [set.seed()] before `NeighbourIndex()` reproduces the index.
#' The one exception is the kind an `"autotuned"` index chooses: it times its
#' candidates with the processor clock, so the choice also depends on the
#' machine's speed and load. Searches on an `"autotuned"` index use the
#' tuned budget unless `checks` is given, on the threads `cores` asks for.
#' With the default parameters, `Neighbour(q, NeighbourIndex(ref, build), k)`
#' equals `Neighbour(q, ref, k, build = build)` under the same seed for
#' `"kdtree"`, `"kmeans"` and `"linear"`.
#'
#' **Threads**: the build runs on `cores` threads, and so do searches on
#' the index that give no `cores` of their own. No build or search runs on
#' more threads than the processors R may run on, the OpenMP runtime's
#' thread limit and the system's limit on the user's processes: a larger
#' `cores` runs on that many (see [Neighbour()]). With a `cluster`, `cores`
#' is the threads of each worker.
#'
#' @section Index kinds and their parameters:
#' Parameters are given in `...` by name, each shown below with its default;
#' a name that the kind does not take is an error. Integers are whole
#' numbers; "number" values are stored in single precision. Every kind but
#' `"kdtree"` and `"linear"` is approximate with a positive `checks` (see
#' [Neighbour()]): a larger `checks` finds more of the true neighbours and
#' takes longer.
#'
#' * `"kdtree"`: a single k-d tree, searched exactly. The default, and the
#'   fastest exact search in few dimensions (up to about 16); its cost grows
#'   quickly with the dimensions.
#'   * `leaf_max_size = 1`: most points in a leaf, at least 1.
#'   * `reorder = TRUE`: keep a copy of the points in tree order, for faster
#'     searches at the price of that memory.
#' * `"kmeans"`: a hierarchical k-means tree; exact with `checks = -1`,
#'   approximate with a positive `checks`. For many dimensions, where an
#'   approximate answer is good enough; a `branching` of 16 or 32 makes the
#'   `checks` budget bite.
#'   * `branching = 2`: clusters per node, at least 2.
#'   * `iterations = 10`: most k-means iterations per split; `-1` iterates
#'     until the clusters no longer change.
#'   * `centers_init = "random"`: how the initial centres are chosen:
#'     `"random"`, `"gonzales"` (each the farthest from those chosen) or
#'     `"kmeanspp"` (k-means++).
#'   * `cb_index = 0.2`: weight of a cluster's spread in the search order,
#'     at least 0.
#' * `"linear"`: an exhaustive scan, exact. For small sets, very many
#'   dimensions (where no tree prunes) or as a check of another kind. No
#'   parameters.
#' * `"forest"`: randomized k-d trees, searched together; approximate with
#'   a positive `checks`. The quickest approximate index to build, for
#'   moderate to many dimensions. With `checks = -1` a search walks the
#'   first tree alone, depth first, which is not exact either (its pruning
#'   bound can skip a branch that holds a nearer point).
#'   * `trees = 4`: number of trees, at least 1; more trees, better recall
#'     for the same `checks`.
#' * `"hierarchical"`: hierarchical clustering trees, built around points of
#'   the data chosen as centres; approximate: give a positive `checks`, since
#'   with `-1` a search stops as soon as it has `k` candidates. For many
#'   dimensions: quick to build, and among the fastest searches at a high
#'   recall.
#'   * `branching = 32`: centres per node, at least 2.
#'   * `centers_init = "random"`: as for `"kmeans"`.
#'   * `trees = 4`: number of trees, at least 1.
#'   * `leaf_max_size = 100`: a group of fewer points is a leaf.
#' * `"composite"`: a randomized k-d forest and a k-means tree, searched
#'   into one answer in which a point found by both is listed once;
#'   approximate with a positive `checks`. When neither part alone reaches
#'   the recall wanted.
#'   * `trees = 4`: trees of the forest.
#'   * `branching = 32`, `iterations = 11`, `centers_init = "random"`,
#'     `cb_index = 0.4`: the k-means tree, as for `"kmeans"`.
#' * `"graph"`: a neighbour graph walked best-first (kelvor's own design):
#'   each point's `candidates` nearest points found by neighbour descent from
#'   the leaves of random split trees, cut to `degree` links by an occlusion
#'   rule (a candidate reached through a nearer kept link, by a margin of
#'   `slack`, is dropped), with reverse links added and every point made
#'   reachable. Walks start from `entries` points spread over the data, over
#'   a single-precision copy of the points (distances returned are double).
#'   `checks` is the walk's pool (at least `k`; a radius search returns its
#'   points within the radius); `-1` scans every point (exact). For many
#'   dimensions and a high recall: the fastest searches, for a longer build.
#'   Removed points are walked through, never returned; added points linked in.
#'   * `degree = 32` (2 to 1024), `candidates = 24` (2 to 1024), `slack =
#'     1.2` (1 to 4), `entries = 256` (1 to 4096), `iterations = 6` (`-1`:
#'     until the descent's passes change little).
#' * `"autotuned"`: measures the exhaustive scan, k-means trees and k-d
#'   forests on a sample of the points, builds the cheapest that reaches the
#'   target precision and tunes its `checks`, which searches then use by
#'   default. When you would rather not choose; the tuning takes many builds'
#'   time.
#'   * `target_precision = 0.8`: share of true nearest neighbours to find,
#'     above 0 and at most 1.
#'   * `build_weight = 0.01`: weight of the build time against the search
#'     time, at least 0.
#'   * `memory_weight = 0`: weight of the memory, at least 0.
#'   * `sample_fraction = 0.1`: share of the points measured on, above 0 and
#'     at most 1.
#'
#' `"lsh"` (locality-sensitive hashing) is refused with an error: its hash
#' tables cannot be built over real-valued points. An `"lsh"` index file
#' written by the search engine outside R still loads with [LoadIndex()],
#' but answers no search: without tables it finds nothing.
#'
#' Sizes are bounded by the points and by the memory free on the machine.
#' `branching` may be at most 65536 or the number of points: a larger one
#' gives a tree of one leaf, for which every search would still make room.
#' A build whose `trees` or `branching` (times the dimensions and the
#' threads, for a k-means tree) need more memory than is free is refused
#' before it starts, naming the parameter; a build that runs out of memory
#' all the same fails with an error naming the call, its size parameters
#' and the points. `leaf_max_size` and `iterations` cost no memory of their
#' own.
#'
#' @param ref Numeric matrix or data frame of reference points, one per row
#'   (at least one row). Integer matrices are accepted; a numeric vector is
#'   one column; a [Matrix][Matrix::Matrix-class] is taken as its dense copy.
#'   No missing or infinite values.
#' @param build Index kind, one of `"kdtree"` (the default), `"kmeans"`,
#'   `"linear"`, `"forest"`, `"hierarchical"`, `"composite"`, `"graph"`,
#'   `"autotuned"`;
#'   see the section on index kinds.
#' @param ... Parameters of the kind, by name (see the section on index
#'   kinds).
#' @param verbose `TRUE` reports the tuning of an `"autotuned"` index as it
#'   goes: each candidate kind and setting it measures, as messages. Other
#'   kinds build silently.
#' @param cores Threads for the build, and for later searches on this index
#'   that give no `cores` of their own: a whole number of at least 0, `0`
#'   using every core, or `NULL` (the default), which builds on
#'   `getOption("kelvor.cores", 1L)` threads and leaves searches their own
#'   default. The index built is the same for every thread count; see
#'   Details for the limits, and the threads of a sharded index.
#' @param cluster `NULL` (the default) for an index in this R session, or a
#'   socket cluster made by [parallel::makePSOCKcluster()]: the rows of `ref`
#'   are then split into shards kept by its workers (see
#'   [kelvor_sharded_index]).
#' @param distance `"l2"` (the default, squared Euclidean), `"euclidean"`,
#'   `"manhattan"` or `"cosine"`: the distance the index searches, for good
#'   (see the section on distances of [Neighbour()]). Every kind searches
#'   each, except that `"lsh"` cannot search `"manhattan"`. A `"cosine"`
#'   index keeps its points scaled to unit length, and scales the rows of
#'   every search and [AddPoints()]; a row of zeros is an error. Index
#'   files record the distance, and [LoadIndex()] restores it.
#' @param shards With a `cluster`, the number of shards, a whole number from
#'   1 to `nrow(ref)`, placed on the workers round robin; `NULL` (the
#'   default) makes one per worker.
#' @param progress `TRUE`, `FALSE` or `NULL`, as in [Neighbour()]: a bar of
#'   the points placed in the index's trees, for a build that lasts more
#'   than about two seconds (not for a sharded index).
#' @return An object of class `kelvor_index`. [print()] shows its kind,
#'   points, dimensions, distance, memory and parameters; `index$distance`
#'   is its distance's name; [dim()] gives the number of
#'   live points and of dimensions; [summary()] adds the engine's own view of
#'   its parameters. With a `cluster`, an object of class
#'   `kelvor_sharded_index` (see [kelvor_sharded_index]), whose [print()]
#'   shows its shards, their workers and their memory.
#' @seealso [Neighbour()] and [RadiusSearch()] to search it, [AddPoints()]
#'   and [RemovePoints()] to change it, [SaveIndex()] and [LoadIndex()] to
#'   keep it in a file, [kelvor_sharded_index] to spread it over several R
#'   processes or machines.
#' @examples
#' x <- as.matrix(iris[, 1:4])
#' index <- NeighbourIndex(x)               # an exact k-d tree
#' index
#' Neighbour(x[1:3, ], index, k = 2)$indices
#'
#' # every row's 3 nearest other rows
#' Neighbour(ref = index, k = 3)$indices[1:3, ]
#'
#' # an approximate k-means tree, reproducible with set.seed()
#' set.seed(1)
#' km <- NeighbourIndex(x, "kmeans", branching = 8, centers_init = "kmeanspp")
#' Neighbour(x[1:3, ], km, k = 2, checks = 16)$indices
#'
#' g <- NeighbourIndex(x, "graph", degree = 16)   # a neighbour graph
#' Neighbour(x[1:3, ], g, k = 2, checks = 20)$indices
#'
#' # an index of the cosine distance, as for embeddings
#' cos_index <- NeighbourIndex(x, distance = "cosine")
#' cos_index$distance
#' Neighbour(x[1:3, ], cos_index, k = 2)$distances   # 1 - cosine similarity
#' @export
NeighbourIndex <- function(ref, build = "kdtree", ..., cores = NULL, verbose = FALSE,
                           cluster = NULL, shards = NULL, distance = "l2", progress = NULL) {
  build <- check_index_build(build)
  given <- check_index_params(build, list(...))
  distance <- check_distance(distance)
  ref <- as_point_matrix(ref, "ref", cores = if (is.null(cores)) getOption("kelvor.cores", 1L) else cores)
  if (nrow(ref) == 0L) stop("`ref` must have at least one row", call. = FALSE)
  if (!is.null(cores)) cores <- check_whole(cores, "cores", min = 0L)
  if (!is.logical(verbose) || length(verbose) != 1L || is.na(verbose)) {
    stop("`verbose` must be TRUE or FALSE", call. = FALSE)
  }

  kind <- index_kinds[[build]]
  params <- kind$defaults
  params[names(given)] <- given
  check_index_sizes(params, nrow(ref))
  if (!is.null(cluster)) {
    return(sharded_build(ref, build, given, params, cores, cluster, shards, distance))
  }
  if (!is.null(shards)) {
    stop("`shards` needs a `cluster` to place them on: give both, or neither", call. = FALSE)
  }
  ref <- distance_rows(ref, distance, "ref")
  engine <- engine_params(kind, if (kind$fixed) params else given)
  ptr <- with_progress(progress, .Call(C_kelvor_index_build, ref, engine$values, engine$types,
                                      check_cores(cores), verbose, distances[[distance]]$code))
  new_index(ptr, build, params, cores, distance)
}

# The R object around a compiled index: its pointer and what stays fixed for
# its life (kind, parameters, threads, distance); counts are asked of the
# pointer.
new_index <- function(ptr, build, params, cores = NULL, distance = "l2") {
  structure(list(ptr = ptr, build = build, params = params, cores = cores,
                 distance = distance), class = "kelvor_index")
}

#' Add points to an index, or remove them
#'
#' `AddPoints()` adds the rows of `points` to `index`; `RemovePoints()`
#' removes points by their ids. Both change `index` in place (indexes have
#' reference semantics, see [NeighbourIndex()]).
#'
#' Every point has an id: the points an index was built over have the ids
#' `1` to `nrow(ref)`, and added points receive the next ids in order. Ids
#' never change and are never given again: after `RemovePoints()` a removed
#' id is never returned by a search, and the ids of later points continue
#' after the last id given. Searches report neighbours by id.
#'
#' What adding does to each kind:
#' * `"linear"`: the points are appended; there is nothing to rebuild.
#' * `"kdtree"`: the tree is rebuilt over all points on every call;
#'   `rebuild_threshold` is not used.
#' * `"kmeans"`, `"forest"`, `"hierarchical"`: the points are
#'   inserted into the existing structure, unless `rebuild_threshold` is
#'   above 1 and the number of points then exceeds `rebuild_threshold` times
#'   the number at the last build: then the whole index is rebuilt (a
#'   rebuild draws from R's random generator, like a build).
#' * `"composite"`: both of its parts, as above.
#' * `"autotuned"`: the index it chose, as above; the tuning is not redone.
#'
#' Removed points are skipped by every search at once, and left out of the
#' structure at its next rebuild. The memory of their coordinates is kept
#' until the index is collected.
#'
#' An `AddPoints()` that fails (for want of memory, say) or is interrupted
#' leaves `index` exactly as it was before the call: the same points, ids,
#' removals, answers and memory, and [SaveIndex()] writes the same file. R's
#' random seed is put back as well: later draws are those that would have
#' come without the call. An interrupt that comes once the addition is
#' complete leaves it complete (`dim(index)` tells). To keep that promise,
#' the index keeps a copy of what the addition could leave half changed, for
#' the length of the call:
#' * `"linear"` (also as an `"autotuned"` index's choice): no copy; the
#'   table of points makes its room before it changes.
#' * every other kind: a copy of its structure, as large as the structure
#'   memory that [print()] shows (and of the points, for an index loaded
#'   from a file that holds them), made in time in proportion to its size.
#'   For `"kdtree"` that is little beside the rebuild each addition makes
#'   anyway; inserting a few points into a large `"kmeans"`, `"forest"` or
#'   `"hierarchical"` index takes the time of the copy rather than that of
#'   the insertion (for a k-means tree over a million points in 8
#'   dimensions, some 0.3 seconds instead of some milliseconds). Add points
#'   in blocks rather than one at a time.
#'
#' A sharded index (see [kelvor_sharded_index]) takes global ids: new points
#' go to the one shard with the fewest points, where its worker adds them as
#' above, and ids to remove are sent to the workers holding them.
#'
#' @param index An index made by [NeighbourIndex()], sharded or not.
#' @param points Numeric matrix or data frame of new points, one per row,
#'   with as many columns as `index` has dimensions; a numeric vector of that
#'   length is one point. No missing or infinite values.
#' @param rebuild_threshold A single number: the growth factor past which
#'   an insertion rebuilds the index instead (see Details); at or below 1
#'   the kinds that insert never rebuild.
#' @param progress `TRUE`, `FALSE` or `NULL`, as in [Neighbour()]: a bar of
#'   the rebuild that an addition may run (insertions show none).
#' @param ids Ids of the points to remove, whole numbers from 1 to the last
#'   id given. Ids already removed are ignored.
#' @return `AddPoints()`: the ids of the new points, invisibly.
#'   `RemovePoints()`: the number of points removed, invisibly.
#' @seealso [NeighbourIndex()].
#' @examples
#' x <- as.matrix(iris[, 1:4])
#' index <- NeighbourIndex(x[1:100, ], "linear")
#' ids <- AddPoints(index, x[101:150, ])
#' range(ids)
#' RemovePoints(index, c(1, 2, 120))
#' dim(index)
#' Neighbour(x[c(1, 120), ], index, k = 1)$indices   # no longer ids 1 and 120
#' @export
AddPoints <- function(index, points, rebuild_threshold = 2, progress = NULL) {
  if (is_sharded(index)) return(sharded_add(index, points, rebuild_threshold))
  check_index(index, "index")
  points <- distance_rows(index_points(points, "points", index, "`index`"),
                          index_distance(index), "points")
  check_rebuild_threshold(rebuild_threshold)
  # An addition that fails or is interrupted puts R's seed back too.
  put_seed_back <- seed_keeper()
  added <- FALSE
  on.exit(if (!added) put_seed_back())
  ids <- with_progress(progress, .Call(C_kelvor_index_add, index$ptr, points,
                                      as.double(rebuild_threshold)))
  added <- TRUE
  invisible(ids)
}

# A function that puts R's random seed back as it is now (none: none).
seed_keeper <- function() {
  env <- globalenv()
  seed <- get0(".Random.seed", envir = env, inherits = FALSE)
  function() {
    if (is.null(seed)) {
      if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env)
    } else {
      assign(".Random.seed", seed, envir = env)
    }
  }
}

#' @rdname AddPoints
#' @export
RemovePoints <- function(index, ids) {
  if (is_sharded(index)) return(sharded_remove(index, ids))
  check_index(index, "index")
  check_ids(ids, index_info(index)$ids, "index")
  invisible(.Call(C_kelvor_index_remove, index$ptr, as.double(ids)))
}

#' @method print kelvor_index
#' @export
print.kelvor_index <- function(x, ...) {
  if (!index_alive(x)) {
    cat(sprintf("<kelvor index> \"%s\" holding no search index:\n  %s\n", x$build,
                index_failure(x)))
    return(invisible(x))
  }
  info <- index_info(x)
  build <- x$build
  cat(sprintf("<kelvor index> \"%s\": %s\n", build, index_kinds[[build]]$label))
  cat(sprintf("  points:     %s (%s removed; ids 1 to %s)\n", format(info$points),
              format(info$removed), format(info$ids)))
  cat(sprintf("  dimensions: %d\n", as.integer(info$dims)))
  cat(sprintf("  memory:     %s (points %s, structure %s)\n",
              format_bytes(info$point_bytes + info$structure_bytes),
              format_bytes(info$point_bytes), format_bytes(info$structure_bytes)))
  cat(sprintf("  parameters: %s\n", format_params(x$params)))
  cat(sprintf("  distance:   \"%s\" (%s)\n", index_distance(x),
              distances[[index_distance(x)]]$label))
  invisible(x)
}

#' @export
dim.kelvor_index <- function(x) {
  check_index(x, "x")
  info <- index_info(x)
  as.integer(c(info$points, info$dims))
}

#' @method summary kelvor_index
#' @export
summary.kelvor_index <- function(object, ...) {
  check_index(object, "object")
  info <- index_info(object)
  structure(list(build = object$build, label = index_kinds[[object$build]]$label,
                 points = info$points, removed = info$removed, ids = info$ids,
                 dims = info$dims, distance = index_distance(object),
                 memory = c(points = info$point_bytes, structure = info$structure_bytes),
                 parameters = object$params, engine_parameters = engine_view(info$parameters),
                 cores = object$cores),
            class = "summary.kelvor_index")
}

#' @method print summary.kelvor_index
#' @export
print.summary.kelvor_index <- function(x, ...) {
  cat(sprintf("kelvor index \"%s\": %s\n", x$build, x$label))
  cat(sprintf("  points:            %s live, %s removed, ids 1 to %s\n", format(x$points),
              format(x$removed), format(x$ids)))
  cat(sprintf("  dimensions:        %d\n", as.integer(x$dims)))
  cat(sprintf("  memory:            %s of points, %s of structure\n",
              format_bytes(x$memory[["points"]]), format_bytes(x$memory[["structure"]])))
  cat(sprintf("  parameters:        %s\n", format_params(x$parameters)))
  if (!is.null(x$distance)) cat(sprintf("  distance:          \"%s\"\n", x$distance))
  cat(sprintf("  engine parameters: %s\n", format_params(x$engine_parameters)))
  cat(sprintf("  search threads:    %s\n", if (is.null(x$cores)) {
    "as each search asks (getOption(\"kelvor.cores\", 1L) by default)"
  } else {
    format(x$cores)
  }))
  invisible(x)
}

# Helpers ------------------------------------------------------------------

is_index <- function(x) inherits(x, "kelvor_index")

index_alive <- function(x) {
  isTRUE(.Call(C_kelvor_index_alive, x$ptr))
}

check_index <- function(x, arg) {
  if (!is_index(x)) {
    stop(sprintf("`%s` must be an index made by NeighbourIndex()", arg), call. = FALSE)
  }
  if (!index_alive(x)) {
    stop(sprintf("`%s` holds no search index: %s", arg, index_failure(x)), call. = FALSE)
  }
}

index_info <- function(x) .Call(C_kelvor_index_info, x$ptr)

# Points for an index: a plain vector of its width is one point, and the
# width must be the index's.
index_points <- function(x, arg, index, index_arg, dims = as.integer(index_info(index)$dims)) {
  x <- as_point_matrix(x, arg, point_width = dims)
  if (ncol(x) != dims) {
    stop(sprintf("`%s` has %d column%s but %s has %d dimension%s: both need the same number",
                 arg, ncol(x), if (ncol(x) == 1L) "" else "s", index_arg, dims,
                 if (dims == 1L) "" else "s"), call. = FALSE)
  }
  x
}

check_rebuild_threshold <- function(rebuild_threshold) {
  if (!is.numeric(rebuild_threshold) || length(rebuild_threshold) != 1L ||
      !is.finite(rebuild_threshold)) {
    stop("`rebuild_threshold` must be a single finite number", call. = FALSE)
  }
}

# Ids of points of an index whose ids run from 1 to `last`.
check_ids <- function(ids, last, index_arg) {
  if (!is.numeric(ids) || anyNA(ids) || any(ids != trunc(ids))) {
    stop("`ids` must be whole numbers", call. = FALSE)
  }
  bad <- ids[ids < 1 | ids > last]
  if (length(bad)) {
    stop(sprintf("`ids` holds %s, which no point of `%s` has: its ids run from 1 to %s",
                 format(bad[1L], scientific = FALSE), index_arg,
                 format(last, scientific = FALSE)), call. = FALSE)
  }
}

# The threads of a search on an index: its own `cores`, else the index's,
# else the option.
index_cores <- function(index, cores) {
  if (is.null(cores) && !is.null(index$cores)) return(index$cores)
  check_cores(cores)
}
