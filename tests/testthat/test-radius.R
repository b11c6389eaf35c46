# Radius search through the raw entry (0-based rows) and RadiusSearch()
# (1-based rows), held against brute force.

tie_data <- function(n, d, seed) {
  set.seed(seed)
  matrix(sample(0:4, n * d, replace = TRUE), n, d) + 0
}

call_radius <- function(query, ref, radius, max_neighbour, build = "linear", cores = 1L,
                        checks = -1L) {
  .Call("kelvor_RadiusSearch", query, ref, radius, max_neighbour, build, cores, checks,
        PACKAGE = "kelvor")
}

# Row i holds the min(count inside, cap) nearest rows strictly inside the
# bound, nearest first; indices may differ from brute force only among equal
# distances.
expect_radius <- function(res, query, ref, radius, cap, base = 1L) {
  d2 <- sq_dists(query, ref)
  expect_identical(names(res), c("indices", "distances"))
  expect_length(res$indices, nrow(query))
  expect_length(res$distances, nrow(query))
  want <- lapply(seq_len(nrow(query)), function(i) {
    inside <- sort(d2[i, d2[i, ] < as.double(radius)])
    inside[seq_len(min(length(inside), cap))]
  })
  rows <- lapply(res$indices, function(x) x + (1L - base))
  expect_identical(res$distances, want)
  expect_identical(lapply(seq_along(rows), function(i) d2[i, rows[[i]]]), want)
  expect_true(all(vapply(res$indices, is.integer, logical(1))))
  expect_false(any(vapply(rows, anyDuplicated, integer(1)) > 0))
}

test_that("the entry and RadiusSearch() equal brute force, capped and uncapped", {
  ref <- tie_data(120, 2, 1)
  query <- tie_data(25, 2, 2)
  for (radius in c(0.5, 2, 5, 9.5)) {
    for (cap in c(1L, 3L, 120L)) {
      expect_radius(call_radius(query, ref, radius, cap), query, ref, radius, cap, base = 0L)
      expect_radius(RadiusSearch(query, ref, radius, max_neighbour = cap, build = "linear"),
                    query, ref, radius, cap)
    }
  }
  # The default cap is nrow(ref): everything inside. A larger cap gives the
  # same, without reserving room for 2^31 - 1 neighbours per query.
  all_in <- RadiusSearch(query, ref, 5, build = "linear")
  expect_radius(all_in, query, ref, 5, 120L)
  expect_identical(RadiusSearch(query, ref, 5, max_neighbour = .Machine$integer.max,
                                build = "linear"), all_in)
  expect_identical(RadiusSearch(query, ref[0, , drop = FALSE], 5, max_neighbour = 3,
                                build = "linear"),
                   list(indices = rep(list(integer()), 25), distances = rep(list(numeric()), 25)))
  # Ragged rows, none longer than the cap.
  res <- RadiusSearch(query, ref, 1.5, max_neighbour = 20, build = "linear")
  expect_true(length(unique(lengths(res$indices))) > 1)
  expect_true(all(lengths(res$indices) <= 20))
  expect_true(any(lengths(res$indices) == 20))
})

test_that("rows are 0-based at the entry, 1-based from RadiusSearch(); the bound is squared", {
  ref <- rbind(c(0, 0), c(5, 5), c(1, 2), c(3, 2))  # row 4 at Euclidean distance 2 from row 3
  query <- rbind(c(1, 2))
  raw <- call_radius(query, ref, 5, 10L)
  expect_identical(raw$indices, list(c(2L, 3L)))
  expect_identical(raw$distances, list(c(0, 4)))
  res <- RadiusSearch(query, ref, 5, max_neighbour = 10, build = "linear")
  expect_identical(res$indices, list(c(3L, 4L)))
  expect_identical(res$distances, list(c(0, 4)))
  # A row at squared distance exactly the bound is not reported.
  expect_identical(call_radius(query, ref, 4, 10L)$indices, list(2L))
  expect_identical(call_radius(query, ref, 4.000001, 10L)$indices, list(c(2L, 3L)))
})

test_that("the bound is narrowed to float and compared strictly", {
  ref <- matrix(c(0, 5), ncol = 1)
  at <- function(d2) matrix(sqrt(d2), ncol = 1)
  # float(0.1) = 0.100000001490116...: 0.1000000005 is inside, 0.1000000025 is not.
  cases <- list(
    list(d2 = 0.1000000005, radius = 0.1, found = 1L),
    list(d2 = 0.1000000025, radius = 0.1, found = 0L),
    list(d2 = 0.09, radius = 0.1, found = 1L),
    list(d2 = 0.25, radius = 0.25, found = 0L),  # exactly a float: excluded
    list(d2 = 0.25, radius = 0.2500001, found = 1L)
  )
  for (cs in cases) {
    raw <- call_radius(at(cs$d2), ref, cs$radius, 5L)
    expect_identical(length(raw$indices[[1]]), cs$found, info = format(cs$d2, digits = 12))
    res <- RadiusSearch(at(cs$d2), ref, cs$radius, build = "linear")
    expect_identical(length(res$indices[[1]]), cs$found)
  }
})

test_that("max_neighbour 0 returns no neighbours; negative fails at the entry", {
  ref <- tie_data(30, 2, 3)
  query <- tie_data(4, 2, 4)
  raw <- call_radius(query, ref, 10, 0L)
  expect_identical(raw$indices, list())
  expect_identical(raw$distances, rep(list(numeric()), 4))
  res <- RadiusSearch(query, ref, 10, max_neighbour = 0, build = "linear")
  expect_identical(res$indices, rep(list(integer()), 4))
  expect_identical(res$distances, rep(list(numeric()), 4))

  for (m in c(-1L, -5L)) {
    err <- expect_error(call_radius(query, ref, 10, m), "std::bad_alloc", fixed = TRUE)
    expect_s3_class(err, "std::bad_alloc")
    expect_s3_class(err, "C++Error")
  }
})

test_that("no row inside the bound gives empty vectors; zero query rows give empty lists", {
  ref <- rbind(c(0, 0), c(1, 1))
  query <- rbind(c(10, 10), c(0, 0))
  raw <- call_radius(query, ref, 1, 3L)
  expect_identical(raw$indices, list(integer(), 0L))
  expect_identical(raw$distances, list(numeric(), 0))
  res <- RadiusSearch(query, ref, 1, build = "linear")
  expect_identical(res$indices, list(integer(), 1L))

  none <- call_radius(ref[0, , drop = FALSE], ref, 1, 3L)
  expect_identical(none, list(indices = list(), distances = list()))
  expect_identical(RadiusSearch(ref[0, , drop = FALSE], ref, 1, build = "linear"),
                   list(indices = list(), distances = list()))
})

test_that("integer and data-frame input; the entry ignores extra ref columns", {
  ref <- tie_data(40, 3, 5)
  query <- tie_data(6, 2, 6)
  want <- call_radius(query, ref[, 1:2], 3, 40L)
  iref <- ref
  storage.mode(iref) <- "integer"
  expect_identical(call_radius(query, iref, 3, 40L), want)
  res <- RadiusSearch(as.data.frame(query), as.data.frame(ref[, 1:2]), 3, build = "linear")
  expect_identical(res$indices, lapply(want$indices, function(i) i + 1L))
  expect_identical(res$distances, want$distances)
})

test_that("an uncapped search reserves nothing up front: memory follows the answer", {
  skip_without_child_r()
  skip_under_sanitizer()
  # Reserving nrow(query) * nrow(ref) slots would ask for 720 GB; what lies
  # inside the radius (one point per query) fits in the child's 2 GB.
  res <- run_child_r(c(
    "ref <- rbind(matrix(5, 2e5 - 1, 2), c(0, 0))",
    "query <- matrix(0, 3e5, 2)",
    "near <- RadiusSearch(query, ref, 1)",
    "cat(sum(lengths(near$indices)), unique(unlist(near$indices)), '\\n')",
    "near <- RadiusSearch(query[1:10, ], NeighbourIndex(ref, 'linear'), 1)",
    "cat(sum(lengths(near$indices)), '\\n')"
  ), memory_kb = 2e6)
  out <- paste(res$output, collapse = "\n")
  expect_identical(res$status, 0L, info = out)
  expect_identical(res$output, c("300000 200000 ", "10 "))
})
