# Approximate k-NN: recall against time for kelvor's k-means tree
# (`build = "kmeans"` with a range of `checks`), beside RcppHNSW and RcppAnnoy.
#
# Everything runs on one thread. Ground truth is kelvor's exhaustive scan.
# kelvor builds its tree inside every call, so its build time is estimated
# by a call with a single query and its query time is the batch call minus
# that; its time from scratch is the batch call itself. HNSW and Annoy build
# once (timed) and answer the batch at several search settings (timed apart).
# Annoy has no batch query: its queries run in an R loop (a few microseconds
# of overhead per query, included), and its items are added one by one.

if (!exists("time_call")) source(file.path(if (dir.exists("bench")) "bench" else ".", "common.R"))

approx_settings <- function(quick) list(
  n = if (quick) 1e4L else 1e5L,
  nq = if (quick) 1000L else 10000L,
  d = if (quick) c(16L, 32L) else c(16L, 32L, 64L),
  k = 10L,
  # 16 and 24 resolve the steep part of the curve: once the result set is
  # full, the ball test prunes most leaves without counting them, so from a
  # budget of a few times k the search comes close to an exact one
  checks = c(1L, 8L, 16L, 24L, 32L, 128L, 512L, 2048L),
  ef = c(10L, 20L, 40L, 80L, 160L, 320L),
  search_k = c(500L, 1000L, 2000L, 5000L, 10000L, 20000L),
  hnsw_m = 16L, hnsw_ef_construction = 200L, annoy_trees = 50L,
  targets = c(0.9, 0.95))

recall_at <- function(found, truth) {
  k <- ncol(truth)
  hits <- vapply(seq_len(nrow(truth)), function(i) sum(found[i, ] %in% truth[i, ]), numeric(1))
  sum(hits) / (nrow(truth) * k)
}

run_approx_d <- function(d, s, build) {
  dat <- make_case_data("clustered", s$n, s$nq, d, seed = 7L)
  k <- s$k
  truth <- Neighbour(dat$query, dat$ref, k, build = "linear", cores = 0L)$indices
  rows <- list()
  add <- function(method, setting, build_time, query_time, total, found) {
    rows[[length(rows) + 1L]] <<- data.frame(
      d = d, method = method, setting = setting, build = build_time, query = query_time,
      total = total, recall = recall_at(found, truth), stringsAsFactors = FALSE)
  }

  # kelvor: one call builds and searches; reseeded so every call builds the same tree
  one <- dat$query[1L, , drop = FALSE]
  b <- time_call(function() {
    set.seed(11)
    Neighbour(one, dat$ref, k, build = build, cores = 1L, checks = 1L)
  }, budget = 10, max_reps = 3L)$time
  for (ch in s$checks) {
    r <- time_call(function() {
      set.seed(11)
      Neighbour(dat$query, dat$ref, k, build = build, cores = 1L, checks = ch)$indices
    }, max_reps = 1L)
    add("kelvor", sprintf("checks = %d", ch), b, max(r$time - b, 0), r$time, r$value)
  }
  log_msg("  d=%d kelvor done (build %s)", d, fmt_time(b))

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
    add("HNSW", sprintf("ef = %d", ef), hb$time, r$time, hb$time + r$time, r$value)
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
    add("Annoy", sprintf("search_k = %d", sk), ab$time, r$time, ab$time + r$time, r$value)
  }
  log_msg("  d=%d Annoy done", d)
  do.call(rbind, rows)
}

# The cheapest setting of each method whose recall reaches the target, by
# time from scratch (build plus the batch of queries).
time_to_recall <- function(res, targets) {
  out <- list()
  for (d in unique(res$d)) for (m in unique(res$method)) for (t in targets) {
    x <- res[res$d == d & res$method == m & res$recall >= t, ]
    best <- if (nrow(x)) x[which.min(x$total), ] else NULL
    out[[length(out) + 1L]] <- data.frame(
      d = d, method = m, target = t,
      total = if (is.null(best)) NA_real_ else best$total,
      setting = if (is.null(best)) NA_character_ else best$setting,
      recall = if (is.null(best)) NA_real_ else best$recall,
      max_recall = max(res$recall[res$d == d & res$method == m]), stringsAsFactors = FALSE)
  }
  do.call(rbind, out)
}

run_approx <- function(quick = bench_quick(), build = Sys.getenv("BENCH_APPROX_BUILD", "kmeans"),
                       out = results_dir()) {
  s <- approx_settings(quick)
  log_msg("approximate k-NN: n = %s, %d queries, k = %d, d = %s, kelvor kind \"%s\"",
          fmt_n(s$n), s$nq, s$k, paste(s$d, collapse = "/"), build)
  res <- do.call(rbind, lapply(s$d, run_approx_d, s = s, build = build))
  ttr <- time_to_recall(res, s$targets)
  write_approx(res, ttr, s, out, build)
  invisible(list(results = res, time_to_recall = ttr, settings = s))
}

# --- output -----------------------------------------------------------------

approx_methods <- c(kelvor = "kelvor k-means tree", HNSW = "RcppHNSW", Annoy = "RcppAnnoy")

ttr_table <- function(ttr, s) {
  keys <- unique(ttr[c("d", "method")])
  rows <- lapply(seq_len(nrow(keys)), function(i) {
    x <- merge(keys[i, ], ttr)
    cells <- vapply(s$targets, function(t) {
      y <- x[x$target == t, ]
      if (is.na(y$total)) sprintf("not reached (best %.3f)", y$max_recall)
      else sprintf("%s (%s)", fmt_time(y$total), y$setting)
    }, character(1))
    df <- data.frame(d = keys$d[i], method = approx_methods[[keys$method[i]]], stringsAsFactors = FALSE)
    for (j in seq_along(s$targets)) df[[sprintf("recall ≥ %.2f", s$targets[j])]] <- cells[j]
    df
  })
  do.call(rbind, rows)
}

write_approx <- function(res, ttr, s, out, build) {
  utils::write.csv(transform(res, build = signif(build, 4), query = signif(query, 4),
                             total = signif(total, 4), recall = round(recall, 4)),
                   file.path(out, "approx.csv"), row.names = FALSE)
  full <- data.frame(d = res$d, method = approx_methods[res$method], setting = res$setting,
                     `recall@10` = sprintf("%.3f", res$recall), build = fmt_time(res$build),
                     queries = ifelse(query_is_noise(res), "(build-bound)", fmt_time(res$query)),
                     `build + queries` = fmt_time(res$total),
                     check.names = FALSE, stringsAsFactors = FALSE)
  lines <- c("# Approximate k-NN search", "",
             sprintf("Clustered data (a mixture of 100 Gaussians, as in the exact benchmark), n = %s reference points, %d queries from the same mixture, k = %d, d = %s. Recall@%d is the share of the true %d nearest neighbours (from kelvor's exhaustive scan) that a method returns.",
                     fmt_n(s$n), s$nq, s$k, paste(s$d, collapse = ", "), s$k, s$k),
             "Every method runs on one thread.",
             sprintf("- kelvor: `Neighbour(build = \"%s\", checks = c, cores = 1)` for checks in %s. Each call builds the tree and answers the batch; the build time is estimated by a call with a single query, and the query time is the batch call minus it.",
                     build, paste(s$checks, collapse = ", ")),
             sprintf("- RcppHNSW: `hnsw_build(M = %d, ef = %d, n_threads = 0)`, then `hnsw_search(ef = e)` for e in %s.",
                     s$hnsw_m, s$hnsw_ef_construction, paste(s$ef, collapse = ", ")),
             sprintf("- RcppAnnoy: `AnnoyEuclidean`, items added one by one, `build(%d)`, then `getNNsByVectorList(search_k = s)` for s in %s, one R call per query (the loop's overhead, a few µs per query, is included).",
                     s$annoy_trees, paste(s$search_k, collapse = ", ")),
             "kelvor's query time is a difference of two timings; where it is under a tenth of the call it is shown as \"(build-bound)\" and left out of the upper plots.",
             "", machine_note(), "",
             "## Time to answer one batch from scratch (build + queries)", "",
             "The cheapest setting of each method whose recall reaches the target (no interpolation).", "",
             md_table(ttr_table(ttr, s)), "",
             "## All settings", "", md_table(full), "")
  if (can_png()) {
    plot_approx(res, s, file.path(out, "approx.png"))
    lines <- c(lines, "![Recall against time](approx.png)", "")
  } else {
    lines <- c(lines, "(No plot: this R cannot write PNG files.)", "")
  }
  writeLines(lines, file.path(out, "approx.md"))
}

# kelvor's query time is the batch call minus the build estimate: when it
# is a small part of the call, it is mostly timing noise
query_is_noise <- function(res) res$method == "kelvor" & res$query < 0.1 * res$total

approx_style <- list(kelvor = list(col = "#D55E00", pch = 19), HNSW = list(col = "#0072B2", pch = 15),
                     Annoy = list(col = "#009E73", pch = 17))

plot_approx <- function(res, s, file) {
  png(file, width = 1500, height = 900, res = 110)
  on.exit(dev.off())
  panel_layout(2L, length(s$d))
  par(mar = c(4, 4.2, 2.5, 0.8), oma = c(0, 0, 2.2, 0))
  for (what in c("query", "total")) for (d in s$d) {
    x <- res[res$d == d, ]
    if (what == "query") x$query[query_is_noise(x)] <- NA
    y <- x[[what]][!is.na(x[[what]])]
    plot(c(max(0, min(res$recall) - 0.02), 1), range(y), log = "y", type = "n", xlab = "recall@10",
         ylab = if (what == "query") "query time (s)" else "build + query time (s)",
         main = sprintf("d = %d: %s", d, if (what == "query") "queries only" else "from scratch"))
    grid(equilogs = FALSE, col = "grey85")
    abline(v = s$targets, lty = 3, col = "grey40")
    for (m in names(approx_style)) {
      z <- x[x$method == m, ]
      st <- approx_style[[m]]
      lines(z$recall, z[[what]], col = st$col, lwd = 2)
      points(z$recall, z[[what]], col = st$col, pch = st$pch)
    }
  }
  mtext(sprintf("Approximate k-NN, clustered data, n = %s, %d queries, one thread; lower right is better",
                fmt_n(s$n), s$nq), outer = TRUE, cex = 1.05, line = 0.6)
  legend_strip(approx_methods[names(approx_style)], col = vapply(approx_style, `[[`, "", "col"),
               pch = vapply(approx_style, `[[`, 0, "pch"), lty = 1)
}

if (sys.nframe() == 0L) run_approx()
