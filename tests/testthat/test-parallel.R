# The thread count changes how the queries are split, never the answers.

tie_data <- function(n, d, seed) {
  set.seed(seed)
  matrix(sample(0:5, n * d, replace = TRUE), n, d) + 0
}

ref <- tie_data(400, 3, 21)
query <- tie_data(37, 3, 22)

test_that("the entries give the same results for 1, 2, the default and more threads than queries", {
  knn <- function(q, cores, k = 9L) {
    .Call("kelvor_Neighbour", q, ref, k, "linear", cores, -1L, PACKAGE = "kelvor")
  }
  radius <- function(q, cores, m = 15L) {
    .Call("kelvor_RadiusSearch", q, ref, 2.5, m, "linear", cores, -1L, PACKAGE = "kelvor")
  }
  base_knn <- knn(query, 1L)
  base_heap <- knn(query, 1L, k = 260L)
  base_radius <- radius(query, 1L)
  base_all <- radius(query, 1L, m = 400L)
  base_count <- radius(query, 1L, m = 0L)
  # A negative request runs on the calling thread alone.
  for (cores in test_cores(c(2L, 0L, 8L, 64L, -1L))) {
    expect_identical(knn(query, cores), base_knn, info = cores)
    expect_identical(knn(query, cores, k = 260L), base_heap, info = cores)
    expect_identical(radius(query, cores), base_radius, info = cores)
    expect_identical(radius(query, cores, m = 400L), base_all, info = cores)
    expect_identical(radius(query, cores, m = 0L), base_count, info = cores)
  }
  # Fewer queries than threads: a single query and three queries.
  for (n in c(1L, 3L)) {
    few <- query[seq_len(n), , drop = FALSE]
    expect_identical(knn(few, test_cores(16L)), knn(few, 1L))
    expect_identical(radius(few, test_cores(16L)), radius(few, 1L))
  }
})

test_that("Neighbour() and RadiusSearch() agree across thread counts", {
  # (Searches this small run on one thread unless told otherwise.)
  old <- options(kelvor.min_parallel_work = 0)
  on.exit(options(old), add = TRUE)
  base_nn <- Neighbour(query, ref, k = 5, build = "linear", cores = 1)
  base_rs <- RadiusSearch(query, ref, 3, build = "linear", cores = 1)
  for (cores in test_cores(c(2, 0, 50))) {
    expect_identical(Neighbour(query, ref, k = 5, build = "linear", cores = cores), base_nn)
    expect_identical(RadiusSearch(query, ref, 3, build = "linear", cores = cores), base_rs)
  }
  options(kelvor.cores = test_cores(4L))
  expect_identical(Neighbour(query, ref, k = 5, build = "linear"), base_nn)
})

test_that("a small k-NN search on several threads runs on one, with the same answers", {
  index <- NeighbourIndex(ref, "linear")
  want <- list(Neighbour(query, ref, k = 5, cores = 1), Neighbour(query, index, k = 5, cores = 1),
               Neighbour(ref = ref, k = 4, cores = 1))
  for (work in list(NULL, 0, 1e12)) {
    old <- options(kelvor.min_parallel_work = work)
    got <- list(Neighbour(query, ref, k = 5, cores = test_cores(0)),
                Neighbour(query, index, k = 5, cores = test_cores(8)),
                Neighbour(ref = ref, k = 4, cores = test_cores(3)))
    options(old)
    expect_identical(got, want)
  }
  old <- options(kelvor.min_parallel_work = "many")
  on.exit(options(old), add = TRUE)
  expect_error(Neighbour(query, ref, k = 5, cores = 2),
               "getOption(\"kelvor.min_parallel_work\") must be a single number", fixed = TRUE)
  # One thread asks nothing of the option.
  expect_identical(Neighbour(query, ref, k = 5, cores = 1), want[[1]])
})

test_that("children forked after a multi-threaded call finish with the right answers", {
  skip_without_child_r()
  res <- run_child_r(c(
    "set.seed(3)",
    # (The parent's searches must use its threads, small as they are.)
    "options(kelvor.min_parallel_work = 0)",
    "ref <- matrix(runif(6000), ncol = 3); q <- matrix(runif(600), ncol = 3)",
    sprintf("cores <- %d", test_cores(4L)),
    "want <- Neighbour(q, ref, k = 5, cores = cores)",
    "jobs <- lapply(1:3, function(i) parallel::mcparallel(Neighbour(q, ref, k = 5, cores = cores)))",
    "got <- parallel::mccollect(jobs, wait = TRUE)",
    "stopifnot(length(got) == 3, all(vapply(got, identical, logical(1), want)))",
    # an index built by the parent, searched by its children
    "index <- NeighbourIndex(ref, cores = cores)",
    "want <- list(Neighbour(q, index, k = 5), RadiusSearch(ref = index, radius = 0.01))",
    "jobs <- lapply(1:2, function(i) parallel::mcparallel(",
    "  list(Neighbour(q, index, k = 5), RadiusSearch(ref = index, radius = 0.01))))",
    "got <- parallel::mccollect(jobs, wait = TRUE)",
    "stopifnot(length(got) == 2, all(vapply(got, identical, logical(1), want)))",
    "cat('children ok\\n')"
  ), timeout = 120)
  expect_identical(res$status, 0L, info = paste(res$output, collapse = "\n"))
  expect_true("children ok" %in% res$output)
})
