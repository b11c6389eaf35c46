# Ctrl-C during a long search or build: the call stops promptly, R gets its
# interrupt, and the process goes on working. A child R process receives the
# SIGINT; the parent gives it a generous limit, so that a call that ignores
# the interrupt fails the test instead of hanging it.

interrupt_child <- function(long_call, setup = character(), after = character()) {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(kelvor))",
    "set.seed(1)",
    "ref <- matrix(runif(4e5 * 8), ncol = 8); q <- matrix(runif(2e5 * 8), ncol = 8)",
    setup,
    "cat('started\\n')",
    sprintf("r <- tryCatch({ %s; 'finished' }, interrupt = function(e) 'interrupted')", long_call),
    "cat(r, '\\n')",
    after,
    "stopifnot(identical(Neighbour(ref[1:3, ], ref, k = 1)$indices[, 1], 1:3))",
    "cat('usable\\n')"
  ), script)
  p <- processx::process$new(file.path(R.home("bin"), "Rscript"), script,
                             stdout = "|", stderr = "2>&1")
  on.exit(p$kill_tree(), add = TRUE)
  out <- character()
  deadline <- Sys.time() + 60
  while (!"started" %in% out && p$is_alive() && Sys.time() < deadline) {
    p$poll_io(200)
    out <- c(out, p$read_output_lines())
  }
  expect_true("started" %in% out, info = paste(out, collapse = "\n"))
  Sys.sleep(1)  # well inside the long call
  p$interrupt()
  p$wait(30000)
  out <- c(out, p$read_all_output_lines())
  list(alive = p$is_alive(), output = trimws(out), status = p$get_exit_status())
}

# Each of the named calls, interrupted in a child process, ends as an R
# interrupt and leaves the child usable.
expect_each_interrupted <- function(calls) {
  for (name in names(calls)) {
    res <- interrupt_child(calls[[name]])
    info <- paste(name, paste(res$output, collapse = " | "))
    expect_false(res$alive, info = info)
    expect_true("interrupted" %in% res$output, info = info)
    expect_true("usable" %in% res$output, info = info)
    expect_identical(res$status, 0L, info = info)
  }
}

test_that("a long search or build stops at Ctrl-C and R stays usable", {
  calls <- c(
    one_thread = "Neighbour(q, ref, k = 10, build = 'linear', cores = 1)",
    threads = "Neighbour(q, ref, k = 10, build = 'linear', cores = 3)",
    radius = "RadiusSearch(q, ref, 0.5, max_neighbour = 5, build = 'linear', cores = 2)",
    build = "Neighbour(q[1, , drop = FALSE], rbind(ref, ref, ref), k = 1, build = 'kmeans')"
  )
  expect_each_interrupted(calls)
})

test_that("an index whose rebuild was interrupted refuses every later use", {
  res <- interrupt_child(
    "AddPoints(index, ref)",
    setup = "index <- NeighbourIndex(ref[1:2e4, ], 'kmeans')",
    after = c("msg <- tryCatch({ Neighbour(q[1:2, ], index, k = 1); 'searched' },",
              "                error = conditionMessage)",
              "cat(substr(msg, 1, 35), '\\n')"))
  info <- paste(res$output, collapse = " | ")
  expect_true("interrupted" %in% res$output, info = info)
  expect_true("this index was left incomplete when" %in% res$output, info = info)
  expect_true("usable" %in% res$output, info = info)
})

test_that("a build on several threads stops at Ctrl-C and R stays usable", {
  calls <- c(
    forest = "NeighbourIndex(ref, 'forest', trees = 20, cores = 3)",
    kmeans = "NeighbourIndex(rbind(ref, ref, ref), 'kmeans', cores = 3)",
    hierarchical = "NeighbourIndex(rbind(ref, ref), 'hierarchical', trees = 20, branching = 4, cores = 3)"
  )
  expect_each_interrupted(calls)
})

test_that("a k-d tree build on one thread stops at Ctrl-C and R stays usable", {
  # Points spread over every order of magnitude: each split peels off the
  # largest few, so that the build runs long over few points.
  res <- interrupt_child("NeighbourIndex(chain, 'kdtree', cores = 1)",
                         setup = "chain <- matrix(exp(seq(-700, 700, length.out = 3e6)))")
  info <- paste(res$output, collapse = " | ")
  expect_false(res$alive, info = info)
  expect_true("interrupted" %in% res$output, info = info)
  expect_true("usable" %in% res$output, info = info)
})
