# Self-joins: without a query, every row (or every live point of an index)
# gets its nearest *other* rows, its own id left out by id, not by distance.

# Few distinct rows: every row has exact duplicates.
duplicated_points <- function(n, d, seed) {
  set.seed(seed)
  distinct <- matrix(sample(0:3, 12 * d, replace = TRUE), 12, d) + 0
  distinct[sample(12, n, replace = TRUE), , drop = FALSE]
}

# Row i of `res` answers the point of id ids[i] among the live points:
# never its own id, and with exact kinds the brute-force distances of k + 1
# neighbours with the row itself taken out.
expect_self_join <- function(res, points, ids, k) {
  d2 <- sq_dists(points[ids, , drop = FALSE], points)
  n <- length(ids)
  expect_false(any(res$indices == ids, na.rm = TRUE))
  expect_true(all(res$indices %in% c(ids, NA)))
  expect_true(all(apply(res$indices, 1, function(r) anyDuplicated(r[!is.na(r)]) == 0L)))
  expect_identical(matrix(d2[cbind(rep(seq_len(n), k), as.vector(res$indices))], n),
                   res$distances)
  with_self <- t(apply(d2[, ids, drop = FALSE], 1, function(r) sort(r)[seq_len(k + 1)]))
  expect_identical(res$distances, with_self[, -1, drop = FALSE])
}

# Element i of a radius answer: the others within the bound, nearest first.
radius_want <- function(d2, ids, live, radius, cap) {
  lapply(seq_along(ids), function(i) {
    others <- setdiff(live, ids[i])
    inside <- sort(d2[i, others][d2[i, others] < radius])
    inside[seq_len(min(cap, length(inside)))]
  })
}

test_that("k-NN self-joins on data with exact duplicates leave out the row, not its copies", {
  x <- duplicated_points(90, 3, 1)
  expect_true(anyDuplicated(x) > 0)
  for (build in c("kdtree", "kmeans", "linear")) {
    for (k in c(1, 4, 20)) {
      set.seed(2)
      res <- Neighbour(ref = x, k = k, build = build)
      expect_identical(names(res), c("indices", "distances"))
      expect_identical(dim(res$indices), c(90L, as.integer(k)))
      expect_self_join(res, x, 1:90, k)
      set.seed(2)
      on_index <- Neighbour(ref = NeighbourIndex(x, build), k = k)
      expect_identical(on_index$ids, 1:90)
      on_index$ids <- NULL
      expect_identical(on_index, res)
      set.seed(2)
      expect_identical(Neighbour(NULL, x, k = k, build = build, checks = -1), res)
    }
  }
  # Asked for more than the other rows: NA fills the rest.
  res <- Neighbour(ref = x[1:3, ], k = 4)
  expect_true(all(is.na(res$indices[, 3:4])) && all(is.na(res$distances[, 3:4])))
  expect_false(anyNA(res$indices[, 1:2]))
  # A row duplicated more than k times finds k of its copies at distance 0.
  same <- matrix(1, 6, 2)
  res <- Neighbour(ref = same, k = 2, build = "linear")
  expect_identical(res$distances, matrix(0, 6, 2))
  expect_false(any(res$indices == seq_len(6)))
})

test_that("radius self-joins leave out the row itself, capped or not", {
  x <- duplicated_points(70, 2, 3)
  d2 <- sq_dists(x, x)
  for (build in c("kdtree", "kmeans", "linear")) {
    for (cap in c(1L, 5L, 70L)) {
      res <- RadiusSearch(ref = x, radius = 2.5, max_neighbour = cap, build = build)
      expect_identical(names(res), c("indices", "distances"))
      expect_false(any(mapply(`%in%`, 1:70, res$indices)))
      expect_identical(res$distances, radius_want(d2, 1:70, 1:70, 2.5, cap))
      expect_identical(lapply(1:70, function(i) d2[i, res$indices[[i]]]), res$distances)
    }
  }
  on_index <- RadiusSearch(ref = NeighbourIndex(x), radius = 2.5)
  expect_identical(on_index$ids, 1:70)
  expect_identical(on_index[1:2], RadiusSearch(ref = x, radius = 2.5))
})

test_that("a self-join of an index answers its live points, by id", {
  x <- duplicated_points(120, 3, 4)
  for (build in c("kdtree", "kmeans", "linear")) {
    index <- NeighbourIndex(x[1:100, ], build)
    RemovePoints(index, c(1, 7, 100))
    AddPoints(index, x[101:120, ])
    RemovePoints(index, 110)
    live <- setdiff(1:120, c(1, 7, 100, 110))
    res <- Neighbour(ref = index, k = 6)
    expect_identical(res$ids, live)
    expect_self_join(res, x, live, 6)

    within <- RadiusSearch(ref = index, radius = 3, max_neighbour = 4)
    expect_identical(within$ids, live)
    d2 <- sq_dists(x[live, ], x)
    expect_false(any(mapply(`%in%`, live, within$indices)))
    expect_true(all(unlist(within$indices) %in% live))
    expect_identical(within$distances, radius_want(d2, live, live, 3, 4))
  }
})

test_that("a k-d tree index with no point removed joins itself as the one-shot call does", {
  # Its rows are kept in tree order; the answers still come in id order.
  x <- duplicated_points(300, 3, 8)
  index <- NeighbourIndex(x[1:250, ])
  for (n in c(250, 300)) {
    if (n == 300) expect_identical(AddPoints(index, x[251:300, ]), 251:300)
    res <- Neighbour(ref = index, k = 5)
    expect_identical(res$ids, seq_len(n))
    expect_identical(res[c("indices", "distances")], Neighbour(ref = x[seq_len(n), ], k = 5)[c("indices", "distances")])
    within <- RadiusSearch(ref = index, radius = 2, max_neighbour = 6)
    expect_identical(within$ids, seq_len(n))
    expect_identical(within$distances, RadiusSearch(ref = x[seq_len(n), ], radius = 2, max_neighbour = 6)$distances)
    expect_false(any(mapply(`%in%`, seq_len(n), within$indices)))
  }
})

test_that("searches through an index over several blocks of queries answer each row as alone", {
  # With k = 200 the queries reach the engine 4096 at a time; the rows are
  # those at the edges of the blocks, with and without removed points.
  set.seed(11)
  x <- matrix(round(runif(9000 * 2), 2), ncol = 2)
  index <- NeighbourIndex(x)
  for (removed in list(integer(0), c(2, 4096, 5000))) {
    if (length(removed)) RemovePoints(index, removed)
    res <- Neighbour(x, index, k = 200, cores = 2)
    self <- Neighbour(ref = index, k = 200, cores = 2)
    live <- setdiff(1:9000, removed)
    expect_identical(self$ids, live)
    for (row in c(1, 4096, 4097, 8192, 8193, length(live))) {
      one <- Neighbour(x[row, , drop = FALSE], index, k = 200)
      expect_identical(res$indices[row, ], one$indices[1, ])
      expect_identical(res$distances[row, ], one$distances[1, ])
      # The self-join's row of a point: its 201 nearest without its own id.
      id <- live[row]
      one <- Neighbour(x[id, , drop = FALSE], index, k = 201)
      keep <- which(one$indices[1, ] != id)[1:200]
      expect_identical(self$indices[row, ], one$indices[1, keep])
      expect_identical(self$distances[row, ], one$distances[1, keep])
    }
  }
})
