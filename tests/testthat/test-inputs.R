# Matrix objects as points, densified after the memory check, and row names
# that name the rows of answers.

test_that("Matrix classes are points as their dense matrices are", {
  set.seed(31)
  x <- matrix(rnorm(60 * 3), 60, 3)
  x[abs(x) < 0.5] <- 0
  q <- x[1:7, ]
  forms <- list(dgC = Matrix::Matrix(x, sparse = TRUE), dge = Matrix::Matrix(x, sparse = FALSE),
                dgT = methods::as(Matrix::Matrix(x, sparse = TRUE), "TsparseMatrix"))
  expect_s4_class(forms$dgC, "dgCMatrix")
  expect_s4_class(forms$dge, "dgeMatrix")
  for (name in names(forms)) {
    m <- forms[[name]]
    mq <- m[1:7, , drop = FALSE]
    expect_equal(Neighbour(mq, m, k = 4), Neighbour(q, x, k = 4), info = name)
    expect_equal(Neighbour(ref = m, k = 3), Neighbour(ref = x, k = 3), info = name)
    expect_equal(RadiusSearch(mq, m, radius = 1), RadiusSearch(q, x, radius = 1), info = name)
    expect_equal(RadiusSearch(ref = m, radius = 1), RadiusSearch(ref = x, radius = 1), info = name)
    index <- NeighbourIndex(m)
    expect_equal(Neighbour(mq, index, k = 2), Neighbour(q, x, k = 2), info = name)
    expect_equal(AddPoints(index, mq), 61:67)
    expect_equal(NeighbourGraph(m, k = 3), NeighbourGraph(x, k = 3), info = name)
  }
  # A symmetric Matrix, which as.matrix() also takes.
  s <- Matrix::forceSymmetric(Matrix::Matrix(crossprod(x[1:5, ])))
  expect_equal(Neighbour(ref = s, k = 1), Neighbour(ref = as.matrix(s), k = 1))
  expect_error(Neighbour(ref = Matrix::Matrix(x > 0), k = 1), "`ref` must be a numeric matrix")
})

test_that("a Matrix too large to make dense is refused before it is made", {
  huge <- Matrix::sparseMatrix(i = 1, j = 1, x = 1, dims = c(1e6, 1e6))
  expect_error(Neighbour(ref = huge, k = 1),
               "`ref`, a dgCMatrix of 1000000 x 1000000, asks for .* as a dense matrix, more than")
  expect_error(Neighbour(huge, matrix(0, 2, 1e6)), "`query`, a dgCMatrix")
})

test_that("row names of the query name the rows of the answers", {
  x <- as.matrix(iris[, 1:4])
  rownames(x) <- paste0("r", seq_len(nrow(x)))
  q <- x[c(5, 1, 9), ]
  plain <- unname(q)
  knn <- Neighbour(q, x, k = 2)
  expect_equal(dimnames(knn$indices), list(rownames(q), NULL))
  expect_equal(rownames(knn$distances), rownames(q))
  expect_equal(unname(knn$indices), Neighbour(plain, x, k = 2)$indices)
  expect_null(rownames(Neighbour(plain, x, k = 2)$indices))
  near <- RadiusSearch(q, x, radius = 0.05)
  expect_equal(names(near$indices), rownames(q))
  expect_equal(names(near$distances), rownames(q))
  # self-joins: the reference's rows are the queries
  expect_equal(rownames(Neighbour(ref = x, k = 1)$indices), rownames(x))
  expect_equal(names(RadiusSearch(ref = x, radius = 0.01)$indices), rownames(x))
  # an index's queries; data frames by their own row names, not automatic ones
  index <- NeighbourIndex(x)
  expect_equal(rownames(Neighbour(q, index, k = 1)$indices), rownames(q))
  expect_equal(names(RadiusSearch(q, index, radius = 0.1)$indices), rownames(q))
  expect_equal(rownames(Neighbour(mtcars[1:3, ], mtcars, k = 1)$indices), rownames(mtcars)[1:3])
  expect_null(rownames(Neighbour(iris[, 1:4], iris[, 1:4], k = 1)$indices))
  sparse <- Matrix::Matrix(q, sparse = TRUE)
  expect_equal(rownames(Neighbour(sparse, x, k = 1)$indices), rownames(q))
})
