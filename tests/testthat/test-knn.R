# k-NN search through the raw entry and through Neighbour(), held against a
# brute-force answer computed here.

# Distances must equal the brute-force ones exactly; indices may differ only
# among neighbours at equal distance.
expect_knn <- function(res, query, ref, k) {
  nq <- nrow(query)
  d2 <- sq_dists(query, ref)
  expect_identical(dim(res$indices), c(nq, as.integer(k)))
  expect_identical(dim(res$distances), c(nq, as.integer(k)))
  expect_type(res$indices, "integer")
  expect_type(res$distances, "double")
  found <- seq_len(min(k, nrow(ref)))
  want <- matrix(0, nq, length(found))
  for (i in seq_len(nq)) want[i, ] <- sort(d2[i, ])[found]
  got <- res$indices[, found, drop = FALSE]
  expect_identical(res$distances[, found, drop = FALSE], want)
  expect_identical(matrix(d2[cbind(rep(seq_len(nq), length(found)), as.vector(got))], nq), want)
  expect_false(any(apply(got, 1, anyDuplicated) > 0))
}

# Integer coordinates in a small range: many equal distances.
tie_data <- function(n, d, seed) {
  set.seed(seed)
  matrix(sample(0:3, n * d, replace = TRUE), n, d) + 0
}

call_knn <- function(query, ref, k, build = "linear", cores = 1L, checks = -1L) {
  .Call("kelvor_Neighbour", query, ref, k, build, cores, checks, PACKAGE = "kelvor")
}

test_that("the entry and Neighbour() equal brute force on data with many ties", {
  cases <- list(
    list(nq = 30, nr = 80, d = 2, k = 1),
    list(nq = 30, nr = 80, d = 3, k = 7),
    list(nq = 17, nr = 40, d = 5, k = 40),   # every row
    list(nq = 5, nr = 300, d = 1, k = 251)   # the heap collector
  )
  for (cs in cases) {
    ref <- tie_data(cs$nr, cs$d, cs$nr)
    query <- tie_data(cs$nq, cs$d, cs$nq + 1)
    expect_knn(call_knn(query, ref, cs$k), query, ref, cs$k)
    expect_knn(Neighbour(query, ref, k = cs$k, build = "linear"), query, ref, cs$k)
  }
  # Continuous data: no ties, so the indices are exactly brute force's too.
  set.seed(3)
  ref <- matrix(rnorm(200 * 3), 200)
  query <- matrix(rnorm(20 * 3), 20)
  res <- Neighbour(query, ref, k = 5, build = "linear")
  d2 <- sq_dists(query, ref)
  expect_identical(res$indices, t(apply(d2, 1, function(r) order(r)[1:5])))
})

test_that("rows are 1-based and distances squared", {
  ref <- rbind(c(0, 0), c(5, 5), c(1, 2), c(9, 9))
  query <- rbind(c(1, 2), c(1, 4))  # equal to row 3; at Euclidean distance 2 from it
  for (res in list(call_knn(query, ref, 2L), Neighbour(query, ref, k = 2, build = "linear"))) {
    expect_identical(res$indices[, 1], c(3L, 3L))
    expect_identical(res$distances[, 1], c(0, 4))
    expect_identical(res$distances[1, 2], 5)  # row 1 at (0, 0)
    expect_identical(names(res), c("indices", "distances"))
  }
})

test_that("k above nrow(ref): 1 and NA at the entry, NA in both from Neighbour()", {
  ref <- rbind(c(0, 0), c(3, 0), c(1, 0))
  query <- rbind(c(0, 0), c(10, 0))
  raw <- call_knn(query, ref, 5L)
  expect_identical(raw$indices, rbind(c(1L, 3L, 2L, 1L, 1L), c(2L, 3L, 1L, 1L, 1L)))
  expect_identical(raw$distances[, 1:3], rbind(c(0, 1, 9), c(49, 81, 100)))
  expect_true(all(is.na(raw$distances[, 4:5])))

  res <- Neighbour(query, ref, k = 5, build = "linear")
  expect_identical(res$indices[, 1:3], raw$indices[, 1:3])
  expect_identical(res$distances[, 1:3], raw$distances[, 1:3])
  expect_true(all(is.na(res$indices[, 4:5])))
  expect_true(all(is.na(res$distances[, 4:5])))

  # A squared distance that overflows to Inf is never collected.
  far <- Neighbour(matrix(1e200), matrix(c(-1e200, 1e200)), k = 2, build = "linear")
  expect_identical(far, list(indices = matrix(c(2L, NA), 1), distances = matrix(c(0, NA), 1)))

  empty_ref <- Neighbour(query, ref[0, , drop = FALSE], k = 2, build = "linear")
  expect_true(all(is.na(empty_ref$indices)))
  expect_identical(dim(empty_ref$indices), c(2L, 2L))
})

test_that("the common request, answered in one step, equals the checked path", {
  named <- tie_data(40, 3, 21)
  rownames(named) <- sprintf("q%d", seq_len(40))
  cases <- list(
    ties = list(q = tie_data(30, 3, 22), r = tie_data(60, 3, 23), k = 10),
    k_above_rows = list(q = tie_data(4, 2, 24), r = tie_data(3, 2, 25), k = 5),
    overflow = list(q = matrix(1e200), r = matrix(c(-1e200, 1e200)), k = 2),
    empty_ref = list(q = tie_data(3, 2, 26), r = tie_data(3, 2, 26)[0, , drop = FALSE], k = 2),
    named_rows = list(q = named, r = tie_data(50, 3, 27), k = 3),
    one_row = list(q = tie_data(1, 2, 28), r = tie_data(20, 2, 29), k = 4))
  for (name in names(cases)) {
    cs <- cases[[name]]
    # Two threads asked for: the checks one by one, then the search.
    checked <- Neighbour(cs$q, cs$r, k = cs$k, cores = 2L)
    expect_identical(Neighbour(cs$q, cs$r, k = cs$k), checked, info = name)
    expect_identical(Neighbour(cs$q, cs$r, k = cs$k, progress = TRUE), checked, info = name)
    expect_identical(Neighbour(cs$q, cs$r, k = cs$k, build = "linear")$distances, checked$distances,
                     info = name)
  }
  expect_identical(rownames(Neighbour(named, named, k = 2)$indices), rownames(named))
})

test_that("integer, logical and data-frame input; the entry ignores extra ref columns", {
  ref <- tie_data(50, 3, 11)
  query <- tie_data(10, 2, 12)
  want <- call_knn(query, ref[, 1:2], 4L)

  iref <- ref
  storage.mode(iref) <- "integer"
  iquery <- query
  storage.mode(iquery) <- "integer"
  expect_identical(call_knn(iquery, iref, 4L), want)  # integer matrices, third ref column ignored
  expect_identical(Neighbour(iquery, iref[, 1:2], k = 4, build = "linear"), want)
  expect_identical(Neighbour(as.data.frame(query), as.data.frame(ref[, 1:2]), k = 4, build = "linear"),
                   want)

  lq <- matrix(c(TRUE, FALSE), 1)
  expect_identical(call_knn(lq, ref, 1L), call_knn(matrix(c(1, 0), 1), ref, 1L))
})

test_that("zero query rows give 0 x k results", {
  ref <- tie_data(10, 2, 1)
  for (res in list(call_knn(ref[0, , drop = FALSE], ref, 3L),
                   Neighbour(ref[0, , drop = FALSE], ref, k = 3, build = "linear"))) {
    expect_identical(dim(res$indices), c(0L, 3L))
    expect_identical(dim(res$distances), c(0L, 3L))
    expect_type(res$indices, "integer")
  }
})

test_that("the entry truncates numeric scalars as R's coercion does", {
  ref <- tie_data(20, 2, 5)
  query <- tie_data(4, 2, 6)
  expect_identical(call_knn(query, ref, 2.9, "linear", 1.7, -1.2), call_knn(query, ref, 2L))
})
