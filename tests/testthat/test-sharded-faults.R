# Sharded indexes when things go wrong between the calling session and its
# workers: replies left unread, a stopped worker, saves that fail, and shard
# files swapped or changed on disk.

cl <- local_cluster(2)
points <- grid_points(200, 3, 41)
query <- grid_points(8, 3, 42)

# A sharded index of `points` in two shards, saved into a new directory, and
# its answers to `query`.
saved_sharded <- function() {
  index <- NeighbourIndex(points, "kdtree", cluster = cl)
  dir <- tempfile("sharded")
  SaveIndex(index, dir)
  list(index = index, dir = dir, want = Neighbour(query, index, k = 3))
}

test_that("replies left unread by an interrupted call are dropped by the next call", {
  skip_if_no_cluster(cl)
  index <- NeighbourIndex(points, "kdtree", cluster = cl)
  want <- Neighbour(query, index, k = 3)
  # As Ctrl-C leaves them: requests sent and their replies not read, one of
  # them still being computed, one large enough to fill the socket.
  unread <- list(list(Sys.sleep, 0.3), list(numeric, 2e6))
  for (stale in unread) {
    kelvor:::send_request(cl[[1]], Sys.sleep, 0)
    kelvor:::send_request(cl[[2]], stale[[1]], stale[[2]])
    # a new index on these workers (which met the stale reply in its place)
    other <- NeighbourIndex(points, "linear", cluster = cl)
    expect_identical(Neighbour(query, other, k = 3)$distances, want$distances)
    kelvor:::send_request(cl[[2]], stale[[1]], stale[[2]])
    expect_identical(Neighbour(query, index, k = 3), want)
  }
})

test_that("a stopped worker is named after the time limit, and the others stay in step", {
  skip_if_no_cluster(cl)
  index <- NeighbourIndex(points, "kdtree", cluster = cl)
  changed <- NeighbourIndex(points, "linear", cluster = cl)
  pid <- index$state$workers$pid[2]
  old <- options(kelvor.timeout = 1)
  on.exit(options(old))
  tools::pskill(pid, tools::SIGSTOP)
  on.exit(tools::pskill(pid, tools::SIGCONT), add = TRUE)

  # id 150 is in the second shard: a change that may happen after the error
  expect_error(RemovePoints(changed, 150),
               "worker 2 \\(pid [0-9]+ on .*\\) did not answer within 1 s.*RemovePoints\\(\\)")
  expect_error(Neighbour(query, changed, k = 3),
               "RemovePoints\\(\\) did not hear back from worker 2")
  expect_error(Neighbour(query, index, k = 3), "worker 2 .* has not answered an earlier call")
  # worker 1 answers on its own: id 1 is in its shard
  expect_identical(RemovePoints(index, 1), 1L)

  tools::pskill(pid, tools::SIGCONT)
  res <- Neighbour(query, index, k = 3)
  expect_identical(res$distances, Neighbour(query, points[-1, ], k = 3)$distances)
  expect_false(1L %in% res$indices)
  expect_error(AddPoints(changed, query), "RemovePoints\\(\\) did not hear back")
  options(kelvor.timeout = 0)
  expect_error(Neighbour(query, index, k = 3), "`kelvor.timeout` must be a positive number")
})

test_that("shard files swapped or changed after the save are refused, naming the file", {
  skip_if_no_cluster(cl)
  s <- saved_sharded()
  on.exit(unlink(s$dir, recursive = TRUE))
  dir <- s$dir
  want <- s$want
  names <- kelvor:::shard_file(1:2, 2, 1)
  files <- file.path(dir, names)
  saved <- lapply(files, function(f) readBin(f, raw(), file.size(f)))
  flipped <- saved[[2]]
  flipped[length(flipped) - 4L] <- xor(flipped[length(flipped) - 4L], as.raw(1))
  # the two shards hold as many points, in as many dimensions
  cases <- list(list(bytes = saved[2:1], refused = names[1]),
                list(bytes = list(saved[[1]], flipped), refused = names[2]))
  for (case in cases) {
    for (i in 1:2) writeBin(case$bytes[[i]], files[i])
    expect_error(LoadIndex(dir, cluster = cl),
                 sprintf("%s\" is not the file SaveIndex\\(\\) wrote for shard", case$refused))
  }
  for (i in 1:2) writeBin(saved[[i]], files[i])
  expect_identical(Neighbour(query, LoadIndex(dir, cluster = cl), k = 3), want)
  # a manifest without the shards' identities loads as before
  manifest <- file.path(dir, "manifest.dcf")
  writeLines(grep("^(First|Last|MD5):", readLines(manifest), value = TRUE, invert = TRUE),
             manifest)
  expect_identical(Neighbour(query, LoadIndex(dir, cluster = cl), k = 3), want)
})

test_that("a save that fails leaves the directory as the save before left it", {
  skip_if_no_cluster(cl)
  s <- saved_sharded()
  on.exit(unlink(s$dir, recursive = TRUE))
  index <- s$index
  dir <- s$dir
  kept <- sort(list.files(dir))
  AddPoints(index, grid_points(40, 3, 47))
  # Failures after the first shard is written: a worker's disk is full, or
  # the manifest's temporary file cannot be written (a directory is there).
  disk_full <- function(full) {
    ns <- asNamespace("kelvor")
    if (full) trace("save_index_file", quote(stop("No space left on device")), where = ns,
                    print = FALSE)
    if (!full) untrace("save_index_file", where = ns)
  }
  environment(disk_full) <- globalenv()
  tmp <- file.path(dir, "manifest.dcf.tmp")
  failures <- list(
    list(error = "worker 2 .* failed: No space left on device",
         make = function() parallel::clusterCall(cl[2], disk_full, TRUE),
         undo = function() parallel::clusterCall(cl[2], disk_full, FALSE)),
    list(error = "cannot write the manifest", make = function() dir.create(tmp),
         undo = function() unlink(tmp, recursive = TRUE)))
  for (f in failures) {
    f$make()
    expect_error(SaveIndex(index, dir), f$error)
    f$undo()
    expect_identical(sort(list.files(dir)), kept)
    expect_identical(Neighbour(query, LoadIndex(dir, cluster = cl), k = 3), s$want)
  }
  SaveIndex(index, dir)
  expect_length(intersect(list.files(dir), kept), 1L)
  expect_identical(Neighbour(query, LoadIndex(dir, cluster = cl), k = 3),
                   Neighbour(query, index, k = 3))
})

if (!is.character(cl)) try(parallel::stopCluster(cl), silent = TRUE)
