# Recall against query time for every approximate kelvor kind, beside
# RcppHNSW (M = 16, ef_construction = 200) and RcppAnnoy (50 trees), on two
# data sets, one thread, queries timed on an index built beforehand:
#
# - "clustered": the Gaussian mixture of bench/common.R, n = 1e5 reference
#   points, 1e4 queries from the same mixture, d = 32;
# - "embedding": n = 2e5 points, 5000 queries, d = 128, like the vectors a
#   learned embedding gives: a latent 16-dimensional part, 32 clusters
#   ("topics") whose spreads shrink along the latent axes as 1/j (j = 1..16),
#   mapped into 128 dimensions by a random orthonormal basis, plus isotropic
#   noise of sd 0.01 in every coordinate (gen_embedding below).
#
# Two builds of kelvor run side by side, each in an R process of its own (two
# builds of one package cannot share a session): the build under test
# (KELVOR_LIB, default: the library R finds) and an earlier one
# (KELVOR_LIB_BEFORE, e.g. a library where 73d65a5 was installed with
# R CMD INSTALL --library=...; unset: no comparison). Every query setting is
# timed in rounds (ROUNDS, default 3), interleaved: the earlier build, the
# build under test and the peers in turn, and the fastest round is kept.
# Both builds must give the same answers (indices and distances): the run
# says so for every setting. Builds are timed once, one thread each
# (RcppHNSW with n_threads = 0, its one-thread mode). Ground truth: kelvor's
# exhaustive scan.
#
#   Rscript bench/approx_curves.R      # writes bench/results/approx_curves.*
#   BENCH_QUICK=1 Rscript bench/approx_curves.R   # small sizes, results/quick/
#   BENCH_RENDER=1 Rscript bench/approx_curves.R  # tables and plot from the CSV

if (!exists("time_call")) source(file.path(if (dir.exists("bench")) "bench" else ".", "common.R"))
# recall_of() and time_at_recall() (the time at a recall, interpolated
# between the two settings around it, in log time).
if (!exists("time_at_recall")) source(file.path(bench_dir(), "approx_speed.R"))

curve_sets <- function(quick) {
  s <- function(n) if (quick) max(2000L, n %/% 20L) else n
  list(
    clustered = list(
      n = s(100000L), nq = if (quick) 500L else 10000L, d = 32L,
      kinds = list(
        `k-means tree` = list(build = "kmeans", params = list(), checks = c(16, 24, 32, 48)),
        `k-means tree, branching 16` = list(build = "kmeans", params = list(branching = 16L),
                                            checks = c(128, 256, 384, 512, 768, 1024, 1536)),
        `k-means tree, branching 32` = list(build = "kmeans", params = list(branching = 32L),
                                            checks = c(128, 256, 512, 768, 1024, 1536, 2048)),
        `randomized k-d forest` = list(build = "forest", params = list(),
                                       checks = c(128, 256, 512, 1024, 2048, 4096)),
        `hierarchical index` = list(build = "hierarchical", params = list(),
                                    checks = c(256, 512, 1024, 1536, 2048, 3072)),
        `neighbour graph` = list(build = "graph", params = list(),
                                 checks = c(10, 16, 24, 32, 48, 64, 96, 128, 192, 256))),
      ef = c(10, 20, 30, 40, 60, 80, 120, 160), search_k = c(500, 1000, 2000, 3000, 5000)),
    embedding = list(
      n = s(200000L), nq = if (quick) 500L else 5000L, d = 128L,
      kinds = list(
        `k-means tree` = list(build = "kmeans", params = list(), checks = c(16, 32, 64, 128)),
        `k-means tree, branching 16` = list(build = "kmeans", params = list(branching = 16L),
                                            checks = c(128, 256, 512, 768, 1024, 1536, 2048, 3072)),
        `k-means tree, branching 32` = list(build = "kmeans", params = list(branching = 32L),
                                            checks = c(128, 256, 512, 768, 1024, 1536, 2048, 3072)),
        `randomized k-d forest` = list(build = "forest", params = list(),
                                       checks = c(256, 512, 1024, 2048, 4096)),
        `hierarchical index` = list(build = "hierarchical", params = list(),
                                    checks = c(256, 512, 1024, 2048, 3072, 4096)),
        `neighbour graph` = list(build = "graph", params = list(),
                                 checks = c(10, 16, 24, 32, 48, 64, 96, 128, 192, 256))),
      ef = c(10, 20, 40, 60, 80, 120, 160, 250), search_k = c(1000, 2000, 5000, 10000, 20000)))
}

curve_common <- list(k = 10L, hnsw_m = 16L, hnsw_ef_construction = 200L, annoy_trees = 50L,
                     targets = c(0.95, 0.99))

# Embedding-like points (see the head of this file).
gen_embedding <- function(n, d = 128L, r = 16L, topics = 32L, noise = 0.01, layout) {
  z <- layout$centres[sample.int(topics, n, replace = TRUE), , drop = FALSE] +
    0.3 * matrix(rnorm(n * r), n, r) * rep(layout$scale, each = n)
  z %*% t(layout$basis) + matrix(rnorm(n * d, sd = noise), n, d)
}

embedding_data <- function(n, nq, d, r = 16L, topics = 32L, seed = 5L) {
  set.seed(seed)
  scale <- 1 / seq_len(r)
  layout <- list(basis = qr.Q(qr(matrix(rnorm(d * r), d, r))), scale = scale,
                 centres = matrix(rnorm(topics * r), topics, r) * rep(scale, each = topics))
  list(ref = gen_embedding(n, d, r, topics, layout = layout),
       query = gen_embedding(nq, d, r, topics, layout = layout))
}

curve_data <- function(name, set) {
  if (name == "clustered") return(make_case_data("clustered", set$n, set$nq, set$d, seed = 7L))
  embedding_data(set$n, set$nq, set$d)
}

# --- the kelvor processes ------------------------------------------------------

# One R process with kelvor loaded from `lib` ("" = the library R finds).
kelvor_worker <- function(lib) {
  cl <- parallel::makePSOCKcluster(1L)
  parallel::clusterCall(cl, function(lib) {
    if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
    suppressPackageStartupMessages(library(kelvor))
    assign("indexes", list(), envir = globalenv())
    as.character(utils::packageDescription("kelvor")$Version)
  }, lib)
  cl
}

worker_call <- function(cl, f, ...) parallel::clusterCall(cl, f, ...)[[1]]

send_data <- function(cl, dat) {
  worker_call(cl, function(ref, query) {
    assign("ref", ref, envir = globalenv())
    assign("query", query, envir = globalenv())
    assign("indexes", list(), envir = globalenv())
    invisible(gc(FALSE))
    NULL
  }, dat$ref, dat$query)
}

# Builds one kind on one thread in the worker; its build time.
worker_build <- function(cl, name, kind) {
  worker_call(cl, function(name, kind) {
    idx <- get("indexes", envir = globalenv())
    idx[[name]] <- NULL
    invisible(gc(FALSE))
    set.seed(11)
    t0 <- proc.time()[["elapsed"]]
    idx[[name]] <- do.call(NeighbourIndex, c(list(get("ref", envir = globalenv()), kind$build),
                                              kind$params, list(cores = 1L)))
    t <- proc.time()[["elapsed"]] - t0
    assign("indexes", idx, envir = globalenv())
    t
  }, name, kind)
}

# One timed batch in the worker: its time and its answers.
worker_query <- function(cl, name, checks, k) {
  worker_call(cl, function(name, checks, k) {
    index <- get("indexes", envir = globalenv())[[name]]
    q <- get("query", envir = globalenv())
    invisible(gc(FALSE))
    t0 <- proc.time()[["elapsed"]]
    r <- Neighbour(q, index, k, checks = checks, cores = 1L)
    list(time = proc.time()[["elapsed"]] - t0, found = r)
  }, name, checks, k)
}

# --- one data set ------------------------------------------------------------

run_curve_set <- function(name, set, workers, rounds) {
  k <- curve_common$k
  log_msg("%s: n = %s, %d queries, d = %d", name, fmt_n(set$n), set$nq, set$d)
  dat <- curve_data(name, set)
  truth <- Neighbour(dat$query, dat$ref, k, build = "linear", cores = 4L)$indices
  for (w in workers) send_data(w$cl, dat)

  # One kind at a time (so that a worker holds one index): its builds, the
  # two kelvor builds in turn, then its settings in interleaved rounds; then
  # the peers the same way.
  builds <- list()
  key <- function(...) paste(..., sep = "\r")
  best <- list()
  keep <- function(id, t, recall = NA, same = NA) {
    b <- best[[id]]
    if (is.null(b)) b <- list(time = Inf, recall = recall, same = same)
    b$time <- min(b$time, t)
    if (!is.na(recall)) b$recall <- recall
    if (!is.na(same)) b$same <- same
    best[[id]] <<- b
  }
  for (kn in names(set$kinds)) {
    for (w in names(workers)) {
      builds[[paste(w, kn)]] <- worker_build(workers[[w]]$cl, kn, set$kinds[[kn]])
      log_msg("  build %s (%s): %s", kn, w, fmt_time(builds[[paste(w, kn)]]))
    }
    for (r in seq_len(rounds)) for (ch in set$kinds[[kn]]$checks) {
      answers <- list()
      for (w in rev(names(workers))) {
        q <- worker_query(workers[[w]]$cl, kn, ch, k)
        answers[[w]] <- q$found
        keep(key(w, kn, ch), q$time, if (r == 1L) recall_of(q$found$indices, truth) else NA)
      }
      if (r == 1L && length(answers) == 2L) {
        same <- identical(answers[[1]], answers[[2]])
        for (w in names(workers)) keep(key(w, kn, ch), Inf, same = same)
      }
    }
    for (w in workers) worker_call(w$cl, function() {
      assign("indexes", list(), envir = globalenv())
      invisible(gc(FALSE))
    })
    log_msg("  %s: %d rounds done", kn, rounds)
  }

  set.seed(12)
  t0 <- now()
  hnsw <- RcppHNSW::hnsw_build(dat$ref, distance = "l2", M = curve_common$hnsw_m,
                               ef = curve_common$hnsw_ef_construction, n_threads = 0L)
  builds[["RcppHNSW"]] <- now() - t0
  log_msg("  build RcppHNSW: %s", fmt_time(builds[["RcppHNSW"]]))
  for (r in seq_len(rounds)) for (ef in set$ef) {
    t0 <- now()
    found <- RcppHNSW::hnsw_search(dat$query, hnsw, k, ef = ef, n_threads = 0L)$idx
    keep(key("peer", "RcppHNSW", ef), now() - t0, if (r == 1L) recall_of(found, truth) else NA)
  }
  rm(hnsw)
  t0 <- now()
  annoy <- new(RcppAnnoy::AnnoyEuclidean, set$d)
  annoy$setSeed(13)
  for (i in seq_len(nrow(dat$ref))) annoy$addItem(i - 1L, dat$ref[i, ])
  annoy$build(curve_common$annoy_trees)
  builds[["RcppAnnoy"]] <- now() - t0
  log_msg("  build RcppAnnoy: %s", fmt_time(builds[["RcppAnnoy"]]))
  qrows <- lapply(seq_len(nrow(dat$query)), function(i) dat$query[i, ])
  for (r in seq_len(rounds)) for (sk in set$search_k) {
    t0 <- now()
    found <- t(vapply(qrows, function(v) annoy$getNNsByVectorList(v, k, sk, FALSE)$item,
                      numeric(k))) + 1
    keep(key("peer", "RcppAnnoy", sk), now() - t0, if (r == 1L) recall_of(found, truth) else NA)
  }
  out <- list()
  for (id in names(best)) {
    p <- strsplit(id, "\r", fixed = TRUE)[[1]]
    peer <- p[1] == "peer"
    out[[length(out) + 1L]] <- data.frame(
      data = name, build = if (peer) p[2] else p[1], method = p[2],
      setting = sprintf("%s = %s", if (!peer) "checks" else if (p[2] == "RcppHNSW") "ef" else "search_k", p[3]),
      build_time = if (peer) builds[[p[2]]] else builds[[paste(p[1], p[2])]],
      query = best[[id]]$time, recall = best[[id]]$recall, same_answers = best[[id]]$same,
      n = set$n, nq = set$nq, d = set$d, cores = parallel::detectCores(),
      stringsAsFactors = FALSE)
  }
  do.call(rbind, out)
}

run_approx_curves <- function(quick = bench_quick(), out = results_dir()) {
  sets <- curve_sets(quick)
  only <- Sys.getenv("CURVE_SETS", "")
  names_run <- if (nzchar(only)) strsplit(only, ",")[[1]] else names(sets)
  if (!nzchar(Sys.getenv("BENCH_RENDER"))) {
    libs <- c(before = Sys.getenv("KELVOR_LIB_BEFORE", ""), after = Sys.getenv("KELVOR_LIB", ""))
    workers <- list()
    if (nzchar(libs[["before"]])) workers$before <- list(cl = kelvor_worker(libs[["before"]]))
    workers$after <- list(cl = kelvor_worker(libs[["after"]]))
    on.exit(for (w in workers) parallel::stopCluster(w$cl))
    rounds <- as.integer(Sys.getenv("ROUNDS", if (quick) "1" else "3"))
    log_msg("approximate curves, %d rounds, %d cores on the machine", rounds, parallel::detectCores())
    # One file per data set, written as soon as the set is done (CURVE_SETS
    # runs some of them; the page is made from every file there is).
    for (nm in names_run) {
      curves <- run_curve_set(nm, sets[[nm]], workers, rounds)
      utils::write.csv(curves, file.path(out, sprintf("approx_curves_%s.csv", nm)), row.names = FALSE)
    }
  }
  files <- file.path(out, sprintf("approx_curves_%s.csv", names(sets)))
  curves <- do.call(rbind, lapply(files[file.exists(files)], read.csv, stringsAsFactors = FALSE))
  write_approx_curves(curves, out)
  invisible(curves)
}

# --- output --------------------------------------------------------------------

curve_label <- function(build, method) {
  ifelse(build == "before", paste0(method, " (before)"), method)
}

write_approx_curves <- function(curves, out) {
  lines <- c("# Approximate kinds: recall against query time", "",
             "Produced by `Rscript bench/approx_curves.R` (see its head for the data sets and the method). One thread; query time of the whole batch on an index built beforehand, the fastest of interleaved rounds; builds on one thread. Times at a recall are interpolated between the two settings around it (log time).",
             if ("before" %in% curves$build) c("", "\"before\" is an earlier kelvor (KELVOR_LIB_BEFORE), installed in a library of its own and run in the same benchmark, interleaved with the build under test."),
             "", machine_note(), "")
  for (nm in unique(curves$data)) {
    z <- curves[curves$data == nm, ]
    lines <- c(lines, sprintf("## %s: n = %s, %d queries, d = %d, k = 10 (%d cores on the machine)",
                              nm, fmt_n(z$n[1]), z$nq[1], z$d[1], z$cores[1]), "")
    groups <- unique(z[c("build", "method")])
    hnsw <- z[z$method == "RcppHNSW", ]
    tab <- data.frame(method = curve_label(groups$build, groups$method), stringsAsFactors = FALSE)
    tab$build <- fmt_time(vapply(seq_len(nrow(groups)), function(i)
      z$build_time[z$build == groups$build[i] & z$method == groups$method[i]][1], 0))
    tab[["RcppHNSW's build / build"]] <- sprintf("%.1f", hnsw$build_time[1] /
      vapply(seq_len(nrow(groups)), function(i)
        z$build_time[z$build == groups$build[i] & z$method == groups$method[i]][1], 0))
    for (target in curve_common$targets) {
      h <- time_at_recall(hnsw, target)
      tt <- vapply(seq_len(nrow(groups)), function(i)
        time_at_recall(z[z$build == groups$build[i] & z$method == groups$method[i], ], target), 0)
      tab[[sprintf("queries at %.2f", target)]] <- fmt_time(tt)
      tab[[sprintf("/ RcppHNSW's at %.2f", target)]] <- ifelse(is.na(tt), "not reached", sprintf("%.2f", tt / h))
    }
    lines <- c(lines, md_table(tab), "")
    for (target in curve_common$targets) {
      mine <- groups[groups$build == "after", ]
      tt <- vapply(seq_len(nrow(mine)), function(i)
        time_at_recall(z[z$build == "after" & z$method == mine$method[i], ], target), 0)
      if (all(is.na(tt))) next
      i <- which.min(ifelse(is.na(tt), Inf, tt))
      h <- time_at_recall(hnsw, target)
      b <- z$build_time[z$build == "after" & z$method == mine$method[i]][1]
      lines <- c(lines, sprintf("- recall@10 = %.2f: fastest kelvor kind the %s, %s, %.2f times RcppHNSW's %s; its build %.1f times faster than RcppHNSW's.",
                                target, mine$method[i], fmt_time(tt[i]), tt[i] / h, fmt_time(h),
                                hnsw$build_time[1] / b))
    }
    lines <- c(lines, "")
    if ("before" %in% z$build) {
      a <- z[z$build == "after", ]
      b <- z[z$build == "before", ]
      m <- merge(b, a, by = c("method", "setting"), suffixes = c(".before", ".after"))
      m <- m[order(m$method, m$query.after), ]
      lines <- c(lines, sprintf("Against the build before, setting by setting (same answers in all %d settings: %s):",
                                nrow(m), if (all(m$same_answers.after %in% TRUE)) "yes" else "NO"), "",
                 md_table(data.frame(method = m$method, setting = m$setting,
                                     `recall@10` = sprintf("%.4f", m$recall.after),
                                     before = fmt_time(m$query.before), after = fmt_time(m$query.after),
                                     `speed-up` = sprintf("%.2f", m$query.before / m$query.after),
                                     check.names = FALSE, stringsAsFactors = FALSE)), "")
    }
    p <- z[z$build %in% c("RcppHNSW", "RcppAnnoy"), ]
    lines <- c(lines, "Peers:", "", md_table(data.frame(method = p$method, setting = p$setting,
                                                       `recall@10` = sprintf("%.4f", p$recall),
                                                       queries = fmt_time(p$query), check.names = FALSE)), "")
  }
  if (can_png()) {
    plot_approx_curves(curves, file.path(out, "approx_curves.png"))
    lines <- c(lines, "![Recall against query time](approx_curves.png)", "")
  }
  writeLines(lines, file.path(out, "approx_curves.md"))
}

plot_approx_curves <- function(curves, file) {
  sets <- unique(curves$data)
  png(file, width = 750 * length(sets), height = 700, res = 110)
  on.exit(dev.off())
  methods <- unique(curves$method)
  cols <- c("#D55E00", "#CC79A7", "#E69F00", "#56B4E9", "#009E73", "#0072B2", "#000000", "#999999")
  col <- stats::setNames(cols[seq_along(methods)], methods)
  panel_layout(1, length(sets), strip = 0.22)
  for (nm in sets) {
    z <- curves[curves$data == nm & curves$recall >= 0.7, ]
    par(mar = c(4, 4.2, 2.5, 0.8))
    plot(range(z$recall), range(z$query), log = "y", type = "n", xlab = "recall@10",
         ylab = "query time of the batch, one thread (s)",
         main = sprintf("%s: n = %s, %d queries, d = %d", nm, fmt_n(z$n[1]), z$nq[1], z$d[1]))
    grid(equilogs = FALSE, col = "grey85")
    abline(v = curve_common$targets, lty = 3, col = "grey40")
    for (g in split(z, paste(z$build, z$method))) {
      g <- g[order(g$recall), ]
      lty <- if (g$build[1] == "before") 2 else 1
      lines(g$recall, g$query, col = col[[g$method[1]]], lwd = 2, lty = lty)
      points(g$recall, g$query, col = col[[g$method[1]]], pch = 16, cex = 0.7)
    }
  }
  legend_strip(c(methods, "kelvor before"), col = c(col, "grey40"),
               pch = c(rep(16, length(methods)), NA), lty = c(rep(1, length(methods)), 2),
               ncol = 2L * length(sets))
}

if (sys.nframe() == 0L) run_approx_curves()
