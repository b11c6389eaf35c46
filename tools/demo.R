# A real search, end to end: nearest neighbours in a built-in data set and
# in a larger random one, with timings.
library(kelvor)

cat("kelvor", as.character(packageVersion("kelvor")), "\n\n")

# A self-join: without `query`, each row's nearest other rows. Rows 102 and
# 143 are the same measurements, so each is the other's first neighbour at
# distance 0; dropping column 1 of Neighbour(x, x) as "self" would be wrong.
x <- as.matrix(iris[, 1:4])
nn <- Neighbour(ref = x, k = 3)
rows <- c(1:5, 102, 143)
cat("iris: the 3 nearest other flowers of a few (row numbers, Euclidean distance)\n")
shown <- cbind(nn$indices[rows, ], round(sqrt(nn$distances[rows, ]), 3))
dimnames(shown) <- list(paste("flower", rows), c("1st", "2nd", "3rd", "dist 1st", "dist 2nd", "dist 3rd"))
print(shown)
same <- mean(iris$Species[nn$indices[, 1]] == iris$Species)
cat(sprintf("nearest other flower of the same species: %.1f%%\n\n", 100 * same))

set.seed(42)
n <- 200000; d <- 3; nq <- 20000
ref <- matrix(rnorm(n * d), ncol = d)
query <- matrix(rnorm(nq * d), ncol = d)
cat(sprintf("random: %d reference points, %d queries, d = %d, k = 10\n", n, nq, d))
for (build in c("kdtree", "kmeans", "linear")) {
  t <- system.time(r <- Neighbour(query, ref, k = 10, build = build, cores = 0))
  cat(sprintf("  %-7s %6.2f s   first query: neighbours %s\n", build, t[["elapsed"]],
              paste(r$indices[1, 1:5], collapse = " ")))
}
t <- system.time(r <- RadiusSearch(query[1:1000, ], ref, radius = 0.1^2, max_neighbour = 50,
                                   cores = 0))
cat(sprintf("radius 0.1 around 1000 queries: %d neighbours in %.2f s\n",
            sum(lengths(r$indices)), t[["elapsed"]]))
cat('\nvignette("kelvor") walks through every kind, index files and sharding.\n')
