# NeighbourGraph(): the graph against brute force and against the self-joins
# it is built from, its symmetric modes and weights, radius graphs, indexes
# with removed points, names, and igraph taking it.

# The stored entries of a sparse matrix, as (i, j, x) in column order.
edges <- function(g) {
  data.frame(i = g@i + 1L, j = rep(seq_len(ncol(g)), diff(g@p)), x = g@x)
}

# The expected entries of a graph from the directed (i, j, x) of a
# self-join: "union" keeps each pair either way, "mutual" the pairs listed
# both ways, with the smaller distance; rows and columns ordered as a
# dgCMatrix stores them.
expected_edges <- function(directed, symmetric, weighted) {
  e <- directed
  if (symmetric != "none") {
    both <- rbind(e, data.frame(i = e$j, j = e$i, x = e$x))
    key <- paste(both$i, both$j)
    counts <- table(key)[key]
    if (symmetric == "mutual") both <- both[counts == 2L, ]
    e <- aggregate(x ~ i + j, data = both, FUN = min)
  }
  if (!weighted) e$x <- rep(1, nrow(e))
  e <- e[order(e$j, e$i), ]
  rownames(e) <- NULL
  e
}

answer_edges <- function(answer) {
  if (is.matrix(answer$indices)) {
    keep <- !is.na(answer$indices)
    data.frame(i = row(answer$indices)[keep], j = answer$indices[keep],
               x = answer$distances[keep])
  } else {
    data.frame(i = rep(seq_along(answer$indices), lengths(answer$indices)),
               j = unlist(answer$indices), x = unlist(answer$distances))
  }
}

modes <- expand.grid(symmetric = c("none", "union", "mutual"), weight = c("distance", "none"),
                     stringsAsFactors = FALSE)

test_that("the k-NN graph holds each point's k nearest others, against brute force", {
  set.seed(11)
  x <- matrix(runif(80 * 3), 80, 3)
  d2 <- sq_dists(x, x)
  diag(d2) <- Inf
  nearest <- t(apply(d2, 1, order))[, 1:4]
  directed <- data.frame(i = rep(1:80, 4), j = as.vector(nearest),
                         x = d2[cbind(rep(1:80, 4), as.vector(nearest))])
  for (m in seq_len(nrow(modes))) {
    g <- NeighbourGraph(x, k = 4, symmetric = modes$symmetric[m], weight = modes$weight[m])
    expect_s4_class(g, "dgCMatrix")
    expect_equal(dim(g), c(80L, 80L))
    expect_true(methods::validObject(g))
    expect_equal(edges(g), expected_edges(directed, modes$symmetric[m], modes$weight[m] == "distance"),
                 info = paste(modes[m, ], collapse = " "))
    if (modes$symmetric[m] != "none") expect_true(Matrix::isSymmetric(g))
  }
  expect_true(all(Matrix::diag(NeighbourGraph(x, k = 4)) == 0))
})

test_that("graphs are the self-joins' answers, duplicates and every kind included", {
  x <- grid_points(300, 2, seed = 5)   # many ties and exact duplicates
  for (m in seq_len(nrow(modes))) {
    weighted <- modes$weight[m] == "distance"
    expected <- expected_edges(answer_edges(Neighbour(ref = x, k = 6)), modes$symmetric[m], weighted)
    got <- NeighbourGraph(x, k = 6, symmetric = modes$symmetric[m], weight = modes$weight[m])
    expect_equal(edges(got), expected, info = paste(modes[m, ], collapse = " "))
    near <- RadiusSearch(ref = x, radius = 2.5)
    expected <- expected_edges(answer_edges(near), modes$symmetric[m], weighted)
    got <- NeighbourGraph(x, radius = 2.5, symmetric = modes$symmetric[m], weight = modes$weight[m])
    expect_equal(edges(got), expected, info = paste("radius", modes[m, ], collapse = " "))
  }
  # Duplicates are neighbours at distance 0, kept as entries.
  expect_true(any(NeighbourGraph(x, k = 6)@x == 0))
  # The graph searched for itself and the graph of the answer are one, bit
  # for bit, for every kind of search (the approximate one by its seed).
  y <- matrix(rnorm(5000 * 4), ncol = 4)
  for (build in c("kdtree", "kmeans", "linear")) {
    for (symmetric in c("none", "union")) {
      set.seed(3)
      got <- NeighbourGraph(y, k = 5, build = build, checks = 16, symmetric = symmetric, cores = 2)
      set.seed(3)
      answer <- Neighbour(ref = y, k = 5, build = build, checks = 16, cores = 2)
      expect_identical(got, answer_graph(answer, symmetric, TRUE, 2L), info = build)
    }
  }
  # max_neighbour reaches the radius search.
  capped <- NeighbourGraph(x, radius = 2.5, max_neighbour = 3)
  expect_lte(max(tabulate(edges(capped)$i, nrow(x))), 3)
})

test_that("small and empty graphs, and an index with removed points", {
  expect_equal(dim(NeighbourGraph(matrix(0, 0, 2), k = 1)), c(0L, 0L))
  one <- NeighbourGraph(matrix(1, 1, 2), k = 3)
  expect_equal(length(one@x), 0L)
  # k beyond the others: every other point, n - 1 entries a row.
  three <- NeighbourGraph(matrix(c(0, 1, 3), 3, 1), k = 5)
  expect_equal(as.matrix(three), matrix(c(0, 1, 9, 1, 0, 4, 9, 4, 0), 3), ignore_attr = TRUE)

  set.seed(2)
  x <- matrix(rnorm(60 * 2), 60, 2)
  index <- NeighbourIndex(x)
  RemovePoints(index, c(3, 10, 60))
  live <- setdiff(1:60, c(3, 10, 60))
  g <- NeighbourGraph(index, k = 4, symmetric = "union")
  expect_equal(dim(g), c(57L, 57L))
  expect_equal(rownames(g), as.character(live))
  # The same graph as the points that are left.
  expect_equal(edges(g), edges(NeighbourGraph(x[live, ], k = 4, symmetric = "union")))
  expect_equal(edges(NeighbourGraph(index, radius = 0.5)), edges(NeighbourGraph(x[live, ], radius = 0.5)))
  # Without removals an index's graph is its points'.
  expect_equal(NeighbourGraph(NeighbourIndex(x), k = 3), NeighbourGraph(x, k = 3))
})

test_that("row names name the graph's rows and columns", {
  x <- as.matrix(iris[1:30, 1:4])
  rownames(x) <- paste0("f", 1:30)
  g <- NeighbourGraph(x, k = 3)
  expect_equal(dimnames(g), list(rownames(x), rownames(x)))
  expect_equal(dimnames(NeighbourGraph(x, radius = 0.1, symmetric = "mutual")), dimnames(g))
  expect_null(rownames(NeighbourGraph(iris[, 1:4], k = 2)))        # automatic row names
  expect_equal(rownames(NeighbourGraph(mtcars, k = 2)), rownames(mtcars))
})

test_that("NeighbourGraph refuses bad arguments by name", {
  x <- matrix(rnorm(20), 10)
  expect_error(NeighbourGraph(x), "give one of `k`")
  expect_error(NeighbourGraph(x, k = 2, radius = 1), "give one of `k`")
  expect_error(NeighbourGraph(x, k = 2, symmetric = "both"), "`symmetric` must be one of")
  expect_error(NeighbourGraph(x, k = 2, weight = 1), "`weight` must be one of")
  expect_error(NeighbourGraph(x, k = 0), "`k` must be at least 1")
  expect_error(NeighbourGraph(x, radius = -1), "`radius`")
  expect_error(NeighbourGraph(x, k = 2, build = "lsh"), "`build` must be one of")
  expect_error(NeighbourGraph(), "`ref` is missing")
  expect_error(NeighbourGraph(letters, k = 1), "`ref` must be a numeric matrix")
  expect_error(answer_graph(list(indices = matrix(c(1L, 11L), 2), distances = matrix(c(1, 1), 2)),
                            "none", TRUE, 1L), "row 2 of the answer lists 11")
})

test_that("igraph takes the graph through graph_from_adjacency_matrix()", {
  skip_if_not_installed("igraph")
  set.seed(4)
  x <- matrix(runif(200 * 2), 200, 2)
  g <- NeighbourGraph(x, k = 5, weight = "none", symmetric = "union")
  net <- igraph::graph_from_adjacency_matrix(g, mode = "undirected")
  expect_equal(igraph::ecount(net), length(g@x) / 2)
  directed <- NeighbourGraph(x, k = 5)
  net <- igraph::graph_from_adjacency_matrix(directed, mode = "directed", weighted = TRUE)
  expect_equal(igraph::ecount(net), 200 * 5)
  expect_equal(sort(igraph::E(net)$weight), sort(directed@x))
})
