# The distances side by side: the Manhattan k-d tree against the squared
# Euclidean one on the same data and queries (one call that builds and
# searches, and one query batch on a built index), and cosine against "l2",
# the scaling of both matrices to unit rows included, on the same rows and
# (the cost of cosine itself) on rows scaled beforehand, whose "l2" search
# is the one cosine makes. The ratio of that last case is to cosine's time. Clustered data, k = 10,
# DIST_CORES threads (4 by default). The cases of a round run in turns and
# each keeps its fastest round, so load bursts on a shared machine fall on
# single rounds.
#
# With a second library (DIST_BASE_LIB, a build of kelvor before distances),
# the one-call "l2" search also runs in child processes of each library in
# turns: the squared Euclidean path before and after.
#   Rscript bench/distances.R
# Environment: DIST_N (points, 2e5), DIST_NQ (queries, 2e4), DIST_ROUNDS (5),
# DIST_CORES (4), DIST_BASE_LIB, DIST_NEW_LIB (the library of the build to
# compare it with; the default one when unset), DIST_OUT (a markdown file
# for the table).
envnum <- function(name, default) as.numeric(Sys.getenv(name, default))
args <- commandArgs(trailingOnly = TRUE)

# One "l2" call in a child: prints its time and a digest of the answers.
if (length(args) && args[1] == "--child") {
  lib <- if (nzchar(args[2])) args[2] else NULL
  suppressPackageStartupMessages(library(kelvor, lib.loc = lib))
  data <- readRDS(args[3])
  cores <- as.integer(args[4])
  invisible(Neighbour(data$query[1:100, ], data$ref[1:1000, ], k = 10, cores = cores))
  t <- system.time(nn <- Neighbour(data$query, data$ref, k = 10, cores = cores))[["elapsed"]]
  cat(sprintf("%.6f,%.17g\n", t, sum(nn$distances)))
  quit(save = "no")
}

here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
sys.source(file.path(here, "common.R"), envir = globalenv())
n <- envnum("DIST_N", 2e5)
nq <- envnum("DIST_NQ", 2e4)
rounds <- envnum("DIST_ROUNDS", 5)
cores <- as.integer(envnum("DIST_CORES", 4))
k <- 10L

timed <- function(expr) system.time(expr)[["elapsed"]]

# Each case's closures keep its own data (local()).
cases <- lapply(c(3L, 8L, 16L), function(d) local({
  set.seed(40 + d)
  mix <- gen_mixture(d)
  ref <- gen_clustered(n, d, mix)
  query <- gen_clustered(nq, d, mix)
  unit_ref <- ref / sqrt(rowSums(ref^2))
  unit_query <- query / sqrt(rowSums(query^2))
  l2_index <- NeighbourIndex(ref, cores = cores)
  l1_index <- NeighbourIndex(ref, distance = "manhattan", cores = cores)
  list(
    d = d,
    runs = list(
      "l2, build and search" = function() Neighbour(query, ref, k = k, cores = cores),
      "manhattan, build and search" = function() Neighbour(query, ref, k = k, cores = cores,
                                                           distance = "manhattan"),
      "cosine, build and search" = function() Neighbour(query, ref, k = k, cores = cores,
                                                        distance = "cosine"),
      "l2 of unit rows, build and search" = function() Neighbour(unit_query, unit_ref, k = k,
                                                                 cores = cores),
      "l2, search of an index" = function() Neighbour(query, l2_index, k = k, cores = cores),
      "manhattan, search of an index" = function() Neighbour(query, l1_index, k = k,
                                                             cores = cores)))
}))

best <- list()
for (r in seq_len(rounds)) {
  for (case in cases) {
    for (name in names(case$runs)) {
      key <- sprintf("%d|%s", case$d, name)
      t <- timed(case$runs[[name]]())
      best[[key]] <- min(best[[key]], t)
    }
  }
  log_msg("round %d of %d", r, rounds)
}

ratio_of <- function(d, a, b) best[[sprintf("%d|%s", d, a)]] / best[[sprintf("%d|%s", d, b)]]
lines <- c(sprintf("Distances, clustered data, n = %s, %s queries, k = %d, %d threads, fastest of %d rounds (%d cores).",
                   format(n), format(nq), k, cores, rounds, parallel::detectCores()),
           "", "| d | case | seconds | ratio to l2 |", "| --- | --- | --- | --- |")
for (case in cases) {
  for (name in names(case$runs)) {
    base <- if (grepl("index", name)) "l2, search of an index" else "l2, build and search"
    if (grepl("unit", name)) base <- "cosine, build and search"
    lines <- c(lines, sprintf("| %d | %s | %.3f | %.2f |", case$d, name,
                              best[[sprintf("%d|%s", case$d, name)]], ratio_of(case$d, name, base)))
  }
}

base_lib <- Sys.getenv("DIST_BASE_LIB", "")
if (nzchar(base_lib)) {
  new_lib <- Sys.getenv("DIST_NEW_LIB", "")
  rscript <- file.path(R.home("bin"), "Rscript")
  script <- file.path(here, "distances.R")
  lines <- c(lines, "", "The one-call \"l2\" search before (base) and after distances, each in a child process, in turns.",
             "", "| d | base seconds | new seconds | new / base | same answers |", "| --- | --- | --- | --- | --- |")
  for (d in c(3L, 8L, 16L)) {
    set.seed(40 + d)
    mix <- gen_mixture(d)
    file <- tempfile(fileext = ".rds")
    saveRDS(list(ref = gen_clustered(n, d, mix), query = gen_clustered(nq, d, mix)), file)
    times <- list(base = Inf, new = Inf)
    digests <- list()
    for (r in seq_len(rounds)) {
      for (which in c("base", "new")) {
        lib <- if (which == "base") base_lib else new_lib
        out <- system2(rscript, c(shQuote(script), "--child", shQuote(lib), shQuote(file), cores),
                       stdout = TRUE)
        fields <- strsplit(out[length(out)], ",")[[1]]
        times[[which]] <- min(times[[which]], as.numeric(fields[1]))
        digests[[which]] <- fields[2]
      }
    }
    unlink(file)
    lines <- c(lines, sprintf("| %d | %.3f | %.3f | %.2f | %s |", d, times$base, times$new,
                              times$new / times$base, identical(digests$base, digests$new)))
    log_msg("base and new, d = %d", d)
  }
}

cat(lines, sep = "\n")
out <- Sys.getenv("DIST_OUT", "")
if (nzchar(out)) writeLines(lines, out)
