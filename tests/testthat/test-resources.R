# Requests beyond the machine: thread counts above what it can run, sizes of
# index parameters beyond the points or the memory, counts that overflow;
# and composite answers that list each point once.

test_that("cores far above the processors runs on what there is, with the answers of one thread", {
  old <- options(kelvor.min_parallel_work = 0)
  on.exit(options(old))
  points <- grid_points(300, 3, 21)
  query <- grid_points(40, 3, 22)
  runs <- list(
    function(cores) Neighbour(query, points, k = 4, cores = cores),
    function(cores) Neighbour(ref = points, k = 3, build = "kmeans", checks = 16, cores = cores),
    function(cores) RadiusSearch(query, points, 2, build = "linear", cores = cores),
    function(cores) {
      index <- NeighbourIndex(points[1:200, ], "kmeans", branching = 3, cores = cores)
      list(Neighbour(query, index, k = 5, checks = 8), RadiusSearch(ref = index, radius = 1))
    })
  for (i in seq_along(runs)) {
    set.seed(5)
    one <- runs[[i]](1)
    set.seed(5)
    expect_identical(runs[[i]](test_cores(1e5)), one, info = i)
  }
})

test_that("a size parameter beyond the points or the memory is refused, naming it", {
  r <- grid_points(20, 2, 23)
  huge <- .Machine$integer.max
  branching <- "`branching` must be at most 65536 or the number of points of `ref` \\(20\\), not"
  trees <- "^NeighbourIndex\\(\\): `trees` = 2147483647 needs at least [0-9.]+ [GTP]B of memory over 20 points"
  cases <- list(
    list(quote(NeighbourIndex(r, "kmeans", branching = 5e8)), paste(branching, "500000000")),
    list(quote(NeighbourIndex(r, "hierarchical", branching = 65537)), paste(branching, "65537")),
    list(quote(NeighbourIndex(r, "composite", branching = huge)), branching),
    list(quote(NeighbourIndex(r, "forest", trees = huge)), trees),
    list(quote(NeighbourIndex(r, "hierarchical", trees = huge)), trees),
    list(quote(NeighbourIndex(r, "composite", trees = huge)), trees),
    # The engine's own bounds of a kind that R refuses to build.
    list(quote(lsh_index(r, table_number = 4294967295)), "\"table_number\" is 4294967295"),
    list(quote(lsh_index(r, table_number = 0, key_size = 4294967295)),
         "\"key_size\" is 4294967295"),
    list(quote(lsh_index(r, table_number = 0, key_size = 32, multi_probe_level = 4294967295)),
         "\"multi_probe_level\" 4294967295")
  )
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("sizes that cost nothing more stay as they are, with exact answers", {
  points <- grid_points(60, 3, 24)
  query <- grid_points(5, 3, 25)
  want <- Neighbour(query, points, k = 4, build = "linear")$distances
  huge <- .Machine$integer.max
  for (params in list(list("kdtree", leaf_max_size = huge), list("kmeans", branching = 65536),
                      list("kmeans", branching = 61, iterations = huge))) {
    index <- do.call(NeighbourIndex, c(list(points), params))
    expect_identical(Neighbour(query, index, k = 4)$distances, want, info = params[[1]])
  }
  index <- NeighbourIndex(points, "hierarchical", leaf_max_size = huge)
  expect_identical(Neighbour(query, index, k = 4, checks = 8)$distances, want)
  # Probes are bounded by the key's bits, whatever the level.
  expect_s3_class(lsh_index(points, table_number = 0, multi_probe_level = 4294967295),
                  "kelvor_index")
})

test_that("a build that runs out of memory names the call, its sizes and the points", {
  skip_without_child_r()
  skip_under_sanitizer()
  # Under 1 GB of address space the k-d tree's copy of 240 MB of points in
  # tree order fails to allocate, though the machine has the memory.
  res <- run_child_r(c(
    "r <- matrix(runif(3e7), ncol = 3)",
    "cat(tryCatch(NeighbourIndex(r, 'kdtree', cores = 1), error = conditionMessage), '\\n')"
  ), memory_kb = 1e6)
  out <- paste(res$output, collapse = "\n")
  expect_identical(res$status, 0L, info = out)
  skip_if(grepl("needs at least", out), "less than 1 GB of memory free: refused before the build")
  expect_match(out, paste("^NeighbourIndex\\(\\): not enough memory to build the index over",
                          "10000000 points of 3 dimensions with leaf_max_size = 1 on 1 thread",
                          "\\(at least"))
})

test_that("a composite index lists each point once, and finds nearly every true neighbour", {
  set.seed(26)
  points <- rbind(matrix(rnorm(1500), ncol = 3), matrix(rnorm(1500, 6), ncol = 3))
  query <- points[sample(nrow(points), 60), ] + 0.01
  set.seed(27)
  index <- NeighbourIndex(points, "composite", trees = 2, branching = 8)
  once <- function(ids) all(vapply(ids, function(x) anyDuplicated(x[!is.na(x)]) == 0L, TRUE))
  exact <- Neighbour(query, points, k = 10)$indices
  for (res in list(Neighbour(query, index, k = 10, checks = 64),
                   Neighbour(ref = index, k = 10, checks = 64))) {
    expect_true(once(split(res$indices, row(res$indices))))
  }
  found <- Neighbour(query, index, k = 10, checks = 64)$indices
  recall <- mean(vapply(seq_len(nrow(query)), function(i) length(intersect(found[i, ], exact[i, ])),
                        1)) / 10
  expect_gt(recall, 0.9)
  within <- RadiusSearch(query, index, 0.5, checks = 64)
  expect_true(once(within$indices))
  expect_true(once(RadiusSearch(ref = index, radius = 0.5, checks = 64)$indices))
  capped <- RadiusSearch(query, index, 0.5, max_neighbour = 3, checks = 64)
  expect_true(once(capped$indices))
  expect_identical(capped$indices, lapply(within$indices, head, 3))
})

test_that("the largest k and max_neighbour of a self-join do not overflow", {
  r <- grid_points(30, 2, 28)
  huge <- .Machine$integer.max
  for (ref in list(r, NeighbourIndex(r))) {
    expect_error(Neighbour(ref = ref, k = huge),
                 "^`k` = 2147483647 for 30 query rows asks for [0-9.]+ TB of results")
    expect_identical(RadiusSearch(ref = ref, radius = 2, max_neighbour = huge)[1:2],
                     RadiusSearch(ref = ref, radius = 2)[1:2])
  }
})
