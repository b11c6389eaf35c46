# The neighbour graph kind, "graph": recall, reproducibility, files, changes
# and its parameters.

graph_points <- function(n, d, seed) {
  set.seed(seed)
  centres <- matrix(runif(15 * d), 15, d)
  centres[sample.int(15, n, replace = TRUE), ] + matrix(rnorm(n * d, sd = 0.04), n, d)
}

recall_at <- function(found, truth) {
  mean(vapply(seq_len(nrow(truth)), function(i) mean(truth[i, ] %in% found[i, ]), numeric(1)))
}

test_that("a graph finds the true neighbours, the same from one seed on any number of cores", {
  x <- graph_points(3000, 10, 1)
  q <- graph_points(300, 10, 2)
  truth <- Neighbour(q, x, k = 10, build = "linear")
  set.seed(3)
  g <- NeighbourIndex(x, "graph", degree = 16, cores = 1)
  found <- Neighbour(q, g, k = 10, checks = 32)
  expect_gte(recall_at(found$indices, truth$indices), 0.9)
  # Distances are exact, in double.
  expect_equal(found$distances[1, ], colSums((t(x[found$indices[1, ], ]) - q[1, ])^2),
               tolerance = 1e-12)
  expect_identical(Neighbour(q, g, k = 10, checks = -1), truth)
  set.seed(3)
  g4 <- NeighbourIndex(x, "graph", degree = 16, cores = 4)
  expect_identical(Neighbour(q, g4, k = 10, checks = 32, cores = 3), found)
  expect_identical(Neighbour(q, g4, k = 10, checks = 32, cores = 3),
                   Neighbour(q, g4, k = 10, checks = 32, cores = 1))
})

test_that("a graph saves, loads and travels with the same answers and the same bytes", {
  x <- graph_points(800, 5, 4)
  q <- graph_points(40, 5, 5)
  set.seed(6)
  g <- NeighbourIndex(x, "graph", degree = 8, entries = 4)
  before <- Neighbour(q, g, k = 5, checks = 12)
  f1 <- tempfile(); f2 <- tempfile()
  on.exit(unlink(c(f1, f2)))
  SaveIndex(g, f1, with_data = TRUE)
  back <- LoadIndex(f1)
  expect_identical(Neighbour(q, back, k = 5, checks = 12), before)
  SaveIndex(back, f2, with_data = TRUE)
  expect_identical(readBin(f2, "raw", file.size(f2)), readBin(f1, "raw", file.size(f1)))
  expect_identical(Neighbour(q, unserialize(serialize(g, NULL)), k = 5, checks = 12), before)
  expect_identical(summary(back)$build, "graph")
})

test_that("removed points are never returned; added points are found; radius finds within", {
  x <- graph_points(1500, 6, 7)
  set.seed(8)
  g <- NeighbourIndex(x[1:1000, ], "graph", degree = 12)
  RemovePoints(g, 1:100)
  found <- Neighbour(x[1:200, ], g, k = 5, checks = 24)$indices
  expect_false(any(found %in% 1:100))
  ids <- AddPoints(g, x[1001:1500, ], rebuild_threshold = 10)
  expect_identical(ids, 1001:1500)
  expect_gte(mean(Neighbour(x[1001:1500, ], g, k = 1, checks = 16)$indices[, 1] == ids), 0.98)
  near <- RadiusSearch(x[1:50, ], g, radius = 0.01, checks = 64)
  exact <- RadiusSearch(x[1:50, ], x, radius = 0.01, build = "linear")
  for (i in 1:50) {
    expect_true(all(near$distances[[i]] < 0.01))
    expect_true(all(near$indices[[i]] %in% setdiff(exact$indices[[i]], 1:100)))
  }
  expect_gte(sum(lengths(near$indices)) / sum(lengths(lapply(exact$indices, setdiff, 1:100))), 0.9)
})

test_that("a graph's parameters out of range are errors naming them", {
  x <- graph_points(50, 2, 9)
  cases <- list(
    list(list(degree = 1), "`degree` must be at least 2, not 1"),
    list(list(degree = 2000), "`degree` must be at most 1024, not 2000"),
    list(list(candidates = 1.5), "`candidates` must be a single whole number"),
    list(list(slack = 0.9), "`slack` must be a single number at least 1 and at most 4"),
    list(list(entries = 5000), "`entries` must be at most 4096, not 5000"),
    list(list(iterations = -3), "`iterations` must be at least -1, not -3"),
    list(list(trees = 2), "`trees` is not a parameter of \"graph\" indexes"))
  for (case in cases) {
    expect_error(do.call(NeighbourIndex, c(list(x, "graph"), case[[1]])), case[[2]], fixed = TRUE)
  }
})
