# The benchmark suite (`make bench`): exact k-NN, then approximate k-NN.
# Writes bench/results/{exact,approx}.{md,csv,png} and summary.md.
# BENCH_QUICK=1 runs small sizes (a smoke run of a few minutes) and writes
# to bench/results/quick/ instead. BENCH_RENDER=1 measures nothing and only
# redraws the tables, plots and summary from the CSV files of the last run.

bench_home <- if (dir.exists("bench") && file.exists(file.path("bench", "run.R"))) "bench" else "."
source(file.path(bench_home, "common.R"))
source(file.path(bench_home, "exact.R"))
source(file.path(bench_home, "approx.R"))

# Where kelvor beats the fastest single-threaded peer, and where it loses.
exact_verdict <- function(exact) {
  keys <- unique(exact[c("kind", "n", "d", "k")])
  ratio <- function(m) vapply(seq_len(nrow(keys)), function(i) {
    x <- merge(keys[i, ], exact)
    x$total[x$method == m] / min(x$total[x$method %in% peer_names])
  }, numeric(1))
  r1 <- ratio("kelvor_1")
  rall <- ratio("kelvor_all")
  lose <- keys[r1 > 1, ]
  c(sprintf("Across the %d exact cases, kelvor on one thread is faster than the fastest peer in %d and slower in %d (median ratio kelvor / fastest peer %.2f); on all cores it is faster in %d.",
            nrow(keys), sum(r1 <= 1), sum(r1 > 1), stats::median(r1), sum(rall <= 1)),
    if (nrow(lose)) paste0("Slower on one thread: ", paste(sprintf("%s n = %s d = %d k = %d (%.2f×)",
      lose$kind, fmt_n(lose$n), lose$d, lose$k, r1[r1 > 1]), collapse = "; "), "."))
}

main <- function() {
  quick <- bench_quick()
  out <- results_dir()
  if (!can_png()) {
    message("This R cannot write PNG files (capabilities(\"png\") is FALSE): the plots are skipped.")
  }
  run_file <- file.path(out, "run.csv")
  if (nzchar(Sys.getenv("BENCH_RENDER"))) {
    # redraw tables and plots from the figures of the last run, measuring nothing
    log_msg("rendering the results in %s again", out)
    exact <- read.csv(file.path(out, "exact.csv"), stringsAsFactors = FALSE)
    exact <- write_exact(exact, out, Sys.getenv("BENCH_EXACT_BUILD", "kdtree"), quick)
    s <- approx_settings(quick)
    res <- read.csv(file.path(out, "approx.csv"), stringsAsFactors = FALSE)
    approx <- list(results = res, settings = s)
    render_approx(res, s, out)
    minutes <- read.csv(run_file)
  } else {
    start <- now()
    log_msg("kelvor benchmarks%s, results in %s", if (quick) " (quick)" else "", out)
    exact <- run_exact(quick = quick, out = out)
    t_exact <- now() - start
    approx <- run_approx(quick = quick, out = out)
    t_all <- now() - start
    minutes <- data.frame(exact = round(t_exact / 60, 1), approx = round((t_all - t_exact) / 60, 1))
    utils::write.csv(minutes, run_file, row.names = FALSE)
  }

  head <- attr(exact, "headline")
  if (is.null(head)) head <- exact_headline(exact, quick)
  lines <- c("# Benchmark summary", "",
             sprintf("Produced by `make bench` (`Rscript bench/run.R`%s) in %.1f minutes (exact %.1f, approximate %.1f). Details, all cases and plots: [exact.md](exact.md), [approx.md](approx.md).",
                     if (quick) ", BENCH_QUICK=1" else "", minutes$exact + minutes$approx,
                     minutes$exact, minutes$approx),
             "", machine_note(), "",
             sprintf("## Exact k-NN: clustered data, n = %s, %s queries, k = 10", fmt_n(head$n),
                     paste(head$nq, collapse = "/")), "",
             "Wall-clock time of one call that builds the tree and answers the batch. The peers (nabor, RANN, FNN, dbscan) search on one thread only; kelvor's build time is estimated by a call with a single query.",
             "", md_table(head$table), "",
             if (all(exact$ok)) sprintf("Distances: all methods agree in all %d cases.", nrow(unique(exact[c("kind", "n", "d", "k")]))) else
               sprintf("**Distances differ in %d case(s)**: see exact.md.", nrow(unique(exact[!exact$ok, c("kind", "n", "d", "k")]))),
             "", exact_verdict(exact), "",
             sprintf("## Approximate k-NN: clustered data, n = %s, %d queries, k = %d, one thread",
                     fmt_n(approx$settings$n), approx$settings$nq, approx$settings$k), "",
             "Time to answer one batch from scratch (build + queries) with recall@10 at least the target: the cheapest setting that reaches it.",
             "", md_table(ttr_table(time_to_recall(approx$results, approx$settings$targets, "total"),
                                         approx$settings)), "")
  if (can_png()) lines <- c(lines, "![Exact k-NN](exact.png)", "", "![Approximate k-NN](approx.png)", "")
  writeLines(lines, file.path(out, "summary.md"))
  log_msg("done in %.1f minutes", minutes$exact + minutes$approx)
}

main()
