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

test_that("the saved bytes and the draws of a build are the same on every thread count", {
  # Where the builds share work: k-means splits of every size (pieces of a
  # pass, means by cluster, splits whose children are all leaves clustered
  # at the end), hierarchical labels, the forest's shared top scans (40000
  # points) and its next tree drawn during this one, the composite's parts.
  saved <- function(ref, kind, cores) {
    set.seed(5)
    index <- do.call(NeighbourIndex, c(list(ref), kind, list(cores = cores)))
    file <- tempfile()
    on.exit(unlink(c(file, paste0(file, ".sum"))))
    SaveIndex(index, file)
    list(bytes = readBin(file, "raw", file.size(file)), seed = .Random.seed)
  }
  small <- build_data(73)$ref
  set.seed(74)
  wide <- matrix(rnorm(40000 * 2), ncol = 2)
  wide[1:500, ] <- 0  # a run of coincident points
  cases <- list(
    list(small, list("kmeans", branching = 2)),
    list(small, list("kmeans", branching = 16)),
    list(small, list("kmeans", branching = 7, iterations = 3)),
    list(small, list("kmeans", branching = 5, iterations = 0)),
    list(small, list("kmeans", branching = 9, centers_init = "gonzales")),
    list(small, list("kmeans", branching = 16, centers_init = "kmeanspp", iterations = -1)),
    list(small, list("hierarchical", branching = 16, leaf_max_size = 20)),
    list(wide, list("forest", trees = 3)),
    list(small, list("composite", branching = 8, trees = 2))
  )
  for (case in cases) {
    one <- saved(case[[1]], case[[2]], 1L)
    for (cores in test_cores(c(2L, 5L, 0L))) {
      info <- paste(unlist(case[[2]]), collapse = " ")
      expect_identical(saved(case[[1]], case[[2]], cores), one, info = paste(info, cores))
    }
  }
})
