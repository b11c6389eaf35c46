# Indexes that travel: saveRDS() and readRDS(), saved workspaces, socket
# workers and forked ones; what a copy that cannot be revived says; the
# memory of a live index, which holds no copy of its bytes.

travel_points <- function(n, d, seed) {
  set.seed(seed)
  matrix(round(runif(n * d, 0, 4), 2), n, d)
}

# Every kind that saves, with the checks its searches take here.
travel_kinds <- list(
  kdtree = list(build = "kdtree", params = list(), checks = -1L),
  kdtree_in_place = list(build = "kdtree", params = list(reorder = FALSE), checks = -1L),
  kmeans = list(build = "kmeans", params = list(branching = 4), checks = 16L),
  linear = list(build = "linear", params = list(), checks = -1L),
  forest = list(build = "forest", params = list(trees = 2), checks = 16L),
  hierarchical = list(build = "hierarchical", params = list(branching = 4, trees = 2),
                      checks = 16L),
  lsh = list(build = "lsh", params = list(table_number = 0), checks = -1L),
  composite = list(build = "composite", params = list(trees = 2, branching = 4), checks = 16L),
  autotuned = list(build = "autotuned", params = list(build_weight = 0.5), checks = -2L)
)

# Built, grown and shrunk: ids with gaps, removals on both sides of a rebuild.
travel_index <- function(kind, points) {
  set.seed(7)
  index <- do.call(NeighbourIndex, c(list(points[1:80, ], kind$build), kind$params, cores = 2L))
  RemovePoints(index, c(3, 30))
  AddPoints(index, points[81:100, ], rebuild_threshold = 1.1)
  RemovePoints(index, c(5, 90))
  index
}

# An autotuned index answers only k-NN searches.
travel_answers <- function(index, query, checks) {
  list(knn = Neighbour(query, index, k = 4, checks = checks),
       radius = if (index$build != "autotuned") RadiusSearch(query, index, radius = 0.6, checks = checks),
       self = Neighbour(ref = index, k = 2, checks = checks))
}

test_that("every kind comes back from saveRDS() alive, with its answers, ids and memory", {
  points <- travel_points(120, 3, 1)
  query <- travel_points(10, 3, 2)
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  for (name in names(travel_kinds)) {
    kind <- travel_kinds[[name]]
    index <- travel_index(kind, points)
    want <- travel_answers(index, query, kind$checks)
    before <- kelvor:::index_info(index)
    size <- object.size(index)
    saveRDS(index, file, compress = FALSE)
    # The live index holds no copy of its bytes, before or after.
    expect_identical(object.size(index), size, label = name)
    expect_identical(kelvor:::index_info(index)[c("point_bytes", "structure_bytes")],
                     before[c("point_bytes", "structure_bytes")], label = name)
    back <- readRDS(file)
    expect_identical(travel_answers(back, query, kind$checks), want, label = name)
    expect_identical(summary(back)[c("build", "points", "removed", "ids", "dims", "parameters",
                                     "cores")],
                     summary(index)[c("build", "points", "removed", "ids", "dims", "parameters",
                                      "cores")], label = name)
    # Both go on alike, as two indexes: new ids after the last, removed ones never back.
    set.seed(3)
    ids <- AddPoints(back, points[101:120, ], rebuild_threshold = 0)
    expect_identical(ids, 101:120, label = name)
    expect_identical(dim(index), c(96L, 3L), label = name)
    res <- Neighbour(points[c(3, 5, 30, 90), ], back, k = 6, checks = kind$checks)
    expect_false(any(res$indices %in% c(3, 5, 30, 90)), label = name)
  }
})

test_that("the serialized index is its file with the points, and a workspace keeps it", {
  points <- travel_points(2000, 4, 3)
  index <- NeighbourIndex(points, "kmeans", branching = 8)
  file <- tempfile(fileext = ".idx")
  on.exit(unlink(c(file, paste0(file, ".sum"))))
  SaveIndex(index, file, with_data = TRUE)
  bytes <- serialize(index, NULL)
  expect_gt(length(bytes), file.size(file))
  expect_lt(length(bytes), file.size(file) + 2000)
  expect_true(length(grepRaw(readBin(file, "raw", file.size(file)), bytes, fixed = TRUE)) == 1L)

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
  points <- travel_points(60, 3, 4)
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
  points <- travel_points(120, 3, 5)
  query <- travel_points(10, 3, 6)
  indexes <- lapply(travel_kinds, travel_index, points = points)
  checks <- lapply(travel_kinds, `[[`, "checks")
  want <- Map(travel_answers, indexes, list(query), checks)
  # The workers load kelvor to read the indexes back.
  parallel::clusterExport(cl, c("indexes", "checks", "query", "travel_answers"), envir = environment())
  expect_identical(unlist(parallel::clusterEvalQ(cl, isNamespaceLoaded("kelvor"))), c(TRUE, TRUE))
  parallel::clusterEvalQ(cl, library(kelvor))
  got <- parallel::clusterEvalQ(cl, Map(travel_answers, indexes, list(query), checks))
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
  points <- travel_points(300, 3, 8)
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
