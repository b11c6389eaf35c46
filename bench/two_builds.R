# Two builds of kelvor side by side: the k-d tree and the k-means tree, the
# build alone and one query batch on the built index, d = 3, 8 and 32, on 1
# and 8 threads. Each round runs one child process per library, the two in
# turns (which goes first swaps every round), and each case keeps its fastest
# round, so load bursts on a shared machine fall on single rounds. The two
# must give the same answers.
#   Rscript bench/two_builds.R OLD_LIB NEW_LIB [rounds]
# Environment: TB_N (points, default 1e5), TB_NQ (queries, 1e4), TB_OUT (a
# markdown file to write the table to).
args <- commandArgs(trailingOnly = TRUE)
envint <- function(name, default) as.integer(Sys.getenv(name, default))

if (length(args) && args[1] == "--child") {
  # One library, every case once; prints one line per case and a digest of
  # the answers.
  library(kelvor, lib.loc = args[2])
  here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
  sys.source(file.path(here, "common.R"), envir = globalenv())
  n <- envint("TB_N", 100000); nq <- envint("TB_NQ", 10000)
  kinds <- list(kdtree = list(kind = "kdtree", checks = -1L),
                kmeans = list(kind = "kmeans", branching = 16L, checks = 64L))
  for (d in c(3L, 8L, 32L)) {
    set.seed(7 + d)
    mix <- gen_mixture(d)
    ref <- gen_clustered(n, d, mix)
    query <- gen_clustered(nq, d, mix)
    for (name in names(kinds)) {
      setting <- kinds[[name]]
      for (cores in c(1L, 8L)) {
        set.seed(11)
        build <- system.time(index <- if (name == "kmeans")
          NeighbourIndex(ref, "kmeans", branching = setting$branching, cores = cores) else
          NeighbourIndex(ref, "kdtree", cores = cores))[["elapsed"]]
        batch <- system.time(nn <- Neighbour(query, index, k = 10, checks = setting$checks,
                                             cores = cores))[["elapsed"]]
        digest <- sum(nn$indices * seq_len(nq)) + sum(nn$distances)
        cat(sprintf("%s,%d,%d,%.6f,%.6f,%.17g\n", name, d, cores, build, batch, digest))
      }
    }
  }
  quit(save = "no")
}

old <- args[1]; new <- args[2]
rounds <- if (length(args) >= 3) as.integer(args[3]) else 5L
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
run <- function(lib) {
  out <- system2("Rscript", c(self, "--child", lib), stdout = TRUE)
  read.csv(text = out, header = FALSE,
           col.names = c("kind", "d", "cores", "build", "batch", "digest"))
}
best <- NULL
for (r in seq_len(rounds)) {
  # The two in turns, the order swapped every round: a build is never always the second.
  for (which in if (r %% 2 == 1) c("old", "new") else c("new", "old")) {
    res <- run(if (which == "old") old else new)
    res$lib <- which
    best <- rbind(best, res)
  }
}
key <- c("kind", "d", "cores", "lib")
fast <- aggregate(cbind(build, batch) ~ kind + d + cores + lib, data = best, FUN = min)
digests <- unique(best[, c("kind", "d", "cores", "lib", "digest")])
same <- all(tapply(digests$digest, paste(digests$kind, digests$d, digests$cores),
                   function(x) length(unique(x)) == 1))
o <- fast[fast$lib == "old", ]; n <- fast[fast$lib == "new", ]
m <- merge(o, n, by = c("kind", "d", "cores"), suffixes = c("_old", "_new"))
m <- m[order(m$kind, m$d, m$cores), ]
ms <- function(x) sprintf("%.1f", 1000 * x)
lines <- c(sprintf("%d cores on the machine; %d rounds, fastest kept; n = %d, %d queries, k = 10",
                   parallel::detectCores(), rounds, envint("TB_N", 100000), envint("TB_NQ", 10000)),
           "", "| kind | d | threads | build old (ms) | build new (ms) | ratio | batch old (ms) | batch new (ms) | ratio |",
           "| --- | --- | --- | --- | --- | --- | --- | --- | --- |",
           sprintf("| %s | %d | %d | %s | %s | %.2f | %s | %s | %.2f |", m$kind, m$d, m$cores,
                   ms(m$build_old), ms(m$build_new), m$build_new / m$build_old,
                   ms(m$batch_old), ms(m$batch_new), m$batch_new / m$batch_old),
           "", sprintf("Answers identical between the two builds and across rounds: %s", same))
writeLines(lines)
out <- Sys.getenv("TB_OUT", "")
if (nzchar(out)) writeLines(lines, out)
