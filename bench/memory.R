# Peak memory of one exact k-NN call: n = 1e6 reference rows, d = 3,
# 1e5 queries, k = 10 (clustered data), each method in a fresh R process
# measured by /usr/bin/time -v (maximum resident set size). The data are
# made once and read back by every process, so that the peak is the call's
# and not the data generator's; "data only" reads them and searches
# nothing: the floor every method shares.
# Run from the repository root: Rscript bench/memory.R [out.md]

source(file.path("bench", "common.R"))

methods <- list(
  "data only" = "invisible(NULL)",
  "kelvor kdtree" = "kelvor::Neighbour(d$query, d$ref, k = 10)",
  "dbscan::kNN" = "dbscan::kNN(d$ref, k = 10, query = d$query)",
  "nabor::knn" = "nabor::knn(d$ref, d$query, k = 10)",
  "RANN::nn2" = "RANN::nn2(d$ref, d$query, k = 10)"
)

peak_mb <- function(call, data_file) {
  peak_rss_mb(c(sprintf("d <- readRDS(%s)", deparse(data_file)), sprintf("res <- %s", call)))
}

main <- function() {
  args <- commandArgs(trailingOnly = TRUE)
  out <- if (length(args)) args[[1]] else file.path(results_dir(), "memory.md")
  data_file <- tempfile(fileext = ".rds")
  on.exit(unlink(data_file))
  saveRDS(make_case_data("clustered", 1e6, 1e5, 3), data_file, compress = FALSE)
  avail <- vapply(names(methods), function(m) {
    pkg <- sub("::.*", "", sub("^kelvor.*", "kelvor::", methods[[m]]))
    m == "data only" || requireNamespace(pkg, quietly = TRUE)
  }, logical(1))
  rows <- lapply(names(methods)[avail], function(m) {
    log_msg("memory: %s", m)
    data.frame(method = m, peak_mb = round(peak_mb(methods[[m]], data_file), 1))
  })
  tab <- do.call(rbind, rows)
  lines <- c("# Peak memory of one exact k-NN call",
             "",
             sprintf("n = 1e6, d = 3, 1e5 queries, k = 10, clustered data; %d cores, %s.",
                     parallel::detectCores(), R.version.string),
             "Maximum resident set size of a fresh R process that reads the data and runs one call.",
             "",
             "| method | peak (MB) |", "| --- | --- |",
             sprintf("| %s | %.1f |", tab$method, tab$peak_mb))
  writeLines(lines, out)
  cat(lines, sep = "\n")
}

main()
