# Indexes that travel: saveRDS() and readRDS(), saved workspaces, socket
# workers and forked ones; what a copy that cannot be revived says; the
# memory of a live index, which holds no copy of its bytes.

# Every kind that saves (helper-kinds.R), changed by additions and removals.
travel_index <- function(name, points) {
  kind <- saving_kinds[[name]]
  changed_index(points, if (is.null(kind$build)) name else kind$build, kind$params)
}

test_that("every kind comes back from saveRDS() alive, with its answers, ids and memory", {
  points <- file_points(200, 3, 5)
  query <- file_points(12, 3, 6)
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  for (name in names(saving_kinds)) {
    checks <- saving_kinds[[name]]$checks
    index <- travel_index(name, points)
    want <- answers(index, query, checks)
    before <- kelvor:::index_info(index)
    size <- object.size(index)
    saveRDS(index, file, compress = FALSE)
    # The live index holds no copy of its bytes, before or after.
    expect_identical(object.size(index), size, label = name)
    expect_identical(kelvor:::index_info(index)[c("point_bytes", "structure_bytes")],
                     before[c("point_bytes", "structure_bytes")], label = name)
    back <- readRDS(file)
    expect_identical(answers(back, query, checks), want, label = name)
    same <- c("build", "points", "removed", "ids", "dims", "parameters", "cores")
    expect_identical(summary(back)[same], summary(index)[same], label = name)
    # Both go on alike, as two indexes: new ids after the last, removed ones never back.
    set.seed(3)
    expect_identical(AddPoints(back, points[181:200, ], rebuild_threshold = 0), 181:200,
                     label = name)
    expect_identical(dim(index), c(176L, 3L), label = name)
    res <- Neighbour(points[c(4, 7, 40, 150), ], back, k = 8, checks = checks)
    expect_false(any(res$indices %in% c(4, 7, 40, 150)), label = name)
  }
})

test_that("the serialized index is its file with the points, and a workspace keeps it", {
  # A file of 10 MB travels in two pieces of R's format, read back as one.
  big <- matrix(runif(125000 * 10), 125000, 10)
  linear <- NeighbourIndex(big, "linear")
  RemovePoints(linear, 2:5)
  file <- tempfile(fileext = ".idx")
  on.exit(unlink(c(file, paste0(file, ".sum"))))
  SaveIndex(linear, file, with_data = TRUE)
  bytes <- serialize(linear, NULL)
  expect_gt(length(bytes), file.size(file))
  expect_lt(length(bytes), file.size(file) + 2000)
  head <- readBin(file, "raw", 2^23)
  expect_length(grepRaw(head, bytes, fixed = TRUE), 1L)
  expect_identical(Neighbour(big[1:50, ], unserialize(bytes), k = 3),
                   Neighbour(big[1:50, ], linear, k = 3))
  rm(big, linear, bytes)

  points <- file_points(2000, 4, 3)
  index <- NeighbourIndex(points, "kmeans", branching = 8)

  env <- new.env()
  env$index <- index
  env$other <- list(index = index, k = 3)
  image <- tempfile(fileext = ".RData")
  on.exit(unlink(image), add = TRUE)
  save(list = c("index", "other"), envir = env, file = image)
  back <- new.env()
  load(image, envir = back)
  want <- Neighbour(points[1:20, ], index, k = 3, checks = 32)
  expect_identical(Neighbour(points[1:20, ], back$index, k = 3, checks = 32), want)
  expect_identical(Neighbour(points[1:20, ], back$other$index, k = 3, checks = 32), want)
  # A copy of a revived handle is the same index.
  copy <- back$index
  RemovePoints(copy, 1)
  expect_identical(dim(back$index), c(1999L, 4L))
  expect_identical(dim(index), c(2000L, 4L))
})

test_that("copies that cannot be revived come back saying why, never blaming saveRDS()", {
  points <- file_points(60, 3, 4)
  index <- NeighbourIndex(points, "linear")
  bytes <- serialize(index, NULL)
  header <- grepRaw("NUVIK_INDEX", bytes, fixed = TRUE)
  format <- c(charToRaw("kelvor index"), as.raw(c(0, 0, 0, 13, 0, 0, 0, 1, 0, 0, 0, 1)))
  version <- grepRaw(format, bytes, fixed = TRUE) + length(format) - 1L
  expect_length(header, 1L)
  expect_length(version, 1L)
  damage <- function(at, value) {
    bytes[at] <- as.raw(value)
    bytes
  }
  cases <- list(
    list(damage(header, 0x4d), "its serialized copy could not be revived: Invalid index file, wrong signature"),
    list(damage(header + 64L + 7L, 0x7f),
         "its serialized copy could not be revived: Invalid index file: the point table is too large"),
    list(damage(version, 2), paste("it was serialized by a newer kelvor (copy format 2, this kelvor",
                                   "reads 1): update kelvor where it is read")),
    # No bytes to refuse, so no warning.
    list(serialize(index, NULL, version = 2), "it was serialized in version 2 of R's format", FALSE)
  )
  for (cs in cases) {
    if (isFALSE(cs[3][[1]])) {
      dead <- unserialize(cs[[1]])
    } else {
      expect_warning(dead <- unserialize(cs[[1]]), cs[[2]], fixed = TRUE)
    }
    expect_output(print(dead), cs[[2]], fixed = TRUE)
    err <- expect_error(Neighbour(points, dead, k = 1), cs[[2]], fixed = TRUE)
    expect_match(conditionMessage(err), "^`ref` holds no search index: ")
    expect_false(grepl("saveRDS", sub("the default of saveRDS.*", "", conditionMessage(err))))
    # Serialized again, it keeps saying why.
    expect_error(AddPoints(unserialize(serialize(dead, NULL)), points[1, ]), cs[[2]], fixed = TRUE)
  }
})

test_that("two socket workers answer as the caller, for every kind; a dead copy says why there", {
  cl <- local_cluster(2)
  skip_if_no_cluster(cl)
  on.exit(parallel::stopCluster(cl))
  points <- file_points(200, 3, 5)
  query <- file_points(12, 3, 6)
  indexes <- lapply(setNames(nm = names(saving_kinds)), travel_index, points = points)
  checks <- lapply(saving_kinds, `[[`, "checks")
  want <- Map(answers, indexes, list(query), checks)
  # The workers load kelvor to read the indexes back.
  parallel::clusterExport(cl, c("indexes", "checks", "query", "answers"), envir = environment())
  expect_identical(unlist(parallel::clusterEvalQ(cl, isNamespaceLoaded("kelvor"))), c(TRUE, TRUE))
  parallel::clusterEvalQ(cl, library(kelvor))
  got <- parallel::clusterEvalQ(cl, Map(answers, indexes, list(query), checks))
  expect_identical(got[[1]], want)
  expect_identical(got[[2]], want)
  # As an argument of parLapply(), one index for each task.
  per_task <- parallel::parLapply(cl, names(indexes), function(name, indexes, query) {
    kelvor::Neighbour(query, indexes[[name]], k = 3, checks = 16L)$indices
  }, indexes = indexes, query = query)
  expect_identical(per_task, lapply(indexes, function(ix) Neighbour(query, ix, k = 3, checks = 16L)$indices),
                   ignore_attr = TRUE)

  bytes <- serialize(indexes$linear, NULL)
  bytes[grepRaw("NUVIK_INDEX", bytes, fixed = TRUE)] <- as.raw(0x4d)
  dead <- suppressWarnings(unserialize(bytes))
  err <- tryCatch(parallel::clusterCall(cl[1], function(ix) kelvor::Neighbour(c(1, 1, 1), ix, k = 1), dead),
                  error = conditionMessage)
  expect_match(err, "its serialized copy could not be revived: Invalid index file, wrong signature",
               fixed = TRUE)
  expect_false(grepl("saveRDS", err, fixed = TRUE))

  # A sharded index travels as its description: read back, it says what to do.
  sharded <- NeighbourIndex(points, cluster = cl)
  copy <- unserialize(serialize(sharded, NULL))
  err <- expect_error(Neighbour(query, copy, k = 2), "read back from a serialized copy", fixed = TRUE)
  expect_false(grepl("saveRDS", conditionMessage(err), fixed = TRUE))
  expect_identical(Neighbour(query, sharded, k = 2), Neighbour(query, points, k = 2))
})

test_that("forked workers share the index, and future's multisession workers take it", {
  points <- file_points(300, 3, 8)
  index <- NeighbourIndex(points, "kmeans", branching = 4)
  want <- Neighbour(points[1:30, ], index, k = 3, checks = 16)
  if (.Platform$OS.type != "windows") {
    got <- parallel::mclapply(1:2, function(i) Neighbour(points[1:30, ], index, k = 3, checks = 16),
                              mc.cores = 2)
    expect_identical(got, list(want, want))
  }
  skip_if_not_installed("future")
  future::plan(future::multisession, workers = 2)
  on.exit(future::plan(future::sequential))
  f <- future::future(kelvor::Neighbour(points[1:30, ], index, k = 3, checks = 16), seed = TRUE)
  expect_identical(future::value(f), want)
})
