# Distances: "l2" (squared Euclidean), "euclidean", "manhattan" and "cosine"
# against brute force for the exact kinds, true distances and recall for the
# approximate ones, radius search in each unit, files, the zero row of cosine,
# and BiocNeighbors' Manhattan and Cosine distances.

distance_points <- function(n, d, seed) {
  set.seed(seed)
  matrix(rnorm(n * d), n, d) + 0.5
}

# Every query's distance to every reference row, in the distance's unit.
brute_distances <- function(query, ref, distance) {
  switch(distance,
         l2 = sq_dists(query, ref),
         euclidean = sqrt(sq_dists(query, ref)),
         manhattan = {
           d <- matrix(0, nrow(query), nrow(ref))
           for (j in seq_len(ncol(query))) d <- d + abs(outer(query[, j], ref[, j], "-"))
           d
         },
         cosine = 1 - tcrossprod(query / sqrt(rowSums(query^2)), ref / sqrt(rowSums(ref^2))))
}

brute_knn <- function(query, ref, k, distance) {
  d <- brute_distances(query, ref, distance)
  idx <- t(apply(d, 1, order))[, seq_len(k), drop = FALSE]
  list(indices = idx, distances = matrix(d[cbind(rep(seq_len(nrow(d)), k), c(idx))], nrow(d)))
}

all_distances <- c("l2", "euclidean", "manhattan", "cosine")

test_that("the exact kinds find the true k nearest under every distance, one-shot and indexed", {
  ref <- distance_points(300, 5, 1)
  query <- distance_points(40, 5, 2)
  for (distance in all_distances) {
    want <- brute_knn(query, ref, 6, distance)
    for (build in c("kdtree", "linear", "kmeans")) {
      info <- paste(distance, build)
      set.seed(3)
      got <- Neighbour(query, ref, k = 6, build = build, cores = 2, distance = distance)
      expect_equal(got$indices, want$indices, info = info)
      expect_equal(got$distances, want$distances, tolerance = 1e-10, info = info)
      expect_identical(attr(got, "distance"), if (distance != "l2") distance, info = info)
      set.seed(3)
      index <- NeighbourIndex(ref, build, distance = distance)
      expect_identical(index$distance, distance)
      expect_equal(Neighbour(query, index, k = 6), got, info = info)
      # A self-join leaves each row out of its own answer.
      self <- Neighbour(ref = ref[1:50, ], k = 3, build = build, distance = distance)
      brute_self <- brute_distances(ref[1:50, ], ref[1:50, ], distance)
      diag(brute_self) <- Inf
      expect_equal(self$distances, t(apply(brute_self, 1, sort))[, 1:3], tolerance = 1e-10,
                   info = info)
    }
  }
})

test_that("\"l2\" answers are today's, and \"euclidean\" ones their square roots", {
  ref <- grid_points(200, 3, 4)
  query <- grid_points(30, 3, 5)
  plain <- Neighbour(query, ref, k = 5)
  expect_identical(Neighbour(query, ref, k = 5, distance = "l2"), plain)
  expect_null(attributes(plain)[["distance"]])
  euclid <- Neighbour(query, ref, k = 5, distance = "euclidean")
  expect_identical(euclid$indices, plain$indices)
  expect_identical(unclass(euclid$distances), sqrt(plain$distances))
  # Positional calls as before the argument.
  expect_identical(Neighbour(query, ref, 5, "kdtree", 1, -1), plain)
})

test_that("approximate kinds report true distances and reach a recall floor", {
  ref <- distance_points(1500, 6, 6)
  query <- distance_points(60, 6, 7)
  kinds <- list(list(build = "kmeans", params = list(branching = 8), checks = 64),
                list(build = "forest", params = list(trees = 4), checks = 64),
                list(build = "hierarchical", params = list(branching = 8, trees = 2), checks = 64),
                list(build = "composite", params = list(trees = 2, branching = 8), checks = 64),
                list(build = "autotuned", params = list(target_precision = 0.9), checks = -2L))
  for (distance in c("manhattan", "cosine", "euclidean")) {
    for (kind in kinds) {
      # The tuning takes seconds: the Manhattan engine's is the one to try,
      # on fewer points.
      if (kind$build == "autotuned" && distance != "manhattan") next
      points <- if (kind$build == "autotuned") ref[1:400, ] else ref
      truth <- brute_knn(query, points, 5, distance)
      full <- brute_distances(query, points, distance)
      info <- paste(distance, kind$build)
      set.seed(8)
      index <- do.call(NeighbourIndex, c(list(points, kind$build), kind$params,
                                         list(distance = distance)))
      got <- Neighbour(query, index, k = 5, checks = kind$checks, cores = 2)
      expect_identical(attr(got, "distance"), distance, info = info)
      found <- !is.na(got$indices)
      expect_equal(got$distances[found],
                   full[cbind(row(got$indices)[found], got$indices[found])],
                   tolerance = 1e-10, info = info)
      recall <- mean(vapply(seq_len(nrow(query)), function(i) {
        length(intersect(got$indices[i, ], truth$indices[i, ])) / 5
      }, 0))
      expect_gt(recall, 0.6, label = info)
    }
  }
})

test_that("the radius is in each distance's unit", {
  ref <- distance_points(400, 4, 9)
  query <- distance_points(25, 4, 10)
  radii <- c(l2 = 1.5, euclidean = 1.2, manhattan = 2, cosine = 0.2)
  for (distance in all_distances) {
    r <- radii[[distance]]
    full <- brute_distances(query, ref, distance)
    near <- RadiusSearch(query, ref, radius = r, distance = distance)
    index <- NeighbourIndex(ref, "kmeans", distance = distance)
    indexed <- RadiusSearch(query, index, radius = r, checks = -1L)
    for (i in seq_len(nrow(query))) {
      # Rows within a float's rounding of the bound may go either way.
      clear <- abs(full[i, ] - r) > 1e-6 * max(1, r)
      want <- which(full[i, ] < r & clear)
      info <- paste(distance, "query", i)
      for (res in list(near, indexed)) {
        expect_setequal(intersect(res$indices[[i]], which(clear)), want)
        expect_equal(res$distances[[i]], full[i, res$indices[[i]]], tolerance = 1e-10,
                     info = info)
      }
    }
    expect_identical(attr(near, "distance"), if (distance != "l2") distance)
  }
  expect_error(RadiusSearch(query, ref, radius = -1, distance = "euclidean"),
               "`radius` must be a single non-negative number (a Euclidean distance)", fixed = TRUE)
})

test_that("index files keep the distance, with and without the points", {
  ref <- distance_points(150, 3, 11)
  query <- distance_points(10, 3, 12)
  file <- tempfile(fileext = ".idx")
  on.exit(unlink(c(file, paste0(file, ".sum"))))
  for (distance in all_distances) {
    for (build in c("kdtree", "kmeans", "composite")) {
      info <- paste(distance, build)
      set.seed(13)
      index <- NeighbourIndex(ref, build, distance = distance)
      RemovePoints(index, 3)
      AddPoints(index, ref[1:5, ] * 2)
      want <- Neighbour(query, index, k = 4, checks = 32)
      for (with_data in c(TRUE, FALSE)) {
        SaveIndex(index, file, with_data = with_data)
        loaded <- LoadIndex(file, ref = if (!with_data) rbind(ref, ref[1:5, ] * 2))
        expect_identical(loaded$distance, distance, info = info)
        expect_identical(Neighbour(query, loaded, k = 4, checks = 32), want, info = info)
      }
    }
  }
})

test_that("a squared Euclidean file is written as before: no distance in its header", {
  file <- tempfile(fileext = ".idx")
  on.exit(unlink(c(file, paste0(file, ".sum"))))
  ref <- distance_points(50, 3, 14)
  codes <- c(l2 = 0L, euclidean = 1L, manhattan = 2L, cosine = 3L)
  for (distance in names(codes)) {
    SaveIndex(NeighbourIndex(ref, "linear", distance = distance), file)
    bytes <- readBin(file, "raw", 64L)
    expect_identical(readBin(bytes[29:32], "integer", size = 4L, endian = "little"),
                     codes[[distance]])
  }
  # A distance no index has is refused as a damaged file is.
  bytes <- readBin(file, "raw", file.size(file))
  bytes[29] <- as.raw(9L)
  writeBin(bytes, file)
  unlink(paste0(file, ".sum"))
  expect_error(LoadIndex(file, ref = ref), "Invalid index file: the distance is unknown")
})

test_that("cosine refuses a row of zeros by its argument and row", {
  ref <- distance_points(20, 3, 15)
  zero_ref <- ref
  zero_ref[5, ] <- 0
  query <- ref[1:3, ]
  query[2, ] <- 0
  expect_error(Neighbour(ref[1:2, ], zero_ref, k = 2, distance = "cosine"),
               "`ref` row 5 is all zeros", fixed = TRUE)
  expect_error(Neighbour(query, ref, k = 2, distance = "cosine"),
               "`query` row 2 is all zeros", fixed = TRUE)
  expect_error(RadiusSearch(query, ref, radius = 0.1, distance = "cosine"),
               "`query` row 2 is all zeros", fixed = TRUE)
  expect_error(NeighbourIndex(zero_ref, distance = "cosine"), "`ref` row 5 is all zeros",
               fixed = TRUE)
  index <- NeighbourIndex(ref, distance = "cosine")
  expect_error(Neighbour(query, index, k = 2), "`query` row 2 is all zeros", fixed = TRUE)
  expect_error(AddPoints(index, rbind(1, 0 * ref[1, ])), "`points` row 2 is all zeros",
               fixed = TRUE)
  expect_identical(dim(index), c(20L, 3L))
  # Rows whose squares overflow or underflow still have a direction.
  extreme <- rbind(c(1e200, 0, 0), c(0, 1e-200, 0), c(1, 0.5, 0))
  nn <- Neighbour(extreme, rbind(c(1, 0, 0), c(0, 1, 0)), k = 1, distance = "cosine")
  expect_identical(nn$indices[, 1], c(1L, 2L, 1L))
  expect_equal(nn$distances[, 1], c(0, 0, 1 - 1 / sqrt(1.25)), tolerance = 1e-12)
})

test_that("a bad distance, a kind that cannot search it and a mismatch with an index are errors", {
  ref <- distance_points(20, 3, 16)
  cases <- list(
    list(quote(Neighbour(ref, ref, distance = "cityblock")),
         "`distance` must be one of \"l2\", \"euclidean\", \"manhattan\", \"cosine\""),
    list(quote(RadiusSearch(ref, ref, 1, distance = NA)), "`distance` must be one of"),
    # The one kind that cannot search every distance is refused from R.
    list(quote(NeighbourIndex(ref, "lsh", table_number = 0, distance = "manhattan")),
         "`build` cannot be \"lsh\""),
    list(quote(Neighbour(ref, NeighbourIndex(ref), distance = "cosine")),
         "`distance` = \"cosine\" was given with an index of the \"l2\" distance"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  expect_output(print(NeighbourIndex(ref, distance = "manhattan")),
                "distance:   \"manhattan\" (Manhattan distance)", fixed = TRUE)
})

test_that("Manhattan and cosine agree with BiocNeighbors", {
  skip_if_not_installed("BiocNeighbors")
  ref <- distance_points(500, 6, 17)
  query <- distance_points(30, 6, 18)
  for (distance in c("Manhattan", "Cosine")) {
    bioc <- BiocNeighbors::queryKNN(ref, query, k = 5,
                                    BNPARAM = BiocNeighbors::KmknnParam(distance = distance))
    ours <- Neighbour(query, ref, k = 5, distance = tolower(distance))
    expect_equal(ours$indices, bioc$index, ignore_attr = TRUE)
    # BiocNeighbors reports the Euclidean distance of the unit rows.
    want <- if (distance == "Cosine") bioc$distance^2 / 2 else bioc$distance
    expect_equal(unclass(ours$distances), want, tolerance = 1e-8, ignore_attr = TRUE)
  }
})

test_that("a sharded index searches its distance, and its folder restores it", {
  cl <- local_cluster(2)
  skip_if_no_cluster(cl)
  on.exit(parallel::stopCluster(cl))
  ref <- distance_points(300, 4, 19)
  query <- distance_points(20, 4, 20)
  for (distance in c("cosine", "manhattan")) {
    local <- NeighbourIndex(ref, distance = distance)
    sharded <- NeighbourIndex(ref, distance = distance, cluster = cl, cores = 1)
    expect_identical(sharded$distance, distance)
    expect_output(print(sharded), sprintf("distance:   \"%s\"", distance), fixed = TRUE)
    want <- Neighbour(query, local, k = 5)
    expect_equal(Neighbour(query, sharded, k = 5), want, tolerance = 1e-12)
    expect_equal(RadiusSearch(query, sharded, radius = 0.3), RadiusSearch(query, local, radius = 0.3),
                 tolerance = 1e-12)
    AddPoints(sharded, ref[1:3, ] * 3)
    AddPoints(local, ref[1:3, ] * 3)
    dir <- tempfile()
    SaveIndex(sharded, dir)
    loaded <- LoadIndex(dir, cluster = cl)
    expect_identical(loaded$distance, distance)
    expect_equal(Neighbour(query, loaded, k = 5), Neighbour(query, local, k = 5), tolerance = 1e-12)
    unlink(dir, recursive = TRUE)
  }
})
