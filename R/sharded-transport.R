# Calls from the calling session to the workers, over the cluster's sockets:
# every request carries a serial number that its reply brings back, replies
# left unread by an interrupted or timed-out call are read and dropped by the
# next call, and every wait has a time limit.

# Caller side, by connection: the serials of the requests whose replies are
# still unread, oldest first; and the count the serials are drawn from.
unread <- new.env(parent = emptyenv())
serial_count <- new.env(parent = emptyenv())

# Runs the worker operation `op` on the workers `which` (by default every
# worker holding shards), worker i given `tasks[[i]]` and all of them `args`.
# Returns each reply's value; a worker that is gone, silent past the time
# limit or without its shards is an error, as is a failure inside a worker
# unless `stop_on_error` is FALSE (the replies then come back for the caller
# to record what they changed before it stops).
shard_call <- function(state, op, tasks, args, which = state$workers$worker,
                       stop_on_error = TRUE) {
  check_usable(state, which)
  keys <- state$workers$key[match(which, state$workers$worker)]
  release <- lapply(keys, function(key) pending_release[[key]])
  msgs <- lapply(seq_along(which), function(i) {
    list(token = state$token, op = op, release = release[[i]], task = tasks[[i]], args = args)
  })
  replies <- exchange(state$cluster, which, msgs, worker_entry, who = worker_names(state, which),
                      long = op %in% long_ops, state = state,
                      changes = if (op %in% names(changing_ops)) changing_ops[[op]])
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

# The operations that may take as long as a build (AddPoints() may rebuild),
# and those that change shards the index keeps, by the function that calls them.
long_ops <- c("build", "load", "save", "add")
changing_ops <- c(add = "AddPoints()", remove = "RemovePoints()")

stop_on_failures <- function(state, replies, which) {
  for (i in seq_along(replies)) {
    if (identical(replies[[i]]$status, "error")) {
      stop(sprintf("%s failed: %s", worker_names(state, which[i]), replies[[i]]$message),
           call. = FALSE)
    }
  }
}

# Sends msgs[[i]] through `fun` to worker which[i] of `cluster`, to all at
# once, and returns the values of their replies. First it reads and drops the
# replies still owed from earlier calls. A worker that cannot be reached or
# stays silent past the time limit is an error naming it (`who`); when the
# call `changes` the shards of the index `state`, an answer that may have
# gone missing makes that index unusable.
exchange <- function(cluster, which, msgs, fun, who, long = FALSE, state = NULL,
                     changes = NULL) {
  nodes <- lapply(which, function(w) with_key(cluster[[w]]))
  limit <- time_limit(long)
  known <- unlist(mget(vapply(nodes, `[[`, "", "key"), envir = broken_workers,
                       ifnotfound = list(NULL)), use.names = FALSE)
  if (length(known)) stop_broken(state, NULL, known[1L])
  settle(nodes, who, limit, state)
  serials <- vapply(nodes, function(node) next_serial(), 1)
  sent <- 0L
  done <- FALSE
  on.exit(if (!done && sent > 0L && !is.null(changes)) {
    mark_changed(state, changes, who[seq_len(sent)])
  }, add = TRUE)
  until <- deadline(limit)
  for (i in seq_along(nodes)) {
    how <- send_request(nodes[[i]], fun, msgs[[i]], serials[i], until)
    if (how == "closed") stop_if_closed(state, nodes, seq_along(nodes) == i, who, "has stopped")
    if (how == "part") {
      stop_broken(state, nodes[[i]]$key,
                  sprintf(paste("%s stopped reading in the middle of a request, which was cut off",
                                "past its time limit: its connection is out of step for good"),
                          who[i]))
    }
    if (how == "none") stop_silent(state, who[i], limit, changes)
    sent <- i
  }
  got <- collect(nodes, serials, until)
  stop_if_closed(state, nodes, got$closed, who, "stopped answering during a call")
  if (any(got$silent)) stop_silent(state, who[got$silent], limit, changes)
  done <- TRUE
  for (i in seq_along(nodes)) {
    if (!isTRUE(got$replies[[i]]$success)) {
      stop(sprintf("the call to %s failed: %s", who[i], got$replies[[i]]$value), call. = FALSE)
    }
  }
  lapply(got$replies, `[[`, "value")
}

# Reads and drops the replies that `nodes` still owe from earlier calls,
# first for a second, then, saying so, until the time limit: a worker
# writing an old reply reads no new request until that reply is read.
settle <- function(nodes, who, limit, state) {
  until <- deadline(limit)
  first <- min(until, deadline(list(seconds = 1)))
  owed <- collect(nodes, rep(NA_real_, length(nodes)), first)
  stop_if_closed(state, nodes, owed$closed, who, "has stopped")
  if (!any(owed$silent)) return(invisible())
  late <- which(owed$silent)
  if (until > first) {
    message(sprintf(paste("waiting for %s to finish an earlier call (interrupted, or past its",
                          "time limit) before this one, up to %s; Ctrl-C stops waiting"),
                    paste(who[late], collapse = ", "), format_limit(limit)))
  }
  owed <- collect(nodes[late], rep(NA_real_, length(late)), until)
  stop_if_closed(state, nodes[late], owed$closed, who[late], "has stopped")
  if (any(owed$silent)) {
    stop(sprintf(paste("%s has not answered an earlier call (one interrupted, or past its time",
                       "limit) within %s: it is stopped or still busy with it; try again later,",
                       "or start a new cluster"),
                 paste(who[late][owed$silent], collapse = ", "), format_limit(limit)),
         call. = FALSE)
  }
}

stop_if_closed <- function(state, nodes, closed, who, what) {
  if (!any(closed)) return(invisible())
  stop_broken(state, vapply(nodes[closed], node_key, ""),
              sprintf(paste("%s %s: its connection is closed (its R process ended: killed, out of",
                            "memory, or its machine went down)"),
                      paste(who[closed], collapse = ", "), what))
}

stop_silent <- function(state, who, limit, changes) {
  why <- sprintf(paste("%s did not answer within %s: it is stopped, overloaded or cut off from",
                       "this session"), paste(who, collapse = ", "), format_limit(limit))
  if (!is.null(changes)) {
    stop(sprintf("%s; %s", why, mark_changed(state, changes, who)), call. = FALSE)
  }
  stop(sprintf(paste("%s. The index stays usable: the next call first reads and drops the",
                     "answer still to come, waiting for it up to its own time limit"), why),
       call. = FALSE)
}

# Marks the index unusable after a call that changes its shards went
# unanswered, and says why.
mark_changed <- function(state, changes, who) {
  if (is.null(state$failure)) {
    state$failure <- sprintf(paste("%s did not hear back from %s: the shards of this index may",
                                   "have changed there without this session knowing, so it can",
                                   "no longer be used: %s"),
                             changes, paste(who, collapse = ", "),
                             what_to_do(state, new_cluster = FALSE))
  }
  state$failure
}

# The time limit of a call, in seconds, and the option that sets it.
time_limit <- function(long = FALSE) {
  name <- if (long) "kelvor.build_timeout" else "kelvor.timeout"
  value <- getOption(name, if (long) 3600 else 300)
  if (!is.numeric(value) || length(value) != 1L || is.na(value) || value <= 0) {
    stop(sprintf("the option `%s` must be a positive number of seconds, or Inf for no limit",
                 name), call. = FALSE)
  }
  list(seconds = as.double(value), option = name)
}

format_limit <- function(limit) {
  sprintf("%s s (the limit set by options(%s = ))", format(limit$seconds), limit$option)
}

deadline <- function(limit) proc.time()[["elapsed"]] + limit$seconds

# Which of the connections `cons` can be read (or written) before `until`.
wait_for <- function(cons, until, write = FALSE) {
  timeout <- if (is.finite(until)) max(0, until - proc.time()[["elapsed"]])
  socketSelect(cons, write = write, timeout = timeout)
}

next_serial <- function() {
  serial_count$n <- if (is.null(serial_count$n)) 1 else serial_count$n + 1
  serial_count$n
}

# A connection's identity for the whole session (numbers are reused).
con_key <- function(node) format(attr(node$con, "conn_id"))

# A node that carries its key, which takes a while to make.
with_key <- function(node) {
  node$key <- con_key(node)
  node
}

node_key <- function(node) if (is.null(node$key)) con_key(node) else node$key

owes <- function(node) length(unread[[node_key(node)]]) > 0L

# Writes the request to run fun(arg) to `node` as parallel's workers read
# it, tagged `serial`, which the reply carries back. Waits for room on the
# socket until `until`, in pieces, so that a stopped worker cannot hold the
# caller. Interrupts wait until the request is written: a request cut off
# half way would put the connection out of step for good. Returns "whole",
# "none" (no room in time), "part" (cut off in time) or "closed".
send_request <- function(node, fun, arg, serial = next_serial(),
                         until = deadline(time_limit())) {
  data <- list(fun = fun, args = list(arg), return = TRUE, tag = serial)
  bytes <- serialize(list(type = "EXEC", data = data, tag = NULL), NULL,
                     xdr = !inherits(node, "SOCK0node"))
  key <- node_key(node)
  suspendInterrupts({
    how <- write_pieces(node$con, bytes, until)
    if (how == "whole") unread[[key]] <- c(unread[[key]], serial)
  })
  how
}

write_pieces <- function(con, bytes, until, size = 65536L) {
  # Most requests fit in one piece, taken as it is.
  src <- if (length(bytes) > size) rawConnection(bytes)
  if (!is.null(src)) on.exit(close(src))
  written <- FALSE
  repeat {
    piece <- if (!is.null(src)) readBin(src, raw(), size) else if (!written) bytes else raw()
    if (!length(piece)) return("whole")
    if (!wait_for(list(con), until, write = TRUE)) return(if (written) "part" else "none")
    ok <- tryCatch({
      writeBin(piece, con)
      TRUE
    }, error = function(e) FALSE)
    if (!ok) return("closed")
    written <- TRUE
  }
}

# Reads one reply from `node` and crosses it off, with the replies before it
# that were never read; NULL once the connection is closed. Interrupts wait
# until the reply is read whole.
read_reply <- function(node) {
  key <- node_key(node)
  suspendInterrupts({
    reply <- tryCatch(unserialize(node$con), error = function(e) NULL)
    if (is.null(reply)) {
      unread[[key]] <- NULL
    } else {
      owed <- unread[[key]]
      at <- if (is.list(reply) && is.numeric(reply$tag)) match(reply$tag[1L], owed) else NA
      if (!is.na(at)) unread[[key]] <- owed[-seq_len(at)]
    }
  })
  reply
}

# Reads what `nodes` send until node i has given the reply tagged want[i]
# (NA: until it owes nothing and nothing more is waiting), dropping any
# other, or until `until`. Returns the replies wanted, and which connections
# closed and which workers are still silent.
collect <- function(nodes, want, until) {
  n <- length(nodes)
  cons <- lapply(nodes, `[[`, "con")
  replies <- vector("list", n)
  closed <- logical(n)
  # A connection that owes nothing but can be read is closed or holds a stray reply.
  waiting <- vapply(nodes, owes, logical(1)) | !is.na(want) | socketSelect(cons, timeout = 0)
  while (any(waiting)) {
    ready <- wait_for(cons[waiting], until)
    if (!any(ready)) break
    for (i in which(waiting)[ready]) {
      reply <- read_reply(nodes[[i]])
      if (is.null(reply)) {
        closed[i] <- TRUE
        waiting[i] <- FALSE
      } else if (!is.na(want[i])) {
        if (is.list(reply) && identical(reply$tag, want[i])) {
          replies[[i]] <- reply
          waiting[i] <- FALSE
        }
      } else {
        waiting[i] <- owes(nodes[[i]]) || socketSelect(cons[i], timeout = 0)
      }
    }
  }
  list(replies = replies, closed = closed, silent = waiting)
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
      # Serialized (saveRDS(), a workspace, a transfer to another process):
      # only its description travels, never its shards.
      stop(sprintf(paste("this sharded index was read back from a serialized copy, which keeps",
                         "its description but no connection to the workers holding its shards:",
                         "%s"), what_to_do(state, new_cluster = FALSE)), call. = FALSE)
    }
    state$failure <- sprintf("the cluster of this index was stopped (no open connection to %s): %s",
                             worker_list(state, which[!live]), what_to_do(state))
    stop(state$failure, call. = FALSE)
  }
  keys <- vapply(which, function(w) con_key(state$cluster[[w]]), "")
  known <- unlist(mget(keys, envir = broken_workers, ifnotfound = list(NULL)), use.names = FALSE)
  if (length(known)) {
    state$failure <- sprintf("%s: %s", known[1L], what_to_do(state))
    stop(state$failure, call. = FALSE)
  }
}

# Records `why` for the connections `keys` (and the index) and stops with it.
stop_broken <- function(state, keys, why) {
  for (key in keys) broken_workers[[key]] <- why
  if (is.null(state)) stop(sprintf("%s: start a new cluster", why), call. = FALSE)
  if (is.null(state$failure)) state$failure <- sprintf("%s: %s", why, what_to_do(state))
  stop(state$failure, call. = FALSE)
}

what_to_do <- function(state, new_cluster = TRUE) {
  start <- if (new_cluster) "start a new cluster and " else ""
  if (!is.null(state$dir)) {
    return(sprintf(paste("%sreload the index as it was last saved, with",
                         "LoadIndex(\"%s\", cluster = cl)"), start, state$dir))
  }
  sprintf(paste("%sbuild the index again with NeighbourIndex(..., cluster = cl); an index",
                "saved with SaveIndex(index, dir) is reloaded with LoadIndex(dir, cluster = cl)"),
          start)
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
