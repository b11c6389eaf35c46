# Saves are all or nothing: a failed or killed save keeps the earlier file,
# concurrent saves leave one whole file; paths that name no regular file
# (devices, FIFOs, directories) are refused by saves and loads alike.

safety_points <- function(n, seed) {
  set.seed(seed)
  matrix(runif(n * 3), n, 3)
}

# A folder holding `index.idx`, a saved kd-tree, and the answers it gives.
saved_folder <- function() {
  dir <- tempfile("saves")
  dir.create(dir)
  file <- file.path(dir, "index.idx")
  SaveIndex(NeighbourIndex(safety_points(200, 1), "kdtree"), file)
  list(dir = dir, file = file, bytes = readBin(file, "raw", file.size(file)),
       answers = file_answers(file))
}

safety_query <- safety_points(5, 2)
file_answers <- function(file) Neighbour(safety_query, LoadIndex(file), k = 3)

# What a save left beside the path: the marked new files of saves.
strays <- function(dir) list.files(dir, pattern = "\\.kelvor-save-", all.files = TRUE)

expect_unchanged <- function(saved) {
  expect_identical(readBin(saved$file, "raw", file.size(saved$file) + 1), saved$bytes)
  expect_identical(file_answers(saved$file), saved$answers)
}

test_that("a save that fails part way keeps the earlier file and leaves nothing beside it", {
  skip_without_child_r()
  saved <- saved_folder()
  on.exit(unlink(saved$dir, recursive = TRUE))
  # Files of at most 256 kB: the index of 20000 points does not fit, as on a
  # full disk; the write fails, not the process.
  res <- run_child_r(c(
    "index <- NeighbourIndex(matrix(0.5, 20000, 4), 'linear')",
    sprintf("r <- tryCatch(SaveIndex(index, %s, with_data = TRUE), error = conditionMessage)",
            deparse(saved$file)),
    "cat(r, '\\n')"
  ), timeout = 60, file_kb = 256)
  expect_match(paste(res$output, collapse = "\n"), sprintf(
    "cannot save the index to '%s': File too large; the file there is unchanged", saved$file),
    fixed = TRUE)
  expect_unchanged(saved)
  expect_length(strays(saved$dir), 0)
})

test_that("a save that cannot write beside the path keeps the earlier file", {
  saved <- saved_folder()
  on.exit({
    Sys.chmod(saved$dir, "0755")
    unlink(saved$dir, recursive = TRUE)
  })
  index <- NeighbourIndex(safety_points(50, 3), "linear")
  # The folder check in R comes first; the engine's own refusal below it.
  expect_error(.Call(kelvor:::C_kelvor_index_save, index$ptr,
                     file.path(saved$dir, "gone", "x.idx"), FALSE, TRUE),
               "cannot create a new file in '.*/gone' \\(No such file or directory\\)$")
  skip_if(Sys.info()[["effective_user"]] == "root", "root writes into read-only folders")
  skip_on_os("windows")
  Sys.chmod(saved$dir, "0555")
  expect_error(SaveIndex(index, saved$file), "(Permission denied).*the file there is unchanged")
  Sys.chmod(saved$dir, "0755")
  Sys.chmod(saved$file, "0444")
  expect_error(SaveIndex(index, saved$file), "Permission denied; the file there is unchanged")
  expect_unchanged(saved)
  expect_length(strays(saved$dir), 0)
})

test_that("a save killed part way keeps the earlier file; only its marked new file is left", {
  skip_on_os("windows")
  saved <- saved_folder()
  on.exit(unlink(saved$dir, recursive = TRUE))
  # 32 MB: a save long enough for the kill to land while it writes.
  big <- NeighbourIndex(matrix(runif(4e6), ncol = 4), "linear")
  job <- parallel::mcparallel(SaveIndex(big, saved$file, with_data = TRUE))
  deadline <- Sys.time() + 30
  while (!length(strays(saved$dir)) && Sys.time() < deadline) Sys.sleep(0.001)
  tools::pskill(job$pid, tools::SIGKILL)
  suppressWarnings(parallel::mccollect(job))
  # Left only because the kill landed before the rename.
  expect_match(strays(saved$dir), "^index\\.idx\\.kelvor-save-[[:alnum:]]{6}$", all = TRUE)
  expect_length(strays(saved$dir), 1)
  expect_unchanged(saved)
})

test_that("paths that name no regular file are refused and left alone", {
  skip_on_os("windows")
  dir <- tempfile("special")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  index <- NeighbourIndex(safety_points(50, 3), "linear")
  # A device whose writes fail: a save that wrote and then cleaned up would
  # remove it, so root, who could, gets a copy of /dev/full of its own.
  full <- "/dev/full"
  if (Sys.info()[["effective_user"]] == "root") {
    full <- file.path(dir, "full")
    if (system2("mknod", c(full, "c", "1", "7"), stderr = FALSE) != 0) full <- NULL
  }
  nodes <- list(list(path = "/dev/null", kind = "a device", test = "-c"),
                list(path = dir, kind = "a directory", test = "-d"))
  if (!is.null(full)) nodes <- c(nodes, list(list(path = full, kind = "a device", test = "-c")))
  fifo <- file.path(dir, "fifo")
  if (nzchar(Sys.which("mkfifo")) && system2("mkfifo", fifo) == 0) {
    nodes <- c(nodes, list(list(path = fifo, kind = "a FIFO", test = "-p")))
  }
  for (node in nodes) {
    what <- sprintf("it is %s, not a regular file", node$kind)
    # Refused before it is opened: a FIFO without a reader or a writer must
    # not block (a forked child, so that a block cannot hang the tests).
    job <- parallel::mcparallel(c(
      save = tryCatch(SaveIndex(index, node$path), error = conditionMessage),
      load = tryCatch(LoadIndex(node$path), error = conditionMessage)))
    got <- parallel::mccollect(job, wait = FALSE, timeout = 10)
    if (is.null(got)) tools::pskill(job$pid, tools::SIGKILL)
    expect_identical(got[[1]],
                     c(save = sprintf("cannot save the index to '%s': %s", node$path, what),
                       load = sprintf("cannot load '%s': %s", node$path, what)))
    expect_identical(system2("test", c(node$test, node$path)), 0L, info = node$path)
  }
  expect_length(strays(dir), 0)
})

test_that("a save through a link replaces the file it points to and keeps the link", {
  skip_on_os("windows")
  saved <- saved_folder()
  on.exit(unlink(saved$dir, recursive = TRUE))
  points <- safety_points(30, 4)
  index <- NeighbourIndex(points, "kdtree")
  want <- Neighbour(safety_query, index, k = 3)
  links <- list(to_file = saved$file, dangling = file.path(saved$dir, "new.idx"))
  for (name in names(links)) {
    link <- file.path(saved$dir, name)
    file.symlink(links[[name]], link)
    SaveIndex(index, link)
    expect_identical(Sys.readlink(link), links[[name]])
    expect_identical(file_answers(links[[name]]), want)
  }
  expect_length(strays(saved$dir), 0)
})

test_that("a saved file gets the mode of the file it replaces, or the umask's", {
  skip_on_os("windows")
  dir <- tempfile("modes")
  dir.create(dir)
  old <- Sys.umask("027")
  on.exit({
    Sys.umask(old)
    unlink(dir, recursive = TRUE)
  })
  index <- NeighbourIndex(safety_points(20, 5), "linear")
  file <- file.path(dir, "index.idx")
  SaveIndex(index, file)
  expect_identical(format(file.mode(file)), "640")
  Sys.chmod(file, "0604", use_umask = FALSE)
  SaveIndex(index, file)
  expect_identical(format(file.mode(file)), "604")
})

test_that("concurrent saves to one path leave one whole file, and loads meanwhile see whole ones", {
  skip_on_os("windows")
  saved <- saved_folder()
  on.exit(unlink(saved$dir, recursive = TRUE))
  indexes <- lapply(6:7, function(seed) NeighbourIndex(safety_points(3000, seed), "kdtree"))
  wants <- c(list(saved$answers), lapply(indexes, function(ix) Neighbour(safety_query, ix, k = 3)))
  jobs <- lapply(indexes, function(ix) {
    parallel::mcparallel({
      for (i in 1:20) SaveIndex(ix, saved$file)
      TRUE
    })
  })
  seen <- list()
  running <- vapply(jobs, function(j) j$pid, integer(1))
  while (length(running) && length(seen) < 500) {
    seen[[length(seen) + 1]] <- file_answers(saved$file)
    done <- parallel::mccollect(running, wait = FALSE)
    running <- setdiff(running, as.integer(names(done)))
  }
  if (length(running)) parallel::mccollect(running)
  seen[[length(seen) + 1]] <- file_answers(saved$file)
  for (got in seen) expect_true(any(vapply(wants, identical, logical(1), got)))
  expect_true(any(vapply(wants[2:3], identical, logical(1), seen[[length(seen)]])))
  expect_length(strays(saved$dir), 0)
})
