# Sharded indexes on local workers against the same index in one process:
# build and query time of an exact k-d tree and an approximate k-means tree
# at n = 1e6 and 1e7 (d = 3), and of the k-means tree at n = 1e6 (d = 32),
# over 2 and 4 workers of a socket cluster on this machine (one thread each)
# against one process with 1, 2 and 4 threads; the bytes each query batch
# sends and receives; and a model, fitted to these figures, of how query time
# and memory per machine scale with the number of machines.
#
# Run from the repository root: Rscript bench/sharded.R
# Writes bench/results/sharded.csv and bench/results/sharded.md (with
# BENCH_QUICK=1, a tenth of every size, into bench/results/quick/).

source(file.path("bench", "common.R"))

sharded_settings <- function(quick) {
  f <- if (quick) 0.1 else 1
  list(datasets = list(list(n = 1e6 * f, d = 3L, nq = 1e5 * f, kinds = c("exact", "approx")),
                       list(n = 1e7 * f, d = 3L, nq = 1e5 * f, kinds = c("exact", "approx")),
                       list(n = 1e6 * f, d = 32L, nq = 1e4 * f, kinds = "approx")),
       workers = c(2L, 4L), threads = c(1L, 2L, 4L), k = 10L, truth_rows = 1000L)
}

# The approximate search examines `checks` points per shard (per index in one
# process): 64 at d = 3 and 1024 at d = 32 give a recall near 0.9 in one
# process on these data.
sharded_kinds <- list(
  exact = list(build = "kdtree", params = list(), checks = function(d) -1L),
  approx = list(build = "kmeans", params = list(branching = 32L, iterations = 3L),
                checks = function(d) if (d <= 3L) 64L else 1024L))

recall_at <- function(found, truth) {
  hits <- vapply(seq_len(nrow(truth)), function(i) sum(found[i, ] %in% truth[i, ]), numeric(1))
  sum(hits) / length(truth)
}

index_bytes <- function(index) {
  info <- kelvor:::index_info(index)
  info$point_bytes + info$structure_bytes
}

# Bytes of one query batch on the wire for one worker, as the socket cluster
# serializes them: the call with its queries, and the worker's answer.
batch_bytes <- function(index, query, k, checks) {
  state <- index$state
  msg <- list(token = state$token, serial = -1, op = "knn", release = NULL, task = NULL,
              args = list(query = query, k = k, cores = 1L, checks = checks))
  sent <- length(serialize(list(type = "EXEC", data = list(fun = kelvor:::worker_entry,
                                                           args = list(msg), return = TRUE,
                                                           tag = NULL)), NULL))
  reply <- parallel::clusterCall(state$cluster[state$workers$worker[1L]], kelvor:::worker_entry,
                                 msg)[[1L]]
  received <- length(serialize(list(type = "VALUE", value = reply, success = TRUE,
                                    time = proc.time() - proc.time(), tag = NULL), NULL))
  c(sent = sent, received = received)
}

run_dataset <- function(ds, s, clusters) {
  log_msg("n = %s, d = %d: data", fmt_n(ds$n), ds$d)
  dat <- make_case_data("clustered", ds$n, ds$nq, ds$d, seed = 20261223L)
  k <- s$k
  tr <- seq_len(min(s$truth_rows, ds$nq))
  truth <- if (!"exact" %in% ds$kinds) {
    Neighbour(dat$query[tr, , drop = FALSE], dat$ref, k, build = "linear", cores = 4L)$indices
  }
  rows <- list()
  for (kind_name in ds$kinds) {
    kind <- sharded_kinds[[kind_name]]
    checks <- kind$checks(ds$d)
    one_process <- NULL
    add <- function(method, workers, threads, build, query, merge, bytes, memory, res) {
      if (is.null(truth)) truth <<- res$indices[tr, , drop = FALSE]
      if (is.null(one_process)) one_process <<- res$distances
      rows[[length(rows) + 1L]] <<- data.frame(
        n = ds$n, d = ds$d, nq = ds$nq, k = k, kind = kind_name, build_kind = kind$build,
        checks = checks, method = method, workers = workers, threads = threads,
        build = build, query = query, merge = merge,
        sent = bytes[["sent"]], received = bytes[["received"]],
        batch_bytes = workers * (bytes[["sent"]] + bytes[["received"]]),
        memory_per_machine = memory, recall = recall_at(res$indices[tr, , drop = FALSE], truth),
        same_distances = if (kind_name == "exact") identical(res$distances, one_process) else NA,
        stringsAsFactors = FALSE)
    }
    for (threads in s$threads) {
      b <- time_call(function() {
        set.seed(1)
        do.call(NeighbourIndex, c(list(dat$ref, kind$build), kind$params, list(cores = threads)))
      }, max_reps = 1L)
      index <- b$value
      q <- time_call(function() Neighbour(dat$query, index, k, cores = threads, checks = checks))
      add(sprintf("one process, %d thread%s", threads, if (threads == 1L) "" else "s"), 1L,
          threads, b$time, q$time, NA_real_, c(sent = 0, received = 0), index_bytes(index),
          q$value)
      log_msg("  %s one process %d threads: build %s, query %s", kind_name, threads,
              fmt_time(b$time), fmt_time(q$time))
      rm(index, b)
      invisible(gc(FALSE))
    }
    for (p in s$workers) {
      cl <- clusters[[as.character(p)]]
      b <- time_call(function() {
        set.seed(1)
        do.call(NeighbourIndex, c(list(dat$ref, kind$build), kind$params,
                                  list(cores = 1L, cluster = cl)))
      }, max_reps = 1L)
      index <- b$value
      q <- time_call(function() Neighbour(dat$query, index, k, cores = 1L, checks = checks))
      m <- time_call(function() kelvor:::merge_knn(rep(list(q$value), p), k))
      memory <- with(index$state$shards, max(tapply(point_bytes + structure_bytes, worker, sum)))
      add(sprintf("%d workers, 1 thread each", p), p, 1L, b$time, q$time, m$time,
          batch_bytes(index, dat$query, k, checks), memory, q$value)
      log_msg("  %s %d workers: build %s, query %s (merge %s)", kind_name, p, fmt_time(b$time),
              fmt_time(q$time), fmt_time(m$time))
      rm(index, b)
      invisible(gc(FALSE))
    }
  }
  do.call(rbind, rows)
}

fmt_mb <- function(bytes) sprintf("%.1f MB", bytes / 2^20)

# The model: a batch of nq queries on p machines costs the search of one
# shard of n / p points by every worker at once, the caller's merge of p * k
# candidates per query, and the bytes p * (sent + received) through the
# caller's network link.
fit_model <- function(res) {
  one <- res[res$method == "one process, 1 thread" & res$d == 3L, ]
  # t(n) = t(n0) + b * log2(n / n0), through the one-thread runs at the two
  # sizes, n0 the larger
  fits <- lapply(split(one, one$kind), function(x) {
    x <- x[order(x$n), ]
    per_query <- x$query / x$nq
    slope <- if (nrow(x) > 1L) diff(range(per_query)) / diff(log2(range(x$n))) else 0
    if (per_query[nrow(x)] < per_query[1L]) slope <- -slope
    c(n0 = x$n[nrow(x)], t0 = per_query[nrow(x)], b = slope)
  })
  shards <- res[res$workers > 1L & res$d == 3L, ]
  merge_ns <- stats::median(shards$merge / (shards$nq * shards$k * shards$workers)) * 1e9
  # bytes per query and per worker beyond the batch's fixed part
  per_query_bytes <- stats::median((shards$sent + shards$received) / shards$nq)
  struct <- with(one, tapply(memory_per_machine / n - 8 * d, kind, stats::median))
  list(fits = fits, merge_ns = merge_ns, per_query_bytes = per_query_bytes, structure = struct)
}

model_lines <- function(res, model) {
  n <- 1e9
  nq <- 1e5
  k <- 10
  cores <- 16
  link <- 1.25e9   # bytes per second: a 10 Gbit/s link
  p <- c(4, 8, 16, 32, 64)
  predict <- function(kind) {
    f <- model$fits[[kind]]
    search <- nq * (f[["t0"]] + f[["b"]] * log2(n / p / f[["n0"]])) / cores
    merge <- nq * k * p * model$merge_ns / 1e9
    net <- p * nq * model$per_query_bytes / link
    data.frame(machines = p,
               `memory per machine` = sprintf("%.1f GB", n / p * (24 + model$structure[[kind]]) / 1e9),
               `search (workers)` = fmt_time(search), `merge (caller)` = fmt_time(merge),
               `network (caller's link)` = fmt_time(net), `batch total` = fmt_time(search + merge + net),
               check.names = FALSE)
  }
  fe <- model$fits$exact
  fa <- model$fits$approx
  checks_d3 <- res$checks[res$kind == "approx" & res$d == 3L][1L]
  checked <- check_model(res, model)
  c("## Scaling model",
    "",
    "A sharded search sends the whole query batch to every worker, and every worker searches its own shard for every query; the caller then merges p × k candidates per query. So for p machines with c cores each and a batch of nq queries:",
    "",
    "* query time ≈ nq · t(n / p) / c + nq · k · p · m + p · nq · b / B,",
    "* memory per machine ≈ (n / p) · (8 d + s) bytes, and twice the shard for a moment while it is built;",
    "",
    "where t(n) is the one-thread time per query on an index of n points, m the caller's merge time per candidate, b the bytes per query and worker on the wire, B the bandwidth of the caller's link and s the index structure per point. Fitted to the runs above (d = 3, k = 10):",
    "",
    sprintf("* k-d tree, exact: t(n) ≈ %.2f µs at n = %s, %+.2f µs per doubling of n; k-means tree at %d checks: %.2f µs at n = %s, %+.2f µs per doubling (one process, one thread, the two sizes above; the R call's own cost included);",
            fe[["t0"]] * 1e6, fmt_n(fe[["n0"]]), fe[["b"]] * 1e6, checks_d3,
            fa[["t0"]] * 1e6, fmt_n(fa[["n0"]]), fa[["b"]] * 1e6),
    sprintf("* m ≈ %.0f ns per candidate (the caller's merge, R's radix sort);", model$merge_ns),
    sprintf("* b ≈ %.0f bytes per query and worker (24 bytes of coordinates out, 10 ids and distances back, 120 bytes, plus serialization);",
            model$per_query_bytes),
    sprintf("* s ≈ %.0f bytes per point for the k-d tree (its reordered copy of the points) and %.0f for the k-means tree.",
            model$structure[["exact"]], model$structure[["approx"]]),
    "",
    "What follows: the search term shrinks only with log(n / p), since every shard answers every query, while the merge and the network grow with p. Sharding buys memory, not query speed: memory per machine falls as 1 / p, and the time of a batch stays about that of one machine holding everything, until the caller's merge and link dominate. For more queries per second, put a full copy on each machine and split the queries instead (possible whenever one copy fits).",
    "",
    sprintf("Extrapolated for n = 1e9 points in d = 3 (24 GB of coordinates), batches of %s queries, k = %d, %d cores per machine and a 10 Gbit/s link at the caller:", fmt_n(nq), k, cores),
    "",
    "### k-d tree, exact", "", md_table(predict("exact")), "",
    sprintf("### k-means tree, %d checks per shard", checks_d3), "", md_table(predict("approx")), "",
    "The model against the local runs above (d = 3; one thread per worker, loopback, so c = 1 and no network term; the merge as measured):",
    "", md_table(checked$table), "",
    sprintf(paste("The runs take %.1f to %.1f times what the model says: it leaves out the",
                  "serialization of the batch to each worker in turn and of the answers back, the",
                  "workers share this machine's cores and memory bandwidth with each other and",
                  "with its other work, and a search with fixed `checks` costs less on a small",
                  "shard than the logarithm fitted between two sizes says. Read the extrapolation",
                  "for which term grows with the number of machines, not to the millisecond."),
            min(checked$ratio), max(checked$ratio)))
}

check_model <- function(res, model) {
  x <- res[res$workers > 1L & res$d == 3L, ]
  predicted <- vapply(seq_len(nrow(x)), function(i) {
    f <- model$fits[[x$kind[i]]]
    x$nq[i] * (f[["t0"]] + f[["b"]] * log2(x$n[i] / x$workers[i] / f[["n0"]])) + x$merge[i]
  }, numeric(1))
  list(table = data.frame(index = ifelse(x$kind == "exact", "k-d tree", "k-means tree"),
                          n = fmt_n(x$n), workers = x$workers, `model` = fmt_time(predicted),
                          measured = fmt_time(x$query), check.names = FALSE),
       ratio = x$query / predicted)
}

write_results <- function(res, out, elapsed, load) {
  utils::write.csv(res, file.path(out, "sharded.csv"), row.names = FALSE)
  model <- fit_model(res)
  blocks <- lapply(split(res, list(res$kind, res$n, res$d), drop = TRUE), function(x) {
    tab <- data.frame(method = x$method, build = fmt_time(x$build), `query batch` = fmt_time(x$query),
                      `of which merge` = ifelse(is.na(x$merge), "—", fmt_time(x$merge)),
                      `bytes per batch` = ifelse(x$workers == 1L, "—", fmt_mb(x$batch_bytes)),
                      `memory per machine` = fmt_mb(x$memory_per_machine),
                      recall = sprintf("%.3f", x$recall), check.names = FALSE)
    title <- sprintf("### %s, n = %s, d = %d, %s queries, k = %d%s", 
                     if (x$kind[1L] == "exact") "k-d tree (exact)" else "k-means tree (approximate)",
                     fmt_n(x$n[1L]), x$d[1L], fmt_n(x$nq[1L]), x$k[1L],
                     if (x$kind[1L] == "approx") sprintf(", checks = %d", x$checks[1L]) else "")
    same <- x$same_distances[x$workers > 1L]
    note <- if (x$kind[1L] == "exact") {
      sprintf("Sharded distances identical to the one-process answer: %s.",
              if (all(same)) "yes, for every query" else "NO")
    }
    c(title, "", md_table(tab), "", note, if (!is.null(note)) "")
  })
  lines <- c("# Sharded indexes on one machine",
             "",
             sprintf("Produced by `Rscript bench/sharded.R` in %.1f minutes. %s", elapsed / 60, machine_note()),
             sprintf("The machine is shared with other work: load average %s when the run started.", load),
             "",
             "Workers are R processes of a socket cluster on this machine (`parallel::makePSOCKcluster()`, with `socketOptions = \"no-delay\"` on both ends), one search thread each, so \"2 workers\" uses 2 threads in all, like \"one process, 2 threads\". Build times include cutting `ref` into shards and sending them; query times are a whole `Neighbour()` call on the index, the merge of the workers' answers in the calling session included (also timed alone). Bytes per batch: what the socket cluster sends to all workers and receives back for one query batch. Memory per machine: the index memory of the largest worker (its points and structure). Recall: of the first 1000 queries against the exact answer. Clustered data (`make_case_data()` in `bench/common.R`).",
             "",
             unlist(blocks, use.names = FALSE),
             model_lines(res, model))
  writeLines(lines, file.path(out, "sharded.md"))
  invisible(lines)
}

main <- function() {
  quick <- bench_quick()
  s <- sharded_settings(quick)
  out <- results_dir()
  load <- tryCatch(paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3], collapse = " "),
                   error = function(e) "unknown")
  t0 <- now()
  # Without TCP_NODELAY on both ends a socket cluster waits for delayed
  # acknowledgements, tens of milliseconds per batch.
  options(socketOptions = "no-delay")
  clusters <- lapply(s$workers, function(p) {
    parallel::makePSOCKcluster(p, rscript_args = c("-e", shQuote("options(socketOptions = 'no-delay')")))
  })
  names(clusters) <- as.character(s$workers)
  on.exit(lapply(clusters, parallel::stopCluster), add = TRUE)
  res <- do.call(rbind, lapply(s$datasets, run_dataset, s = s, clusters = clusters))
  write_results(res, out, now() - t0, load)
  log_msg("written to %s", out)
}

if (sys.nframe() == 0L) main()
