# The k-means tree through the R functions and the raw entries: exactness
# with checks = -1 against independent answers, recall against effort, and
# reproducibility under R's seed.

sq_dist_of <- function(query, ref, idx) {
  sapply(seq_len(ncol(idx)), function(j) rowSums((query - ref[idx[, j], , drop = FALSE])^2))
}

recall_of <- function(found, truth) {
  mean(vapply(seq_len(nrow(truth)), function(i) length(intersect(found[i, ], truth[i, ])),
              numeric(1))) / ncol(truth)
}

test_that("checks = -1 returns the exact distances on random and duplicate-heavy data", {
  skip_if_not_installed("FNN")
  set.seed(101)
  fixtures <- list(
    random = list(ref = matrix(rnorm(3000 * 3), ncol = 3), q = matrix(rnorm(200 * 3), ncol = 3)),
    duplicates = list(ref = matrix(sample(0:2, 3000 * 3, TRUE), ncol = 3),
                      q = matrix(sample(0:2, 60 * 3, TRUE), ncol = 3))
  )
  for (name in names(fixtures)) {
    f <- fixtures[[name]]
    km <- Neighbour(f$q, f$ref, k = 7, build = "kmeans", checks = -1)
    ex <- FNN::get.knnx(f$ref, f$q, k = 7)
    expect_equal(km$distances, ex$nn.dist^2, tolerance = 1e-12, info = name)
    expect_equal(km$distances, sq_dist_of(f$q, f$ref, km$indices), tolerance = 1e-12, info = name)

    rk <- RadiusSearch(f$q, f$ref, radius = 1.2, build = "kmeans", checks = -1)
    rl <- RadiusSearch(f$q, f$ref, radius = 1.2, build = "linear")
    expect_identical(lapply(rk$indices, sort), lapply(rl$indices, sort), info = name)
  }
})

test_that("recall rises to 1 with checks and every reported distance is true", {
  skip_if_not_installed("RANN")
  set.seed(102)
  ref <- matrix(runif(2500 * 3), ncol = 3)
  q <- matrix(runif(150 * 3), ncol = 3)
  truth <- RANN::nn2(ref, q, k = 5)$nn.idx
  recalls <- numeric()
  for (checks in c(1, 4, 16, 64, 256, 1024, 2500)) {
    set.seed(7)
    res <- Neighbour(q, ref, k = 5, build = "kmeans", checks = checks)
    expect_false(anyNA(res$indices))
    expect_equal(res$distances, sq_dist_of(q, ref, res$indices), tolerance = 1e-12)
    recalls <- c(recalls, recall_of(res$indices, truth))
  }
  expect_true(all(diff(recalls) >= 0))
  expect_lt(recalls[1], 1)
  expect_equal(recalls[length(recalls)], 1)

  # Approximate radius search reports a subset of the rows inside the radius.
  set.seed(7)
  approx <- RadiusSearch(q, ref, radius = 0.02, build = "kmeans", checks = 8)
  exact <- RadiusSearch(q, ref, radius = 0.02, build = "linear")
  expect_true(all(mapply(function(a, e) all(a %in% e), approx$indices, exact$indices)))
  got <- unlist(approx$distances)
  rows <- unlist(approx$indices)
  qrow <- rep(seq_len(nrow(q)), lengths(approx$indices))
  expect_equal(got, rowSums((q[qrow, , drop = FALSE] - ref[rows, , drop = FALSE])^2),
               tolerance = 1e-12)
})

test_that("the same seed gives the same index, results and generator state", {
  ref <- matrix(rnorm(1200 * 4), ncol = 4)
  q <- matrix(rnorm(80 * 4), ncol = 4)
  run <- function(seed, cores = 1L) {
    set.seed(seed)
    res <- list(nn = Neighbour(q, ref, k = 4, build = "kmeans", checks = 12, cores = cores),
                r = RadiusSearch(q, ref, radius = 0.5, build = "kmeans", checks = 12,
                                 cores = cores))
    list(res = res, state = .Random.seed)
  }
  a <- run(5)
  b <- run(5)
  expect_identical(a, b)
  # Threads only search; the draws and the answers do not depend on them.
  expect_identical(run(5, cores = test_cores(3L)), a)
})

test_that("two distinct points with random centres take exactly one draw", {
  q <- matrix(c(0.1, 0.2), ncol = 2)
  cases <- list(list(ref = matrix(c(0, 1, 0, 1), ncol = 2), build = "kmeans", draws = 1),
                list(ref = matrix(c(0, 0), ncol = 2), build = "kmeans", draws = 0),
                list(ref = matrix(c(0, 1, 0, 1), ncol = 2), build = "linear", draws = 0))
  for (case in cases) {
    set.seed(9)
    Neighbour(q, case$ref, k = 1, build = case$build)
    after <- .Random.seed
    set.seed(9)
    if (case$draws > 0) runif(case$draws)
    expect_identical(after, .Random.seed)
  }
})

test_that("equidistant children: the descent takes child 0, the exact search child 1", {
  ref <- matrix(c(-1, 1), ncol = 1)
  for (seed in 1:6) {
    set.seed(seed)
    # The one draw of the root split puts row 2 first when it is below 0.5.
    child0 <- if (runif(1) < 0.5) 2L else 1L
    set.seed(seed)
    approx <- Neighbour(matrix(0), ref, k = 1, build = "kmeans", checks = 1)
    set.seed(seed)
    exact <- Neighbour(matrix(0), ref, k = 1, build = "kmeans", checks = -1)
    expect_identical(approx$indices[1, 1], child0)
    expect_identical(exact$indices[1, 1], 3L - child0)
    expect_identical(exact$distances[1, 1], 1)
  }
})

test_that("the entry takes checks 0 and -2 as a budget of 1", {
  set.seed(103)
  ref <- matrix(rnorm(900 * 2), ncol = 2)
  q <- matrix(rnorm(50 * 2), ncol = 2)
  res <- lapply(c(0L, -2L, 1L), function(checks) {
    set.seed(1)
    .Call("kelvor_Neighbour", q, ref, 3L, "kmeans", 1L, checks, PACKAGE = "kelvor")
  })
  expect_identical(res[[1]], res[[2]])
  expect_identical(res[[1]], res[[3]])
})

test_that("small and degenerate reference sets", {
  q <- matrix(c(0, 0, 2, 2), ncol = 2, byrow = TRUE)
  # Fewer rows than the branching factor: one leaf, missing neighbours NA.
  one <- Neighbour(q, matrix(c(1, 1), ncol = 2), k = 3, build = "kmeans", checks = 4)
  expect_identical(one$indices, matrix(c(1L, 1L, NA, NA, NA, NA), 2))
  expect_identical(one$distances, matrix(c(2, 2, NA, NA, NA, NA), 2))
  # All rows identical: one leaf holding them all, found by both modes.
  same <- matrix(3, nrow = 40, ncol = 2)
  for (checks in c(-1L, 1L)) {
    res <- Neighbour(q, same, k = 40, build = "kmeans", checks = checks)
    expect_setequal(res$indices[1, ], 1:40)
    expect_true(all(res$distances[1, ] == 18) && all(res$distances[2, ] == 2))
  }
})

test_that("the raw entries agree with the R functions", {
  set.seed(104)
  ref <- matrix(rnorm(300 * 2), ncol = 2)
  q <- matrix(rnorm(20 * 2), ncol = 2)
  set.seed(2)
  raw <- .Call("kelvor_Neighbour", q, ref, 3L, "kmeans", 1L, 6L, PACKAGE = "kelvor")
  set.seed(2)
  expect_identical(raw, Neighbour(q, ref, k = 3, build = "kmeans", checks = 6))
  set.seed(2)
  raw_r <- .Call("kelvor_RadiusSearch", q, ref, 0.3, 300L, "kmeans", 1L, -1L, PACKAGE = "kelvor")
  set.seed(2)
  wrapped <- RadiusSearch(q, ref, radius = 0.3, build = "kmeans")
  expect_identical(lapply(raw_r$indices, function(i) i + 1L), wrapped$indices)
  expect_identical(raw_r$distances, wrapped$distances)
})

test_that("a saved tree loads over the points it was built on, and no others", {
  set.seed(105)
  ref <- matrix(rnorm(400 * 3), ncol = 3)
  q <- matrix(rnorm(30 * 3), ncol = 3)
  index <- NeighbourIndex(ref, "kmeans", branching = 4)
  file <- tempfile()
  on.exit(unlink(file))
  SaveIndex(index, file)
  loaded <- LoadIndex(file, ref = ref)
  expect_identical(Neighbour(q, loaded, k = 5, checks = -1), Neighbour(q, ref, k = 5, build = "linear"))
  # The same shape with other values: one row moved away, or every sign flipped.
  moved <- ref
  moved[17, ] <- moved[17, ] + 10
  for (other in list(moved, -ref)) {
    expect_error(LoadIndex(file, ref = other), "Invalid index file: a node's radius does not cover its points",
                 fixed = TRUE)
  }
  # The rows of removed points are not used.
  RemovePoints(index, 17)
  SaveIndex(index, file)
  loaded <- LoadIndex(file, ref = moved)
  expect_identical(Neighbour(q, loaded, k = 5, checks = -1), Neighbour(q, index, k = 5, checks = -1))
})

test_that("builds in more dimensions than a worker's run of coordinates give one tree on any threads", {
  # One thread sums every coordinate of a mean at once, several threads
  # runs of eight: the split's scratch must hold both.
  set.seed(8)
  ref <- matrix(rnorm(3000 * 21), ncol = 21)
  q <- matrix(rnorm(20 * 21), ncol = 21)
  exact <- Neighbour(q, ref, k = 4, build = "linear")
  answers <- lapply(c(1L, test_cores(4L)), function(cores) {
    set.seed(2)
    index <- NeighbourIndex(ref, "kmeans", branching = 8, cores = cores)
    Neighbour(q, index, k = 4, checks = -1)
  })
  expect_identical(answers[[1]], exact)
  expect_identical(answers[[2]], exact)
})
