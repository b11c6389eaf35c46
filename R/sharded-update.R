# Adding points to a sharded index and removing them, by global id.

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
  # A failed addition leaves the worker's shard as it was, so only the ids
  # of an addition that went through are recorded.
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
