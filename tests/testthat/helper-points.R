# Brute-force answers for the tests.

# Squared distances from every query row to every reference row, over the
# first ncol(query) columns of ref.
sq_dists <- function(query, ref) {
  d2 <- matrix(0, nrow(query), nrow(ref))
  for (j in seq_len(ncol(query))) d2 <- d2 + outer(query[, j], ref[, j], "-")^2
  d2
}

# Integer coordinates in a small range: many ties and exact duplicates.
grid_points <- function(n, d, seed) {
  set.seed(seed)
  matrix(sample(0:4, n * d, replace = TRUE), n, d) + 0
}
