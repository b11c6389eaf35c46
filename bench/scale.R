# The single k-d tree at scale: n points uniform in the unit cube (d = 3),
# built on all cores, then 1e6 fresh queries (k = 10) on all cores, for n
# from 1e5 up; each n in a fresh R process. Peak memory is the process's
# high-water mark of resident memory (VmHWM) from just before the build
# (the mark is reset once the points are made) to the end of the queries,
# against the bytes of the points (n * 3 doubles). The fitted growth: the
# build time against n log n and the query time against log n, by least
# squares through the origin, with the log-log slope beside them.
#   Rscript bench/scale.R [max_n] [label]
# max_n (default 1e7) bounds the curve; 1e8 needs some 9 GB free memory.
# At its peak the process holds R's points and queries, the index's one
# block of the points in tree order, its nodes (24 bytes each, one fewer
# than the points), its permutation (4 bytes a point), the engine's row
# pointers (8 bytes a point) and the results.
args <- commandArgs(trailingOnly = TRUE)

if (length(args) && args[1] == "--child") {
  suppressPackageStartupMessages(library(kelvor))
  n <- as.numeric(args[2]); nq <- 1e6; d <- 3L
  status <- function(key) {
    line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(sub("^[^:]*:[[:space:]]*([0-9]+) kB.*", "\\1", line)) * 1024
  }
  set.seed(5)
  # Column by column, so that making the points needs no temporary copy.
  ref <- matrix(0, n, d)
  for (j in seq_len(d)) ref[, j] <- runif(n)
  query <- matrix(0, nq, d)
  for (j in seq_len(d)) query[, j] <- runif(nq)
  invisible(gc(FALSE))
  before <- status("VmRSS")
  # Reset the high-water mark: the peak from here on is the build's and the queries'.
  reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE }, error = function(e) FALSE)
  build <- system.time(index <- NeighbourIndex(ref, cores = 0L))[["elapsed"]]
  search <- system.time(nn <- Neighbour(query, index, k = 10, cores = 0L))[["elapsed"]]
  peak <- status("VmHWM")
  cat(sprintf("%.0f,%.6f,%.6f,%.0f,%.0f,%s,%.0f\n", n, build, search, before, peak, reset,
              n * d * 8))
  quit(save = "no")
}

max_n <- if (length(args)) as.numeric(args[1]) else 1e7
label <- if (length(args) >= 2) paste0("_", args[2]) else ""
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
out <- file.path(dirname(self), "results", sprintf("scale%s", label))
ns <- c(1e5, 3e5, 1e6, 3e6, 1e7, 3e7, 1e8)
ns <- ns[ns <= max_n]
rows <- NULL
load <- character(0)
# Bytes a size needs at its peak, some 90 per point (measured: R's copy of
# the points, the index's rows, nodes, order and pointers, the results);
# a size that the machine's free memory cannot hold with a margin is skipped.
available <- function() {
  line <- grep("^MemAvailable:", readLines("/proc/meminfo"), value = TRUE)
  as.numeric(sub("^[^:]*:[[:space:]]*([0-9]+) kB.*", "\\1", line)) * 1024
}
skipped <- character(0)
for (n in ns) {
  if (100 * n + 1e9 > available()) {
    cat(sprintf("n = %.0e skipped: %.1f GB available\n", n, available() / 1e9))
    skipped <- c(skipped, sprintf("n = %.0e skipped (%.1f GB of memory available)", n, available() / 1e9))
    next
  }
  load <- c(load, sub(" .*", "", readLines("/proc/loadavg")))
  # Two runs of the small sizes, one of the large; the faster kept.
  reps <- if (n <= 1e7) 2L else 1L
  best <- NULL
  for (r in seq_len(reps)) {
    line <- system2("Rscript", c(self, "--child", format(n, scientific = FALSE)), stdout = TRUE)
    x <- read.csv(text = line, header = FALSE,
                  col.names = c("n", "build", "search", "rss_before", "peak", "reset", "data_bytes"))
    best <- if (is.null(best)) x else { best$build <- min(best$build, x$build); best$search <- min(best$search, x$search); best }
  }
  cat(sprintf("n = %.0e: build %.3f s, 1e6 queries %.3f s, peak %.2f GB (%.2f x the points; %.2f x above the process before the build)\n",
              n, best$build, best$search, best$peak / 1e9, best$peak / best$data_bytes,
              (best$peak - best$rss_before) / best$data_bytes))
  rows <- rbind(rows, best)
}
rows$peak_over_data <- rows$peak / rows$data_bytes
rows$added_over_data <- (rows$peak - rows$rss_before) / rows$data_bytes
utils::write.csv(rows, paste0(out, ".csv"), row.names = FALSE)

# Fits: build = a * n log2 n, search = b * log2 n (1e6 queries each), and
# the log-log slopes.
fit_build <- stats::lm(build ~ 0 + I(n * log2(n)), data = rows)
fit_search <- stats::lm(search ~ 0 + I(log2(n)), data = rows)
slope_build <- stats::coef(stats::lm(log(build) ~ log(n), data = rows))[[2]]
slope_search <- stats::coef(stats::lm(log(search) ~ log(n), data = rows))[[2]]
rows$build_fit <- stats::fitted(fit_build)
rows$search_fit <- stats::fitted(fit_search)

md <- c("# The single k-d tree from n = 1e5 up (d = 3, uniform points, all cores)", "",
        sprintf("nproc = %d; shared machine, load average (1 min) before each size: %s. Build: `NeighbourIndex(ref, cores = 0)`; queries: `Neighbour(query, index, k = 10, cores = 0)` with 1e6 fresh uniform queries. Each size in a fresh R process, the faster of two runs up to 1e7. Peak: the process's resident high-water mark over build and queries (reset after the points were made); 'points' = n x 3 doubles; 'added' = the peak less the resident memory just before the build (R, the points, the queries), against the points.",
                parallel::detectCores(), paste(load, collapse = ", ")),
        "",
        sprintf("Fitted: build = %.3g ns x n log2 n (log-log slope %.2f); queries = %.3g ms x log2 n per 1e6 (log-log slope %.2f).",
                stats::coef(fit_build)[[1]] * 1e9, slope_build, stats::coef(fit_search)[[1]] * 1e3, slope_search),
        if (length(skipped)) c("", paste0(paste(skipped, collapse = "; "), ".")) else character(0),
        "",
        "Where the peak goes, in bytes per point at d = 3 (24 bytes of points): R's matrix of the points 24, the index's one block of them in tree order 24, the inner nodes 24 (one fewer than the points), the permutation 4, the engine's row pointers 8; besides, R's queries (24 MB) and the results (120 MB for 1e6 x 10) and R itself. That is 3.5 x the points and a constant, which the large sizes approach.",
        "",
        "| n | build | build fit | 1e6 queries | query fit | peak | peak / points | added / points |",
        "| --- | --- | --- | --- | --- | --- | --- | --- |",
        sprintf("| %.0e | %.3f s | %.3f s | %.3f s | %.3f s | %.2f GB | %.2f | %.2f |", rows$n, rows$build,
                rows$build_fit, rows$search, rows$search_fit, rows$peak / 1e9, rows$peak_over_data,
                rows$added_over_data))
if (isTRUE(capabilities("png"))) {
  grDevices::png(paste0(out, ".png"), width = 900, height = 500)
  graphics::par(mfrow = c(1, 2))
  graphics::plot(rows$n, rows$build, log = "xy", pch = 19, xlab = "n", ylab = "build (s)",
                 main = "build, all cores")
  graphics::lines(rows$n, rows$build_fit, lty = 2)
  graphics::plot(rows$n, rows$search, log = "xy", pch = 19, xlab = "n", ylab = "1e6 queries, k = 10 (s)",
                 main = "queries, all cores")
  graphics::lines(rows$n, rows$search_fit, lty = 2)
  grDevices::dev.off()
  md <- c(md, "", sprintf("![build and query time against n](%s)", basename(paste0(out, ".png"))))
}
writeLines(md, paste0(out, ".md"))
cat(md, sep = "\n")
