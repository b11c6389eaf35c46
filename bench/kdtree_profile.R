# Quick timing of the single k-d tree against the exact peers on clustered
# data: build plus queries, single-threaded, best of `reps` runs.
#   Rscript bench/kdtree_profile.R [d ...]        (default d = 2 3 8 16)
# Environment: KD_LIB (library holding kelvor), KD_N, KD_NQ, KD_K, KD_REPS,
# KD_PEERS=0 to time kelvor alone, KD_CORES (thread counts for kelvor, e.g. "1 4").
lib <- Sys.getenv("KD_LIB", "")
if (nzchar(lib)) library(kelvor, lib.loc = lib) else library(kelvor)
envint <- function(name, default) as.integer(Sys.getenv(name, default))
n <- envint("KD_N", 200000); nq <- envint("KD_NQ", 20000); k <- envint("KD_K", 10)
reps <- envint("KD_REPS", 3)
peers <- Sys.getenv("KD_PEERS", "1") != "0"
cores <- as.integer(strsplit(Sys.getenv("KD_CORES", "1"), " ")[[1]])
args <- commandArgs(trailingOnly = TRUE)
dims <- if (length(args)) as.integer(args) else c(2L, 3L, 8L, 16L)

# The benchmark suite's mixture generator, so figures match bench/exact.R's data.
local({
  here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
  sys.source(file.path(here, "common.R"), envir = globalenv())
})
mixture <- gen_mixture
draw <- gen_clustered
best <- function(f) min(replicate(reps, system.time(f())[["elapsed"]]))

for (d in dims) {
  set.seed(42)
  mix <- mixture(d)
  ref <- draw(n, d, mix)
  query <- draw(nq, d, mix)
  row <- list()
  for (t in cores) {
    row[[sprintf("kelvor_%d", t)]] <-
      best(function() Neighbour(query, ref, k, build = "kdtree", cores = t))
  }
  if (peers) {
    row$RANN <- best(function() RANN::nn2(ref, query, k))
    row$FNN <- best(function() FNN::get.knnx(ref, query, k))
    row$dbscan <- best(function() dbscan::kNN(ref, k, query = query))
  }
  cat(sprintf("d=%2d  %s\n", d,
              paste(sprintf("%s %.3f", names(row), unlist(row)), collapse = "  ")))
}
