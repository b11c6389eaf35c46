# What runs on the workers once kelvor is loaded there: the entry each call
# sends, the operations on the shards a worker keeps, and their small tools.

# What the caller sends: small, so that each call carries little code.
worker_entry <- function(msg) worker_dispatch(msg)

# Runs one operation for the index `msg$token` and never fails, so that every
# worker's reply is read and the connections stay in step.
worker_dispatch <- function(msg) {
  release_shards(msg$release)
  reply <- list(token = msg$token, status = "ok")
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
                                                   list(cores = args$cores),
                                                   list(distance = args$distance))))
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
      save_index_file(held[[as.character(t$shard)]]$index, t$file, with_data = TRUE,
                      checksum = FALSE)
      c(shard_counts(t$shard, held[[as.character(t$shard)]]),
        list(md5 = unname(tools::md5sum(t$file))))
    })
  },

  load = function(task, args, token) {
    entries <- list()
    for (t in task) {
      check_checksum(t$file, t$shard, t$expect$md5)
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
      c(shard_counts(as.integer(s), entries[[s]]),
        list(params = entries[[s]]$index$params, distance = index_distance(entries[[s]]$index)))
    })
  }
)

# A shard file must be the one the manifest names, when it records a checksum.
check_checksum <- function(file, shard, md5) {
  if (is.na(md5) || !file.exists(file)) return(invisible())
  got <- unname(tools::md5sum(file))
  if (!identical(got, md5)) {
    stop(sprintf(paste("\"%s\" is not the file SaveIndex() wrote for shard %d: its MD5 checksum",
                       "is %s where the manifest records %s (the file was swapped with another,",
                       "replaced or changed since)"), file, shard, got, md5), call. = FALSE)
  }
}
