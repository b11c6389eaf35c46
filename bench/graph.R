# NeighbourGraph() beside the self-join it is built from: 1e6 uniform
# points in 3 dimensions, k = 15, 8 threads. Time: interleaved rounds in one
# process, the fastest of each. Peak memory: each call in a fresh R process
# under /usr/bin/time -v (maximum resident set size), less that of a process
# that loads the packages and searches nothing; the points are made in the
# process, so they are part of each peak. The goal: the graph within 1.3
# times the self-join's time, and its peak within 1.5 times the graph's own
# size plus the points.
# Run from the repository root: Rscript bench/graph.R [out.md] [rounds]

source(file.path("bench", "common.R"))

n <- 1e6
k <- 15L
threads <- 8L
setup <- c("suppressPackageStartupMessages({library(kelvor); library(Matrix)})",
           "set.seed(1)", sprintf("x <- matrix(runif(%d * 3), %d, 3)", n, n))
calls <- list(
  "nothing (packages loaded)" = NULL,
  "points only" = "invisible(NULL)",
  "self-join" = sprintf("res <- Neighbour(ref = x, k = %d, cores = %d)", k, threads),
  "graph, directed" = sprintf("res <- NeighbourGraph(x, k = %d, cores = %d)", k, threads),
  "graph, union" = sprintf("res <- NeighbourGraph(x, k = %d, symmetric = \"union\", cores = %d)",
                           k, threads)
)

peak_mb <- function(call) {
  peak_rss_mb(if (is.null(call)) setup[1L] else c(setup, call))
}

main <- function() {
  args <- commandArgs(trailingOnly = TRUE)
  out <- if (length(args) >= 1L) args[[1L]] else file.path(results_dir(), "graph.md")
  rounds <- if (length(args) >= 2L) as.integer(args[[2L]]) else 5L
  suppressPackageStartupMessages({library(kelvor); library(Matrix)})
  set.seed(1)
  x <- matrix(runif(n * 3), n, 3)

  # Time, interleaved: self-join, then the graphs, in each round.
  timed <- calls[c("self-join", "graph, directed", "graph, union")]
  seconds <- matrix(NA_real_, rounds, length(timed), dimnames = list(NULL, names(timed)))
  for (r in seq_len(rounds)) {
    for (m in names(timed)) {
      gc()
      seconds[r, m] <- system.time(eval(parse(text = timed[[m]])))[["elapsed"]]
    }
  }
  fastest <- apply(seconds, 2L, min)
  g <- NeighbourGraph(x, k = k, cores = threads)
  graph_mb <- (length(g@i) * 4 + length(g@p) * 4 + length(g@x) * 8) / 2^20
  data_mb <- n * 3 * 8 / 2^20
  rm(g, res)
  gc()

  peaks <- vapply(calls, peak_mb, numeric(1))
  above <- peaks - peaks[["nothing (packages loaded)"]]
  lines <- c(
    sprintf("# NeighbourGraph, %g points in 3 dimensions, k = %d, %d threads", n, k, threads), "",
    sprintf("Graph (directed) %.1f MB, points %.1f MB; goal: peak above the packages <= %.1f MB",
            graph_mb, data_mb, 1.5 * graph_mb + data_mb), "",
    "| call | fastest of %d rounds (s) | time / self-join | peak RSS (MB) | above packages (MB) |",
    "|---|---|---|---|---|")
  lines[5L] <- sprintf(lines[5L], rounds)
  for (m in names(calls)) {
    t <- if (m %in% names(fastest)) fastest[[m]] else NA_real_
    lines <- c(lines, sprintf("| %s | %s | %s | %.0f | %.0f |", m,
                              if (is.na(t)) "" else sprintf("%.3f", t),
                              if (is.na(t)) "" else sprintf("%.2f", t / fastest[["self-join"]]),
                              peaks[[m]], above[[m]]))
  }
  writeLines(lines, out)
  writeLines(lines)
}

main()
