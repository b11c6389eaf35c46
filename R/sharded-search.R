# Searching a sharded index: the query sent to every worker and the answers
# of its shards merged into one.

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

sharded_radius <- function(index, query, radius, max_neighbour, cores, checks, distance = "l2") {
  state <- index$state
  if (identical(state$build, "autotuned")) {
    stop(paste("`ref` is an autotuned index, which answers only k-NN searches: use",
               "Neighbour(), or build another kind for RadiusSearch()"), call. = FALSE)
  }
  query <- index_points(query, "query", index_arg = "the index `ref`", dims = state$dims)
  check_radius(radius, distance)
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
