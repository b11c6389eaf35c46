# Progress bars: shown with `progress = TRUE` also when not interactive,
# never with FALSE, the option for NULL; drawn for builds, searches and
# loads; closed when the call fails; no change to any answer or to R's seed.

test_that("`progress` is TRUE, FALSE or NULL, and so is the option", {
  x <- as.matrix(iris[, 1:4])
  for (bad in list("yes", NA, c(TRUE, FALSE), 1)) {
    expect_error(Neighbour(x, x, progress = bad), "`progress` must be TRUE, FALSE or NULL")
  }
  old <- options(kelvor.progress = "on")
  on.exit(options(old), add = TRUE)
  expect_error(NeighbourIndex(x), "option `kelvor.progress` must be TRUE or FALSE")
  options(kelvor.progress = NULL)
  expect_false(kelvor:::check_progress(NULL))   # not interactive here
})

test_that("a non-interactive child shows a bar with TRUE or the option, none with FALSE", {
  skip_without_child_r()
  res <- run_child_r(c(
    # (cli draws every update with cli.dynamic, and at once with show_after 0.)
    "options(cli.progress_show_after = 0, cli.dynamic = TRUE)",
    "set.seed(1); ref <- matrix(runif(3e4 * 8), ncol = 8); q <- ref[1:1.5e4, ]",
    "mark <- function(m) cat(sprintf('\\n<%s>\\n', m))",
    "mark('search TRUE'); a <- Neighbour(q, ref, k = 5, build = 'linear', cores = 1, progress = TRUE)",
    "mark('search FALSE'); b <- Neighbour(q, ref, k = 5, build = 'linear', cores = 2, progress = FALSE)",
    "mark('radius TRUE'); r <- RadiusSearch(q, ref, 0.01, build = 'linear', cores = 2, progress = TRUE)",
    "mark('option'); options(kelvor.progress = TRUE)",
    "c2 <- Neighbour(q, ref, k = 5, build = 'linear', cores = 2)",
    "options(kelvor.progress = FALSE)",
    "mark('option FALSE'); d <- Neighbour(q, ref, k = 5, build = 'linear', cores = 2)",
    "mark('build TRUE'); set.seed(2); i1 <- NeighbourIndex(rbind(ref, ref, ref), 'kmeans', branching = 4, progress = TRUE)",
    "mark('build FALSE'); set.seed(2); i2 <- NeighbourIndex(rbind(ref, ref, ref), 'kmeans', branching = 4, progress = FALSE)",
    "f <- tempfile(); SaveIndex(i1, f, with_data = TRUE)",
    "mark('load TRUE'); l <- LoadIndex(f, progress = TRUE)",
    "mark('end')",
    "stopifnot(identical(a, b), identical(a, c2), identical(a, d))",
    "stopifnot(identical(Neighbour(q, i1, k = 5, checks = 64), Neighbour(q, i2, k = 5, checks = 64)))",
    "stopifnot(identical(Neighbour(q, i1, k = 5, checks = 64), Neighbour(q, l, k = 5, checks = 64)))",
    "stopifnot(length(ls(cli:::clienv$progress)) == 0L)",
    "cat('same answers\\n')"))
  expect_identical(res$status, 0L, info = paste(res$output, collapse = "\n"))
  out <- res$output
  # The lines printed after each mark, up to the next one.
  marks <- grep("^<.*>$", out)
  part <- function(name) {
    at <- which(out == sprintf("<%s>", name))
    lines <- out[seq_len(min(marks[marks > at], length(out) + 1L) - at - 1L) + at]
    lines[nzchar(trimws(gsub("\r", "", lines)))]
  }
  shown <- function(name, what) any(grepl(what, part(name), fixed = TRUE))
  expect_true(shown("search TRUE", "queries answered"))
  expect_true(shown("radius TRUE", "queries answered"))
  expect_true(shown("option", "queries answered"))
  expect_true(shown("build TRUE", "points placed"))
  expect_true(shown("load TRUE", "read"))
  for (quiet in c("search FALSE", "option FALSE", "build FALSE")) {
    expect_identical(part(quiet), character(), info = quiet)
  }
  expect_true("same answers" %in% out)
})

test_that("a call that fails mid-way closes its bar, and a broken bar stops only the bar", {
  skip_without_child_r()
  res <- run_child_r(c(
    "options(cli.progress_show_after = 0, cli.dynamic = TRUE)",
    "set.seed(1); ref <- matrix(runif(3e4 * 8), ncol = 8); q <- ref[1:1.5e4, ]",
    "knn <- function() .Call(kelvor:::C_kelvor_Neighbour, q, ref, 5L, 'linear', 1L, -1L)",
    "e <- tryCatch(kelvor:::with_progress(TRUE, { knn(); stop('mid-way') }), error = conditionMessage)",
    "stopifnot(identical(e, 'mid-way'), length(ls(cli:::clienv$progress)) == 0L)",
    "cat('\\nclosed\\n')",
    "expected <- Neighbour(q, ref, k = 5, build = 'linear')",
    "assignInNamespace('progress_status', function(...) stop('no status'), 'kelvor')",
    "got <- Neighbour(q, ref, k = 5, build = 'linear', progress = TRUE)",
    "stopifnot(identical(got, expected), length(ls(cli:::clienv$progress)) == 0L)",
    "cat('\\nanswered\\n')"))
  expect_identical(res$status, 0L, info = paste(res$output, collapse = "\n"))
  expect_true(all(c("closed", "answered") %in% res$output))
  expect_true(any(grepl("queries answered", res$output, fixed = TRUE)))
})
