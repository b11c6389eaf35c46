# Exact k-NN: kelvor's k-d tree against nabor, RANN, FNN and dbscan.
#
# Every method answers the same batch of queries against the same reference
# set; the timings are wall clock. kelvor runs on one thread and on all
# cores; the peers have no threaded search and always run on one thread.
# Besides the grid of generated data: real data sets that ship with R
# packages (each set searched for its own rows), duplicate-heavy sets, and
# kelvor's build and one-shot times against its thread count at n = 1e6.
# None of the four lets a caller build a tree once and query it later from R
# (each call builds and searches), so the build time of every method is
# estimated the same way: the time of a call with a single query. Query time
# is the batch call minus that estimate.
#
# Every method's distances are checked against kelvor's (the peers return
# Euclidean distances, kelvor squared ones, so its square roots are compared).

if (!exists("time_call")) source(file.path(if (dir.exists("bench")) "bench" else ".", "common.R"))

exact_methods <- function(build) {
  list(
    kelvor_1 = function(q, r, k) sqrt(Neighbour(q, r, k, build = build, cores = 1L)$distances),
    kelvor_all = function(q, r, k) sqrt(Neighbour(q, r, k, build = build, cores = 0L)$distances),
    nabor = function(q, r, k) nabor::knn(r, q, k)$nn.dists,
    RANN = function(q, r, k) RANN::nn2(r, q, k, treetype = "kd", searchtype = "standard", eps = 0)$nn.dists,
    FNN = function(q, r, k) FNN::get.knnx(r, q, k, algorithm = "kd_tree")$nn.dist,
    dbscan = function(q, r, k) unname(dbscan::kNN(r, k, query = q, search = "kdtree", approx = 0)$dist)
  )
}

method_labels <- c(kelvor_1 = "kelvor (1 thread)", kelvor_all = "kelvor (all cores)",
                   nabor = "nabor::knn", RANN = "RANN::nn2", FNN = "FNN::get.knnx",
                   dbscan = "dbscan::kNN")

# The grid: k = 10 across n for every kind and d; k = 1 and 50 at n = 2e5;
# the headline case (clustered, n = 2e5, k = 10) is part of the second block.
exact_grid <- function(quick) {
  if (quick) {
    g1 <- expand.grid(kind = c("uniform", "clustered"), d = c(2L, 8L), n = c(1e4, 3e4), k = 10L,
                      stringsAsFactors = FALSE)
    g2 <- expand.grid(kind = "clustered", d = c(3L, 16L), n = 2e4, k = c(1L, 10L, 50L),
                      stringsAsFactors = FALSE)
  } else {
    g1 <- expand.grid(kind = c("uniform", "clustered"), d = c(2L, 3L, 8L, 16L), n = c(1e4, 1e5, 1e6),
                      k = 10L, stringsAsFactors = FALSE)
    g2 <- expand.grid(kind = c("uniform", "clustered"), d = c(2L, 3L, 8L, 16L), n = 2e5,
                      k = c(1L, 10L, 50L), stringsAsFactors = FALSE)
  }
  g <- rbind(g1, g2)
  g$n <- as.integer(g$n)
  g$nq <- mapply(exact_queries, g$kind, g$n, g$d, g$k, MoreArgs = list(quick = quick))
  g[order(g$kind, g$d, g$n, g$k), ]
}

# 20000 queries, fewer where a k-d tree degenerates towards a scan of a
# large share of the points (d = 16: uniform points everywhere, clustered
# ones at n = 1e6 and for the k = 1 and k = 50 runs), to keep the suite
# within its time budget. The headline cases keep 20000.
exact_queries <- function(kind, n, d, k, quick) {
  if (quick) return(2000L)
  if (d >= 16L && kind == "uniform") return(if (n >= 1e6) 500L else if (n > 1e4) 1000L else 5000L)
  if (d >= 16L && n >= 1e6) return(2000L)
  if (d >= 16L && k != 10L) return(5000L)
  20000L
}

# Largest deviation of a method's Euclidean distances from kelvor's,
# relative to the largest distance in the batch.
distance_gap <- function(mine, ref) {
  if (!identical(dim(mine), dim(ref))) return(Inf)
  max(abs(mine - ref)) / max(1, max(ref))
}

# Every method's batch time and build estimate (a call with one query). The
# methods take turns for `rounds` rounds and each keeps its fastest round;
# a method whose first call takes over two seconds is timed in that round only.
run_exact_case <- function(case, build, tol = 1e-9, rounds = 3L) {
  dat <- make_case_data(case$kind, case$n, case$nq, case$d)
  one <- dat$query[1L, , drop = FALSE]
  methods <- available_methods(exact_methods(build))
  total <- build_time <- stats::setNames(rep(Inf, length(methods)), names(methods))
  values <- list()
  for (round in seq_len(rounds)) {
    for (m in names(methods)) {
      if (round > 1L && total[[m]] > 2) next
      f <- methods[[m]]
      full <- time_call(function() f(dat$query, dat$ref, case$k), budget = 1 / rounds)
      total[[m]] <- min(total[[m]], full$time)
      if (round == 1L) values[[m]] <- full$value
      # the all-core run shares kelvor's single-thread build estimate (it is
      # subtracted from the batch time)
      if (m != "kelvor_all") {
        b <- time_call(function() f(one, dat$ref, case$k), budget = 10 / rounds, max_reps = 3L)$time
        build_time[[m]] <- min(build_time[[m]], b)
      }
    }
  }
  build_time[["kelvor_all"]] <- build_time[["kelvor_1"]]
  reference <- values[[1L]]
  rows <- list()
  for (m in names(methods)) {
    gap <- distance_gap(values[[m]], reference)
    rows[[m]] <- data.frame(kind = case$kind, n = case$n, d = case$d, k = case$k, nq = case$nq,
                            method = m, total = total[[m]], build = build_time[[m]],
                            query = max(total[[m]] - build_time[[m]], 0), gap = gap, ok = gap <= tol,
                            stringsAsFactors = FALSE)
    if (gap > tol) {
      bad <- which(abs(values[[m]] - reference) > tol * max(1, max(reference)), arr.ind = TRUE)[1L, ]
      log_msg("  MISMATCH %s vs kelvor: query %d, rank %d: %.17g vs %.17g", m, bad[1], bad[2],
              values[[m]][bad[1], bad[2]], reference[bad[1], bad[2]])
    }
  }
  do.call(rbind, rows)
}

run_exact <- function(quick = bench_quick(), build = Sys.getenv("BENCH_EXACT_BUILD", "kdtree"),
                      out = results_dir()) {
  grid <- exact_grid(quick)
  log_msg("exact k-NN: %d cases, index kind \"%s\"", nrow(grid), build)
  res <- list()
  for (i in seq_len(nrow(grid))) {
    case <- grid[i, ]
    t0 <- proc.time()[["elapsed"]]
    r <- run_exact_case(case, build)
    res[[i]] <- r
    best_peer <- min(r$total[r$method %in% peer_names])
    log_msg("[%d/%d] %s n=%s d=%d k=%d nq=%d: kelvor %s (all cores %s), best peer %s%s  [%.0f s]",
            i, nrow(grid), case$kind, fmt_n(case$n), case$d, case$k, case$nq,
            fmt_time(r$total[1]), fmt_time(r$total[2]), fmt_time(best_peer),
            if (all(r$ok)) "" else "  DISTANCES DIFFER", proc.time()[["elapsed"]] - t0)
  }
  res <- do.call(rbind, res)
  dir.create(out, recursive = TRUE, showWarnings = FALSE)
  utils::write.csv(signif_cols(run_real_sets(build, quick)), file.path(out, "exact_real.csv"), row.names = FALSE)
  utils::write.csv(signif_cols(run_duplicates(build, quick)), file.path(out, "exact_duplicates.csv"),
                   row.names = FALSE)
  utils::write.csv(signif_cols(run_threads(quick)), file.path(out, "exact_threads.csv"), row.names = FALSE)
  write_exact(res, out, build, quick)
}

# The methods whose package is installed (kelvor's always are).
available_methods <- function(methods) {
  pkgs <- c(nabor = "nabor", RANN = "RANN", FNN = "FNN", dbscan = "dbscan")
  keep <- vapply(names(methods), function(m) {
    !m %in% names(pkgs) || requireNamespace(pkgs[[m]], quietly = TRUE)
  }, logical(1))
  methods[keep]
}

signif_cols <- function(df) {
  num <- vapply(df, is.double, logical(1))
  df[num] <- lapply(df[num], signif, 4)
  df
}

# --- real data sets and duplicates ---------------------------------------------

# Data sets that ship with R packages: their numeric columns, complete rows;
# each is searched for its own rows (k = 10; a row finds itself and its
# duplicates first). Rounded measurements and integer columns give ties and
# repeated points.
real_sets <- function() {
  sets <- list(c("datasets", "iris"), c("datasets", "faithful"), c("datasets", "quakes"),
               c("nlme", "Milk"), c("datasets", "EuStockMarkets"), c("MASS", "Aids2"),
               c("cluster", "xclara"), c("survival", "nwtco"), c("nlme", "MathAchieve"),
               c("dbscan", "DS3"), c("boot", "amis"))
  out <- list()
  for (s in sets) {
    x <- shipped_matrix(s[1], s[2])
    if (!is.null(x)) out[[paste0(s[1], "::", s[2])]] <- x
  }
  out
}

# Times of every method on named cases (lists of ref, query, k), distances
# checked against kelvor's. The methods take turns for `rounds` rounds, each
# round the median of repeated calls, and each method keeps its fastest
# round: a burst of load on a shared machine then costs one round of one
# method rather than its figure.
time_cases <- function(cases, build, tol = 1e-9, rounds = 5L) {
  methods <- available_methods(exact_methods(build))
  rows <- list()
  for (name in names(cases)) {
    cs <- cases[[name]]
    best <- stats::setNames(rep(Inf, length(methods)), names(methods))
    values <- list()
    for (round in seq_len(rounds)) {
      for (m in names(methods)) {
        f <- methods[[m]]
        r <- time_call(function() f(cs$query, cs$ref, cs$k), budget = 1 / rounds, max_reps = 25L)
        best[[m]] <- min(best[[m]], r$time)
        if (round == 1L) values[[m]] <- r$value
      }
    }
    reference <- values[[1L]]
    for (m in names(methods)) {
      gap <- distance_gap(values[[m]], reference)
      rows[[length(rows) + 1L]] <- data.frame(data = name, n = nrow(cs$ref), d = ncol(cs$ref),
                                              nq = nrow(cs$query), k = cs$k, method = m,
                                              total = best[[m]], gap = gap, ok = gap <= tol,
                                              stringsAsFactors = FALSE)
    }
    x <- do.call(rbind, rows[vapply(rows, function(z) z$data == name, logical(1))])
    log_msg("%s n=%d d=%d: kelvor %s, best peer %s%s", name, nrow(cs$ref), ncol(cs$ref),
            fmt_time(x$total[x$method == "kelvor_1"]), fmt_time(min(x$total[x$method %in% peer_names])),
            if (all(x$ok)) "" else "  DISTANCES DIFFER")
  }
  do.call(rbind, rows)
}

run_real_sets <- function(build, quick) {
  sets <- real_sets()
  if (quick) sets <- sets[seq_len(min(3L, length(sets)))]
  log_msg("real data sets: %d", length(sets))
  time_cases(lapply(sets, function(x) list(ref = x, query = x, k = 10L)), build)
}

# 1e5 reference rows holding 1 or 10 distinct points (d = 3), 1e4 queries
# drawn from the same points: every query meets many points at distance 0.
run_duplicates <- function(build, quick) {
  n <- if (quick) 2e4 else 1e5
  nq <- if (quick) 2e3 else 1e4
  set.seed(20261223L)
  cases <- list()
  for (distinct in c(1L, 10L)) {
    points <- matrix(runif(distinct * 3), distinct, 3)
    ref <- points[sample.int(distinct, n, replace = TRUE), , drop = FALSE]
    query <- points[sample.int(distinct, nq, replace = TRUE), , drop = FALSE]
    cases[[sprintf("%d distinct point%s", distinct, if (distinct == 1L) "" else "s")]] <-
      list(ref = ref, query = query, k = 10L)
  }
  log_msg("duplicate-heavy sets: n = %s, %s queries", fmt_n(n), fmt_n(nq))
  time_cases(cases, build)
}

# --- threads -------------------------------------------------------------------

# kelvor's k-d tree at n = 1e6 (clustered, d = 3 and 8, 1e5 queries, k = 10)
# on 1, 2, 4, 8 threads and all cores: the build (NeighbourIndex()), the
# queries on that index, and one Neighbour() call that does both; the
# fastest peers' one call beside them (single-threaded). The thread counts
# take turns for `rounds` rounds and each keeps its fastest time, so that a
# burst of load on a shared machine does not fall on one count alone.
run_threads <- function(quick, rounds = 3L) {
  n <- if (quick) 2e5 else 1e6
  nq <- if (quick) 2e4 else 1e5
  all_cores <- parallel::detectCores()
  cores <- sort(unique(c(1L, 2L, 4L, 8L, all_cores)))
  rows <- list()
  peers <- available_methods(exact_methods("kdtree"))[c("nabor", "dbscan")]
  peers <- peers[!vapply(peers, is.null, logical(1))]
  once <- function(f) time_call(f, budget = 0, max_reps = 1L)$time
  # A peer's call: as many times as kelvor's rounds, the fastest kept; a call
  # of many seconds only once.
  fastest <- function(g) {
    best <- once(g)
    if (best < 5) for (round in seq_len(rounds - 1L)) best <- min(best, once(g))
    best
  }
  for (d in c(3L, 8L)) {
    dat <- make_case_data("clustered", n, nq, d)
    best <- matrix(Inf, length(cores), 3L, dimnames = list(NULL, c("build", "query", "total")))
    for (round in seq_len(rounds)) {
      for (i in seq_along(cores)) {
        t <- cores[i]
        build <- once(function() NeighbourIndex(dat$ref, cores = t))
        index <- NeighbourIndex(dat$ref, cores = t)
        query <- once(function() Neighbour(dat$query, index, k = 10, cores = t))
        rm(index)
        one <- once(function() Neighbour(dat$query, dat$ref, k = 10, cores = t))
        best[i, ] <- pmin(best[i, ], c(build, query, one))
      }
    }
    for (i in seq_along(cores)) {
      rows[[length(rows) + 1L]] <- data.frame(d = d, n = n, nq = nq, method = "kelvor",
                                              threads = cores[i], build = best[[i, "build"]],
                                              query = best[[i, "query"]], total = best[[i, "total"]],
                                              stringsAsFactors = FALSE)
      log_msg("threads d=%d cores=%d: build %s, queries %s, one call %s", d, cores[i],
              fmt_time(best[i, "build"]), fmt_time(best[i, "query"]), fmt_time(best[i, "total"]))
    }
    for (m in names(peers)) {
      f <- peers[[m]]
      one <- fastest(function() f(dat$query, dat$ref, 10L))
      build <- fastest(function() f(dat$query[1L, , drop = FALSE], dat$ref, 10L))
      rows[[length(rows) + 1L]] <- data.frame(d = d, n = n, nq = nq, method = m, threads = 1L,
                                              build = build, query = NA_real_, total = one,
                                              stringsAsFactors = FALSE)
      log_msg("threads d=%d %s: one call %s", d, m, fmt_time(one))
    }
  }
  do.call(rbind, rows)
}

# --- output -----------------------------------------------------------------

peer_names <- c("nabor", "RANN", "FNN", "dbscan")

exact_wide <- function(res) {
  keys <- unique(res[c("kind", "n", "d", "k", "nq")])
  out <- lapply(seq_len(nrow(keys)), function(i) {
    key <- keys[i, ]
    r <- merge(key, res)
    get <- function(m, what) {
      v <- r[[what]][r$method == m]
      if (length(v)) v else NA_real_
    }
    cell <- function(m) sprintf("%s (%s)", fmt_time(get(m, "total")), fmt_time(get(m, "build")))
    peers <- vapply(peer_names, function(m) get(m, "total"), numeric(1))
    peers <- peers[!is.na(peers)]
    data.frame(data = key$kind, n = fmt_n(key$n), d = key$d, k = key$k, queries = key$nq,
               `kelvor 1 thread` = cell("kelvor_1"),
               `kelvor all cores` = fmt_time(get("kelvor_all", "total")),
               nabor = cell("nabor"), RANN = cell("RANN"), FNN = cell("FNN"), dbscan = cell("dbscan"),
               `kelvor / best peer` = sprintf("%.2f", get("kelvor_1", "total") / min(peers)),
               distances = if (all(r$ok)) "same" else sprintf("DIFFER (%.1e)", max(r$gap)),
               check.names = FALSE, stringsAsFactors = FALSE)
  })
  do.call(rbind, out)
}

exact_headline <- function(res, quick) {
  n0 <- if (quick) 2e4 else 2e5
  h <- res[res$kind == "clustered" & res$n == n0 & res$k == 10L, ]
  if (!nrow(h)) return(NULL)
  ds <- sort(unique(h$d))
  row_for <- function(m, what = "total") {
    vapply(ds, function(d) {
      v <- h[[what]][h$method == m & h$d == d]
      if (length(v)) v else NA_real_
    }, numeric(1))
  }
  present <- names(method_labels)[names(method_labels) %in% h$method]
  tab <- data.frame(method = c(method_labels[present], "kelvor build (1-query call)"),
                    stringsAsFactors = FALSE)
  for (i in seq_along(ds)) {
    col <- c(vapply(present, function(m) row_for(m)[i], numeric(1)),
             row_for("kelvor_1", "build")[i])
    tab[[sprintf("d = %d", ds[i])]] <- fmt_time(col)
  }
  ratio <- vapply(ds, function(d) {
    x <- h[h$d == d, ]
    x$total[x$method == "kelvor_1"] / min(x$total[x$method %in% peer_names])
  }, numeric(1))
  tab <- rbind(tab, c("kelvor 1 thread / fastest peer", sprintf("%.2f", ratio)))
  list(table = tab, n = n0, nq = unique(h$nq), ok = all(h$ok))
}

write_exact <- function(res, out, build, quick) {
  utils::write.csv(transform(res, total = signif(total, 4), build = signif(build, 4),
                             query = signif(query, 4), gap = signif(gap, 3)),
                   file.path(out, "exact.csv"), row.names = FALSE)
  head <- exact_headline(res, quick)
  lines <- c("# Exact k-NN search", "",
             sprintf("kelvor `Neighbour(build = \"%s\")` against nabor::knn (its k-d tree, exact), RANN::nn2 (kd tree, eps = 0), FNN::get.knnx (kd_tree) and dbscan::kNN (kdtree, with `query`).", build),
             "The peers search on one thread only (none has a threaded search); kelvor runs on 1 thread and on all cores (`cores = 0`).",
             "Times are wall clock for one call that builds the tree and answers the whole batch. The methods take turns for three rounds, each round the median of up to 5 runs (for calls under a sixth of a second), and each method keeps its fastest round; a method whose first call takes over 2 s runs in the first round only.",
             "The build time in brackets is the time of the same call with a single query: none of the four methods lets R keep a tree between calls, so build and query cannot be timed apart otherwise. kelvor's estimate includes copying the reference set to row-major order, the peers' include their own conversions.",
             "Distances: every method's Euclidean distances are compared with the square roots of kelvor's squared ones (tolerance 1e-9 relative to the largest distance).",
             "Data: uniform in the unit cube, or clustered (a mixture of 100 Gaussians with uneven weights and spreads from 0.005 to 0.05 around centres uniform in the unit cube); queries are fresh draws from the same distribution.",
             "", machine_note(), "")
  if (!is.null(head)) {
    lines <- c(lines, sprintf("## Headline: clustered, n = %s, %s queries, k = 10", fmt_n(head$n),
                              paste(unique(head$nq), collapse = "/")), "",
               md_table(head$table), "",
               if (head$ok) "All methods return the same distances in these cases." else
                 "**Distances differ in at least one of these cases** (see the full table).", "")
  }
  lines <- c(lines, exact_extra_sections(out))
  wide <- exact_wide(res)
  lines <- c(lines, "## All cases", "",
             "Cells: total time (build estimate). `kelvor / best peer` compares kelvor on 1 thread with the fastest single-threaded peer.", "",
             md_table(wide), "")
  if (!all(res$ok)) {
    bad <- res[!res$ok, c("kind", "n", "d", "k", "method", "gap")]
    lines <- c(lines, "## Distance mismatches", "", md_table(bad), "")
  }
  png_file <- file.path(out, "exact.png")
  if (can_png()) {
    plot_exact(res, png_file)
    lines <- c(lines, "![Query time per query](exact.png)", "")
  } else {
    lines <- c(lines, "(No plot: this R cannot write PNG files.)", "")
  }
  writeLines(lines, file.path(out, "exact.md"))
  attr(res, "headline") <- head
  invisible(res)
}

method_style <- list(
  kelvor_1 = list(col = "#D55E00", pch = 19, lty = 1), kelvor_all = list(col = "#D55E00", pch = 1, lty = 2),
  nabor = list(col = "#E69F00", pch = 17, lty = 3),
  RANN = list(col = "#0072B2", pch = 15, lty = 1), FNN = list(col = "#009E73", pch = 17, lty = 1),
  dbscan = list(col = "#6A3D9A", pch = 18, lty = 1))

plot_exact <- function(res, file) {
  r <- res[res$k == 10L, ]
  kinds <- intersect(c("uniform", "clustered"), unique(r$kind))
  ds <- sort(unique(r$d))
  png(file, width = 1500, height = 400 * length(kinds) + 120, res = 110)
  on.exit(dev.off())
  panel_layout(length(kinds), length(ds))
  par(mar = c(4, 4.2, 2.5, 0.8), oma = c(0, 0, 3.2, 0))
  for (kind in kinds) for (d in ds) {
    x <- r[r$kind == kind & r$d == d, ]
    if (!nrow(x)) {
      plot.new()
      next
    }
    # the query phase is a difference of two timings: where it is under a
    # tenth of the call (large n, low d, many threads) it is mostly noise
    x$us <- ifelse(x$query >= 0.1 * x$total, x$query / x$nq * 1e6, NA)
    us <- x$us[!is.na(x$us)]
    plot(range(x$n), range(us), log = "xy", type = "n", xlab = "reference points n",
         ylab = "query time per query (µs)", main = sprintf("%s, d = %d", kind, d), xaxt = "n")
    axis(1, at = sort(unique(x$n)), labels = fmt_n(sort(unique(x$n))))
    grid(equilogs = FALSE, col = "grey85")
    for (m in names(method_style)) {
      y <- x[x$method == m, ]
      if (!nrow(y)) next
      y <- y[order(y$n), ]
      s <- method_style[[m]]
      lines(y$n, y$us, col = s$col, lty = s$lty, lwd = 2)
      points(y$n, y$us, col = s$col, pch = s$pch)
    }
  }
  mtext("Exact k-NN, k = 10: query phase per query (batch call minus 1-query call); lower is better",
        outer = TRUE, cex = 1.05, line = 1.6)
  mtext("points where the query phase is under 10% of the call (build-bound, mostly timing noise) are left out",
        outer = TRUE, cex = 0.85, line = 0.3)
  legend_strip(method_labels[names(method_style)], col = vapply(method_style, `[[`, "", "col"),
               pch = vapply(method_style, `[[`, 0, "pch"), lty = vapply(method_style, `[[`, 0, "lty"))
}

# --- sections of exact.md from the extra runs -----------------------------------

# The sections of the real data sets, duplicates and threads, from the CSV
# files of the last run in `out` (none when a file is missing).
exact_extra_sections <- function(out) {
  lines <- character(0)
  read <- function(f) {
    path <- file.path(out, f)
    if (file.exists(path)) utils::read.csv(path, stringsAsFactors = FALSE) else NULL
  }
  thr <- read("exact_threads.csv")
  if (!is.null(thr)) lines <- c(lines, threads_section(thr, out))
  real <- read("exact_real.csv")
  if (!is.null(real)) {
    lines <- c(lines, sprintf("## Real data sets (%d cores)", parallel::detectCores()), "",
               "Each set searched for its own rows, k = 10: numeric columns, complete rows. One call that builds and answers. The methods take turns for five rounds, each round the median of repeated calls; each method's fastest round is shown. The duplicate-heavy sets below are timed the same way.", "",
               md_table(cases_wide(real)), "")
  }
  dup <- read("exact_duplicates.csv")
  if (!is.null(dup)) {
    lines <- c(lines, sprintf("## Duplicate-heavy sets (%d cores)", parallel::detectCores()), "",
               sprintf("%s reference rows holding 1 or 10 distinct points (d = 3), %s queries among the same points, k = 10.",
                       fmt_n(dup$n[1]), fmt_n(dup$nq[1])), "",
               md_table(cases_wide(dup)), "")
  }
  lines
}

# One row per case: every method's time, kelvor (1 thread) over the fastest peer.
cases_wide <- function(res) {
  out <- lapply(unique(res$data), function(name) {
    r <- res[res$data == name, ]
    get <- function(m) {
      v <- r$total[r$method == m]
      if (length(v)) v else NA_real_
    }
    peers <- vapply(peer_names, get, numeric(1))
    data.frame(data = name, n = r$n[1], d = r$d[1],
               `kelvor 1 thread` = fmt_time(get("kelvor_1")),
               `kelvor all cores` = fmt_time(get("kelvor_all")),
               nabor = fmt_time(get("nabor")), dbscan = fmt_time(get("dbscan")),
               RANN = fmt_time(get("RANN")), FNN = fmt_time(get("FNN")),
               `kelvor / best peer` = sprintf("%.2f", get("kelvor_1") / min(peers, na.rm = TRUE)),
               distances = if (all(r$ok)) "same" else sprintf("DIFFER (%.1e)", max(r$gap)),
               check.names = FALSE, stringsAsFactors = FALSE)
  })
  do.call(rbind, out)
}

threads_section <- function(thr, out) {
  cores <- parallel::detectCores()
  k <- thr[thr$method == "kelvor", ]
  tab <- do.call(rbind, lapply(seq_len(nrow(k)), function(i) {
    x <- k[i, ]
    one <- k[k$d == x$d & k$threads == 1, ]
    data.frame(d = x$d, threads = x$threads, build = fmt_time(x$build),
               `build speed-up` = sprintf("%.2f", one$build / x$build),
               queries = fmt_time(x$query), `one call` = fmt_time(x$total),
               `one-call speed-up` = sprintf("%.2f", one$total / x$total),
               check.names = FALSE, stringsAsFactors = FALSE)
  }))
  peers <- thr[thr$method != "kelvor", ]
  ptab <- if (nrow(peers)) {
    do.call(rbind, lapply(seq_len(nrow(peers)), function(i) {
      x <- peers[i, ]
      one <- k$total[k$d == x$d & k$threads == 1]
      data.frame(d = x$d, method = method_labels[[x$method]], `one call` = fmt_time(x$total),
                 `build (1-query call)` = fmt_time(x$build),
                 `kelvor 1 thread / this` = sprintf("%.2f", one / x$total),
                 check.names = FALSE, stringsAsFactors = FALSE)
    }))
  }
  lines <- c(sprintf("## Threads: k-d tree at n = %s, clustered, %s queries, k = 10 (%d cores)",
                     fmt_n(thr$n[1]), fmt_n(thr$nq[1]), cores), "",
             "Wall clock. build: `NeighbourIndex(ref, cores = t)`; queries: `Neighbour(query, index, k = 10, cores = t)` on that index; one call: `Neighbour(query, ref, k = 10, cores = t)`, which copies, builds and answers. The thread counts take turns for three rounds, and each time is the fastest of its three; so is each peer's (a call of more than 5 s runs once). The machine is shared with other work: figures at many threads are the least steady.",
             "", md_table(tab), "")
  if (!is.null(ptab)) {
    lines <- c(lines, "The peers (one thread; their build estimated by a call with one query):", "",
               md_table(ptab), "")
  }
  if (can_png()) {
    plot_threads(k, file.path(out, "threads.png"))
    lines <- c(lines, "![Speed-up against threads](threads.png)", "")
  }
  lines
}

plot_threads <- function(k, file) {
  png(file, width = 1200, height = 480, res = 110)
  on.exit(dev.off())
  par(mfrow = c(1, 2), mar = c(4, 4.2, 2.5, 0.8))
  for (d in sort(unique(k$d))) {
    x <- k[k$d == d, ]
    x <- x[order(x$threads), ]
    one <- x[x$threads == 1, ]
    lim <- range(c(1, x$threads))
    plot(lim, lim, type = "n", log = "xy", xlab = "threads", ylab = "speed-up over 1 thread",
         main = sprintf("k-d tree, n = %s, d = %d", fmt_n(x$n[1]), d), xaxt = "n")
    axis(1, at = x$threads)
    grid(equilogs = FALSE, col = "grey85")
    abline(0, 1, col = "grey60", lty = 3)
    lines(x$threads, one$build / x$build, type = "b", col = "#0072B2", pch = 15, lwd = 2)
    lines(x$threads, one$total / x$total, type = "b", col = "#D55E00", pch = 19, lwd = 2)
    lines(x$threads, one$query / x$query, type = "b", col = "#009E73", pch = 17, lwd = 2)
    legend("topleft", c("build", "one call", "queries", "ideal"), col = c("#0072B2", "#D55E00", "#009E73", "grey60"),
           pch = c(15, 19, 17, NA), lty = c(1, 1, 1, 3), lwd = 2, bty = "n")
  }
}

if (sys.nframe() == 0L) run_exact()
