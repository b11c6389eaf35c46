# Index objects: built once by NeighbourIndex(), searched by Neighbour() and
# RadiusSearch(), grown and shrunk by AddPoints() and RemovePoints(), held
# against brute force over the live points.

# How each kind is built and searched here. Kinds the engine does not have
# yet are skipped until it does.
kinds <- list(
  kdtree = list(params = list(), checks = -1L, exact = TRUE),
  kmeans = list(params = list(), checks = -1L, exact = TRUE),
  linear = list(params = list(), checks = -1L, exact = TRUE),
  forest = list(params = list(trees = 3), checks = 16L, exact = FALSE),
  hierarchical = list(params = list(branching = 4, leaf_max_size = 8), checks = 16L,
                      exact = FALSE),
  composite = list(params = list(trees = 2, branching = 4), checks = 16L, exact = FALSE),
  autotuned = list(params = list(), checks = -2L, exact = FALSE),
  lsh = list(params = list(table_number = 0), checks = -1L, exact = FALSE)
)

build_index <- function(ref, build, params = kinds[[build]]$params) {
  tryCatch(do.call(any_index, c(list(ref, build), params)), error = function(e) {
    if (identical(conditionMessage(e), "Unknown index type")) {
      skip(sprintf("the engine has no \"%s\" index yet", build))
    }
    stop(e)
  })
}

# Every neighbour reported is a live point at the reported distance, nearest
# first, each once; `points` has the point of id i in row i. Exact kinds
# report exactly the k nearest.
expect_live_answer <- function(res, query, points, live, k, exact) {
  d2 <- sq_dists(query, points)
  nq <- nrow(query)
  expect_identical(dim(res$indices), c(nq, as.integer(k)))
  expect_identical(is.na(res$indices), is.na(res$distances))
  expect_true(all(res$indices %in% c(live, NA)))
  expect_identical(matrix(d2[cbind(rep(seq_len(nq), k), as.vector(res$indices))], nq),
                   res$distances)
  # Ascending, unfilled slots last.
  expect_true(all(apply(res$distances, 1, function(r) {
    found <- !is.na(r)
    all(found[seq_len(sum(found))]) && !is.unsorted(r[found])
  })))
  expect_true(all(apply(res$indices, 1, function(r) anyDuplicated(r[!is.na(r)]) == 0L)))
  if (exact) {
    found <- seq_len(min(k, length(live)))
    want <- matrix(NA_real_, nq, k)
    want[, found] <- t(apply(d2[, live, drop = FALSE], 1, function(r) sort(r)[found]))
    expect_identical(res$distances, want)
  }
}

for (build in names(kinds)) local({
  kind <- kinds[[build]]
  test_that(sprintf("\"%s\": repeatable searches, stable ids across AddPoints() and RemovePoints()",
                    build), {
    points <- grid_points(260, 3, 11)
    query <- grid_points(15, 3, 12)
    set.seed(7)
    index <- build_index(points[1:200, ], build)
    set.seed(7)
    again <- build_index(points[1:200, ], build)
    search <- function(x, k = 6) Neighbour(query, x, k = k, checks = kind$checks)
    first <- search(index)
    expect_identical(search(index), first)
    expect_identical(search(again), first)  # set.seed() reproduces the build
    expect_identical(Neighbour(query, index, k = 6, checks = kind$checks, cores = test_cores(3)),
                     first)
    expect_live_answer(first, query, points, 1:200, 6, kind$exact)

    removed <- c(3, 50, 51, 52, 199, 200)
    expect_identical(RemovePoints(index, c(removed, 3)), length(removed))
    expect_identical(RemovePoints(index, 50), 0L)
    live <- setdiff(1:200, removed)
    expect_identical(dim(index), c(length(live), 3L))
    expect_live_answer(search(index, 10), query, points, live, 10, kind$exact)

    # New ids continue after the last one, also after removing it; a small
    # block is inserted, a large one rebuilds (or is inserted, threshold 0).
    expect_identical(AddPoints(index, points[201:210, ]), 201:210)
    expect_identical(AddPoints(index, points[211, ], rebuild_threshold = 0), 211L)
    RemovePoints(index, c(205, 211))
    expect_identical(AddPoints(index, points[212:260, ], rebuild_threshold = 1.1), 212:260)
    live <- setdiff(1:260, c(removed, 205, 211))
    expect_identical(dim(index), c(length(live), 3L))
    res <- search(index, 12)
    expect_live_answer(res, query, points, live, 12, kind$exact)
    if (build != "lsh") expect_true(any(res$indices > 200, na.rm = TRUE))

    if (build != "autotuned") {
      within <- RadiusSearch(query, index, 3, checks = kind$checks)
      d2 <- sq_dists(query, points)
      expect_true(all(unlist(within$indices) %in% live))
      expect_true(all(vapply(within$indices, anyDuplicated, 1L) == 0L))
      expect_identical(lapply(seq_len(nrow(query)), function(i) d2[i, within$indices[[i]]]),
                       within$distances)
      expect_true(all(unlist(within$distances) < 3))
      if (kind$exact) {
        expect_identical(within$distances, lapply(seq_len(nrow(query)), function(i) {
          sort(d2[i, live][d2[i, live] < 3])
        }))
      }
    }
  })
})

test_that("the defaults are the searches' own: same seed, same answers", {
  ref <- grid_points(300, 3, 21)
  query <- grid_points(25, 3, 22)
  for (build in c("kdtree", "kmeans", "linear")) {
    for (checks in c(-1L, 4L)) {
      set.seed(5)
      from_index <- Neighbour(query, NeighbourIndex(ref, build), k = 7, checks = checks)
      set.seed(5)
      expect_identical(from_index, Neighbour(query, ref, k = 7, build = build, checks = checks),
                       label = build)
      set.seed(6)
      from_index <- RadiusSearch(query, NeighbourIndex(ref, build), 2.5, max_neighbour = 9,
                                 checks = checks)
      set.seed(6)
      expect_identical(from_index, RadiusSearch(query, ref, 2.5, max_neighbour = 9,
                                                build = build, checks = checks))
    }
  }
  # The draws are R's: another seed, another tree.
  set.seed(5)
  a <- Neighbour(query, NeighbourIndex(ref, "kmeans"), k = 7, checks = 2)
  set.seed(6)
  expect_false(identical(Neighbour(query, NeighbourIndex(ref, "kmeans"), k = 7, checks = 2), a))
  # The defaults, given explicitly, build the same index.
  set.seed(8)
  a <- Neighbour(query, NeighbourIndex(ref, "kmeans"), k = 5, checks = 3)
  set.seed(8)
  b <- Neighbour(query, NeighbourIndex(ref, "kmeans", branching = 2, iterations = 10,
                                       centers_init = "random", cb_index = 0.2), k = 5, checks = 3)
  expect_identical(a, b)
  expect_identical(Neighbour(query, NeighbourIndex(ref, leaf_max_size = 1, reorder = TRUE), k = 5),
                   Neighbour(query, ref, k = 5))
})

test_that("exact kinds give the linear scan's distances whatever their parameters", {
  ref <- grid_points(250, 4, 31)
  query <- grid_points(20, 4, 32)
  want <- Neighbour(query, NeighbourIndex(ref, "linear"), k = 9)$distances
  set.seed(9)
  exact <- list(
    NeighbourIndex(ref, leaf_max_size = 7),
    NeighbourIndex(ref, leaf_max_size = 300, reorder = FALSE),
    NeighbourIndex(ref, "kmeans", branching = 5, centers_init = "gonzales", iterations = -1),
    NeighbourIndex(ref, "kmeans", branching = 3, centers_init = "kmeanspp", iterations = 0,
                   cb_index = 0)
  )
  for (index in exact) {
    res <- Neighbour(query, index, k = 9)
    expect_identical(res$distances, want)
    d2 <- sq_dists(query, ref)
    expect_identical(matrix(d2[cbind(rep(1:20, 9), as.vector(res$indices))], 20), want)
  }
})

test_that("print(), dim() and summary() tell kind, points, dimensions, memory, parameters", {
  ref <- grid_points(40, 2, 41)
  index <- NeighbourIndex(ref, "kmeans", branching = 3, cores = 2)
  RemovePoints(index, c(2, 9))
  AddPoints(index, ref[1:5, ])
  out <- capture.output(res <- print(index))
  expect_identical(res, index)
  expect_identical(out[1], "<kelvor index> \"kmeans\": hierarchical k-means tree")
  expect_identical(out[2], "  points:     43 (2 removed; ids 1 to 45)")
  expect_identical(out[3], "  dimensions: 2")
  expect_match(out[4], "^  memory:     [0-9.]+ (kB|bytes) \\(points 720 bytes, structure [0-9.]+ (kB|bytes)\\)$")
  expect_identical(out[5], paste("  parameters: branching = 3, iterations = 10,",
                                 "centers_init = \"random\", cb_index = 0.2"))
  expect_identical(dim(index), c(43L, 2L))
  expect_identical(c(nrow(index), ncol(index)), c(43L, 2L))

  s <- summary(index)
  expect_s3_class(s, "summary.kelvor_index")
  expect_identical(s$engine_parameters,
                   list(algorithm = "kmeans", branching = 3L, cb_index = 0.2, centers_init = "random",
                        iterations = 10L))
  expect_identical(s$memory[["points"]], 45 * 2 * 8)
  expect_identical(s$cores, 2L)
  out <- capture.output(print(s))
  expect_true(any(grepl("engine parameters: algorithm = \"kmeans\", branching = 3", out, fixed = TRUE)))
  expect_true(any(grepl("search threads:    2", out, fixed = TRUE)))
  expect_identical(capture.output(print(NeighbourIndex(ref, "linear")))[5], "  parameters: none")
})

test_that("an index has reference semantics", {
  ref <- grid_points(30, 2, 51)
  a <- NeighbourIndex(ref, "linear")
  b <- a
  AddPoints(b, c(9, 9))
  RemovePoints(a, 1)
  expect_identical(dim(a), c(30L, 2L))
  expect_identical(dim(b), c(30L, 2L))
  expect_identical(Neighbour(c(9, 9), a, k = 1)$indices, matrix(31L))
  # Dropping every reference releases it; the others go on working.
  rm(b)
  invisible(gc())
  expect_identical(Neighbour(c(9, 9), a, k = 1)$indices, matrix(31L))
})

test_that("argument errors name the argument", {
  r <- rbind(c(0, 0), c(1, 0), c(0, 1), c(2, 2))
  q <- rbind(c(0, 0), c(1, 1))
  index <- NeighbourIndex(r)
  # Version 2 of R's format keeps no index.
  dead <- unserialize(serialize(index, NULL, version = 2))
  kinds_msg <- paste("`build` must be one of \"kdtree\", \"kmeans\", \"linear\", \"forest\",",
                     "\"hierarchical\", \"composite\", \"graph\", \"autotuned\"")
  dead_msg <- function(arg) {
    sprintf(paste("`%s` holds no search index: it was serialized in version 2 of R's format,",
                  "which keeps no search index: serialize indexes in version 3, the default of",
                  "saveRDS(), save() and serialize()"), arg)
  }
  width <- "`query` has 3 columns but the index `ref` has 2 dimensions: both need the same number"
  cases <- list(
    list(quote(NeighbourIndex(r, "forests")), kinds_msg),
    list(quote(NeighbourIndex(r, build = 1)), kinds_msg),
    list(quote(NeighbourIndex(r, "kdtree", foo = 1)),
         "`foo` is not a parameter of any index kind; \"kdtree\" indexes take leaf_max_size, reorder"),
    list(quote(NeighbourIndex(r, "kdtree", trees = 2)),
         "`trees` is not a parameter of \"kdtree\" indexes, which take leaf_max_size, reorder"),
    list(quote(NeighbourIndex(r, "linear", leaf_max_size = 2)),
         "`leaf_max_size` is not a parameter of \"linear\" indexes, which take none"),
    list(quote(NeighbourIndex(r, "forest", branching = 2)),
         "`branching` is not a parameter of \"forest\" indexes, which take trees"),
    list(quote(NeighbourIndex(r, "autotuned", checks = 2)),
         paste("`checks` is not a parameter of any index kind; \"autotuned\" indexes take",
               "target_precision, build_weight, memory_weight, sample_fraction")),
    list(quote(NeighbourIndex(r, "kdtree", 5)),
         "every parameter in `...` must be named, as in `trees = 8`"),
    list(quote(NeighbourIndex(r, "kdtree", reorder = TRUE, reorder = FALSE)),
         "`reorder` is given more than once"),
    list(quote(NeighbourIndex(r, leaf_max_size = 0)), "`leaf_max_size` must be at least 1, not 0"),
    list(quote(NeighbourIndex(r, leaf_max_size = 1.5)), "`leaf_max_size` must be a single whole number"),
    list(quote(NeighbourIndex(r, reorder = "yes")), "`reorder` must be TRUE or FALSE"),
    list(quote(NeighbourIndex(r, reorder = NA)), "`reorder` must be TRUE or FALSE"),
    list(quote(NeighbourIndex(r, "kmeans", branching = 1)), "`branching` must be at least 2, not 1"),
    list(quote(NeighbourIndex(r, "hierarchical", branching = 1)), "`branching` must be at least 2, not 1"),
    list(quote(NeighbourIndex(r, "kmeans", iterations = -2)), "`iterations` must be at least -1, not -2"),
    list(quote(NeighbourIndex(r, "kmeans", centers_init = "Random")),
         "`centers_init` must be one of \"random\", \"gonzales\", \"kmeanspp\""),
    list(quote(NeighbourIndex(r, "kmeans", centers_init = 1)),
         "`centers_init` must be one of \"random\", \"gonzales\", \"kmeanspp\""),
    list(quote(NeighbourIndex(r, "kmeans", cb_index = -0.1)), "`cb_index` must be a single number at least 0"),
    list(quote(NeighbourIndex(r, "composite", cb_index = Inf)), "`cb_index` must be a single number at least 0"),
    list(quote(NeighbourIndex(r, "forest", trees = 0)), "`trees` must be at least 1, not 0"),
    list(quote(NeighbourIndex(r, "autotuned", target_precision = 0)),
         "`target_precision` must be a single number above 0 and at most 1"),
    list(quote(NeighbourIndex(r, "autotuned", target_precision = 1.5)),
         "`target_precision` must be a single number above 0 and at most 1"),
    list(quote(NeighbourIndex(r, "autotuned", sample_fraction = c(0.1, 0.2))),
         "`sample_fraction` must be a single number above 0 and at most 1"),
    list(quote(NeighbourIndex(r, "autotuned", build_weight = -1)),
         "`build_weight` must be a single number at least 0"),
    list(quote(NeighbourIndex(r, "autotuned", memory_weight = NA)),
         "`memory_weight` must be a single number at least 0"),
    list(quote(NeighbourIndex("a")), "`ref` must be a numeric matrix or data frame, not an object of class character"),
    list(quote(NeighbourIndex(r[0, ])), "`ref` must have at least one row"),
    list(quote(NeighbourIndex(rbind(c(0, NA)))), "`ref` contains missing or infinite values"),
    list(quote(NeighbourIndex(r, cores = -1)), "`cores` must be at least 0, not -1"),
    list(quote(Neighbour(q, index, build = "kdtree")),
         "`build` cannot be given with an index as `ref`: it is a \"kdtree\" index already"),
    list(quote(RadiusSearch(q, index, 1, build = "linear")),
         "`build` cannot be given with an index as `ref`: it is a \"kdtree\" index already"),
    list(quote(Neighbour(cbind(q, 1), index)), width),
    list(quote(Neighbour(c(1, 2, 3), index)),
         "`query` has 1 column but the index `ref` has 2 dimensions: both need the same number"),
    list(quote(RadiusSearch(cbind(q, 1), index, 1)), width),
    list(quote(Neighbour(q, index, k = 0)), "`k` must be at least 1, not 0"),
    list(quote(Neighbour(q, index, checks = -2)),
         "`checks` must be -1 (an exact search) or a positive number of points to examine, not -2"),
    list(quote(Neighbour(q, index, cores = 1.5)), "`cores` must be a single whole number"),
    list(quote(Neighbour(k = 2)), "`ref` is missing: give reference points or an index"),
    list(quote(RadiusSearch(q, index, -1)), "`radius` must be a single non-negative number (a squared distance)"),
    list(quote(AddPoints(r, q)), "`index` must be an index made by NeighbourIndex()"),
    list(quote(AddPoints(index, cbind(q, 1))),
         "`points` has 3 columns but `index` has 2 dimensions: both need the same number"),
    list(quote(AddPoints(index, "a")), "`points` must be a numeric matrix or data frame, not an object of class character"),
    list(quote(AddPoints(index, q, rebuild_threshold = NA)), "`rebuild_threshold` must be a single finite number"),
    list(quote(RemovePoints(index, 0)), "`ids` holds 0, which no point of `index` has: its ids run from 1 to 4"),
    list(quote(RemovePoints(index, c(2, 5))), "`ids` holds 5, which no point of `index` has: its ids run from 1 to 4"),
    list(quote(RemovePoints(index, 1.5)), "`ids` must be whole numbers"),
    list(quote(RemovePoints(index, NA)), "`ids` must be whole numbers"),
    list(quote(RemovePoints(q, 1)), "`index` must be an index made by NeighbourIndex()"),
    list(quote(Neighbour(q, dead)), dead_msg("ref")),
    list(quote(Neighbour(ref = dead)), dead_msg("ref")),
    list(quote(RadiusSearch(q, dead, 1)), dead_msg("ref")),
    list(quote(AddPoints(dead, q)), dead_msg("index")),
    list(quote(RemovePoints(dead, 1)), dead_msg("index")),
    list(quote(dim(dead)), dead_msg("x")),
    list(quote(summary(dead)), dead_msg("object"))
  )
  for (cs in cases) {
    err <- expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE)
    expect_identical(conditionMessage(err), cs[[2]], label = deparse(cs[[1]]))
  }
  # Nothing was changed by the failed calls.
  expect_identical(dim(index), c(4L, 2L))
  expect_match(capture.output(print(dead))[1], "holding no search index", fixed = TRUE)
  # The compiled entries refuse a dead handle too.
  expect_error(.Call("kelvor_index_info", dead$ptr, PACKAGE = "kelvor"),
               "this kelvor index holds no search index: it was serialized in version 2",
               fixed = TRUE)
})

test_that("\"lsh\" is refused with any parameters, and its files still load", {
  r <- grid_points(50, 2, 61)
  refused <- paste(
    "`build` cannot be \"lsh\": locality-sensitive hashing tables cannot be built over",
    "real-valued points (the default parameters fail, and `table_number = 0` gives an index",
    "that finds nothing); use \"kmeans\", \"hierarchical\", \"forest\" or \"autotuned\" for",
    "approximate search, or \"kdtree\" or \"linear\" for exact search")
  calls <- list(quote(NeighbourIndex(r, "lsh")), quote(NeighbourIndex(r, "lsh", table_number = 0)),
                quote(NeighbourIndex(r, "lsh", table_number = 1, key_size = 8)),
                quote(NeighbourIndex(r, "lsh", table_number = -1)),
                quote(NeighbourIndex(r, "lsh", multi_probe_level = 5e9, trees = 2)),
                quote(NeighbourIndex("a", build = "lsh", 3)),
                quote(NeighbourIndex(r, "lsh", cores = 1, cluster = "none")))
  for (call in calls) {
    expect_identical(tryCatch(eval(call), error = conditionMessage), refused,
                     label = deparse(call))
  }
  # A file that the engine wrote outside R: it loads, and finds nothing.
  file <- tempfile(fileext = ".idx")
  on.exit(unlink(file))
  SaveIndex(lsh_index(r, table_number = 0), file, with_data = TRUE)
  loaded <- LoadIndex(file)
  expect_identical(loaded$build, "lsh")
  expect_identical(dim(loaded), c(50L, 2L))
  expect_true(all(is.na(Neighbour(r[1:3, ], loaded, k = 2)$indices)))
  expect_match(capture.output(print(loaded))[1], "locality-sensitive hashing", fixed = TRUE)
})

test_that("an autotuned index searches with its tuned checks and refuses radius searches", {
  r <- grid_points(50, 2, 61)
  index <- build_index(r, "autotuned")
  expect_error(RadiusSearch(r[1:2, ], index, 1),
               "`ref` is an autotuned index, which answers only k-NN searches", fixed = TRUE)
  expect_identical(Neighbour(r[1:2, ], index, k = 3),
                   Neighbour(r[1:2, ], index, k = 3, checks = -2))
})

test_that("an autotuned index reports its tuning when asked, and searches on the caller's threads", {
  set.seed(31)
  x <- matrix(runif(1500), ncol = 3)
  expect_message(tuned <- NeighbourIndex(x, "autotuned", verbose = TRUE), "chose linear scan")
  expect_silent(NeighbourIndex(x, "autotuned"))
  q <- x[1:20, ]
  expect_identical(Neighbour(q, tuned, k = 3, cores = test_cores(3)),
                   Neighbour(q, tuned, k = 3, cores = 1))
})
