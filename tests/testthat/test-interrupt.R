# Ctrl-C during a long search or build: the call stops promptly, R gets its
# interrupt, and the process goes on working. A child R process receives the
# SIGINT; the parent gives it a generous limit, so that a call that ignores
# the interrupt fails the test instead of hanging it.

interrupt_child <- function(long_call, setup = character(), after = character(), wait = 1) {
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
  Sys.sleep(wait)  # well inside the long call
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
    threads = sprintf("Neighbour(q, ref, k = 10, build = 'linear', cores = %d)", test_cores(3L)),
    radius = "RadiusSearch(q, ref, 0.5, max_neighbour = 5, build = 'linear', cores = 2)",
    build = "Neighbour(q[1, , drop = FALSE], rbind(ref, ref, ref), k = 1, build = 'kmeans')"
  )
  expect_each_interrupted(calls)
})

test_that("an interrupted AddPoints() leaves the index as it was, and it goes on working", {
  # What must not change: counts and memory, answers, the saved file, R's seed.
  setup <- c(
    "state <- function(ix) {",
    "  f <- tempfile(); on.exit(unlink(f)); SaveIndex(ix, f)",
    "  list(info = kelvor:::index_info(ix), knn = Neighbour(q[1:50, ], ix, k = 3),",
    "       file = readBin(f, 'raw', file.size(f)), seed = .Random.seed)",
    "}",
    "index <- NeighbourIndex(ref[1:2e4, ], 'kmeans'); RemovePoints(index, 1:3)",
    "before <- state(index)")
  after <- c(
    "cat(if (identical(state(index), before)) 'as before' else 'changed', '\\n')",
    "stopifnot(identical(AddPoints(index, ref[1:10, ]), 20001:20010)); cat('added\\n')")
  calls <- c(rebuild = "AddPoints(index, ref)",
             insertion = "AddPoints(index, rbind(ref, ref), rebuild_threshold = 0)")
  for (name in names(calls)) {
    res <- interrupt_child(calls[[name]], setup = setup, after = after)
    info <- paste(name, paste(res$output, collapse = " | "))
    for (line in c("interrupted", "as before", "added", "usable")) {
      expect_true(line %in% res$output, info = info)
    }
  }
})

test_that("a build on several threads stops at Ctrl-C and R stays usable", {
  calls <- c(
    forest = sprintf("NeighbourIndex(ref, 'forest', trees = 20, cores = %d)", test_cores(3L)),
    kmeans = sprintf("NeighbourIndex(rbind(ref, ref, ref), 'kmeans', cores = %d)", test_cores(3L)),
    hierarchical = sprintf("NeighbourIndex(rbind(ref, ref), 'hierarchical', trees = 20, branching = 4, cores = %d)",
                           test_cores(3L))
  )
  expect_each_interrupted(calls)
})

test_that("a long LoadIndex() stops at Ctrl-C and R stays usable", {
  # 40 trees of one leaf over every point: 128 MB, about a second of
  # loading (twice: over a placeholder, then over `ref`) that only the
  # loader's own checks can stop.
  res <- interrupt_child(
    "LoadIndex(f, ref = ref)",
    setup = c("f <- tempfile()",
              "local(SaveIndex(NeighbourIndex(ref, 'hierarchical', trees = 40, leaf_max_size = 1e6), f))",
              "invisible(gc())"),
    after = "unlink(f)",
    wait = 0.4)
  info <- paste(res$output, collapse = " | ")
  expect_true("interrupted" %in% res$output, info = info)
  expect_true("usable" %in% res$output, info = info)
  expect_identical(res$status, 0L, info = info)
})

test_that("a one-thread k-d build stops at Ctrl-C and R stays usable", {
  res <- interrupt_child(
    "NeighbourIndex(big, 'kdtree', cores = 1)",
    setup = "big <- ref[rep(seq_len(nrow(ref)), 10), ]; big[] <- big + runif(length(big), 0, 1e-3)",
    after = "rm(big)",
    wait = 0.3)
  info <- paste(res$output, collapse = " | ")
  expect_true("interrupted" %in% res$output, info = info)
  expect_true("usable" %in% res$output, info = info)
  expect_identical(res$status, 0L, info = info)
})

test_that("Ctrl-C stops a long build with its progress bar drawn, and closes the bar", {
  res <- interrupt_child(
    "NeighbourIndex(rbind(ref, ref, ref), 'kmeans', branching = 4, cores = 2, progress = TRUE)",
    setup = "options(cli.progress_show_after = 0)",
    after = "stopifnot(length(ls(cli:::clienv$progress)) == 0L); cat('closed\\n')")
  info <- paste(res$output, collapse = " | ")
  expect_true(any(grepl("points placed", res$output, fixed = TRUE)), info = info)
  expect_true(all(c("interrupted", "closed", "usable") %in% res$output), info = info)
  expect_identical(res$status, 0L, info = info)
})
