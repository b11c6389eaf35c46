# `cores` of NeighbourIndex() also sets the threads of the build, and the
# index built is the same whatever the count: the same answers, the same
# draws taken from R's generator, the same memory.

build_data <- function(seed) {
  set.seed(seed)
  centres <- matrix(runif(12 * 6), 12, 6)
  ref <- centres[sample.int(12, 6000, replace = TRUE), ] + matrix(rnorm(6000 * 6), 6000) * 0.05
  ref[4001:4600, ] <- ref[1:600, ]  # exact duplicates
  list(ref = ref, query = ref[sample.int(6000, 150), ] + rnorm(150 * 6, sd = 0.02))
}

test_that("the approximate kinds build the same index on one and on several threads", {
  dat <- build_data(71)
  kinds <- list(
    list("kmeans"),
    list("kmeans", branching = 4, centers_init = "kmeanspp", iterations = -1),
    list("forest", trees = 3),
    list("forest", trees = 1),
    list("hierarchical", branching = 8, leaf_max_size = 30),
    list("hierarchical", branching = 5, centers_init = "gonzales", trees = 2)
  )
  built <- function(kind, cores) {
    set.seed(72)
    index <- do.call(NeighbourIndex, c(list(dat$ref), kind, list(cores = cores)))
    list(index = index, seed = .Random.seed)
  }
  answers <- function(index) {
    list(Neighbour(dat$query, index, 9, checks = 48, cores = 1),
         Neighbour(dat$query, index, 9, checks = 600, cores = 2),
         Neighbour(dat$query, index, 3, checks = -1, cores = 1),
         RadiusSearch(dat$query, index, 0.01, checks = 200, cores = 1),
         summary(index)$memory)
  }
  for (kind in kinds) {
    one <- built(kind, 1L)
    want <- answers(one$index)
    # 0 uses every core; 64 is more threads than any step of the build has work for.
    for (cores in test_cores(c(2L, 3L, 0L, 64L))) {
      info <- paste(kind[[1]], paste(names(kind)[-1], unlist(kind[-1]), collapse = " "), cores)
      many <- built(kind, cores)
      expect_identical(many$seed, one$seed, info = info)
      expect_identical(answers(many$index), want, info = info)
    }
  }
})
