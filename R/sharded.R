# Sharded indexes: the rows of a reference set split into shards, each kept
# as an index by a persistent R process of a `parallel` socket cluster. The
# caller keeps the cluster's handles and where each shard's points fall among
# the global ids; it sends queries to every worker at once and merges their
# answers. Everything travels through parallel::clusterApply().
#
# The R object is a list around an environment (reference semantics, as for
# single indexes) holding:
#   token     names this index's shards on the workers
#   cluster   the cluster given; `workers` describes the ones that hold shards
#   shards    one row per shard: its worker and its counts, as the worker
#             last reported them
#   segments  runs of consecutive global ids: shard, first global id, first
#             id in the shard, length; they partition 1 to `issued`
#   serial    the number of the last call, echoed by every reply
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
#'   memory for `ref` and for one more copy of it while the shards are sent;
#'   a worker, for twice its shard while it builds.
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
#' Before every call the calling session checks, without sending anything,
#' that each worker's connection is still open and holds no unexpected data;
#' every reply is checked to answer the call it was sent for. A worker that
#' has stopped (its R process killed, out of memory, or the cluster
#' stopped), or that no longer holds its shard (its R process restarted),
#' makes the call fail with an error that names the worker and says what to
#' do; so does every later call on the index, which stays unusable: start a
#' new cluster and reload the index from the directory `SaveIndex()` wrote
#' (`LoadIndex(dir, cluster = cl)`), or build it again. No answer is ever
#' returned without every shard's part. An error inside a worker (a search
#' that runs out of memory there, say) fails the call with that worker's
#' message and leaves every shard as it was.
#'
#' A call interrupted in the calling session (Ctrl-C) leaves the workers'
#' answers on their way: the cluster can no longer tell which call they
#' answer, so the index (and every other sharded index on those workers)
#' becomes unusable as above.
#'
#' @section Memory and lifetime:
#' Sharded indexes have reference semantics, like single ones. A worker
#' keeps its shards until the object is collected by R's garbage collector
#' in the calling session: the next call to that worker (by any sharded
#' index) then tells it to release them. Stopping the cluster releases
#' everything. An object restored from [saveRDS()] or a saved workspace has
#' no connection to the workers and fails, saying so.
#'
#' @section Saving and loading:
#' `SaveIndex(index, dir)` has every worker write its shards, with their
#' points, as index files `shard-1.idx`, `shard-2.idx`, ... into the
#' directory `dir` on its own machine (so `dir` must be a directory that
#' every worker can write, best a shared file system), and the calling
#' session writes the manifest `manifest.dcf` there: the kind, dimensions,
#' shards, their files and counts, and where their ids fall.
#' `LoadIndex(dir, cluster = cl)` loads the shards onto the workers of
#' `cl`, round robin, which may be more or fewer than the index was saved
#' from; ids stay as they were.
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

# Caller side: pending releases of collected indexes and workers known to be
# out of step, both by worker key (host and pid). Worker side: the shards it
# keeps, by index token.
pending_release <- new.env(parent = emptyenv())
broken_workers <- new.env(parent = emptyenv())
shard_store <- new.env(parent = emptyenv())
token_count <- new.env(parent = emptyenv())

is_sharded <- function(x) inherits(x, "kelvor_sharded_index")

# Building ------------------------------------------------------------------

# NeighbourIndex() with a cluster: `given` are the kind's parameters as given,
# `params` with the kind's defaults filled in.
sharded_build <- function(ref, build, given, params, cores, cluster, shards) {
  check_cluster(cluster)
  n <- nrow(ref)
  if (n > .Machine$integer.max) {
    stop("a sharded index holds at most 2147483647 ids", call. = FALSE)
  }
  shards <- if (is.null(shards)) {
    min(length(cluster), n)
  } else {
    check_whole(shards, "shards", min = 1L)
  }
  if (shards > n) {
    stop(sprintf("`shards` = %d is more than the %d rows of `ref`: every shard needs a row",
                 shards, n), call. = FALSE)
  }
  sizes <- n %/% shards + (seq_len(shards) <= n %% shards)
  first <- cumsum(c(0, sizes[-shards])) + 1
  worker_of <- (seq_len(shards) - 1L) %% length(cluster) + 1L
  seeds <- if (build %in% random_kinds) {
    sample.int(.Machine$integer.max, shards)
  } else {
    rep(NA_integer_, shards)
  }

  state <- new_state(cluster, sort(unique(worker_of)), build, params, cores, ncol(ref))
  state$shards <- data.frame(worker = worker_of, points = sizes, removed = 0, ids = sizes,
                             point_bytes = 0, structure_bytes = 0)
  state$segments <- cbind(shard = seq_len(shards), global = first, local = 1, count = sizes)
  state$issued <- n
  built <- FALSE
  # Shards built before a failure elsewhere are released at the next call.
  on.exit(if (!built) queue_release(state$token, state$workers$key), add = TRUE)

  tasks <- lapply(state$workers$worker, function(w) {
    lapply(which(worker_of == w), function(s) {
      rows <- seq.int(first[s], length.out = sizes[s])
      list(shard = s, rows = ref[rows, , drop = FALSE], seed = seeds[s], global = first[s])
    })
  })
  replies <- shard_call(state, "build", tasks,
                        list(build = build, params = given, cores = check_cores(cores),
                             rng = RNGkind()))
  record_shards(state, replies)
  built <- TRUE
  new_sharded(state)
}

new_sharded <- function(state) {
  reg.finalizer(state, release_on_collect)
  structure(list(state = state, build = state$build), class = "kelvor_sharded_index")
}

release_on_collect <- function(state) queue_release(state$token, state$workers$key)

# A fresh state whose workers `used` (positions in `cluster`) have loaded
# kelvor.
new_state <- function(cluster, used, build, params, cores, dims) {
  state <- new.env(parent = emptyenv())
  state$token <- new_token()
  state$cluster <- cluster
  state$build <- build
  state$params <- params
  state$cores <- cores
  state$dims <- as.integer(dims)
  state$serial <- 0
  state$failure <- NULL
  state$dir <- NULL
  state$workers <- setup_workers(cluster, used)
  state
}

# A name for an index's shards that no other index of any session shares,
# made without R's generator.
new_token <- function() {
  count <- if (is.null(token_count$n)) 1 else token_count$n + 1
  token_count$n <- count
  sprintf("%s-%d-%s-%d", Sys.info()[["nodename"]], Sys.getpid(),
          format(as.numeric(Sys.time()) * 1e6, scientific = FALSE), count)
}

check_cluster <- function(cluster) {
  if (!inherits(cluster, "SOCKcluster") || length(cluster) < 1L) {
    stop(paste("`cluster` must be a socket cluster made by parallel::makePSOCKcluster()",
               "(or parallel::makeCluster(type = \"PSOCK\")), with at least one worker"),
         call. = FALSE)
  }
  for (i in seq_along(cluster)) {
    if (!connection_live(cluster[[i]]$con)) {
      stop(sprintf(paste("worker %d of `cluster` has no open connection: the cluster was",
                         "stopped, or restored from a file; start one with",
                         "parallel::makePSOCKcluster()"), i), call. = FALSE)
    }
  }
}

# Has every worker of `used` load kelvor from the caller's library first, and
# notes who it is. The function sent must not need kelvor to be read.
setup_workers <- function(cluster, used) {
  setup <- worker_setup
  environment(setup) <- globalenv()
  lib <- dirname(getNamespaceInfo("kelvor", "path"))
  version <- getNamespaceVersion("kelvor")[[1L]]
  msgs <- rep(list(list(lib = lib)), length(used))
  replies <- exchange(cluster, used, msgs, setup, who = sprintf("worker %d", used))
  for (i in seq_along(used)) {
    r <- replies[[i]]
    if (nzchar(r$message)) {
      stop(sprintf("worker %d (pid %d on %s) cannot load kelvor: %s; install kelvor %s there",
                   used[i], r$pid, r$host, r$message, version), call. = FALSE)
    }
    if (!identical(r$version, version)) {
      stop(sprintf(paste("worker %d (pid %d on %s) has kelvor %s but this session has %s:",
                         "install the same version on every machine"),
                   used[i], r$pid, r$host, r$version, version), call. = FALSE)
    }
  }
  data.frame(worker = used, host = vapply(replies, `[[`, "", "host"),
             pid = vapply(replies, function(r) as.integer(r$pid), 1L),
             key = vapply(replies, function(r) paste(r$host, r$pid), ""),
             stringsAsFactors = FALSE)
}

worker_setup <- function(msg) {
  if (nzchar(msg$lib) && dir.exists(msg$lib)) .libPaths(c(msg$lib, .libPaths()))
  message <- tryCatch({
    loadNamespace("kelvor")
    ""
  }, error = function(e) conditionMessage(e))
  list(message = message,
       version = if (nzchar(message)) NA_character_ else getNamespaceVersion("kelvor")[[1L]],
       pid = Sys.getpid(), host = Sys.info()[["nodename"]])
}

# The counts each shard's worker reported.
record_shards <- function(state, replies) {
  for (reply in replies) {
    for (info in reply) {
      state$shards[info$shard, names(info$counts)] <- info$counts
    }
  }
}

# Searching -------------------------------------------------------------------

sharded_knn <- function(index, query, k, cores, checks, default_checks) {
  state <- index$state
  autotuned <- identical(state$build, "autotuned")
  if (autotuned && default_checks) checks <- -2L
  query <- index_points(query, "query", index_arg = "the index `ref`", dims = state$dims)
  k <- check_whole(k, "k", min = 1L)
  cores <- sharded_cores(state, cores)
  checks <- check_checks(checks, autotuned = autotuned)
  nq <- nrow(query)
  what <- knn_memory_what(k, nq)
  check_result_memory(as.double(nq) * k * (nrow(state$workers) + 1), 32, what)
  replies <- shard_call(state, "knn", NULL,
                        list(query = query, k = k, cores = cores, checks = checks))
  merge_knn(replies, k)
}

sharded_radius <- function(index, query, radius, max_neighbour, cores, checks) {
  state <- index$state
  if (identical(state$build, "autotuned")) {
    stop(paste("`ref` is an autotuned index, which answers only k-NN searches: use",
               "Neighbour(), or build another kind for RadiusSearch()"), call. = FALSE)
  }
  query <- index_points(query, "query", index_arg = "the index `ref`", dims = state$dims)
  check_radius(radius)
  max_neighbour <- check_whole(max_neighbour, "max_neighbour", min = 0L)
  cores <- sharded_cores(state, cores)
  checks <- check_checks(checks)
  cap <- if (max_neighbour >= sum(state$shards$points)) -1L else max_neighbour
  replies <- shard_call(state, "radius", NULL,
                        list(query = query, radius = as.double(radius), cap = cap,
                             cores = cores, checks = checks))
  found <- merge_found(replies, nrow(query), cap)
  by_query <- factor(rep.int(seq_len(nrow(query)), found$lengths), levels = seq_len(nrow(query)))
  list(indices = unname(split(found$indices, by_query)),
       distances = unname(split(found$distances, by_query)))
}

# A search's threads: its own `cores`, else the index's, else the option of
# the calling session; every worker uses that many.
sharded_cores <- function(state, cores) {
  if (is.null(cores) && !is.null(state$cores)) return(state$cores)
  check_cores(cores)
}

# The k nearest of several answers to the same queries (nq x k matrices of
# ids and distances): per row by distance, then by ascending id, unfilled
# slots last.
merge_knn <- function(parts, k) {
  d <- do.call(cbind, lapply(parts, `[[`, "distances"))
  id <- do.call(cbind, lapply(parts, `[[`, "indices"))
  nq <- nrow(d)
  m <- ncol(d)
  o <- order(rep.int(seq_len(nq), m), d, id, na.last = TRUE, method = "radix")
  # Row i's entries are o[(i - 1) * m + 1:m], nearest first.
  take <- o[rep((seq_len(nq) - 1L) * m, each = k) + rep.int(seq_len(k), nq)]
  list(indices = matrix(id[take], nq, k, byrow = TRUE),
       distances = matrix(d[take], nq, k, byrow = TRUE))
}

# The same for radius answers, each flat: `lengths` (one per query), then
# the ids and distances of all queries in turn. A negative `cap` keeps all.
merge_found <- function(parts, nq, cap) {
  q <- unlist(lapply(parts, function(p) rep.int(seq_len(nq), p$lengths)), use.names = FALSE)
  id <- unlist(lapply(parts, `[[`, "indices"), use.names = FALSE)
  d <- unlist(lapply(parts, `[[`, "distances"), use.names = FALSE)
  if (is.null(q)) return(list(lengths = integer(nq), indices = integer(0), distances = double(0)))
  o <- order(q, d, id, method = "radix")
  counts <- tabulate(q, nq)
  if (cap >= 0L) {
    o <- o[sequence(counts) <= cap]
    counts <- pmin(counts, cap)
  }
  list(lengths = counts, indices = id[o], distances = d[o])
}

# Adding and removing -----------------------------------------------------------

sharded_add <- function(index, points, rebuild_threshold) {
  state <- index$state
  points <- index_points(points, "points", index_arg = "`index`", dims = state$dims)
  check_rebuild_threshold(rebuild_threshold)
  n <- nrow(points)
  if (n == 0L) return(invisible(integer(0)))
  if (state$issued + n > .Machine$integer.max) {
    stop("a sharded index holds at most 2147483647 ids", call. = FALSE)
  }
  shard <- which.min(state$shards$points)
  worker <- state$shards$worker[shard]
  seed <- if (state$build %in% random_kinds) sample.int(.Machine$integer.max, 1L) else NA
  global <- state$issued + 1
  task <- list(list(shard = shard, rows = points, seed = seed, global = global,
                    threshold = as.double(rebuild_threshold)))
  replies <- shard_call(state, "add", list(task), list(rng = RNGkind()), which = worker,
                        stop_on_error = FALSE)
  value <- replies[[1L]]$value
  # Points the engine took keep their ids even when a rebuild after them
  # failed, as with a single index.
  if (!is.null(value$local)) {
    state$segments <- rbind(state$segments,
                            cbind(shard = shard, global = global, local = value$local, count = n))
    state$issued <- state$issued + n
  }
  record_shards(state, list(value$shards))
  stop_on_failures(state, replies, worker)
  invisible(seq.int(global, length.out = n))
}

sharded_remove <- function(index, ids) {
  state <- index$state
  check_ids(ids, state$issued, "index")
  ids <- unique(ids)
  seg <- state$segments
  j <- findInterval(ids, seg[, "global"])
  shard <- seg[j, "shard"]
  local <- seg[j, "local"] + (ids - seg[j, "global"])
  workers <- sort(unique(state$shards$worker[shard]))
  tasks <- lapply(workers, function(w) {
    mine <- unique(shard[state$shards$worker[shard] == w])
    lapply(mine, function(s) list(shard = s, ids = local[shard == s]))
  })
  if (!length(workers)) return(invisible(0L))
  replies <- shard_call(state, "remove", tasks, list(), which = workers)
  record_shards(state, lapply(replies, `[[`, "shards"))
  invisible(as.integer(sum(vapply(replies, `[[`, 1, "removed"))))
}

# Saving and loading --------------------------------------------------------------

manifest_name <- "manifest.dcf"
manifest_format <- "kelvor sharded index"

# Whether `path` is a directory written by SaveIndex() for a sharded index.
is_sharded_dir <- function(path) {
  is.character(path) && length(path) == 1L && !is.na(path) && dir.exists(path) &&
    file.exists(file.path(path, manifest_name))
}

shard_file <- function(shard, shards) {
  sprintf("shard-%0*d.idx", nchar(as.character(shards)), shard)
}

# SaveIndex() of a sharded index: each worker writes its shards with their
# points; the manifest is written last, so that a directory with a manifest
# holds every shard it names.
save_sharded_index <- function(index, dir) {
  state <- index$state
  check_usable(state)
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) || !nzchar(dir)) {
    stop("`file` must be the path of a directory, a single string", call. = FALSE)
  }
  if (file.exists(dir) && !dir.exists(dir)) {
    stop(sprintf("`file` (\"%s\") is a file: a sharded index is saved into a directory", dir),
         call. = FALSE)
  }
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  if (!dir.exists(dir)) stop(sprintf("cannot create the directory \"%s\"", dir), call. = FALSE)
  dir <- normalizePath(dir)
  count <- nrow(state$shards)
  tasks <- lapply(state$workers$worker, function(w) {
    lapply(which(state$shards$worker == w), function(s) {
      list(shard = s, file = file.path(dir, shard_file(s, count)))
    })
  })
  replies <- shard_call(state, "save", tasks, list())
  record_shards(state, replies)
  write_manifest(state, dir)
  state$dir <- dir
  invisible(dir)
}

write_manifest <- function(state, dir) {
  shards <- state$shards
  seg <- state$segments
  field <- function(key, value) sprintf("%s: %s", key, format(value, scientific = FALSE))
  head <- c(field("Format", manifest_format), field("Version", 1L),
            field("Build", state$build), field("Dimensions", state$dims),
            field("Ids", state$issued), field("Shards", nrow(shards)),
            if (!is.null(state$cores)) field("Cores", state$cores))
  records <- lapply(seq_len(nrow(shards)), function(s) {
    mine <- seg[seg[, "shard"] == s, , drop = FALSE]
    mine <- mine[order(mine[, "local"]), , drop = FALSE]
    runs <- paste(format(mine[, "local"], scientific = FALSE, trim = TRUE),
                  format(mine[, "global"], scientific = FALSE, trim = TRUE),
                  format(mine[, "count"], scientific = FALSE, trim = TRUE), collapse = ", ")
    c("", field("Shard", s), field("File", shard_file(s, nrow(shards))),
      field("Points", shards$points[s]), field("Removed", shards$removed[s]),
      field("Ids", shards$ids[s]), field("Segments", runs))
  })
  tmp <- file.path(dir, paste0(manifest_name, ".tmp"))
  writeLines(c(head, unlist(records)), tmp)
  if (!file.rename(tmp, file.path(dir, manifest_name))) {
    unlink(tmp)
    stop(sprintf("cannot write the manifest in \"%s\"", dir), call. = FALSE)
  }
}

# LoadIndex() of a directory written by SaveIndex() for a sharded index: its
# shards onto the workers of `cluster`, round robin.
load_sharded_index <- function(dir, cluster) {
  check_cluster(cluster)
  manifest <- read_manifest(dir)
  count <- nrow(manifest$shards)
  worker_of <- (seq_len(count) - 1L) %% length(cluster) + 1L
  state <- new_state(cluster, sort(unique(worker_of)), manifest$build, NULL, manifest$cores,
                     manifest$dims)
  state$shards <- data.frame(worker = worker_of, points = manifest$shards$points,
                             removed = manifest$shards$removed, ids = manifest$shards$ids,
                             point_bytes = 0, structure_bytes = 0)
  state$segments <- manifest$segments
  state$issued <- manifest$issued
  dir <- normalizePath(dir)
  loaded <- FALSE
  on.exit(if (!loaded) queue_release(state$token, state$workers$key), add = TRUE)
  seg <- manifest$segments
  tasks <- lapply(state$workers$worker, function(w) {
    lapply(which(worker_of == w), function(s) {
      mine <- seg[seg[, "shard"] == s, c("local", "global", "count"), drop = FALSE]
      list(shard = s, file = file.path(dir, manifest$shards$file[s]),
           seg = mine[order(mine[, "local"]), , drop = FALSE],
           expect = list(build = manifest$build, dims = manifest$dims,
                         points = manifest$shards$points[s], ids = manifest$shards$ids[s]))
    })
  })
  replies <- shard_call(state, "load", tasks, list())
  record_shards(state, replies)
  state$params <- replies[[1L]][[1L]]$params
  state$dir <- dir
  loaded <- TRUE
  new_sharded(state)
}

# The manifest, every field checked: it is read from a file.
read_manifest <- function(dir) {
  if (!is_sharded_dir(dir)) {
    stop(sprintf(paste("\"%s\" is not a directory written by SaveIndex() for a sharded index:",
                       "it has no %s"), dir, manifest_name), call. = FALSE)
  }
  path <- file.path(dir, manifest_name)
  bad <- function(why) {
    stop(sprintf("the manifest \"%s\" is damaged: %s", path, why), call. = FALSE)
  }
  m <- tryCatch(read.dcf(path), error = function(e) bad(conditionMessage(e)))
  dimnames(m) <- list(NULL, colnames(m))
  whole <- function(value, what, min = 0, max = .Machine$integer.max) {
    v <- suppressWarnings(as.numeric(value))
    if (length(v) != 1L || is.na(v) || v != trunc(v) || v < min || v > max) {
      bad(sprintf("%s is \"%s\"", what, value))
    }
    v
  }
  need <- c("Format", "Version", "Build", "Dimensions", "Ids", "Shards")
  if (nrow(m) < 2L || !all(need %in% colnames(m)) || anyNA(m[1L, need])) {
    bad(sprintf("its first record needs the fields %s", paste(need, collapse = ", ")))
  }
  if (m[1L, "Format"] != manifest_format || m[1L, "Version"] != "1") {
    bad("it is not a version 1 manifest of a sharded kelvor index")
  }
  build <- m[1L, "Build"][[1L]]
  if (!build %in% names(index_kinds)) bad(sprintf("no index kind is called \"%s\"", build))
  dims <- whole(m[1L, "Dimensions"], "Dimensions", min = 1)
  issued <- whole(m[1L, "Ids"], "Ids", min = 1)
  count <- whole(m[1L, "Shards"], "Shards", min = 1)
  cores <- if ("Cores" %in% colnames(m) && !is.na(m[1L, "Cores"])) {
    as.integer(whole(m[1L, "Cores"], "Cores"))
  }
  records <- m[-1L, , drop = FALSE]
  fields <- c("Shard", "File", "Points", "Removed", "Ids", "Segments")
  if (nrow(records) != count || !all(fields %in% colnames(records)) ||
      anyNA(records[, fields])) {
    bad(sprintf("it needs %s shard records with the fields %s", format(count),
                paste(fields, collapse = ", ")))
  }
  shard <- vapply(records[, "Shard"], whole, 1, "Shard", min = 1, max = count, USE.NAMES = FALSE)
  if (anyDuplicated(shard)) bad("a shard is listed twice")
  records <- records[order(shard), , drop = FALSE]
  files <- records[, "File"]
  if (!all(grepl("^[A-Za-z0-9][A-Za-z0-9._-]*$", files))) {
    bad("a shard's file is not a plain file name in the directory")
  }
  counts <- lapply(c(points = "Points", removed = "Removed", ids = "Ids"), function(f) {
    vapply(records[, f], whole, 1, f, USE.NAMES = FALSE)
  })
  if (any(counts$points + counts$removed != counts$ids)) {
    bad("a shard's points and removed points do not add up to its ids")
  }
  segments <- do.call(rbind, lapply(seq_len(count), function(s) {
    runs <- strsplit(trimws(strsplit(records[s, "Segments"], ",")[[1L]]), " +")
    if (!length(runs) || any(lengths(runs) != 3L)) bad("Segments are triples of whole numbers")
    runs <- matrix(vapply(unlist(runs), whole, 1, "a segment", min = 1, USE.NAMES = FALSE),
                   ncol = 3L, byrow = TRUE)
    # A shard's runs follow each other from its first id to its last.
    if (any(runs[, 1L] != cumsum(c(1, runs[-nrow(runs), 3L]))) ||
        sum(runs[, 3L]) != counts$ids[s]) {
      bad(sprintf("the segments of shard %d do not cover its ids", s))
    }
    cbind(shard = s, global = runs[, 2L], local = runs[, 1L], count = runs[, 3L])
  }))
  segments <- segments[order(segments[, "global"]), , drop = FALSE]
  if (any(segments[, "global"] != cumsum(c(1, segments[-nrow(segments), "count"]))) ||
      sum(segments[, "count"]) != issued) {
    bad("the segments do not cover the ids 1 to Ids once each")
  }
  list(build = build, dims = as.integer(dims), issued = issued, cores = cores,
       shards = data.frame(file = files, points = counts$points, removed = counts$removed,
                           ids = counts$ids, stringsAsFactors = FALSE),
       segments = segments)
}

# Calls to the workers ------------------------------------------------------------

# Runs the worker operation `op` on the workers `which` (by default every
# worker holding shards), worker i given `tasks[[i]]` and all of them `args`.
# Returns each reply's value; a worker that is gone, out of step or without
# its shards is an error, as is a failure inside a worker unless
# `stop_on_error` is FALSE (the replies then come back for the caller to
# record what they changed before it stops).
shard_call <- function(state, op, tasks, args, which = state$workers$worker,
                       stop_on_error = TRUE) {
  check_usable(state, which)
  keys <- state$workers$key[match(which, state$workers$worker)]
  state$serial <- state$serial + 1
  serial <- state$serial
  release <- lapply(keys, function(key) pending_release[[key]])
  msgs <- lapply(seq_along(which), function(i) {
    list(token = state$token, serial = serial, op = op, release = release[[i]],
         task = tasks[[i]], args = args)
  })
  replies <- exchange(state$cluster, which, msgs, worker_entry, who = worker_names(state, which),
                      keys = keys, state = state)
  for (i in seq_along(which)) {
    if (length(release[[i]])) {
      left <- setdiff(pending_release[[keys[i]]], release[[i]])
      if (length(left)) {
        pending_release[[keys[i]]] <- left
      } else {
        rm(list = keys[i], envir = pending_release)
      }
    }
  }
  stale <- !vapply(replies, function(r) {
    is.list(r) && identical(r$token, state$token) && identical(r$serial, serial)
  }, logical(1))
  if (any(stale)) {
    stop_broken(state, keys, sprintf(paste("%s answered another call than the one sent to it:",
                                           "its connection is out of step (after an interrupted",
                                           "call)"), worker_list(state, which[stale])))
  }
  lost <- vapply(replies, function(r) identical(r$status, "lost"), logical(1))
  if (any(lost)) {
    state$failure <- sprintf(paste("%s no longer %s the shards of this index (its R process was",
                                   "restarted, or kelvor reloaded there): %s"),
                             worker_list(state, which[lost]),
                             if (sum(lost) > 1L) "hold" else "holds", what_to_do(state))
    stop(state$failure, call. = FALSE)
  }
  if (stop_on_error) stop_on_failures(state, replies, which)
  if (stop_on_error) lapply(replies, `[[`, "value") else replies
}

stop_on_failures <- function(state, replies, which) {
  for (i in seq_along(replies)) {
    if (identical(replies[[i]]$status, "error")) {
      stop(sprintf("%s failed: %s", worker_names(state, which[i]), replies[[i]]$message),
           call. = FALSE)
    }
  }
}

# Sends msgs[[i]] through `fun` to worker which[i] of `cluster`, to all at
# once, and returns the replies. A worker that cannot be reached is an error
# naming it (`who`); the workers of a call that broke off are recorded as out
# of step, since answers may still be on their way to this session.
exchange <- function(cluster, which, msgs, fun, who, keys = NULL, state = NULL) {
  ready <- connections_ready(cluster, which)
  if (any(ready)) {
    stop_broken(state, keys[ready], sprintf(paste("%s has stopped: its connection is closed",
                                                  "(its R process ended: killed, out of memory,",
                                                  "or its machine went down)"),
                                            paste(who[ready], collapse = ", ")))
  }
  done <- FALSE
  on.exit(if (!done) {
    mark_broken(state, keys, sprintf(paste("a call to %s was interrupted before every worker",
                                           "answered: their answers may still arrive, so they",
                                           "are out of step with this session"),
                                     paste(who, collapse = ", ")))
  }, add = TRUE)
  replies <- tryCatch(parallel::clusterApply(cluster[which], msgs, fun), error = function(e) e)
  done <- TRUE
  if (!inherits(replies, "error")) return(replies)
  call <- conditionCall(replies)
  if (is.call(call) && is.name(call[[1L]]) &&
      as.character(call[[1L]]) %in% c("serialize", "unserialize")) {
    gone <- connections_ready(cluster, which)
    named <- if (any(gone)) paste(who[gone], collapse = ", ") else "a worker"
    stop_broken(state, keys, sprintf("%s stopped answering during a call (%s)", named,
                                     conditionMessage(replies)))
  }
  stop(sprintf("the call to %s failed: %s", paste(who, collapse = ", "),
               conditionMessage(replies)), call. = FALSE)
}

# Which of the workers `which` have something to read on their connection
# while no call is waiting for them: a closed connection, or a stray answer.
connections_ready <- function(cluster, which) {
  cons <- lapply(cluster[which], `[[`, "con")
  socketSelect(cons, write = FALSE, timeout = 0)
}

# A connection restored from a file keeps its number but its identity, an
# external pointer, comes back null; a closed one is no longer valid.
connection_live <- function(con) {
  id <- attr(con, "conn_id")
  if (is.null(id) || !isTRUE(.Call(C_kelvor_index_alive, id))) return(FALSE)
  isTRUE(tryCatch(isOpen(con), error = function(e) FALSE))
}

# Why the index cannot answer, checked before anything is sent.
check_usable <- function(state, which = state$workers$worker) {
  if (!is.null(state$failure)) stop(state$failure, call. = FALSE)
  live <- vapply(which, function(w) connection_live(state$cluster[[w]]$con), logical(1))
  if (!all(live)) {
    restored <- vapply(which, function(w) {
      id <- attr(state$cluster[[w]]$con, "conn_id")
      !is.null(id) && !isTRUE(.Call(C_kelvor_index_alive, id))
    }, logical(1))
    if (any(restored)) {
      stop(paste("this sharded index was restored from saveRDS() or a saved workspace, which",
                 "keeps no connection to its workers: save sharded indexes with",
                 "SaveIndex(index, dir) and read them back with LoadIndex(dir, cluster = cl)"),
           call. = FALSE)
    }
    state$failure <- sprintf("the cluster of this index was stopped (no open connection to %s): %s",
                             worker_list(state, which[!live]), what_to_do(state))
    stop(state$failure, call. = FALSE)
  }
  keys <- state$workers$key[match(which, state$workers$worker)]
  known <- unlist(mget(keys, envir = broken_workers, ifnotfound = list(NULL)), use.names = FALSE)
  if (length(known)) {
    state$failure <- sprintf("%s: %s", known[1L], what_to_do(state))
    stop(state$failure, call. = FALSE)
  }
}

# Records `why` for the workers `keys` (and the index) and stops with it.
stop_broken <- function(state, keys, why) {
  mark_broken(state, keys, why)
  if (is.null(state)) stop(sprintf("%s: start a new cluster", why), call. = FALSE)
  stop(state$failure, call. = FALSE)
}

mark_broken <- function(state, keys, why) {
  for (key in keys) broken_workers[[key]] <- why
  if (!is.null(state) && is.null(state$failure)) {
    state$failure <- sprintf("%s: %s", why, what_to_do(state))
  }
}

what_to_do <- function(state) {
  if (!is.null(state$dir)) {
    return(sprintf(paste("start a new cluster and reload the index as it was last saved,",
                         "with LoadIndex(\"%s\", cluster = cl)"), state$dir))
  }
  paste("start a new cluster and build the index again with NeighbourIndex(..., cluster = cl);",
        "an index saved with SaveIndex(index, dir) is reloaded with LoadIndex(dir, cluster = cl)")
}

worker_names <- function(state, which) {
  w <- state$workers[match(which, state$workers$worker), , drop = FALSE]
  sprintf("worker %d (pid %d on %s)", w$worker, w$pid, w$host)
}

worker_list <- function(state, which) {
  names <- worker_names(state, which)
  if (length(names) == 1L) names else paste(names, collapse = ", ")
}

# A collected index's shards are released by the next call to each worker.
queue_release <- function(token, keys) {
  for (key in keys) pending_release[[key]] <- c(pending_release[[key]], token)
}

# On the workers ------------------------------------------------------------------

# What the caller sends: small, so that each call carries little code.
worker_entry <- function(msg) worker_dispatch(msg)

# Runs one operation for the index `msg$token` and never fails, so that every
# worker's reply is read and the connections stay in step.
worker_dispatch <- function(msg) {
  release_shards(msg$release)
  reply <- list(token = msg$token, serial = msg$serial, status = "ok")
  op <- worker_ops[[msg$op]]
  if (is.null(op)) {
    reply$status <- "error"
    reply$message <- sprintf("this worker's kelvor has no operation \"%s\"", msg$op)
    return(reply)
  }
  if (!msg$op %in% c("build", "load") && is.null(shard_store[[msg$token]])) {
    reply$status <- "lost"
    return(reply)
  }
  value <- tryCatch(op(msg$task, msg$args, msg$token), error = function(e) e)
  if (inherits(value, "error")) {
    reply$status <- "error"
    reply$message <- conditionMessage(value)
  } else if (inherits(value, "shard_failure")) {
    reply$status <- "error"
    reply$message <- value$message
    reply$value <- value$value
  } else {
    reply$value <- value
  }
  reply
}

release_shards <- function(tokens) {
  held <- intersect(tokens, ls(shard_store, all.names = TRUE))
  if (length(held)) {
    rm(list = held, envir = shard_store)
    gc(FALSE)
  }
}

# A failure that still carries a value for the caller.
shard_failure <- function(message, value) {
  structure(list(message = message, value = value), class = "shard_failure")
}

# Local ids of a shard's index to global ids, through its runs (local, global,
# count) in ascending local order.
to_global <- function(local, seg) {
  j <- findInterval(local, seg[, "local"])
  global <- seg[j, "global"] + (local - seg[j, "local"])
  out <- as.integer(global)
  dim(out) <- dim(local)
  out
}

shard_counts <- function(shard, entry) {
  info <- index_info(entry$index)
  list(shard = shard, counts = c(points = info$points, removed = info$removed, ids = info$ids,
                                 point_bytes = info$point_bytes,
                                 structure_bytes = info$structure_bytes))
}

# Draws with R's generator from `seed`, under the caller's kinds, then puts
# the worker's own stream back.
with_seed <- function(seed, rng, expr) {
  if (is.na(seed)) return(expr)
  env <- globalenv()
  old_seed <- get0(".Random.seed", envir = env, inherits = FALSE)
  old_kind <- RNGkind()
  on.exit({
    suppressWarnings(RNGkind(old_kind[1L], old_kind[2L], old_kind[3L]))
    if (is.null(old_seed)) {
      if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env)
    } else {
      assign(".Random.seed", old_seed, envir = env)
    }
  })
  suppressWarnings(set.seed(seed, kind = rng[1L], normal.kind = rng[2L], sample.kind = rng[3L]))
  expr
}

store_shards <- function(token, entries) {
  held <- shard_store[[token]]
  if (is.null(held)) held <- list()
  held[names(entries)] <- entries
  shard_store[[token]] <- held
}

worker_ops <- list(
  build = function(task, args, token) {
    entries <- list()
    for (t in task) {
      index <- with_seed(t$seed, args$rng,
                         do.call(NeighbourIndex, c(list(t$rows, args$build), args$params,
                                                   list(cores = args$cores))))
      entries[[as.character(t$shard)]] <- list(
        index = index, seg = cbind(local = 1, global = t$global, count = nrow(t$rows)))
    }
    store_shards(token, entries)
    lapply(names(entries), function(s) shard_counts(as.integer(s), entries[[s]]))
  },

  knn = function(task, args, token) {
    parts <- lapply(shard_store[[token]], function(entry) {
      res <- Neighbour(args$query, entry$index, k = args$k, cores = args$cores,
                       checks = args$checks)
      list(indices = to_global(res$indices, entry$seg), distances = res$distances)
    })
    if (length(parts) == 1L) parts[[1L]] else merge_knn(parts, args$k)
  },

  radius = function(task, args, token) {
    parts <- lapply(shard_store[[token]], function(entry) {
      cap <- if (args$cap < 0L) dim(entry$index)[1L] else args$cap
      res <- RadiusSearch(args$query, entry$index, radius = args$radius, max_neighbour = cap,
                          cores = args$cores, checks = args$checks)
      list(lengths = lengths(res$indices),
           indices = to_global(unlist(res$indices, use.names = FALSE), entry$seg),
           distances = unlist(res$distances, use.names = FALSE))
    })
    if (length(parts) == 1L) parts[[1L]] else merge_found(parts, nrow(args$query), args$cap)
  },

  add = function(task, args, token) {
    t <- task[[1L]]
    key <- as.character(t$shard)
    entry <- shard_store[[token]][[key]]
    before <- index_info(entry$index)$ids
    failed <- tryCatch({
      with_seed(t$seed, args$rng, AddPoints(entry$index, t$rows, t$threshold))
      NULL
    }, error = function(e) conditionMessage(e))
    added <- index_info(entry$index)$ids - before
    local <- NULL
    if (added > 0) {
      local <- before + 1
      entry$seg <- rbind(entry$seg, cbind(local = local, global = t$global, count = added))
      store_shards(token, structure(list(entry), names = key))
    }
    value <- list(local = local, shards = list(shard_counts(t$shard, entry)))
    if (is.null(failed)) value else shard_failure(failed, value)
  },

  remove = function(task, args, token) {
    held <- shard_store[[token]]
    removed <- 0L
    for (t in task) removed <- removed + RemovePoints(held[[as.character(t$shard)]]$index, t$ids)
    list(removed = removed,
         shards = lapply(task, function(t) shard_counts(t$shard, held[[as.character(t$shard)]])))
  },

  save = function(task, args, token) {
    held <- shard_store[[token]]
    lapply(task, function(t) {
      dir.create(dirname(t$file), recursive = TRUE, showWarnings = FALSE)
      SaveIndex(held[[as.character(t$shard)]]$index, t$file, with_data = TRUE)
      shard_counts(t$shard, held[[as.character(t$shard)]])
    })
  },

  load = function(task, args, token) {
    entries <- list()
    for (t in task) {
      index <- LoadIndex(t$file)
      info <- index_info(index)
      e <- t$expect
      if (!identical(index$build, e$build) || info$dims != e$dims || info$ids != e$ids ||
          info$points != e$points) {
        stop(sprintf(paste("\"%s\" holds a \"%s\" index of %s points (ids 1 to %s) in %d",
                           "dimensions, not the shard the manifest describes"),
                     t$file, index$build, format(info$points), format(info$ids),
                     as.integer(info$dims)), call. = FALSE)
      }
      entries[[as.character(t$shard)]] <- list(index = index, seg = t$seg)
    }
    store_shards(token, entries)
    lapply(names(entries), function(s) {
      c(shard_counts(as.integer(s), entries[[s]]), list(params = entries[[s]]$index$params))
    })
  }
)

# Printing ----------------------------------------------------------------------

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
