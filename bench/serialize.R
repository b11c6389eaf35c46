# saveRDS() of an index against SaveIndex() of the same index with its
# points (the bytes saveRDS() carries), and readRDS() against LoadIndex():
# interleaved rounds in one process, fastest kept; clustered data. Also the
# memory that saveRDS() takes while it runs (the peak resident set above
# what the process held before, reset before each call through
# /proc/self/clear_refs, in a fresh process that loads the index), which
# should be one copy of the file and a chunk.
# Run from the repository root: Rscript bench/serialize.R [out.md]

source(file.path("bench", "common.R"))

rss_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("kB", "", sub(".*:", "", line))) / 1024
}

# The memory saveRDS() takes above the resident set before it, in MB: in a
# fresh R process that loads the index from `file` (so that no memory freed
# by a build is there to be reused).
peak_of_saveRDS <- function(file) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(c(script, paste0(script, ".rds"))))
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(kelvor))",
    paste("rss_mb <-", paste(deparse(rss_mb), collapse = "\n")),
    sprintf("index <- LoadIndex(%s); invisible(gc())", deparse(file)),
    "ok <- tryCatch({ writeLines('5', '/proc/self/clear_refs'); TRUE }, error = function(e) FALSE)",
    "before <- rss_mb('VmRSS')",
    sprintf("saveRDS(index, %s, compress = FALSE)", deparse(paste0(script, ".rds"))),
    "cat(if (ok) rss_mb('VmHWM') - before else NA)"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
  as.numeric(tail(out, 1))
}

elapsed <- function(expr) {
  invisible(gc())
  system.time(expr)[["elapsed"]]
}

main <- function() {
  args <- commandArgs(trailingOnly = TRUE)
  out <- if (length(args)) args[[1]] else file.path(results_dir(), "serialize.md")
  quick <- bench_quick()
  n <- if (quick) 2e4 else 1e6
  d <- 8L
  rounds <- if (quick) 2L else 5L
  data <- make_case_data("clustered", n, 10, d)
  cases <- list(
    list(label = "kdtree", build = "kdtree", params = list()),
    list(label = "kmeans, branching 32", build = "kmeans", params = list(branching = 32)),
    list(label = "linear", build = "linear", params = list())
  )
  dir <- tempfile("serialize-bench")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  file_idx <- file.path(dir, "index.idx")
  file_rds <- file.path(dir, "index.rds")
  rows <- list()
  for (case in cases) {
    set.seed(1)
    index <- do.call(NeighbourIndex, c(list(data$ref, case$build), case$params, cores = 8L))
    log_msg("%s: built", case$label)
    t <- matrix(NA_real_, rounds, 5,
                dimnames = list(NULL, c("SaveIndex", "saveRDS", "saveRDS_gzip", "LoadIndex", "readRDS")))
    for (r in seq_len(rounds)) {
      # Each round in turns, the order flipped every other round.
      saves <- list(
        SaveIndex = function() SaveIndex(index, file_idx, with_data = TRUE),
        saveRDS = function() saveRDS(index, file_rds, compress = FALSE))
      for (name in if (r %% 2) names(saves) else rev(names(saves))) t[r, name] <- elapsed(saves[[name]]())
      t[r, "LoadIndex"] <- elapsed(a <- LoadIndex(file_idx))
      t[r, "readRDS"] <- elapsed(b <- readRDS(file_rds))
      rm(a, b)
    }
    # gzip, saveRDS()'s default, once: its cost is the compression's.
    t[1, "saveRDS_gzip"] <- elapsed(saveRDS(index, file_rds))
    same <- identical(Neighbour(data$query, readRDS(file_rds), k = 5), Neighbour(data$query, index, k = 5))
    peak <- peak_of_saveRDS(file_idx)
    best <- apply(t, 2, min, na.rm = TRUE)
    rows[[length(rows) + 1L]] <- data.frame(
      index = case$label, file_mb = file.size(file_idx) / 2^20,
      SaveIndex = best[["SaveIndex"]], saveRDS = best[["saveRDS"]],
      ratio = best[["saveRDS"]] / best[["SaveIndex"]], saveRDS_gzip = best[["saveRDS_gzip"]],
      LoadIndex = best[["LoadIndex"]], readRDS = best[["readRDS"]],
      peak_mb = peak, same_answers = same)
    log_msg("%s: SaveIndex %.3f s, saveRDS %.3f s", case$label, best[["SaveIndex"]], best[["saveRDS"]])
    rm(index)
  }
  res <- do.call(rbind, rows)
  lines <- c(
    "# saveRDS() of an index against SaveIndex()", "",
    sprintf(paste("%d cores on the machine; n = %g points of %d dimensions (clustered); %d",
                  "interleaved rounds, fastest kept (seconds); SaveIndex() with `with_data =",
                  "TRUE`, saveRDS() with `compress = FALSE` (the same bytes inside R's format);",
                  "gzip (saveRDS()'s default) once; peak: the memory saveRDS() took above what",
                  "the process held (MB)."), parallel::detectCores(), n, d, rounds), "",
    "| index | file (MB) | SaveIndex | saveRDS | ratio | saveRDS, gzip | LoadIndex | readRDS | peak (MB) | same answers |",
    "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |",
    sprintf("| %s | %.1f | %.3f | %.3f | %.2f | %.2f | %.3f | %.3f | %.1f | %s |", res$index,
            res$file_mb, res$SaveIndex, res$saveRDS, res$ratio, res$saveRDS_gzip, res$LoadIndex,
            res$readRDS, res$peak_mb, res$same_answers))
  writeLines(lines, out)
  cat(lines, sep = "\n")
}

main()
