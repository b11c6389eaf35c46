# The single k-d tree through the exported functions and the raw entries.

# Squared distances from point q to the rows of r, summed in double one
# coordinate after another as the engine does for up to 7 columns.
sq_dist <- function(r, q) {
  Reduce(`+`, lapply(seq_along(q), function(j) (r[, j] - q[j])^2), 0)
}

test_that("kdtree distances equal the exhaustive scan and RANN", {
  set.seed(21)
  cases <- list(
    continuous = matrix(rnorm(3000), ncol = 3),
    duplicates = matrix(sample(0:2, 4000, replace = TRUE), ncol = 4),
    identical = matrix(0.5, 200, 2),
    one_column = matrix(round(rnorm(500), 1), ncol = 1),
    # Small subtrees are first looked at as buckets with 5 to 16 columns.
    wide = matrix(rnorm(3000), ncol = 5),
    wide_duplicates = matrix(sample(0:2, 6000, replace = TRUE), ncol = 6)
  )
  for (name in names(cases)) {
    ref <- cases[[name]]
    d <- ncol(ref)
    # Queries inside and far outside the reference box, and reference rows.
    query <- rbind(matrix(rnorm(40 * d), ncol = d), matrix(rnorm(10 * d, sd = 50), ncol = d),
                   ref[1:10, , drop = FALSE])
    k <- 6
    kd <- Neighbour(query, ref, k, build = "kdtree")
    lin <- Neighbour(query, ref, k, build = "linear")
    expect_identical(kd$distances, lin$distances, info = name)
    # Each reported distance belongs to the reported row.
    own <- t(vapply(seq_len(nrow(query)), function(i) {
      sq_dist(ref[kd$indices[i, ], , drop = FALSE], query[i, ])
    }, numeric(k)))
    expect_identical(kd$distances, own, info = name)
    expect_true(all(apply(kd$indices, 1, anyDuplicated) == 0), info = name)
    if (requireNamespace("RANN", quietly = TRUE)) {
      rann <- RANN::nn2(ref, query, k, searchtype = "standard", eps = 0)
      expect_equal(sqrt(kd$distances), rann$nn.dists, tolerance = 1e-12, info = name)
    }
  }
})

test_that("kdtree matches FNN on a larger clustered set", {
  skip_if_not_installed("FNN")
  set.seed(22)
  centres <- matrix(runif(20 * 5), 20, 5)
  ref <- centres[sample.int(20, 5000, replace = TRUE), ] + matrix(rnorm(25000, sd = 0.02), ncol = 5)
  query <- centres[sample.int(20, 300, replace = TRUE), ] + matrix(rnorm(1500, sd = 0.05), ncol = 5)
  kd <- Neighbour(query, ref, 10, build = "kdtree", cores = 2)
  fnn <- FNN::get.knnx(ref, query, 10, algorithm = "brute")
  expect_equal(sqrt(kd$distances), fnn$nn.dist, tolerance = 1e-12)
  expect_identical(kd, Neighbour(query, ref, 10, build = "kdtree", cores = 1))
})

test_that("building a kdtree or a linear index draws no random numbers", {
  ref <- matrix(as.double(1:60), ncol = 3)
  set.seed(23)
  seed <- .Random.seed
  for (build in c("kdtree", "linear")) {
    Neighbour(ref[1:4, ], ref, 3, build = build)
    RadiusSearch(ref[1:4, ], ref, 10, build = build)
    expect_identical(.Random.seed, seed, info = build)
  }
  # Nor does it start R's generator where nothing has used it yet.
  rm(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", seed, envir = globalenv()))
  for (build in c("kdtree", "linear")) {
    Neighbour(ref[1:4, ], ref, 3, build = build)
    Neighbour(ref = ref, k = 2, build = build)
    RadiusSearch(ref[1:4, ], ref, 10, build = build)
    expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE), info = build)
  }
})

test_that("kdtree radius search keeps the nearest max_neighbour, ascending", {
  set.seed(24)
  ref <- matrix(runif(6000), ncol = 3)
  query <- matrix(runif(60), ncol = 3)
  radius <- 0.04
  capped <- RadiusSearch(query, ref, radius, max_neighbour = 5, build = "kdtree")
  all_in <- RadiusSearch(query, ref, radius, build = "linear")
  expect_true(all(lengths(all_in$indices) > 5))
  for (i in seq_len(nrow(query))) {
    expect_identical(capped$distances[[i]], all_in$distances[[i]][1:5])
    expect_false(is.unsorted(capped$distances[[i]]))
    expect_identical(capped$distances[[i]], sq_dist(ref[capped$indices[[i]], ], query[i, ]))
  }
  # Uncapped, the kdtree finds exactly the rows strictly inside the radius.
  full <- RadiusSearch(query, ref, radius, build = "kdtree")
  expect_identical(lapply(full$indices, sort), lapply(all_in$indices, sort))
})

test_that("raw entry: NaN coordinates give a result, never a crash or a hang", {
  set.seed(25)
  ref <- matrix(rnorm(300), ncol = 3)
  query <- matrix(rnorm(30), ncol = 3)
  call_nn <- function(q, r, k = 3L) .Call("kelvor_Neighbour", q, r, k, "kdtree", 1L, -1L,
                                          PACKAGE = "kelvor")
  # A few NaN coordinates: those rows are never reported, and what is reported
  # are true distances, ascending (NaN cell bounds can prune, so the answer
  # need not be the exact one).
  holes <- ref
  holes[c(1, 5), 1] <- NaN
  got <- call_nn(query, holes)
  expect_identical(dim(got$indices), c(10L, 3L))
  expect_false(any(got$indices %in% c(1L, 5L)))
  for (i in seq_len(nrow(query))) {
    expect_identical(got$distances[i, ], sq_dist(ref[got$indices[i, ], ], query[i, ]))
    expect_false(is.unsorted(got$distances[i, ]))
  }
  # All coordinates NaN, or a NaN query row: nothing is found (NA distances).
  expect_true(all(is.na(call_nn(query, matrix(NaN, 10, 3))$distances)))
  nan_query <- query
  nan_query[2, ] <- NaN
  res <- call_nn(nan_query, ref)
  expect_true(all(is.na(res$distances[2, ])))
  expect_false(anyNA(res$distances[-2, ]))
})

test_that("raw entry: empty and zero-column references", {
  query <- matrix(1, 2, 3)
  res <- .Call("kelvor_Neighbour", query, matrix(0, 0, 3), 2L, "kdtree", 1L, -1L,
               PACKAGE = "kelvor")
  expect_true(all(is.na(res$distances)))
  res <- .Call("kelvor_RadiusSearch", query, matrix(0, 0, 3), 1, 2L, "kdtree", 1L, -1L,
               PACKAGE = "kelvor")
  expect_identical(lengths(res$indices), c(0L, 0L))
  # Without columns every reference row is at distance 0.
  res <- .Call("kelvor_Neighbour", matrix(0, 2, 0), matrix(0, 5, 0), 3L, "kdtree", 1L, -1L,
               PACKAGE = "kelvor")
  expect_identical(res$distances, matrix(0, 2, 3))
})

test_that("exact searches over heavily repeated points equal the exhaustive scan", {
  set.seed(23)
  for (distinct in c(1L, 10L)) {
    pts <- matrix(round(runif(distinct * 3), 2), distinct, 3)
    ref <- pts[sample.int(distinct, 3000, replace = TRUE), , drop = FALSE]
    query <- rbind(pts, matrix(runif(30), 10, 3))
    lin <- Neighbour(query, ref, k = 7, build = "linear")
    set.seed(5)
    km <- Neighbour(query, ref, k = 7, build = "kmeans", checks = -1)
    for (res in list(Neighbour(query, ref, k = 7, build = "kdtree"), km)) {
      expect_identical(res$distances, lin$distances, info = distinct)
      own <- t(vapply(seq_len(nrow(query)), function(i) {
        sq_dist(ref[res$indices[i, ], , drop = FALSE], query[i, ])
      }, numeric(7)))
      expect_identical(res$distances, own, info = distinct)
    }
    expect_identical(RadiusSearch(query, ref, 0.01, max_neighbour = 40, build = "kdtree")$distances,
                     RadiusSearch(query, ref, 0.01, max_neighbour = 40, build = "linear")$distances)
  }
})

test_that("a kdtree built on several threads answers as one built on one thread", {
  set.seed(25)
  # Large enough for the first splits to be shared among threads; rounded,
  # so that many points meet the cuts; exponentially spaced on one axis.
  ref <- rbind(matrix(round(rnorm(60000), 1), ncol = 3), cbind(3^-(0:600), 0, 0))
  query <- rbind(matrix(rnorm(600), ncol = 3), ref[1:100, ])
  seed <- .Random.seed
  one <- Neighbour(query, ref, 7, cores = 1)
  expect_identical(one$distances, Neighbour(query, ref, 7, build = "linear")$distances)
  for (cores in test_cores(c(2L, 4L, 16L))) {
    expect_identical(Neighbour(query, ref, 7, cores = cores), one, info = cores)
    expect_identical(RadiusSearch(query, ref, 0.05, max_neighbour = 9, cores = cores),
                     RadiusSearch(query, ref, 0.05, max_neighbour = 9, cores = 1), info = cores)
  }
  indexes <- lapply(c(1L, test_cores(4L)),
                    function(cores) NeighbourIndex(ref, leaf_max_size = 3, cores = cores))
  answers <- lapply(indexes, function(index) {
    before <- Neighbour(query, index, 5)
    RemovePoints(index, c(2, 40, 900))
    AddPoints(index, query[1:50, ])
    list(before, Neighbour(query, index, 5), Neighbour(ref = index, k = 3))
  })
  expect_identical(answers[[2]], answers[[1]])
  expect_identical(.Random.seed, seed)
})

test_that("k-d loads check the stored box, cuts and splits against the points they are loaded over", {
  set.seed(12)
  ref <- matrix(runif(600), ncol = 3)
  q <- matrix(runif(30), ncol = 3)
  file <- tempfile()
  on.exit(unlink(c(file, paste0(file, ".sum"))))
  moved <- ref
  moved[7, ] <- moved[7, ] + 5
  for (kind in c("kdtree", "forest")) {
    set.seed(3)
    index <- if (kind == "kdtree") NeighbourIndex(ref, "kdtree", reorder = FALSE) else
      NeighbourIndex(ref, "forest", trees = 2)
    SaveIndex(index, file)
    expect_identical(Neighbour(q, LoadIndex(file, ref = ref), k = 3), Neighbour(q, index, k = 3))
    # The same shape with other values: one row moved away, or every sign flipped.
    for (other in list(moved, -ref)) {
      expect_error(LoadIndex(file, ref = other), "Invalid index file: the points lie", info = kind)
    }
  }

  # The root box of a saved k-d tree narrowed in the file: its high end of
  # the first dimension, found as the pair (low, high) of that dimension.
  index <- NeighbourIndex(ref, "kdtree", reorder = FALSE)
  SaveIndex(index, file, with_data = TRUE)
  unlink(paste0(file, ".sum"))
  bytes <- readBin(file, "raw", file.size(file))
  box <- writeBin(range(ref[, 1]), raw())
  at <- which(vapply(seq_len(length(bytes) - 15L), function(i) identical(bytes[i:(i + 15L)], box),
                     logical(1)))
  expect_length(at, 1L)
  bytes[at + 8:15] <- writeBin(median(ref[, 1]), raw())
  writeBin(bytes, file)
  expect_error(LoadIndex(file), "Invalid index file: the points lie outside the root box", fixed = TRUE)
})
