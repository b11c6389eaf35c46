# The cost of progress bars: the same builds and query batches with
# `progress = FALSE` and with `progress = TRUE` (cli drawing from the first
# update, its output thrown away), in one library. Each round runs one child
# process per setting, the two in turns; each case keeps its fastest round.
# The two must give the same answers.
#   Rscript bench/progress.R LIB [rounds]
# Environment: PB_N (points, default 1e5), PB_NQ (queries, 2e4), PB_OUT (a
# markdown file to write the table to).
args <- commandArgs(trailingOnly = TRUE)
envint <- function(name, default) as.integer(Sys.getenv(name, default))

if (length(args) && args[1] == "--child") {
  library(kelvor, lib.loc = args[2])
  progress <- identical(args[3], "TRUE")
  options(cli.progress_show_after = 0, cli.dynamic = TRUE)
  # cli is loaded before the clock starts: the first bar of a session pays
  # for loading it once (some tens of milliseconds), not a cost of the work.
  invisible(loadNamespace("cli"))
  n <- envint("PB_N", 100000); nq <- envint("PB_NQ", 20000)
  set.seed(5)
  ref <- matrix(runif(n * 8), ncol = 8)
  query <- matrix(runif(nq * 8), ncol = 8)
  kinds <- list(kdtree = list(build = "kdtree", checks = -1L),
                kmeans = list(build = "kmeans", branching = 16L, checks = 64L),
                forest = list(build = "forest", trees = 4L, checks = 64L))
  for (name in names(kinds)) {
    setting <- kinds[[name]]
    for (cores in c(1L, 8L)) {
      set.seed(11)
      params <- setting[setdiff(names(setting), c("build", "checks"))]
      build <- system.time(index <- do.call(NeighbourIndex, c(list(ref, setting$build), params,
        list(cores = cores, progress = progress))))[["elapsed"]]
      batch <- system.time(nn <- Neighbour(query, index, k = 10, checks = setting$checks,
                                           cores = cores, progress = progress))[["elapsed"]]
      digest <- sum(nn$indices * seq_len(nq)) + sum(nn$distances)
      cat(sprintf("%s,%d,%.6f,%.6f,%.17g\n", name, cores, build, batch, digest))
    }
  }
  quit(save = "no")
}

lib <- args[1]
rounds <- if (length(args) >= 2) as.integer(args[2]) else 5L
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
run <- function(progress) {
  out <- system2("Rscript", c(self, "--child", lib, progress), stdout = TRUE, stderr = FALSE)
  read.csv(text = out, header = FALSE, col.names = c("kind", "cores", "build", "batch", "digest"))
}
best <- NULL
for (r in seq_len(rounds)) {
  for (progress in c("FALSE", "TRUE")) {
    res <- run(progress)
    res$progress <- progress
    best <- rbind(best, res)
  }
}
digests <- aggregate(digest ~ kind + cores, data = best, FUN = function(d) length(unique(d)))
if (any(digests$digest != 1)) stop("the answers differ with and without progress")
fast <- aggregate(cbind(build, batch) ~ kind + cores + progress, data = best, FUN = min)
off <- fast[fast$progress == "FALSE", ]
on <- fast[fast$progress == "TRUE", ]
table <- merge(off, on, by = c("kind", "cores"), suffixes = c("_off", "_on"))
lines <- c("| kind | cores | build off (s) | build on (s) | ratio | batch off (s) | batch on (s) | ratio |",
           "|---|---|---|---|---|---|---|---|",
           sprintf("| %s | %d | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f |", table$kind, table$cores,
                   table$build_off, table$build_on, table$build_on / table$build_off,
                   table$batch_off, table$batch_on, table$batch_on / table$batch_off))
writeLines(lines)
out <- Sys.getenv("PB_OUT")
if (nzchar(out)) writeLines(c(sprintf("%d rounds, fastest kept; %s", rounds, date()), "", lines), out)
