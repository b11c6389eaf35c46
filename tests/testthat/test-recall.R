# RecallCurve(): its shape, a recall that grows with `checks` toward the
# exact answer, the smallest `checks` reaching a target, its errors, plot().

recall_fixture <- function() {
  set.seed(7)
  x <- matrix(runif(2000 * 4), ncol = 4)
  list(x = x, q = x[1:150, ] + 0.001, index = NeighbourIndex(x, "kmeans", branching = 4))
}

test_that("a recall curve has one row per checks, in order, and recall rises to 1", {
  f <- recall_fixture()
  curve <- RecallCurve(f$index, f$q, k = 5, checks = c(64, 1, 8, 4000, 8), cores = 1)
  expect_s3_class(curve, "kelvor_recall_curve")
  expect_s3_class(curve, "data.frame")
  expect_identical(names(curve), c("checks", "recall", "seconds"))
  expect_identical(curve$checks, c(1L, 8L, 64L, 4000L))
  expect_true(all(curve$recall >= 0 & curve$recall <= 1 & curve$seconds >= 0))
  # More effort finds no fewer neighbours here, and all of them at last.
  expect_true(all(diff(curve$recall) >= -0.02))
  expect_lt(curve$recall[1], 1)
  expect_equal(curve$recall[4], 1)
  expect_identical(attr(curve, "k"), 5L)
  expect_identical(attr(curve, "best"), NA_integer_)

  # The same recall from `ref` (an exact search of the points) as from the
  # exact search of the index; a default grid of powers of two.
  by_ref <- RecallCurve(f$index, f$q, k = 5, checks = c(1, 8, 64, 4000), ref = f$x)
  expect_equal(by_ref$recall, curve$recall)
  grid <- RecallCurve(f$index, f$q[1:20, ], k = 5)$checks
  expect_identical(grid, c(16L, 32L, 64L, 128L, 256L, 512L, 1024L, 2000L))
})

test_that("the smallest checks reaching the target is reported, NA when none does", {
  f <- recall_fixture()
  curve <- RecallCurve(f$index, f$q, k = 5, checks = c(1, 8, 64, 4000), target = 0.99)
  expect_identical(attr(curve, "best"), min(curve$checks[curve$recall >= 0.99]))
  expect_output(print(curve), sprintf("smallest `checks` reaching recall 0.99: %d",
                                      attr(curve, "best")), fixed = TRUE)
  low <- RecallCurve(f$index, f$q, k = 5, checks = 1, target = 1)
  if (low$recall < 1) {
    expect_identical(attr(low, "best"), NA_integer_)
    expect_output(print(low), "no `checks` of the grid reaches recall 1")
  }
})

test_that("recall counts ties by distance: duplicates found for each other are no misses", {
  x <- as.matrix(iris[, 1:4])   # rows 102 and 143 are the same point
  index <- NeighbourIndex(x, "forest", trees = 2)
  curve <- RecallCurve(index, x[c(102, 143), ], k = 1, checks = 150, ref = x)
  expect_equal(curve$recall, 1)
})

test_that("RecallCurve() names the argument it refuses", {
  f <- recall_fixture()
  forest <- NeighbourIndex(f$x, "forest", trees = 2)
  cases <- list(
    list(quote(RecallCurve(f$x, f$q)), "`index` must be an index made by NeighbourIndex()"),
    list(quote(RecallCurve(NeighbourIndex(f$x), f$q)), "`index` is an exact index (\"kdtree\")"),
    list(quote(RecallCurve(f$index, f$q[, 1:2])), "`query` has 2 columns"),
    list(quote(RecallCurve(f$index, f$q, k = 0)), "`k` must be at least 1"),
    list(quote(RecallCurve(f$index, f$q, checks = c(8, -1))), "`checks` must be positive whole numbers"),
    list(quote(RecallCurve(f$index, f$q, checks = 2.5)), "`checks` must be positive whole numbers"),
    list(quote(RecallCurve(f$index, f$q, target = 1.5)), "`target` must be a single number above 0"),
    list(quote(RecallCurve(f$index, f$q, build = "linear")), "`...` takes only named arguments"),
    list(quote(RecallCurve(f$index, f$q, 5, 8, TRUE)), "`...` takes only named arguments"),
    list(quote(RecallCurve(forest, f$q)), "`ref` is needed for the exact answer of a \"forest\" index"),
    list(quote(RecallCurve(forest, f$q, ref = f$x[-1, ])), "`ref` has 1999 rows but `index` has 2000 ids"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})

test_that("plot() draws a recall curve on a null device", {
  f <- recall_fixture()
  curve <- RecallCurve(f$index, f$q, k = 5, checks = c(1, 8, 64), target = 0.9)
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  expect_identical(plot(curve), curve)
})
