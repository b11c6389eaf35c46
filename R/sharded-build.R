# Building a sharded index: the state of a new index, the cluster's workers
# set up with kelvor, and the shards sent to them.

# NeighbourIndex() with a cluster: `given` are the kind's parameters as given,
# `params` with the kind's defaults filled in.
sharded_build <- function(ref, build, given, params, cores, cluster, shards, distance = "l2") {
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
  state$distance <- distance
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
                             rng = RNGkind(), distance = distance))
  record_shards(state, replies)
  built <- TRUE
  new_sharded(state)
}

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
