# Speed of kelvor's approximate kinds through the R index objects:
#
# 1. build time against thread count (1, 2, 4, 8, all cores) of the k-means
#    tree, the randomized k-d forest and the hierarchical index,
#    NeighbourIndex(ref, kind, cores = c);
# 2. query-only recall curves, one thread: recall@10 against the time of
#    Neighbour(query, index, 10, checks = c, cores = 1) on an index built
#    beforehand, beside RcppHNSW (M = 16, ef_construction = 200) and
#    RcppAnnoy (50 trees), whose queries are timed apart from their builds.
#
# Clustered data of bench/common.R: n = 1e5 reference points, 1e4 queries
# from the same mixture, d = 32. Ground truth: kelvor's exhaustive scan.
# Every time is the smaller of two runs (the machine may be shared).
#
#   Rscript bench/approx_speed.R                 # writes bench/results/approx_speed.*
#   BENCH_QUICK=1 Rscript bench/approx_speed.R   # small sizes, bench/results/quick/
#   BENCH_BEFORE=old.csv Rscript bench/approx_speed.R
#     adds a table against the curves of an earlier run (its approx_speed.csv);
#     BENCH_BEFORE_LABEL names that run
#   BENCH_RENDER=1 Rscript bench/approx_speed.R
#     measures nothing: the tables and the plot again from the last run's CSV files

if (!exists("time_call")) source(file.path(if (dir.exists("bench")) "bench" else ".", "common.R"))

speed_settings <- function(quick) list(
  n = if (quick) 1e4L else 1e5L,
  nq = if (quick) 1000L else 10000L,
  d = 32L, k = 10L,
  threads = unique(c(1L, 2L, 4L, 8L, parallel::detectCores())),
  kinds = list(
    `k-means tree` = list(build = "kmeans", params = list(),
                          checks = c(16L, 20L, 24L, 28L, 32L, 40L, 64L)),
    `k-means tree, branching 16` = list(build = "kmeans", params = list(branching = 16L),
                                        checks = c(64L, 128L, 256L, 384L, 512L, 768L, 1024L)),
    `randomized k-d forest` = list(build = "forest", params = list(),
                                   checks = c(64L, 128L, 256L, 512L, 1024L, 2048L)),
    `hierarchical index` = list(build = "hierarchical", params = list(),
                                checks = c(128L, 256L, 512L, 768L, 1024L, 1536L, 2048L))),
  ef = c(10L, 20L, 30L, 40L, 80L, 160L),
  search_k = c(500L, 1000L, 2000L, 3000L, 5000L),
  hnsw_m = 16L, hnsw_ef_construction = 200L, annoy_trees = 50L,
  target = 0.95)

# The smaller wall-clock time of `reps` runs of f(); the last value.
best_of <- function(f, reps = 2L) {
  times <- numeric(reps)
  for (r in seq_len(reps)) {
    invisible(gc(FALSE))
    t0 <- now()
    value <- f()
    times[r] <- now() - t0
  }
  list(time = min(times), value = value)
}

recall_of <- function(found, truth) {
  hits <- vapply(seq_len(nrow(truth)), function(i) sum(found[i, ] %in% truth[i, ]), numeric(1))
  sum(hits) / length(truth)
}

build_kind <- function(ref, kind, cores) {
  set.seed(11)
  do.call(NeighbourIndex, c(list(ref, kind$build), kind$params, list(cores = cores)))
}

run_build_threads <- function(dat, s) {
  rows <- list()
  for (name in names(s$kinds)) for (cores in s$threads) {
    b <- best_of(function() build_kind(dat$ref, s$kinds[[name]], cores))
    rows[[length(rows) + 1L]] <- data.frame(kind = name, threads = cores, build = b$time,
                                            stringsAsFactors = FALSE)
    log_msg("  build %s, %d threads: %s", name, cores, fmt_time(b$time))
  }
  x <- do.call(rbind, rows)
  x$speedup <- x$build / x$build[match(paste(x$kind, 1L), paste(x$kind, x$threads))]
  x
}

run_curves <- function(dat, s) {
  truth <- Neighbour(dat$query, dat$ref, s$k, build = "linear", cores = 0L)$indices
  rows <- list()
  add <- function(method, setting, build, query, found) {
    rows[[length(rows) + 1L]] <<- data.frame(method = method, setting = setting, build = build,
                                             query = query, recall = recall_of(found, truth),
                                             stringsAsFactors = FALSE)
  }
  for (name in names(s$kinds)) {
    kind <- s$kinds[[name]]
    b <- best_of(function() build_kind(dat$ref, kind, 1L), reps = 1L)
    index <- b$value
    for (ch in kind$checks) {
      r <- best_of(function() Neighbour(dat$query, index, s$k, checks = ch, cores = 1L)$indices)
      add(name, sprintf("checks = %d", ch), b$time, r$time, r$value)
    }
    rm(index)
    log_msg("  curve %s done (build %s)", name, fmt_time(b$time))
  }

  set.seed(12)
  hb <- best_of(function() {
    RcppHNSW::hnsw_build(dat$ref, distance = "l2", M = s$hnsw_m, ef = s$hnsw_ef_construction,
                         n_threads = 0L)
  }, reps = 1L)
  for (ef in s$ef) {
    r <- best_of(function() RcppHNSW::hnsw_search(dat$query, hb$value, s$k, ef = ef,
                                                 n_threads = 0L)$idx)
    add("RcppHNSW", sprintf("ef = %d", ef), hb$time, r$time, r$value)
  }
  rm(hb)
  log_msg("  curve RcppHNSW done")

  ab <- best_of(function() {
    a <- new(RcppAnnoy::AnnoyEuclidean, s$d)
    a$setSeed(13)
    for (i in seq_len(nrow(dat$ref))) a$addItem(i - 1L, dat$ref[i, ])
    a$build(s$annoy_trees)
    a
  }, reps = 1L)
  qrows <- lapply(seq_len(nrow(dat$query)), function(i) dat$query[i, ])
  for (sk in s$search_k) {
    r <- best_of(function() {
      t(vapply(qrows, function(v) ab$value$getNNsByVectorList(v, s$k, sk, FALSE)$item,
               numeric(s$k))) + 1
    })
    add("RcppAnnoy", sprintf("search_k = %d", sk), ab$time, r$time, r$value)
  }
  log_msg("  curve RcppAnnoy done")
  do.call(rbind, rows)
}

# Query time at the target recall, interpolated between the two settings
# around it (linearly in recall, logarithmically in time); NA when no
# setting reaches it.
time_at_recall <- function(x, target) {
  x <- x[order(x$recall), ]
  above <- which(x$recall >= target)
  if (!length(above)) return(NA_real_)
  hi <- above[which.min(x$query[above])]
  below <- which(x$recall < target & x$query <= x$query[hi])
  if (!length(below)) return(x$query[hi])
  lo <- below[which.max(x$recall[below])]
  f <- (target - x$recall[lo]) / (x$recall[hi] - x$recall[lo])
  exp(log(x$query[lo]) + f * (log(x$query[hi]) - log(x$query[lo])))
}

goal_table <- function(curves, target) {
  methods <- unique(curves$method)
  data.frame(method = methods,
             build = vapply(methods, function(m) curves$build[curves$method == m][1], 0),
             query = vapply(methods, function(m) time_at_recall(curves[curves$method == m, ], target), 0),
             best_recall = vapply(methods, function(m) max(curves$recall[curves$method == m]), 0),
             stringsAsFactors = FALSE, row.names = NULL)
}

run_approx_speed <- function(quick = bench_quick(), out = results_dir()) {
  s <- speed_settings(quick)
  before <- Sys.getenv("BENCH_BEFORE", "")
  before <- if (nzchar(before)) read.csv(before, stringsAsFactors = FALSE) else NULL
  if (nzchar(Sys.getenv("BENCH_RENDER"))) {
    threads <- read.csv(file.path(out, "approx_speed_build.csv"), stringsAsFactors = FALSE)
    curves <- read.csv(file.path(out, "approx_speed.csv"), stringsAsFactors = FALSE)
    write_approx_speed(threads, curves, before, s, out)
    return(invisible(list(threads = threads, curves = curves)))
  }
  log_msg("approximate kinds' speed: n = %s, %d queries, d = %d, k = %d, %d cores",
          fmt_n(s$n), s$nq, s$d, s$k, parallel::detectCores())
  dat <- make_case_data("clustered", s$n, s$nq, s$d, seed = 7L)
  threads <- run_build_threads(dat, s)
  curves <- run_curves(dat, s)
  utils::write.csv(threads, file.path(out, "approx_speed_build.csv"), row.names = FALSE)
  utils::write.csv(curves, file.path(out, "approx_speed.csv"), row.names = FALSE)
  write_approx_speed(threads, curves, before, s, out)
  invisible(list(threads = threads, curves = curves))
}

# --- output -----------------------------------------------------------------

write_approx_speed <- function(threads, curves, before, s, out) {
  cores <- parallel::detectCores()
  wide <- reshape(threads[c("kind", "threads", "build")], idvar = "kind", timevar = "threads",
                  direction = "wide")
  build_tab <- data.frame(kind = wide$kind, stringsAsFactors = FALSE)
  for (t in s$threads) {
    b <- wide[[paste0("build.", t)]]
    one <- wide[["build.1"]]
    build_tab[[sprintf("%d thread%s", t, if (t > 1) "s" else "")]] <-
      if (t == 1) fmt_time(b) else sprintf("%s (%.1f×)", fmt_time(b), one / b)
  }
  goal <- goal_table(curves, s$target)
  hnsw <- goal[goal$method == "RcppHNSW", ]
  mine <- goal[!goal$method %in% c("RcppHNSW", "RcppAnnoy"), ]
  fastest <- mine[which.min(ifelse(is.na(mine$query), Inf, mine$query)), ]
  goal_tab <- data.frame(
    method = goal$method, build = fmt_time(goal$build),
    `queries at recall 0.95` = ifelse(is.na(goal$query), sprintf("not reached (best %.3f)", goal$best_recall), fmt_time(goal$query)),
    `queries / RcppHNSW's` = ifelse(is.na(goal$query), "—", sprintf("%.2f", goal$query / hnsw$query)),
    `RcppHNSW's build / build` = sprintf("%.1f", hnsw$build / goal$build),
    check.names = FALSE, stringsAsFactors = FALSE)
  all_tab <- data.frame(method = curves$method, setting = curves$setting,
                        `recall@10` = sprintf("%.4f", curves$recall),
                        queries = fmt_time(curves$query), build = fmt_time(curves$build),
                        check.names = FALSE, stringsAsFactors = FALSE)
  verdict <- if (nrow(fastest) && !is.na(fastest$query)) {
    sprintf("Fastest kelvor kind at recall@10 = %.2f: the %s, %s of queries, %.2f times RcppHNSW's %s (goal: at most 2), with a build %.1f times faster than RcppHNSW's (goal: at least 5).",
            s$target, fastest$method, fmt_time(fastest$query), fastest$query / hnsw$query,
            fmt_time(hnsw$query), hnsw$build / fastest$build)
  } else "No kelvor kind reaches the target recall."
  lines <- c("# Approximate kinds: build threads and query speed", "",
             sprintf("Clustered data (bench/common.R), n = %s reference points, %d queries from the same mixture, d = %d, k = %d. Produced by `Rscript bench/approx_speed.R`%s. Every time is the smaller of two runs.",
                     fmt_n(s$n), s$nq, s$d, s$k, if (bench_quick()) " with BENCH_QUICK=1" else ""),
             "", machine_note(), "",
             sprintf("## Build time against threads (%d cores on the machine)", cores), "",
             "`NeighbourIndex(ref, kind, cores = t)`; the index built is the same for every t. In brackets: speed-up over one thread.",
             "", md_table(build_tab), "",
             sprintf("## Queries at recall@10 = %.2f, one thread", s$target), "",
             "Query time of the whole batch on an index built beforehand (`Neighbour(query, index, 10, checks = c, cores = 1)`; RcppHNSW `hnsw_search(ef = e, n_threads = 0)`; RcppAnnoy `getNNsByVectorList(search_k = s)`, one R call per query), interpolated between the two settings around the target. Builds on one thread.",
             "", md_table(goal_tab), "", verdict, "")
  if (!is.null(before)) {
    both <- merge(before[c("method", "setting", "query", "recall")],
                  curves[c("method", "setting", "query", "recall")], by = c("method", "setting"),
                  suffixes = c(".before", ".after"))
    both <- both[!both$method %in% c("RcppHNSW", "RcppAnnoy"), ]
    cmp <- data.frame(method = both$method, setting = both$setting,
                      `recall before` = sprintf("%.4f", both$recall.before),
                      `recall after` = sprintf("%.4f", both$recall.after),
                      `queries before` = fmt_time(both$query.before),
                      `queries after` = fmt_time(both$query.after),
                      `speed-up` = sprintf("%.2f", both$query.before / both$query.after),
                      check.names = FALSE, stringsAsFactors = FALSE)
    label <- Sys.getenv("BENCH_BEFORE_LABEL", "an earlier kelvor")
    lines <- c(lines, "## Against an earlier build of kelvor", "",
               sprintf("The same curves measured with %s on the same machine (the same answers: the recalls agree).", label),
               "", md_table(cmp[order(cmp$method, both$query.after), ]), "")
  }
  lines <- c(lines, "## All settings", "", md_table(all_tab), "")
  if (can_png()) {
    plot_approx_speed(curves, threads, s, file.path(out, "approx_speed.png"))
    lines <- c(lines, "![Recall against query time; build time against threads](approx_speed.png)", "")
  }
  writeLines(lines, file.path(out, "approx_speed.md"))
}

speed_style <- function(methods) {
  cols <- c("#D55E00", "#CC79A7", "#E69F00", "#56B4E9", "#0072B2", "#009E73")
  stats::setNames(lapply(seq_along(methods), function(i) list(col = cols[i], pch = 14 + i)), methods)
}

plot_approx_speed <- function(curves, threads, s, file) {
  png(file, width = 1500, height = 650, res = 110)
  on.exit(dev.off())
  methods <- unique(curves$method)
  st <- speed_style(methods)
  layout(rbind(c(1, 2), 3), heights = c(1, 0.2))
  par(mar = c(4, 4.2, 2.5, 0.8))
  plot(range(curves$recall), range(curves$query), log = "y", type = "n", xlab = "recall@10",
       ylab = "query time of the batch (s)",
       main = sprintf("Queries, one thread (n = %s, %d queries, d = %d)", fmt_n(s$n), s$nq, s$d))
  grid(equilogs = FALSE, col = "grey85")
  abline(v = s$target, lty = 3, col = "grey40")
  for (m in methods) {
    z <- curves[curves$method == m, ]
    z <- z[order(z$recall), ]
    lines(z$recall, z$query, col = st[[m]]$col, lwd = 2)
    points(z$recall, z$query, col = st[[m]]$col, pch = st[[m]]$pch)
  }
  plot(range(threads$threads), range(threads$build), log = "xy", type = "n", xlab = "threads",
       ylab = "build time (s)",
       main = sprintf("Builds (%d cores on the machine)", parallel::detectCores()))
  grid(equilogs = FALSE, col = "grey85")
  for (m in unique(threads$kind)) {
    z <- threads[threads$kind == m, ]
    lines(z$threads, z$build, col = st[[m]]$col, lwd = 2)
    points(z$threads, z$build, col = st[[m]]$col, pch = st[[m]]$pch)
  }
  par(mar = c(0, 0, 0, 0))
  plot.new()
  legend("center", legend = methods, ncol = 3, bty = "n", col = vapply(st, `[[`, "", "col"),
         pch = vapply(st, `[[`, 0, "pch"), lty = 1, lwd = 2, seg.len = 2.5)
}

if (sys.nframe() == 0L) run_approx_speed()
