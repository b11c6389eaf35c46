# How failures reach R: the raw entries' C++ conditions, and the argument
# checks of the R functions, which name the argument they reject.

q <- rbind(c(0, 0), c(1, 1))
r <- rbind(c(0, 0), c(1, 0), c(0, 1), c(2, 2))

raw_knn <- function(query = q, ref = r, k = 2L, build = "linear", cores = 1L, checks = -1L) {
  .Call("kelvor_Neighbour", query, ref, k, build, cores, checks, PACKAGE = "kelvor")
}
raw_radius <- function(query = q, ref = r, radius = 1, max_neighbour = 2L, build = "linear",
                       cores = 1L, checks = -1L) {
  .Call("kelvor_RadiusSearch", query, ref, radius, max_neighbour, build, cores, checks,
        PACKAGE = "kelvor")
}

cpp_class <- function(type) c(type, "C++Error", "error", "condition")

test_that("an unknown build is the engine's missing-algorithm failure", {
  for (build in c("Linear", "KDTREE", "k-d tree", "")) {
    for (call in list(function() raw_knn(build = build), function() raw_radius(build = build))) {
      err <- expect_error(call())
      expect_identical(class(err), cpp_class("nuvik::NUVIKException"))
      expect_identical(conditionMessage(err), "Missing parameter 'algorithm' in the parameters given")
    }
  }
})

test_that("the entries reject k < 1 and a narrower ref before any work", {
  cases <- list(
    list(f = function() raw_knn(k = 0L), msg = "k must be at least 1, got 0"),
    list(f = function() raw_knn(k = -3L), msg = "k must be at least 1, got -3"),
    list(f = function() raw_knn(k = 0L, build = "nonsense"), msg = "k must be at least 1, got 0"),
    list(f = function() raw_knn(ref = r[, 1, drop = FALSE]),
         msg = "ref has 1 columns but query has 2: ref needs at least as many columns as query"),
    list(f = function() raw_radius(ref = r[, 1, drop = FALSE], build = "nonsense"),
         msg = "ref has 1 columns but query has 2: ref needs at least as many columns as query")
  )
  for (cs in cases) {
    err <- expect_error(cs$f())
    expect_identical(class(err), cpp_class("Rcpp::exception"))
    expect_identical(conditionMessage(err), cs$msg)
  }
  err <- expect_error(raw_radius(max_neighbour = -1L))
  expect_identical(class(err), cpp_class("std::bad_alloc"))
  expect_identical(conditionMessage(err), "std::bad_alloc")
})

test_that("the entries convert their arguments last first", {
  not_int <- "Not compatible with requested type: [type=character; target=integer]."
  not_str <- "Expecting a single string value: [type=double; extent=1]."
  not_dbl <- "Not compatible with requested type: [type=character; target=double]."
  cases <- list(
    # every argument bad: checks (the last) is reported
    list(f = function() raw_knn("x", "y", "k", 5, "c", "z"), msg = not_int),
    list(f = function() raw_knn("x", "y", "k", 5, "c", 1L), msg = not_int),       # cores
    list(f = function() raw_knn("x", "y", "k", 5, 1L, 1L), msg = not_str),        # build
    list(f = function() raw_knn("x", "y", 1:2, "linear", 1L, 1L),
         msg = "Expecting a single value: [extent=2]."),                           # k
    list(f = function() raw_knn("x", "y", 1L, "linear", 1L, 1L), msg = not_dbl),  # ref
    list(f = function() raw_knn(1:3, r, 1L, "linear", 1L, 1L), msg = "Not a matrix."),
    list(f = function() raw_radius("x", "y", "r", "m", 5, "c", "z"), msg = not_int),
    list(f = function() raw_radius("x", "y", "r", "m", 5, 1L, 1L), msg = not_str),
    list(f = function() raw_radius("x", "y", "r", "m", "linear", 1L, 1L), msg = not_int),
    list(f = function() raw_radius("x", "y", "r", 1L, "linear", 1L, 1L), msg = not_dbl),
    list(f = function() raw_radius(q, r, 1, 2L, c("linear", "kdtree"), 1L, 1L),
         msg = "Expecting a single string value: [type=character; extent=2].")
  )
  for (cs in cases) {
    err <- expect_error(cs$f())
    expect_identical(conditionMessage(err), cs$msg)
    expect_s3_class(err, "C++Error")
  }
})

test_that("a non-finite value anywhere in a large matrix is found on several threads", {
  # Large enough to be read in blocks on several threads; one bad value in
  # the first, a middle and the last block.
  big <- matrix(0.5, 2^17, 3)
  small <- matrix(0.25, 4, 3)
  for (at in c(1, 200000, length(big))) for (bad in c(NA, NaN, Inf, -Inf)) {
    b <- big
    b[at] <- bad
    for (cores in c(1, test_cores(4))) {
      expect_error(Neighbour(small, b, cores = cores), "`ref` contains missing or infinite values", fixed = TRUE)
      expect_error(Neighbour(b, small, cores = cores), "`query` contains missing or infinite values", fixed = TRUE)
      expect_error(NeighbourIndex(b, cores = cores), "`ref` contains missing or infinite values", fixed = TRUE)
    }
  }
  expect_identical(Neighbour(small, big, cores = test_cores(4))$distances[, 1], rep(0.1875, 4))
})

test_that("Neighbour() and RadiusSearch() name the argument they reject", {
  df_bad <- data.frame(a = 1:2, b = c("x", "y"))
  cases <- list(
    list(quote(Neighbour("a", r)), "`query` must be a numeric matrix or data frame, not an object of class character"),
    list(quote(Neighbour(q, matrix("a", 2, 2))), "`ref` must be a numeric matrix or data frame, not a character matrix"),
    list(quote(Neighbour(q > 0, r)), "`query` must be a numeric matrix or data frame, not a logical matrix"),
    list(quote(Neighbour(df_bad, r)), "`query` must have only numeric columns; not numeric: b"),
    list(quote(Neighbour(rbind(c(0, NA)), r)), "`query` contains missing or infinite values"),
    list(quote(Neighbour(q, rbind(c(0, Inf)))), "`ref` contains missing or infinite values"),
    list(quote(Neighbour(list(1, 2), r)), "`query` must be a numeric matrix or data frame, not an object of class list"),
    list(quote(Neighbour(matrix(0, 2, 0), r)), "`query` must have at least one column"),
    list(quote(Neighbour(q, r, k = 0)), "`k` must be at least 1, not 0"),
    list(quote(Neighbour(q, r, k = -2)), "`k` must be at least 1, not -2"),
    list(quote(Neighbour(q, r, k = 1.5)), "`k` must be a single whole number"),
    list(quote(Neighbour(q, r, k = NA)), "`k` must be a single whole number"),
    list(quote(Neighbour(q, r, k = 1:2)), "`k` must be a single whole number"),
    list(quote(Neighbour(q, r[, 1, drop = FALSE])), "`query` has 2 columns but `ref` has 1: both need the same number of columns"),
    list(quote(Neighbour(q[, 1, drop = FALSE], r)), "`query` has 1 column but `ref` has 2: both need the same number of columns"),
    list(quote(Neighbour(c(1, 2, 3), r)), "`query` has 1 column but `ref` has 2: both need the same number of columns"),
    list(quote(Neighbour(q, data.frame(id = 1:4, r))), "`query` has 2 columns but `ref` has 3: both need the same number of columns"),
    list(quote(Neighbour(data.frame(), r)), "`query` must have at least one column"),
    list(quote(Neighbour(q, data.frame())), "`ref` must have at least one column"),
    list(quote(Neighbour(q, r, checks = 0)), "`checks` must be -1 (an exact search) or a positive number of points to examine, not 0"),
    list(quote(Neighbour(q, r, checks = -2)), "`checks` must be -1 (an exact search) or a positive number of points to examine, not -2"),
    list(quote(RadiusSearch(q, r, 1, checks = -7)), "`checks` must be -1 (an exact search) or a positive number of points to examine, not -7"),
    list(quote(Neighbour(q, r, build = "Linear")), "`build` must be one of \"kdtree\", \"kmeans\", \"linear\""),
    list(quote(Neighbour(q, r, build = NA_character_)), "`build` must be one of \"kdtree\", \"kmeans\", \"linear\""),
    list(quote(Neighbour(q, r, cores = -1)), "`cores` must be at least 0, not -1"),
    list(quote(Neighbour(q, r, cores = 1.5)), "`cores` must be a single whole number"),
    list(quote(Neighbour(q, r, checks = "a")), "`checks` must be a single whole number"),
    list(quote(RadiusSearch("a", r, 1)), "`query` must be a numeric matrix or data frame, not an object of class character"),
    list(quote(RadiusSearch(q, r, -1)), "`radius` must be a single non-negative number (a squared distance)"),
    list(quote(RadiusSearch(q, r, NA_real_)), "`radius` must be a single non-negative number (a squared distance)"),
    list(quote(RadiusSearch(q, r, c(1, 2))), "`radius` must be a single non-negative number (a squared distance)"),
    list(quote(RadiusSearch(q, r, 1, max_neighbour = -1)), "`max_neighbour` must be at least 0, not -1"),
    list(quote(RadiusSearch(q, r, 1, max_neighbour = 2.5)), "`max_neighbour` must be a single whole number"),
    list(quote(RadiusSearch(q, r, 1, build = "brute")), "`build` must be one of \"kdtree\", \"kmeans\", \"linear\""),
    list(quote(RadiusSearch(q, r, 1, cores = -4)), "`cores` must be at least 0, not -4"),
    list(quote(RadiusSearch(q, r[, 1, drop = FALSE], 1)), "`query` has 2 columns but `ref` has 1: both need the same number of columns")
  )
  for (cs in cases) {
    err <- expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
    expect_identical(conditionMessage(err), cs[[2]], label = deparse(cs[[1]]))
    expect_null(conditionCall(err))
  }
  withr_cores <- options(kelvor.cores = -2)
  on.exit(options(withr_cores), add = TRUE)
  expect_error(Neighbour(q, r), "`getOption(\"kelvor.cores\")` must be at least 0, not -2", fixed = TRUE)
  options(kelvor.cores = "all")
  expect_error(Neighbour(q, r), "`getOption(\"kelvor.cores\")` must be a single whole number", fixed = TRUE)
})

test_that("a plain vector of ref's width is one query point", {
  expect_identical(Neighbour(c(0.9, 0.2), r, k = 2), Neighbour(rbind(c(0.9, 0.2)), r, k = 2))
  expect_identical(RadiusSearch(c(0.9, 0.2), r, 1.5), RadiusSearch(rbind(c(0.9, 0.2)), r, 1.5))
  # A vector reference is one column; so is a vector query of another length.
  expect_identical(Neighbour(c(1.2, 4.9), c(0, 2, 4, 6), k = 1)$indices, matrix(c(2L, 3L), 2))
})

test_that("a data frame without rows is read as a matrix without rows", {
  none <- as.data.frame(r)[0, ]
  expect_identical(Neighbour(none, r, k = 2), Neighbour(r[0, ], r, k = 2))
  expect_identical(Neighbour(q, none, k = 2), Neighbour(q, r[0, ], k = 2))
  expect_identical(RadiusSearch(none, r, 1), RadiusSearch(r[0, ], r, 1))
  expect_error(NeighbourIndex(none), "`ref` must have at least one row")
})

test_that("results that cannot fit in memory are refused at once, naming the argument", {
  skip_without_child_r()
  skip_under_sanitizer()
  # 2 GB of address space: the refusal must come before any large allocation.
  res <- run_child_r(c(
    "r <- matrix(runif(20), 10)",
    "msg <- function(expr) tryCatch({ expr; 'no error' }, error = conditionMessage)",
    "cat(msg(Neighbour(r[1, , drop = FALSE], r, k = 1e9)), '\\n')",
    "cat(msg(Neighbour(r, r, k = 2e8)), '\\n')",
    "cat(msg(Neighbour(ref = r, k = 3e8)), '\\n')",
    "cat(msg(Neighbour(ref = NeighbourIndex(r), k = 4e8)), '\\n')",
    "cat(msg(Neighbour(r[1:3, ], NeighbourIndex(r), k = 1e9)), '\\n')",
    "cat(msg(.Call('kelvor_Neighbour', r, r, 1e9L, 'linear', 1L, -1L, PACKAGE = 'kelvor')), '\\n')",
    "cat(msg(.Call('kelvor_RadiusSearch', r, r, 1, 1e9L, 'linear', 1L, -1L, PACKAGE = 'kelvor')), '\\n')"
  ), memory_kb = 2e6)
  out <- paste(res$output, collapse = "\n")
  expect_identical(res$status, 0L, info = out)
  expect_match(out, "`k` = 1000000000 for 1 query row asks for [0-9.]+ GB of results, more than")
  expect_match(out, "`k` = 200000000 for 10 query rows asks for")
  # self-joins and indexes alike
  expect_match(out, "`k` = 300000000 for 10 query rows asks for")
  expect_match(out, "`k` = 400000000 for 10 query rows asks for")
  expect_match(out, "`k` = 1000000000 for 3 query rows asks for")
  expect_identical(sum(grepl("^std::bad_alloc", res$output)), 2L, info = out)
})
