# AsKNN(), AsFRNN() and AsUwotNeighbours(): kelvor's answers in dbscan's and
# uwot's shapes, taken by their functions as their own searches would be.

test_that("AsKNN() is dbscan's kNN, and sNN() and kNNdistplot() take it", {
  skip_if_not_installed("dbscan")
  set.seed(21)
  x <- matrix(runif(300 * 3), 300, 3)
  nn <- AsKNN(Neighbour(ref = x, k = 8))
  theirs <- dbscan::kNN(x, k = 8)
  expect_s3_class(nn, c("kNN", "NN"), exact = TRUE)
  expect_equal(nn$id, theirs$id, ignore_attr = TRUE)
  expect_equal(nn$dist, theirs$dist, ignore_attr = TRUE)
  expect_equal(nn$k, 8L)
  expect_equal(dbscan::sNN(nn, k = 8)$shared, dbscan::sNN(x, k = 8)$shared)
  expect_equal(dbscan::sNN(nn, k = 5, kt = 2)$id, dbscan::sNN(x, k = 5, kt = 2)$id,
               ignore_attr = TRUE)
  expect_equal(dbscan::kNNdist(nn, k = 4), dbscan::kNNdist(x, k = 4), ignore_attr = TRUE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_no_error(dbscan::kNNdistplot(nn, k = 4))
})

test_that("AsFRNN() is dbscan's frNN, and dbscan() and optics() take it", {
  skip_if_not_installed("dbscan")
  set.seed(22)
  x <- rbind(matrix(rnorm(150 * 2, sd = 0.2), ncol = 2), matrix(rnorm(150 * 2, 3, 0.3), ncol = 2))
  fr <- AsFRNN(RadiusSearch(ref = x, radius = 0.25^2), radius = 0.25^2)
  theirs <- dbscan::frNN(x, eps = 0.25)
  expect_s3_class(fr, c("frNN", "NN"), exact = TRUE)
  expect_equal(fr$eps, 0.25)
  expect_equal(lapply(fr$id, sort), lapply(theirs$id, sort))
  expect_equal(lapply(fr$dist, sort), lapply(theirs$dist, sort))
  expect_equal(dbscan::dbscan(fr, minPts = 5)$cluster,
               dbscan::dbscan(x, eps = 0.25, minPts = 5)$cluster)
  ordered <- tryCatch(dbscan::optics(fr, eps = fr$eps, minPts = 5), error = function(e) e)
  if (inherits(ordered, "error")) {
    skip(paste("this dbscan's optics() takes no frNN object:", conditionMessage(ordered)))
  }
  expect_equal(ordered$reachdist, dbscan::optics(x, eps = 0.25, minPts = 5)$reachdist)
})

test_that("AsUwotNeighbours() puts each point first, and umap() takes it", {
  set.seed(23)
  x <- matrix(rnorm(120 * 4), 120, 4)
  answer <- Neighbour(ref = x, k = 9)
  nn <- AsUwotNeighbours(answer)
  expect_equal(dim(nn$idx), c(120L, 10L))
  expect_equal(nn$idx[, 1], 1:120)
  expect_equal(nn$idx[, -1], answer$indices)
  expect_equal(nn$dist, cbind(0, sqrt(answer$distances)))
  expect_true(is.integer(nn$idx))
  skip_if_not_installed("uwot")
  set.seed(1)
  layout <- uwot::umap(NULL, nn_method = nn, n_epochs = 20, n_threads = 1)
  expect_equal(dim(layout), c(120L, 2L))
  expect_true(all(is.finite(layout)))
})

test_that("the conversions read the unit of the answer's distances", {
  x <- matrix(c(0, 3, 10, 0, 4, 10), 3, 2)   # the first two 5 apart
  knn <- Neighbour(ref = x, k = 1)
  near <- RadiusSearch(ref = x, radius = 30)
  cases <- list(list(unit = NULL, d = 5), list(unit = "l2", d = 5),
                list(unit = "euclidean", d = 25))
  for (case in cases) {
    attr(knn, "distance") <- case$unit
    attr(near, "distance") <- case$unit
    expect_equal(AsKNN(knn)$dist[2, 1], case$d)
    expect_equal(AsUwotNeighbours(knn)$dist[2, 2], case$d)
    expect_equal(AsFRNN(near, radius = 30)$dist[[2]][1], case$d)
    expect_equal(AsFRNN(near, radius = 30)$eps, if (is.null(case$unit) || case$unit == "l2") sqrt(30) else 30)
  }
  for (unit in c("manhattan", "cosine")) {
    attr(knn, "distance") <- unit
    attr(near, "distance") <- unit
    expect_error(AsKNN(knn), sprintf("AsKNN\\(\\) takes Euclidean distances.*\"%s\"", unit))
    expect_error(AsUwotNeighbours(knn), sprintf("\"%s\" distances", unit))
    expect_error(AsFRNN(near, 30), sprintf("\"%s\" distances", unit))
  }
})

test_that("an index's self-join is numbered by its live points", {
  set.seed(24)
  x <- matrix(runif(50 * 2), 50, 2)
  index <- NeighbourIndex(x)
  RemovePoints(index, c(1, 20))
  live <- setdiff(1:50, c(1, 20))
  expect_equal(AsKNN(Neighbour(ref = index, k = 3))$id,
               AsKNN(Neighbour(ref = x[live, ], k = 3))$id, ignore_attr = TRUE)
  expect_equal(AsFRNN(RadiusSearch(ref = index, radius = 0.04), 0.04)$id,
               AsFRNN(RadiusSearch(ref = x[live, ], radius = 0.04), 0.04)$id, ignore_attr = TRUE)
  expect_equal(AsUwotNeighbours(Neighbour(ref = index, k = 3))$idx,
               AsUwotNeighbours(Neighbour(ref = x[live, ], k = 3))$idx, ignore_attr = TRUE)
})

test_that("the conversions refuse what the other packages cannot take", {
  x <- matrix(rnorm(8), 4)
  short <- Neighbour(ref = x, k = 4)   # three others at most
  expect_error(AsKNN(short), "row 1 of `x` has fewer \\(NA\\)")
  expect_error(AsUwotNeighbours(short), "ask for a smaller `k`")
  expect_error(AsUwotNeighbours(Neighbour(x, x, k = 2)), "must be a self-join.*row 1 lists itself")
  expect_error(AsKNN(RadiusSearch(ref = x, radius = 1)), "an answer of Neighbour\\(\\)")
  expect_error(AsFRNN(Neighbour(ref = x, k = 1), 1), "an answer of RadiusSearch\\(\\)")
  expect_error(AsFRNN(RadiusSearch(ref = x, radius = 1)), "`radius` is missing")
  expect_error(AsFRNN(RadiusSearch(ref = x, radius = 1), -1), "`radius` must be")
  expect_error(AsKNN(list(1)), "`x` must be an answer")
})
