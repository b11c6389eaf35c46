# Sharded indexes: the rows of a reference set split into shards, each kept
# as an index by a persistent R process of a `parallel` socket cluster. The
# caller keeps the cluster's handles and where each shard's points fall among
# the global ids; it sends queries to every worker at once and merges their
# answers. Everything travels over the cluster's sockets as the messages its
# workers read (R/sharded-transport.R).
#
# The R object is a list around an environment (reference semantics, as for
# single indexes) holding:
#   token     names this index's shards on the workers
#   cluster   the cluster given; `workers` describes the ones that hold shards
#   shards    one row per shard: its worker and its counts, as the worker
#             last reported them
#   segments  runs of consecutive global ids: shard, first global id, first
#             id in the shard, length; they partition 1 to `issued`
#   failure   why the index can no longer answer, once it cannot
#   dir       where it was last saved or loaded from, for the error messages

#' Sharded indexes over a cluster of R processes
#'
#' When a reference set outgrows the memory of one machine, its rows can be
#' spread over the R processes of a socket cluster made by the `parallel`
#' package: give the cluster to [NeighbourIndex()] as `cluster`. Each worker
#' keeps its part of the points (its shard) as an index; the object returned,
#' of class `kelvor_sharded_index`, holds only the cluster's handles and
#' where each shard's points fall among the ids. [Neighbour()] and
#' [RadiusSearch()] search it as they search any index, [AddPoints()] and
#' [RemovePoints()] grow and shrink it, and `SaveIndex()` and `LoadIndex()`
#' keep it on disk.
#'
#' @section When to shard:
#' An index needs memory for its points (8 bytes per coordinate: a billion
#' points of dimension 3 are 24 GB of doubles) plus its structure (printing
#' an index shows both). Shard when that does not fit in one machine, or to
#' build and search with the cores of several machines. On one machine a
#' single index with the same number of threads is as fast or faster: every
#' query then visits one structure instead of one per shard, and nothing is
#' copied between processes (see the benchmark in the package sources,
#' `bench/results/sharded.md`).
#'
#' @section Starting a cluster on several machines:
#' Any cluster made by [parallel::makePSOCKcluster()] (or
#' `parallel::makeCluster(type = "PSOCK")`) will do. Its workers on other
#' machines are started over `ssh`, which must log in without a password;
#' R and the same version of kelvor must be installed there:
#' ```
#' library(parallel)
#' cl <- makePSOCKcluster(c("node1", "node1", "node2", "node2"),
#'                        master = "head.example.org")
#' index <- NeighbourIndex(x, "kdtree", cluster = cl, cores = 8)
#' ```
#' Here each of the four workers builds and searches its shard with 8
#' threads. `master` is the address at which the workers reach this R
#' session; the workers must be able to open a connection to it (the port
#' is `parallel`'s, see [parallel::makePSOCKcluster()]). Each worker loads
#' kelvor from its own library paths, after the library the calling session
#' loaded kelvor from, where that directory exists on its machine. A worker
#' whose kelvor version differs from the caller's is refused.
#'
#' Socket connections wait for delayed acknowledgements unless both ends set
#' TCP_NODELAY, which adds up to tens of milliseconds to every call. Set it
#' before making the cluster, for this session and for the workers:
#' ```
#' options(socketOptions = "no-delay")
#' cl <- makePSOCKcluster(4, rscript_args = c("-e",
#'   shQuote("options(socketOptions = 'no-delay')")))
#' ```
#'
#' @section What each call sends over the network:
#' * `NeighbourIndex()`: every worker receives its shard, once (8 bytes per
#'   coordinate), and answers with a few counts. The calling session needs
#'   memory for `ref`, for one more copy of it while the shards are sent,
#'   and for one more copy of the shards of the worker they are being sent
#'   to; a worker, for twice its shard while it builds.
#' * `Neighbour()`: every worker receives the whole query batch (8 bytes per
#'   coordinate, plus about 2 kB for the call) and answers with `k` ids and
#'   distances for each query (12 bytes each); the answers are merged by the
#'   calling session.
#' * `RadiusSearch()`: the query batch to every worker, and 12 bytes per
#'   neighbour found (at most `max_neighbour` per query and shard) back.
#' * `AddPoints()`: the new points to the one worker whose shard has the
#'   fewest points; `RemovePoints()`: the ids to the workers holding them.
#' * `SaveIndex()` and `LoadIndex()`: only file names; each worker writes or
#'   reads its own shard files on its own machine.
#' * `print()` and `dim()` send nothing: the object keeps the counts the
#'   workers last reported.
#'
#' @section Shards, ids and answers:
#' The rows of `ref` are cut into `shards` contiguous blocks (by default one
#' per worker, at most one per row), of sizes differing by at most one row,
#' the first blocks taking the extra rows; shard `s` goes to worker
#' `(s - 1) %% length(cluster) + 1`, round robin. Ids are global: row `i` of
#' `ref` is id `i`, and [AddPoints()] gives the next ids, placing the new
#' points in the shard with the fewest points (the first of them on a tie).
#'
#' A search runs on every worker at once, each searching its shards with
#' `cores` threads and `checks` each (an approximate search thus examines up
#' to `checks` points per shard). The answers are merged by the calling
#' session: the `k` nearest overall, ties in ascending id order, so that an
#' exact kind gives exactly the distances of the same kind built in one
#' process. An approximate search thus does about as many times the work of
#' one process as there are shards, and finds more: to keep about the effort
#' of one process, divide `checks` by the number of shards. A sharded index
#' answers only searches with a `query`: self-joins would send every shard to
#' every worker.
#'
#' @section Reproducibility:
#' The kinds whose build draws random numbers (`"kmeans"`, `"forest"`,
#' `"hierarchical"`, `"composite"`, `"autotuned"`) draw one seed per shard
#' from R's generator in the calling session,
#' `seeds <- sample.int(.Machine$integer.max, shards)`, and shard `s` is
#' built on its worker after `set.seed(seeds[s])` under the calling
#' session's [RNGkind()]. The same [set.seed()] therefore gives the same
#' sharded index for the same number of shards, whatever the number of
#' workers. [AddPoints()] on such a kind draws one more seed the same way
#' for the worker it sends the points to, since adding may rebuild. The
#' other kinds draw nothing. A worker's own random stream is left as it was.
#'
#' @section Faults:
#' Every request to a worker carries a serial number that its reply brings
#' back. A call interrupted in the calling session (Ctrl-C) or past its
#' time limit leaves replies on their way; the next call to those workers,
#' by any sharded index, first reads and drops them (waiting for them under
#' its own time limit), so the workers stay in step with this session.
#'
#' A worker that has stopped (its R process killed, out of memory, or the
#' cluster stopped), or that no longer holds its shard (its R process
#' restarted), makes the call fail with an error that names the worker and
#' says what to do; so does every later call on the index, which stays
#' unusable: start a new cluster and reload the index from the directory
#' `SaveIndex()` wrote (`LoadIndex(dir, cluster = cl)`), or build it again.
#' No answer is ever returned without every shard's part. An error inside a
#' worker (a search that runs out of memory there, say) fails the call with
#' that worker's message and leaves every shard as it was.
#'
#' An [AddPoints()] or [RemovePoints()] that is interrupted, or whose
#' worker does not answer in time, may still change that worker's shard
#' after the call has failed; the index then becomes unusable, saying so,
#' while the cluster and the other indexes on it stay usable: reload the
#' index or build it again.
#'
#' @section Time limits:
#' A worker that stays silent (its process stopped with `SIGSTOP`, its
#' machine swapping, or the network cut off) fails the call after a time
#' limit, with an error that names it; the answers of the other workers are
#' read, and the silent worker's answer, should it come, is dropped by the
#' next call, which waits for it under its own limit first. Searches (and
#' the answers the next call still waits for) leave the index usable, so a
#' search can simply be tried again once the worker answers. The limits are
#' options, in seconds (`Inf`: no limit), read at every call:
#' * `kelvor.timeout`, default 300 (five minutes): [Neighbour()],
#'   [RadiusSearch()], [RemovePoints()] and the setup of the workers by
#'   `NeighbourIndex()` and `LoadIndex()`. An exact search of a million
#'   queries over a shard of a million points takes seconds, so five
#'   minutes leave room for big batches, approximate kinds with many
#'   `checks` and slow machines, while a stopped worker is noticed within
#'   minutes; set it higher for longer batches.
#' * `kelvor.build_timeout`, default 3600 (an hour): the workers building
#'   their shards for `NeighbourIndex()`, reading them for `LoadIndex()`,
#'   writing them for `SaveIndex()`, and adding to them for [AddPoints()]
#'   (which may rebuild a shard). Each of these handles a whole shard,
#'   which takes minutes for a shard of a hundred million points.
#'
#' A worker whose R process ends is noticed at once, whatever the limits.
#' The limits cover the wait for an answer to begin (and for room to send
#' a request): a worker that stops half way through writing its answer
#' still holds the call until it continues.
#'
#' @section Memory and lifetime:
#' Sharded indexes have reference semantics, like single ones. A worker
#' keeps its shards until the object is collected by R's garbage collector
#' in the calling session: the next call to that worker (by any sharded
#' index) then tells it to release them. Stopping the cluster releases
#' everything.
#'
#' A sharded index serialized ([saveRDS()], a saved workspace, a transfer
#' to another R process) carries its description only (its kind, shards,
#' counts and the folder it was last saved to or loaded from), never its
#' shards, which stay with the workers of the session that made it: read
#' back, it has no connection to them, and every call fails, saying how to
#' load it where it is needed (`LoadIndex(dir, cluster = cl)`).
#'
#' @section Saving and loading:
#' `SaveIndex(index, dir)` has every worker write its shards, with their
#' points, as index files `shard-1.g1.idx`, `shard-2.g1.idx`, ... into the
#' directory `dir` on its own machine (so `dir` must be a directory that
#' every worker can write, best a shared file system), and the calling
#' session writes the manifest `manifest.dcf` there: the kind, dimensions,
#' shards, their files, and for each shard what identifies its points (their
#' count, their first and last ids, and the MD5 checksum of its file), and
#' where their ids fall. `LoadIndex(dir, cluster = cl)` loads the shards
#' onto the workers of `cl`, round robin, which may be more or fewer than
#' the index was saved from; ids stay as they were. A shard file that is
#' not the one the manifest describes (swapped with another, replaced or
#' changed since) is refused, naming it. Both read each shard file once
#' more, for its checksum.
#'
#' A save into a directory that already holds one writes its shard files
#' under new names (the number after `g` counts the saves), then replaces
#' the manifest in a single rename, and only then removes the files of the
#' save before: a save that fails (a full disk, a worker that stops) leaves
#' the directory as it was, loadable, and removes what it wrote.
#'
#' @name kelvor_sharded_index
#' @aliases sharding
#' @seealso [NeighbourIndex()], [Neighbour()], [RadiusSearch()],
#'   [AddPoints()].
#' @examples
#' \donttest{
#' library(parallel)
#' cl <- makePSOCKcluster(2)
#' x <- as.matrix(quakes[, c("lat", "long", "depth")])
#' index <- NeighbourIndex(x, "kdtree", cluster = cl)
#' index
#' Neighbour(x[1:3, ], index, k = 4)$indices
#' ids <- AddPoints(index, x[1:10, ] + 0.01)
#' RemovePoints(index, c(1, 2))
#' dim(index)
#' stopCluster(cl)
#' }
NULL

# The kinds whose build or rebuild draws from R's generator.
random_kinds <- c("kmeans", "forest", "hierarchical", "composite", "autotuned")

# Caller side: pending releases of collected indexes, by worker key (host and
# pid), and why a worker can no longer be used, by connection. Worker side:
# the shards it keeps, by index token.
pending_release <- new.env(parent = emptyenv())
broken_workers <- new.env(parent = emptyenv())
shard_store <- new.env(parent = emptyenv())
token_count <- new.env(parent = emptyenv())

is_sharded <- function(x) inherits(x, "kelvor_sharded_index")

new_sharded <- function(state) {
  reg.finalizer(state, release_on_collect)
  structure(list(state = state, build = state$build,
                 distance = if (is.null(state$distance)) "l2" else state$distance),
            class = "kelvor_sharded_index")
}

release_on_collect <- function(state) queue_release(state$token, state$workers$key)

# Printing ----------------------------------------------------------------------

#' @method print kelvor_sharded_index
#' @export
print.kelvor_sharded_index <- function(x, ...) {
  state <- x$state
  shards <- state$shards
  kind <- index_kinds[[state$build]]
  cat(sprintf("<kelvor sharded index> \"%s\": %s, %d shard%s on %d worker%s\n", state$build,
              kind$label, nrow(shards), if (nrow(shards) == 1L) "" else "s",
              nrow(state$workers), if (nrow(state$workers) == 1L) "" else "s"))
  status <- tryCatch({
    check_usable(state)
    NULL
  }, error = function(e) conditionMessage(e))
  if (!is.null(status)) cat(sprintf("  unusable:   %s\n", status))
  cat(sprintf("  points:     %s (%s removed; ids 1 to %s)\n", format(sum(shards$points)),
              format(sum(shards$removed)), format(state$issued, scientific = FALSE)))
  cat(sprintf("  dimensions: %d\n", state$dims))
  cat(sprintf("  parameters: %s\n", format_params(state$params)))
  cat(sprintf("  distance:   \"%s\" (%s)\n", index_distance(x),
              distances[[index_distance(x)]]$label))
  memory <- shards$point_bytes + shards$structure_bytes
  shown <- seq_len(min(nrow(shards), 20L))
  columns <- list(shard = shown, worker = shards$worker[shown],
                  points = format(shards$points[shown], scientific = FALSE),
                  removed = format(shards$removed[shown], scientific = FALSE),
                  memory = vapply(memory[shown], format_bytes, ""))
  columns <- lapply(names(columns), function(name) {
    formatC(c(name, as.character(columns[[name]])), width = max(nchar(c(name, columns[[name]]))))
  })
  cat(paste0("  ", do.call(paste, columns)), sep = "\n")
  if (nrow(shards) > length(shown)) {
    cat(sprintf("  ... and %d more shards\n", nrow(shards) - length(shown)))
  }
  for (i in seq_len(nrow(state$workers))) {
    w <- state$workers[i, ]
    mine <- shards$worker == w$worker
    cat(sprintf("  worker %d: %s, pid %d; %d shard%s, %s\n", w$worker, w$host, w$pid, sum(mine),
                if (sum(mine) == 1L) "" else "s", format_bytes(sum(memory[mine]))))
  }
  invisible(x)
}

#' @export
dim.kelvor_sharded_index <- function(x) {
  c(as.integer(sum(x$state$shards$points)), x$state$dims)
}
