# Calls from the calling session to the workers: one message per worker,
# each reply checked, and what a worker that stopped or fell out of step
# leaves behind.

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
