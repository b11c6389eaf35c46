# Every kind's build and search on 1 thread, 8 threads and all cores, for
# two builds of kelvor side by side (LSH is left out: over real coordinates
# it builds no table and finds nothing) (the one before a change and the one
# after). Each round runs one child process per library, the two in turns,
# and each figure keeps its fastest round. The answers of the two libraries
# and of every thread count must agree (a digest of indices and distances).
#   Rscript bench/threads_kinds.R OLD_LIB NEW_LIB [rounds] [busy]
# `busy` (default 0) starts that many processes that spin on one core each
# for the whole run: other work on the machine, so that some of the cores a
# run asks for are taken. Environment: TK_N (points, default 1e5), TK_D (16),
# TK_NQ (queries, 1e4), TK_KINDS (names of the kinds below, separated by
# commas; all by default), TK_OUT (the CSV; the markdown beside it).
args <- commandArgs(trailingOnly = TRUE)
envnum <- function(name, default) as.numeric(Sys.getenv(name, default))

kinds <- list(
  kdtree = list(build = "kdtree", params = list(), checks = -1L),
  kmeans16 = list(build = "kmeans", params = list(branching = 16L), checks = 64L),
  kmeans2 = list(build = "kmeans", params = list(branching = 2L), checks = 64L),
  forest = list(build = "forest", params = list(trees = 4L), checks = 64L),
  hierarchical = list(build = "hierarchical", params = list(), checks = 64L),
  linear = list(build = "linear", params = list(), checks = -1L),
  composite = list(build = "composite", params = list(), checks = 64L)
)

if (nzchar(Sys.getenv("TK_KINDS"))) kinds <- kinds[strsplit(Sys.getenv("TK_KINDS"), ",")[[1]]]

if (length(args) && args[1] == "--child") {
  # One library, every case once: one line per kind and thread count.
  library(kelvor, lib.loc = args[2])
  here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
  sys.source(file.path(here, "common.R"), envir = globalenv())
  n <- envnum("TK_N", 1e5); d <- envnum("TK_D", 16); nq <- envnum("TK_NQ", 1e4)
  set.seed(29)
  mix <- gen_mixture(d)
  ref <- gen_clustered(n, d, mix)
  query <- gen_clustered(nq, d, mix)
  for (name in names(kinds)) {
    k <- kinds[[name]]
    r <- ref
    q <- query
    for (cores in c(1L, 8L, parallel::detectCores())) {
      set.seed(11)
      build <- system.time(index <- do.call(NeighbourIndex, c(list(r, k$build), k$params,
                                                               list(cores = cores))))[["elapsed"]]
      search <- system.time(nn <- Neighbour(q, index, k = 10, checks = k$checks,
                                            cores = cores))[["elapsed"]]
      digest <- sum(as.numeric(nn$indices) * seq_len(nq), na.rm = TRUE) + sum(nn$distances, na.rm = TRUE)
      cat(sprintf("%s,%d,%.6f,%.6f,%.17g\n", name, cores, build, search, digest))
    }
  }
  quit(save = "no")
}

old <- args[1]; new <- args[2]
rounds <- if (length(args) >= 3) as.integer(args[3]) else 5L
busy <- if (length(args) >= 4) as.integer(args[4]) else 0L
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
out_csv <- Sys.getenv("TK_OUT", file.path(dirname(self), "results", sprintf("threads_kinds_busy%d.csv", busy)))

spinners <- integer(0)
if (busy > 0) {
  for (i in seq_len(busy)) {
    pid_file <- tempfile()
    system(sprintf("(Rscript -e 'repeat {}' >/dev/null 2>&1 & echo $! > %s)", pid_file))
    spinners <- c(spinners, as.integer(readLines(pid_file)))
  }
}
stop_spinners <- function() for (p in spinners) tools::pskill(p)
on.exit(stop_spinners())

run <- function(lib) {
  out <- system2("Rscript", c(self, "--child", lib), stdout = TRUE)
  read.csv(text = out, header = FALSE, col.names = c("kind", "cores", "build", "search", "digest"))
}
loads <- character(0)
all <- NULL
for (r in seq_len(rounds)) {
  for (which in c("old", "new")) {
    loads <- c(loads, readLines("/proc/loadavg"))
    res <- run(if (which == "old") old else new)
    res$lib <- which
    all <- rbind(all, res)
  }
}
stop_spinners()
spinners <- integer(0)

digests <- aggregate(digest ~ kind, data = all, FUN = function(x) length(unique(signif(x, 12))))
fast <- aggregate(cbind(build, search) ~ kind + cores + lib, data = all, FUN = min)
fast <- fast[order(fast$kind, fast$lib, fast$cores), ]
utils::write.csv(fast, out_csv, row.names = FALSE)

ms <- function(s) sprintf("%.0f", s * 1000)
rows <- character(0)
for (kind in unique(fast$kind)) {
  for (lib in c("old", "new")) {
    x <- fast[fast$kind == kind & fast$lib == lib, ]
    one <- x[x$cores == 1, ]; eight <- x[x$cores == 8, ]; every <- x[x$cores == max(x$cores), ]
    rows <- c(rows, sprintf("| %s | %s | %s / %s / %s | %.2f | %.2f | %s / %s / %s | %.2f | %.2f |",
                            kind, lib, ms(one$build), ms(eight$build), ms(every$build),
                            one$build / eight$build, every$build / eight$build,
                            ms(one$search), ms(eight$search), ms(every$search),
                            one$search / eight$search, every$search / eight$search))
  }
}
md <- c(sprintf("# Builds and searches on 1, 8 and %d threads, %s", max(fast$cores),
                if (busy > 0) sprintf("with %d spinning processes besides", busy) else "with no added load"),
        "",
        sprintf("n = %s points of d = %s (a Gaussian mixture), %s queries, k = 10. nproc = %d. Machine shared with other work; load averages seen at the start of each child run: %s.",
                Sys.getenv("TK_N", "1e5"), Sys.getenv("TK_D", "16"), Sys.getenv("TK_NQ", "1e4"),
                parallel::detectCores(), paste(sub(" .*", "", loads), collapse = ", ")),
        sprintf("old = %s, new = %s; %d rounds, the two in turns, fastest round of each. Answers agree across libraries and thread counts: %s.",
                old, new, rounds, if (all(digests$digest == 1)) "yes" else paste("NO for", paste(digests$kind[digests$digest != 1], collapse = ", "))),
        "", "Times in ms (1 / 8 / all threads); 'x1/8' is the speed-up of 8 threads over one, 'all/8' the time on all cores over the time on 8 (above 1: slower on all cores).",
        "", "| kind | lib | build | build x1/8 | build all/8 | search | search x1/8 | search all/8 |",
        "| --- | --- | --- | --- | --- | --- | --- | --- |", rows)
writeLines(md, sub("\\.csv$", ".md", out_csv))
cat(md, sep = "\n")
