# Shared helpers of the benchmark scripts: data, timing, table output.
# Sourced by bench/run.R, bench/exact.R and bench/approx.R.

suppressPackageStartupMessages(library(kelvor))

bench_quick <- function() nzchar(Sys.getenv("BENCH_QUICK")) && Sys.getenv("BENCH_QUICK") != "0"

# Quick runs write beside the committed results, into a git-ignored folder,
# so a smoke run never overwrites the real figures.
results_dir <- function() {
  dir <- Sys.getenv("BENCH_OUT", "")
  if (!nzchar(dir)) {
    dir <- file.path(bench_dir(), "results")
    if (bench_quick()) dir <- file.path(dir, "quick")
  }
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  dir
}

bench_dir <- function() {
  if (dir.exists("bench") && file.exists(file.path("bench", "common.R"))) return("bench")
  "."
}

# The peak memory in MB (maximum resident set size, /usr/bin/time -v) of a
# fresh R process that runs `lines` with this process's library paths.
peak_rss_mb <- function(lines) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")), lines),
             script)
  out <- system2("/usr/bin/time", c("-v", file.path(R.home("bin"), "Rscript"), script),
                 stdout = TRUE, stderr = TRUE)
  line <- grep("Maximum resident set size", out, value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(sub(".*: *", "", line)) / 1024
}

log_msg <- function(...) {
  cat(format(Sys.time(), "%H:%M:%S"), " ", sprintf(...), "\n", sep = "")
  flush.console()
}

# --- data -----------------------------------------------------------------

# Points uniform in the unit cube.
gen_uniform <- function(n, d) matrix(runif(n * d), n, d)

# A Gaussian mixture in the unit cube: `n_centres` centres drawn uniformly,
# cluster weights uneven (exponential draws), each cluster an isotropic
# Gaussian with its own spread. Reference and query points come from the
# same mixture (`mixture` keeps the draw of centres so both can share it).
gen_mixture <- function(d, n_centres = 100L) {
  list(centres = matrix(runif(n_centres * d), n_centres, d),
       weights = { w <- rexp(n_centres); w / sum(w) },
       sd = runif(n_centres, 0.005, 0.05))
}

gen_clustered <- function(n, d, mixture) {
  which <- sample.int(length(mixture$weights), n, replace = TRUE, prob = mixture$weights)
  mixture$centres[which, , drop = FALSE] + matrix(rnorm(n * d), n, d) * mixture$sd[which]
}

# Reference and query sets for one case, reproducible from (seed, kind, n, d):
# the same case always draws the same points, whatever ran before it.
make_case_data <- function(kind, n, nq, d, seed = 20261222L) {
  set.seed(seed + 1000L * d + (kind == "clustered"))
  if (kind == "uniform") {
    ref <- gen_uniform(n, d)
    query <- gen_uniform(nq, d)
  } else {
    mix <- gen_mixture(d)
    ref <- gen_clustered(n, d, mix)
    query <- gen_clustered(nq, d, mix)
  }
  list(ref = ref, query = query)
}

# A data set shipped by an R package as a plain double matrix: its numeric
# columns (factors and dates left out), complete rows, no dimnames; NULL
# where the package or the set is missing or holds no numbers.
shipped_matrix <- function(pkg, name) {
  if (!requireNamespace(pkg, quietly = TRUE)) return(NULL)
  e <- new.env()
  ok <- tryCatch({ utils::data(list = name, package = pkg, envir = e); TRUE },
                 error = function(err) FALSE, warning = function(w) FALSE)
  if (!ok || !exists(name, envir = e)) return(NULL)
  x <- get(name, envir = e)
  if (is.data.frame(x)) x <- x[, vapply(x, function(col) is.numeric(col) && !is.object(col), logical(1)), drop = FALSE]
  x <- as.matrix(x)
  if (!is.numeric(x)) return(NULL)
  x <- x[stats::complete.cases(x), , drop = FALSE]
  storage.mode(x) <- "double"
  dimnames(x) <- NULL
  x
}

# --- timing ---------------------------------------------------------------

# Wall clock in seconds, at nanosecond resolution where the bench package is
# there (proc.time() counts only milliseconds).
now <- if (requireNamespace("bench", quietly = TRUE)) {
  function() as.numeric(bench::hires_time())
} else {
  function() proc.time()[["elapsed"]]
}

# Wall-clock seconds of `f()`, the median of a few runs for quick calls
# (repeats while the total stays under `budget` seconds), a single run for
# slow ones. Wall clock, not CPU time, so threaded runs are measured fairly.
time_call <- function(f, budget = 1, max_reps = 5L) {
  invisible(gc(FALSE))
  times <- numeric(0)
  repeat {
    t0 <- now()
    value <- f()
    times <- c(times, now() - t0)
    if (length(times) >= max_reps || sum(times) + times[1] > budget) break
  }
  list(time = stats::median(times), value = value, reps = length(times))
}

# --- output ---------------------------------------------------------------

fmt_time <- function(s) {
  ifelse(is.na(s), "—",
    ifelse(s < 0.01, sprintf("%.1f ms", s * 1000),
      ifelse(s < 0.9995, sprintf("%.0f ms", s * 1000),
        ifelse(s < 10, sprintf("%.2f s", s), sprintf("%.1f s", s)))))
}

# Point counts as 1e4, 2e5, 1e6 (the largest power of ten that divides them).
fmt_n <- function(n) {
  vapply(n, function(v) {
    if (v < 1e4) return(format(v, scientific = FALSE))
    p <- floor(log10(v))
    while (p > 0 && v %% 10^p != 0) p <- p - 1
    if (v / 10^p < 10) sprintf("%se%d", format(v / 10^p), p) else format(v, scientific = FALSE)
  }, character(1))
}

# A data frame as a GitHub markdown table.
md_table <- function(df) {
  df[] <- lapply(df, as.character)
  head <- paste0("| ", paste(names(df), collapse = " | "), " |")
  rule <- paste0("|", paste(rep(" --- |", ncol(df)), collapse = ""))
  rows <- apply(df, 1L, function(r) paste0("| ", paste(r, collapse = " | "), " |"))
  c(head, rule, rows)
}

machine_note <- function() {
  cpu <- tryCatch({
    l <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]
    trimws(sub("^model name\\s*:", "", l))
  }, error = function(e) "unknown CPU")
  pk <- c("kelvor", "nabor", "RANN", "FNN", "dbscan", "RcppHNSW", "RcppAnnoy")
  vers <- vapply(pk, function(p) tryCatch(as.character(utils::packageVersion(p)),
                                          error = function(e) "absent"), character(1))
  sprintf("Machine: %s, %d cores; %s; %s.", cpu, parallel::detectCores(),
          R.version.string, paste(pk, vers, collapse = ", "))
}

can_png <- function() isTRUE(capabilities("png"))

# A page of panels with one legend strip below them: `rows` x `cols` panels;
# `strip` is the strip's height against a panel's.
panel_layout <- function(rows, cols, strip = 0.12) {
  m <- rbind(matrix(seq_len(rows * cols), rows, cols, byrow = TRUE), rows * cols + 1L)
  layout(m, heights = c(rep(1, rows), strip))
}

# One row of legend entries, or `ncol` columns of them.
legend_strip <- function(labels, col, pch, lty, ncol = NULL) {
  par(mar = c(0, 0, 0, 0))
  plot.new()
  if (is.null(ncol)) {
    legend("center", legend = labels, horiz = TRUE, bty = "n", col = col, pch = pch, lty = lty,
           lwd = 2, seg.len = 2.5, text.width = max(strwidth(labels)) * 1.3)
  } else {
    legend("center", legend = labels, ncol = ncol, bty = "n", col = col, pch = pch, lty = lty,
           lwd = 2, seg.len = 2.5)
  }
}
