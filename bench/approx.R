# Approximate k-NN: recall against time for kelvor's approximate kinds (the
# k-means tree, the randomized k-d forest with 1, 4, 8 and 16 trees, the
# hierarchical clustering index) over a grid of `checks`, beside RcppHNSW
# and RcppAnnoy.
#
# Everything runs on one thread. Ground truth is kelvor's exhaustive scan.
# Every method builds once (timed) and answers the batch at several search
# settings (timed apart): kelvor through its index objects
# (NeighbourIndex(), then Neighbour(query, index, checks = c)). Annoy has no
# batch query: its queries run in an R loop (a few microseconds of overhead
# per query, included), and its items are added one by one.

if (!exists("time_call")) source(file.path(if (dir.exists("bench")) "bench" else ".", "common.R"))

approx_settings <- function(quick) list(
  n = if (quick) 1e4L else 1e5L,
  nq = if (quick) 1000L else 10000L,
  d = if (quick) c(16L, 32L) else c(16L, 32L, 64L),
  k = 10L,
  checks = c(8L, 16L, 32L, 64L, 128L, 256L, 512L, 1024L, 2048L, 4096L),
  # once a setting reaches this recall, larger budgets are left out
  enough = 0.995,
  kelvor = list(
    kmeans = list(build = "kmeans", label = "k-means tree (branching 32)",
                  params = list(branching = 32L, iterations = 11L, cb_index = 0.2)),
    kmeans2 = list(build = "kmeans", label = "k-means tree (branching 2, as Neighbour())",
                   params = list()),
    forest1 = list(build = "forest", label = "k-d forest, 1 tree", params = list(trees = 1L)),
    forest4 = list(build = "forest", label = "k-d forest, 4 trees", params = list(trees = 4L)),
    forest8 = list(build = "forest", label = "k-d forest, 8 trees", params = list(trees = 8L)),
    forest16 = list(build = "forest", label = "k-d forest, 16 trees", params = list(trees = 16L)),
    hierarchical = list(build = "hierarchical", label = "hierarchical clustering (4 trees)",
                        params = list())),
  ef = c(10L, 20L, 40L, 80L, 160L, 320L),
  search_k = c(500L, 1000L, 2000L, 5000L, 10000L, 20000L),
  hnsw_m = 16L, hnsw_ef_construction = 200L, annoy_trees = 50L,
  targets = c(0.9, 0.95))

recall_at <- function(found, truth) {
  k <- ncol(truth)
  hits <- vapply(seq_len(nrow(truth)), function(i) sum(found[i, ] %in% truth[i, ]), numeric(1))
  sum(hits) / (nrow(truth) * k)
}

run_approx_d <- function(d, s) {
  dat <- make_case_data("clustered", s$n, s$nq, d, seed = 7L)
  k <- s$k
  truth <- Neighbour(dat$query, dat$ref, k, build = "linear", cores = 0L)$indices
  rows <- list()
  add <- function(method, setting, build_time, query_time, found) {
    rows[[length(rows) + 1L]] <<- data.frame(
      d = d, method = method, setting = setting, build = build_time, query = query_time,
      total = build_time + query_time, recall = recall_at(found, truth),
      stringsAsFactors = FALSE)
  }

  for (m in names(s$kelvor)) {
    cfg <- s$kelvor[[m]]
    b <- time_call(function() {
      set.seed(11)
      do.call(NeighbourIndex, c(list(dat$ref, cfg$build), cfg$params, list(cores = 1L)))
    }, max_reps = 1L)
    index <- b$value
    for (ch in s$checks) {
      r <- time_call(function() Neighbour(dat$query, index, k, cores = 1L, checks = ch)$indices,
                     max_reps = 1L)
      add(m, sprintf("checks = %d", ch), b$time, r$time, r$value)
      if (recall_at(r$value, truth) >= s$enough) break
    }
    rm(index, b)
    log_msg("  d=%d %s done", d, cfg$label)
  }

  # HNSW, single thread (n_threads = 0 runs in the calling thread)
  set.seed(12)
  hb <- time_call(function() {
    RcppHNSW::hnsw_build(dat$ref, distance = "l2", M = s$hnsw_m, ef = s$hnsw_ef_construction,
                         n_threads = 0L)
  }, max_reps = 1L)
  ann <- hb$value
  for (ef in s$ef) {
    r <- time_call(function() RcppHNSW::hnsw_search(dat$query, ann, k, ef = ef, n_threads = 0L)$idx,
                   max_reps = 3L)
    add("HNSW", sprintf("ef = %d", ef), hb$time, r$time, r$value)
  }
  rm(ann, hb)
  log_msg("  d=%d HNSW done", d)

  # Annoy
  ab <- time_call(function() {
    a <- new(RcppAnnoy::AnnoyEuclidean, d)
    a$setSeed(13)
    for (i in seq_len(nrow(dat$ref))) a$addItem(i - 1L, dat$ref[i, ])
    a$build(s$annoy_trees)
    a
  }, max_reps = 1L)
  a <- ab$value
  qrows <- lapply(seq_len(nrow(dat$query)), function(i) dat$query[i, ])
  for (sk in s$search_k) {
    r <- time_call(function() {
      found <- vapply(qrows, function(v) a$getNNsByVectorList(v, k, sk, FALSE)$item, numeric(k))
      t(found) + 1
    }, max_reps = 3L)
    add("Annoy", sprintf("search_k = %d", sk), ab$time, r$time, r$value)
  }
  log_msg("  d=%d Annoy done", d)
  do.call(rbind, rows)
}

# The cheapest setting of each method whose recall reaches the target, by
# time from scratch (`total`) or by query time alone (`query`).
time_to_recall <- function(res, targets, by = "total") {
  out <- list()
  for (d in unique(res$d)) for (m in unique(res$method)) for (t in targets) {
    x <- res[res$d == d & res$method == m & res$recall >= t, ]
    best <- if (nrow(x)) x[which.min(x[[by]]), ] else NULL
    out[[length(out) + 1L]] <- data.frame(
      d = d, method = m, target = t,
      time = if (is.null(best)) NA_real_ else best[[by]],
      build = if (is.null(best)) NA_real_ else best$build,
      setting = if (is.null(best)) NA_character_ else best$setting,
      max_recall = max(res$recall[res$d == d & res$method == m]), stringsAsFactors = FALSE)
  }
  do.call(rbind, out)
}

run_approx <- function(quick = bench_quick(), out = results_dir()) {
  s <- approx_settings(quick)
  log_msg("approximate k-NN: n = %s, %d queries, k = %d, d = %s", fmt_n(s$n), s$nq, s$k,
          paste(s$d, collapse = "/"))
  res <- do.call(rbind, lapply(s$d, run_approx_d, s = s))
  write_approx(res, s, out)
  invisible(list(results = res, settings = s))
}

# --- output -----------------------------------------------------------------

approx_labels <- function(s) {
  c(vapply(s$kelvor, `[[`, "", "label"), HNSW = "RcppHNSW", Annoy = "RcppAnnoy (50 trees)")
}

ttr_table <- function(ttr, s) {
  labels <- approx_labels(s)
  keys <- unique(ttr[c("d", "method")])
  rows <- lapply(seq_len(nrow(keys)), function(i) {
    x <- merge(keys[i, ], ttr)
    cells <- vapply(s$targets, function(t) {
      y <- x[x$target == t, ]
      if (is.na(y$time)) sprintf("not reached (best %.3f)", y$max_recall)
      else sprintf("%s (%s)", fmt_time(y$time), y$setting)
    }, character(1))
    df <- data.frame(d = keys$d[i], method = labels[[keys$method[i]]], build = fmt_time(x$build[1]),
                     stringsAsFactors = FALSE)
    for (j in seq_along(s$targets)) df[[sprintf("recall ≥ %.2f", s$targets[j])]] <- cells[j]
    df
  })
  do.call(rbind, rows)
}

write_approx <- function(res, s, out) {
  utils::write.csv(transform(res, build = signif(build, 4), query = signif(query, 4),
                             total = signif(total, 4), recall = round(recall, 4)),
                   file.path(out, "approx.csv"), row.names = FALSE)
  render_approx(res, s, out)
}

render_approx <- function(res, s, out) {
  labels <- approx_labels(s)
  full <- data.frame(d = res$d, method = labels[res$method], setting = res$setting,
                     `recall@10` = sprintf("%.3f", res$recall), build = fmt_time(res$build),
                     queries = fmt_time(res$query), `build + queries` = fmt_time(res$total),
                     check.names = FALSE, stringsAsFactors = FALSE)
  lines <- c("# Approximate k-NN search", "",
             sprintf("Clustered data (a mixture of 100 Gaussians, as in the exact benchmark), n = %s reference points, %d queries from the same mixture, k = %d, d = %s. Recall@%d is the share of the true %d nearest neighbours (from kelvor's exhaustive scan) that a method returns.",
                     fmt_n(s$n), s$nq, s$k, paste(s$d, collapse = ", "), s$k, s$k),
             "Every method runs on one thread, builds once (timed) and answers the batch at each of its search settings (timed apart).",
             sprintf("- kelvor: `NeighbourIndex(ref, build, ..., cores = 1)`, then `Neighbour(query, index, k, checks = c, cores = 1)` for checks in %s (a method's sweep stops once its recall reaches %.3f). %s.",
                     paste(s$checks, collapse = ", "), s$enough,
                     paste(sprintf("%s: `build = \"%s\"`%s", labels[names(s$kelvor)],
                                   vapply(s$kelvor, `[[`, "", "build"),
                                   vapply(s$kelvor, function(cfg) if (length(cfg$params))
                                     paste0(", ", paste(names(cfg$params), unlist(cfg$params), sep = " = ", collapse = ", ")) else "", "")),
                           collapse = "; ")),
             sprintf("- RcppHNSW: `hnsw_build(M = %d, ef = %d, n_threads = 0)`, then `hnsw_search(ef = e)` for e in %s.",
                     s$hnsw_m, s$hnsw_ef_construction, paste(s$ef, collapse = ", ")),
             sprintf("- RcppAnnoy: `AnnoyEuclidean`, items added one by one, `build(%d)`, then `getNNsByVectorList(search_k = s)` for s in %s, one R call per query (the loop's overhead, a few µs per query, is included).",
                     s$annoy_trees, paste(s$search_k, collapse = ", ")),
             "", machine_note(), "",
             "## Time to answer one batch from scratch (build + queries)", "",
             "The cheapest setting of each method whose recall reaches the target (no interpolation).", "",
             md_table(ttr_table(time_to_recall(res, s$targets, "total"), s)), "",
             "## Query time alone (index already built)", "",
             md_table(ttr_table(time_to_recall(res, s$targets, "query"), s)), "",
             "## All settings", "", md_table(full), "")
  if (can_png()) {
    plot_approx(res, s, file.path(out, "approx.png"))
    lines <- c(lines, "![Recall against time](approx.png)", "")
  } else {
    lines <- c(lines, "(No plot: this R cannot write PNG files.)", "")
  }
  writeLines(lines, file.path(out, "approx.md"))
}

approx_style <- function(s) {
  kel <- names(s$kelvor)
  cols <- c(kmeans = "#D55E00", kmeans2 = "#E69F00", forest1 = "#CC79A7", forest4 = "#AA3377",
            forest8 = "#882255", forest16 = "#551133", hierarchical = "#999933")
  st <- lapply(kel, function(m) list(col = cols[[m]], pch = 19))
  names(st) <- kel
  c(st, list(HNSW = list(col = "#0072B2", pch = 15), Annoy = list(col = "#009E73", pch = 17)))
}

plot_approx <- function(res, s, file) {
  style <- approx_style(s)
  labels <- approx_labels(s)
  png(file, width = 1500, height = 1000, res = 110)
  on.exit(dev.off())
  panel_layout(2L, length(s$d), strip = 0.25)
  par(mar = c(4, 4.2, 2.5, 0.8), oma = c(0, 0, 2.2, 0))
  for (what in c("query", "total")) for (d in s$d) {
    x <- res[res$d == d, ]
    plot(c(max(0, min(res$recall) - 0.02), 1), range(x[[what]]), log = "y", type = "n",
         xlab = "recall@10",
         ylab = if (what == "query") "query time (s)" else "build + query time (s)",
         main = sprintf("d = %d: %s", d, if (what == "query") "queries only" else "from scratch"))
    grid(equilogs = FALSE, col = "grey85")
    abline(v = s$targets, lty = 3, col = "grey40")
    for (m in names(style)) {
      z <- x[x$method == m, ]
      if (!nrow(z)) next
      lines(z$recall, z[[what]], col = style[[m]]$col, lwd = 2)
      points(z$recall, z[[what]], col = style[[m]]$col, pch = style[[m]]$pch)
    }
  }
  mtext(sprintf("Approximate k-NN, clustered data, n = %s, %d queries, one thread; lower right is better",
                fmt_n(s$n), s$nq), outer = TRUE, cex = 1.05, line = 0.6)
  legend_strip(labels[names(style)], col = vapply(style, `[[`, "", "col"),
               pch = vapply(style, `[[`, 0, "pch"), lty = 1, ncol = 3L)
}

# BENCH_RENDER=1 redraws the tables and the plot from the last run's CSV file.
if (sys.nframe() == 0L) {
  if (nzchar(Sys.getenv("BENCH_RENDER"))) {
    out <- results_dir()
    render_approx(read.csv(file.path(out, "approx.csv"), stringsAsFactors = FALSE),
                  approx_settings(bench_quick()), out)
  } else {
    run_approx()
  }
}
