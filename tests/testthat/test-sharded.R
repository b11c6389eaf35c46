# Sharded indexes on a socket cluster of two workers on this machine, started
# and stopped here: answers against the same index in one process and brute
# force, ids across changes, seeds, files, and workers that fail.

cl <- local_cluster(2)
skip_without_cluster <- function() skip_if_no_cluster(cl)

# Every neighbour is a live point at its reported distance, each once; the
# distances are exactly the k nearest of the live points (NA past them); ties
# come in ascending id order.
expect_merged_knn <- function(res, query, points, live, k) {
  d2 <- sq_dists(query, points)
  nq <- nrow(query)
  found <- !is.na(res$indices)
  expect_identical(found, !is.na(res$distances))
  expect_true(all(res$indices[found] %in% live))
  expect_identical(res$distances[found], d2[cbind(row(res$indices)[found], res$indices[found])])
  want <- matrix(unlist(lapply(seq_len(nq), function(i) sort(d2[i, live])[seq_len(k)])), nq, k,
                 byrow = TRUE)
  expect_identical(res$distances, want)
  in_order <- vapply(seq_len(nq), function(i) {
    identical(order(res$distances[i, ], res$indices[i, ], na.last = TRUE), seq_len(k)) &&
      !anyDuplicated(res$indices[i, found[i, ]])
  }, logical(1))
  expect_true(all(in_order))
}

# Every live point strictly inside the radius, by distance and then id.
brute_radius <- function(query, points, live, radius) {
  d2 <- sq_dists(query, points)
  rows <- lapply(seq_len(nrow(query)), function(i) {
    ids <- live[d2[i, live] < radius]
    ids[order(d2[i, ids], ids)]
  })
  list(indices = lapply(rows, as.integer),
       distances = lapply(seq_along(rows), function(i) d2[i, rows[[i]]]))
}

test_that("exact sharded kinds give the one-process distances, with global ids", {
  skip_without_cluster()
  points <- grid_points(301, 3, 21)
  query <- grid_points(12, 3, 22)
  # three shards on two workers: one worker merges two answers itself
  for (build in c("kdtree", "kmeans", "linear")) {
    sharded <- NeighbourIndex(points, build, cluster = cl, shards = if (build == "kdtree") 3)
    res <- Neighbour(query, sharded, k = 7)
    one <- Neighbour(query, NeighbourIndex(points, build), k = 7)
    expect_identical(res$distances, one$distances)
    expect_merged_knn(res, query, points, 1:301, 7)
    found <- RadiusSearch(query, sharded, radius = 2.5)
    expect_identical(found, brute_radius(query, points, 1:301, 2.5))
    capped <- RadiusSearch(query, sharded, radius = 2.5, max_neighbour = 4)
    expect_identical(capped$distances, lapply(found$distances, head, 4))
  }
  expect_identical(dim(sharded), c(301L, 3L))
  expect_output(print(sharded), "2 shards on 2 workers")
  # more neighbours asked for than there are points
  expect_merged_knn(Neighbour(query[1:2, ], sharded, k = 305), query[1:2, ], points, 1:301, 305)
})

test_that("a random kind is reproducible under set.seed(), each shard built from its drawn seed", {
  skip_without_cluster()
  points <- grid_points(400, 4, 23)
  query <- grid_points(10, 4, 24)
  set.seed(3)
  a <- NeighbourIndex(points, "kmeans", branching = 4, cluster = cl)
  after <- runif(1)
  set.seed(3)
  b <- NeighbourIndex(points, "kmeans", branching = 4, cluster = cl)
  res <- Neighbour(query, a, k = 5, checks = 8)
  expect_identical(Neighbour(query, b, k = 5, checks = 8), res)

  # The caller draws one seed per shard, and nothing more.
  set.seed(3)
  seeds <- sample.int(.Machine$integer.max, 2)
  expect_identical(runif(1), after)
  parts <- lapply(1:2, function(s) {
    set.seed(seeds[s])
    rows <- (s - 1) * 200 + 1:200
    one <- Neighbour(query, NeighbourIndex(points[rows, ], "kmeans", branching = 4), k = 5,
                     checks = 8)
    list(indices = one$indices + (s - 1L) * 200L, distances = one$distances)
  })
  ids <- cbind(parts[[1]]$indices, parts[[2]]$indices)
  d <- cbind(parts[[1]]$distances, parts[[2]]$distances)
  best <- t(vapply(1:10, function(i) order(d[i, ], ids[i, ])[1:5], integer(5)))
  expect_identical(res$indices, matrix(ids[cbind(rep(1:10, 5), as.vector(best))], 10))
  expect_identical(res$distances, matrix(d[cbind(rep(1:10, 5), as.vector(best))], 10))
})

test_that("ids stay global across AddPoints() and RemovePoints(); arguments are checked", {
  skip_without_cluster()
  points <- grid_points(260, 3, 31)
  query <- grid_points(10, 3, 32)
  sharded <- NeighbourIndex(points[1:200, ], "kdtree", cluster = cl)
  # new points go to the shard with the fewest, the first on a tie
  expect_identical(AddPoints(sharded, points[201:230, ]), 201:230)
  expect_identical(AddPoints(sharded, points[231:260, ]), 231:260)
  expect_identical(sharded$state$shards$points, c(130, 130))
  expect_identical(RemovePoints(sharded, c(5, 150, 205, 240, 240)), 4L)
  expect_identical(RemovePoints(sharded, 5), 0L)
  live <- setdiff(1:260, c(5, 150, 205, 240))
  expect_identical(dim(sharded), c(256L, 3L))
  expect_merged_knn(Neighbour(query, sharded, k = 9), query, points, live, 9)
  expect_identical(RadiusSearch(query, sharded, radius = 1.5),
                   brute_radius(query, points, live, 1.5))

  errors <- list(
    list(quote(NeighbourIndex(points, cluster = "cl")), "`cluster` must be a socket cluster"),
    list(quote(NeighbourIndex(points, cluster = cl, shards = 0)), "`shards` must be at least 1"),
    list(quote(NeighbourIndex(points[1:3, ], cluster = cl, shards = 4)), "every shard needs a row"),
    list(quote(NeighbourIndex(points, shards = 2)), "`shards` needs a `cluster`"),
    list(quote(Neighbour(ref = sharded, k = 2)), "a self-join would send"),
    list(quote(Neighbour(query, sharded, build = "linear")), "`build` cannot be given"),
    list(quote(Neighbour(query[, 1:2], sharded)), "`query` has 2 columns"),
    list(quote(Neighbour(query, sharded, checks = 0)), "`checks` must be -1"),
    list(quote(RadiusSearch(query, sharded, radius = -1)), "`radius` must be"),
    list(quote(RemovePoints(sharded, 261)), "ids run from 1 to 260"),
    list(quote(AddPoints(sharded, points[1:2, 1:2])), "`points` has 2 columns")
  )
  for (e in errors) expect_error(eval(e[[1]]), e[[2]], fixed = TRUE)
})

test_that("save and load keep ids and answers, onto more or fewer workers", {
  skip_without_cluster()
  skip_if_not(exists("SaveIndex", asNamespace("kelvor")), "SaveIndex() is not there yet")
  points <- grid_points(240, 3, 33)
  query <- grid_points(10, 3, 34)
  set.seed(4)
  sharded <- NeighbourIndex(points[1:200, ], "kmeans", branching = 4, cluster = cl, shards = 3)
  AddPoints(sharded, points[201:230, ])
  RemovePoints(sharded, c(2, 210))
  before <- Neighbour(query, sharded, k = 6, checks = 8)
  dir <- tempfile("sharded")
  on.exit(unlink(dir, recursive = TRUE))
  SaveIndex(sharded, dir)

  for (workers in list(cl[1], cl)) {
    loaded <- LoadIndex(dir, cluster = workers)
    expect_identical(dim(loaded), dim(sharded))
    expect_identical(Neighbour(query, loaded, k = 6, checks = 8), before)
  }
  expect_identical(AddPoints(loaded, points[231:240, ]), 231:240)
  expect_merged_knn(Neighbour(query, loaded, k = 4, checks = -1), query, points,
                    setdiff(1:240, c(2, 210)), 4)

  manifest <- file.path(dir, "manifest.dcf")
  good <- readLines(manifest)
  damage <- list(function(m) sub("^Ids: 230$", "Ids: 231", m),
                 function(m) sub("^File: shard-2", "File: ../shard-2", m),
                 function(m) sub("^Segments: 1 1 67$", "Segments: 1 1 66", m),
                 function(m) sub("^First: 1$", "First: 2", m),
                 function(m) sub("^MD5: ", "MD5: x", m))
  for (f in damage) {
    writeLines(f(good), manifest)
    expect_error(LoadIndex(dir, cluster = cl), "is damaged")
  }
})

test_that("a lost shard or a dead worker fails the next call naming the worker", {
  skip_without_cluster()
  points <- grid_points(200, 3, 35)
  query <- grid_points(8, 3, 36)
  lost <- NeighbourIndex(points, "linear", cluster = cl)
  other <- NeighbourIndex(points, "kdtree", cluster = cl)
  want <- Neighbour(query, other, k = 3)

  parallel::clusterCall(cl[2], function(token) rm(list = token, envir = kelvor:::shard_store),
                        lost$state$token)
  expect_error(Neighbour(query, lost, k = 3), "worker 2 \\(pid [0-9]+ on .*\\) no longer holds")
  expect_error(RadiusSearch(query, lost, radius = 1), "worker 2 .* no longer holds")
  # the workers stay in step: the other index on them answers as before
  expect_identical(Neighbour(query, other, k = 3), want)

  tools::pskill(other$state$workers$pid[2])
  con <- list(cl[[2]]$con)
  for (i in 1:100) if (socketSelect(con, timeout = 0.05)) break
  expect_error(Neighbour(query, other, k = 3), "worker 2 .* has stopped.*LoadIndex\\(dir")
  expect_error(AddPoints(other, query), "worker 2 .* has stopped")
  expect_output(print(other), "unusable: +worker 2")
  # this session searches as before
  expect_identical(Neighbour(query, points, k = 3)$distances, want$distances)
})

if (!is.character(cl)) try(parallel::stopCluster(cl), silent = TRUE)
