# Index files: SaveIndex() and LoadIndex() round trips for every kind, with
# and without the points, after AddPoints() and RemovePoints(); the checks
# of `ref`; damaged files and files written outside R.

file_points <- function(n, d, seed) {
  set.seed(seed)
  matrix(round(runif(n * d, 0, 4), 1), n, d)
}

# Every kind, with the checks its searches take here (the tuned ones for the
# autotuned index, whose few points make it choose the linear scan).
saving_kinds <- list(
  kdtree = list(params = list(), checks = -1L),
  kdtree_in_place = list(build = "kdtree", params = list(reorder = FALSE, leaf_max_size = 4),
                         checks = -1L),
  kmeans = list(params = list(branching = 4, centers_init = "kmeanspp"), checks = 16L),
  linear = list(params = list(), checks = -1L),
  forest = list(params = list(trees = 3), checks = 16L),
  hierarchical = list(params = list(branching = 4, leaf_max_size = 8, trees = 2), checks = 16L),
  lsh = list(params = list(table_number = 0, key_size = 6), checks = -1L),
  composite = list(params = list(trees = 2, branching = 4, cb_index = 0.25), checks = 16L),
  autotuned = list(params = list(target_precision = 0.9, build_weight = 0.5), checks = -2L)
)

# The ids 1 to 180 given in two blocks, with removals before and after the
# second: the first two removed ids are dropped by the rebuild that adding
# past the threshold makes (where the kind rebuilds).
changed_index <- function(points, build, params) {
  set.seed(21)
  index <- do.call(any_index, c(list(points[1:120, ], build), params))
  RemovePoints(index, c(4, 40))
  AddPoints(index, points[121:180, ], rebuild_threshold = 1.4)
  RemovePoints(index, c(7, 150))
  index
}

# An autotuned index answers only k-NN searches.
answers <- function(index, query, checks) {
  list(knn = Neighbour(query, index, k = 5, checks = checks),
       radius = if (index$build != "autotuned") RadiusSearch(query, index, radius = 0.5, checks = checks),
       self = Neighbour(ref = index, k = 3, checks = checks))
}

for (name in names(saving_kinds)) local({
  kind <- saving_kinds[[name]]
  test_that(sprintf("%s: a saved index loads back with the same answers, ids and parameters", name), {
    points <- file_points(200, 3, 5)
    query <- file_points(12, 3, 6)
    index <- changed_index(points, if (is.null(kind$build)) name else kind$build, kind$params)
    want <- answers(index, query, kind$checks)
    file <- tempfile(fileext = ".idx")
    on.exit(unlink(file))
    for (with_data in c(TRUE, FALSE)) {
      expect_identical(SaveIndex(index, file, with_data = with_data), file)
      # Without the points the rows come back by id, the removed ones too.
      needs_ref <- !with_data && !(name == "kdtree")
      loaded <- if (needs_ref) LoadIndex(file, ref = points[1:180, ]) else LoadIndex(file)
      expect_identical(answers(loaded, query, kind$checks), want)
      expect_identical(dim(loaded), dim(index))
      expect_identical(loaded$build, index$build)
      expect_identical(loaded$params, index$params[names(loaded$params)])
      expect_identical(summary(loaded)$removed, summary(index)$removed)
      expect_identical(summary(loaded)$memory[["structure"]], summary(index)$memory[["structure"]])

      # Both go on alike: new ids after the last one, removed ids never back.
      set.seed(3)
      ids <- AddPoints(loaded, points[181:200, ], rebuild_threshold = 0)
      expect_identical(ids, 181:200)
      RemovePoints(loaded, c(1, 190))
      res <- Neighbour(rbind(points[c(1, 190), ], query), loaded, k = 8, checks = kind$checks)
      expect_false(any(res$indices %in% c(1, 4, 7, 40, 150, 190)))
      expect_true(all(is.na(res$indices) | res$indices <= 200))
    }
    # The loaded copy is a new index: the saved one is unchanged.
    expect_identical(answers(index, query, kind$checks), want)
  })
})

test_that("a composite's file is its k-means tree's then its forest's, and loads as the composite", {
  points <- file_points(80, 2, 1)
  set.seed(4)
  index <- NeighbourIndex(points, "composite", trees = 1, branching = 3)
  file <- tempfile()
  on.exit(unlink(file))
  SaveIndex(index, file, with_data = TRUE)
  bytes <- readBin(file, "raw", file.size(file))
  kind_at <- function(at) readBin(bytes[at + 37:40], "integer", size = 4, endian = "little")
  # The forest's header follows the tree's stream.
  signatures <- which(vapply(seq_len(length(bytes) - 10), function(i) {
    identical(bytes[i:(i + 10)], charToRaw("NUVIK_INDEX"))
  }, logical(1))) - 1
  expect_identical(vapply(signatures, kind_at, integer(1)), c(2L, 1L))

  loaded <- LoadIndex(file)
  expect_identical(loaded$build, "composite")
  expect_identical(loaded$params, index$params)
  query <- file_points(6, 2, 2)
  expect_identical(Neighbour(query, loaded, k = 4, checks = 8), Neighbour(query, index, k = 4, checks = 8))

  # The tree's stream alone, cut in place from the saved file: the checksum
  # beside it refuses it; without that, it is a k-means tree's file.
  writeBin(bytes[seq_len(signatures[2])], file)
  expect_error(LoadIndex(file), "`file` was changed after SaveIndex() wrote it", fixed = TRUE)
  unlink(paste0(file, ".sum"))
  tree <- LoadIndex(file)
  expect_identical(tree$build, "kmeans")
  expect_identical(dim(tree), dim(index))
  # A forest cut short is refused, not dropped, wherever the cut falls
  # after the tree's stream (even inside the forest's header).
  for (keep in signatures[2] + c(1, 40, 64, 100, length(bytes) - signatures[2] - 1)) {
    writeBin(bytes[seq_len(keep)], file)
    expect_error(LoadIndex(file), "Error loading from file", fixed = TRUE, info = keep)
  }
  # Bytes after a whole index are refused.
  writeBin(c(bytes, as.raw(0)), file)
  expect_error(LoadIndex(file), "Invalid index file: bytes follow the end of the index", fixed = TRUE)
})

test_that("a hierarchical index loads over a `ref` only where its clusters still hold", {
  set.seed(9)
  points <- matrix(runif(400 * 3), ncol = 3)
  index <- NeighbourIndex(points, "hierarchical", branching = 4, leaf_max_size = 8)
  RemovePoints(index, c(3, 90))
  file <- tempfile()
  on.exit(unlink(file))
  SaveIndex(index, file)
  query <- points[1:5, ]
  want <- Neighbour(query, index, k = 3, checks = 32)
  expect_identical(Neighbour(query, LoadIndex(file, ref = points), k = 3, checks = 32), want)
  # Moved and scaled alike, the points keep their clusters; removed rows are not read.
  moved <- LoadIndex(file, ref = 3 * points + 1)
  expect_identical(Neighbour(3 * query + 1, moved, k = 3, checks = 32)$indices, want$indices)
  expect_identical(dim(LoadIndex(file, ref = replace(points, c(3, 90), 1e6))), c(398L, 3L))
  for (other in list(points[400:1, ], matrix(runif(400 * 3), ncol = 3))) {
    expect_error(LoadIndex(file, ref = other),
                 "Invalid index file: a point is nearer another pivot than its cluster's (over the points given as `ref`)",
                 fixed = TRUE)
  }
})

test_that("an autotuned index's file holds its choice and its tuned checks", {
  points <- file_points(60, 2, 7)
  index <- NeighbourIndex(points, "autotuned", sample_fraction = 0.5)
  file <- tempfile()
  on.exit(unlink(file))
  SaveIndex(index, file)
  bytes <- readBin(file, "raw", file.size(file))
  # Its own header (kind 255) over no points, then the chosen scan's.
  expect_identical(readBin(bytes[37:40], "integer", size = 4, endian = "little"), 255L)
  expect_identical(rawToChar(bytes[131:141]), "NUVIK_INDEX")
  expect_identical(readBin(bytes[167:170], "integer", size = 4, endian = "little"), 0L)
  loaded <- LoadIndex(file, ref = points)
  expect_identical(summary(loaded)$engine_parameters$algorithm, "linear")
  expect_identical(loaded$params, index$params)
  expect_identical(Neighbour(points[1:5, ], loaded, k = 3), Neighbour(points[1:5, ], index, k = 3))
  expect_error(RadiusSearch(points[1:5, ], loaded, 1), "answers only k-NN searches")
})

test_that("`ref` must have one row per id and the index's columns", {
  points <- file_points(50, 3, 2)
  index <- NeighbourIndex(points, "linear")
  RemovePoints(index, 50)
  file <- tempfile()
  on.exit(unlink(file))
  SaveIndex(index, file)
  expect_error(LoadIndex(file), "does not hold its points: give them as `ref`")
  expect_error(LoadIndex(file, ref = points[-50, ]), "`ref` has 49 rows but the index in `file` has 50 ids")
  expect_error(LoadIndex(file, ref = cbind(points, 0)), "`ref` has 4 columns but the index in `file` has 3")
  expect_error(LoadIndex(file, ref = points[, 1:2]), "`ref` has 2 columns")
  expect_error(LoadIndex(file, ref = letters), "`ref` must be a numeric matrix")
  expect_error(LoadIndex(file, ref = rbind(points[-1, ], NA)), "`ref` contains missing")
  expect_identical(dim(LoadIndex(file, ref = as.data.frame(points))), c(49L, 3L))

  # With the points in the file, `ref` is not read.
  SaveIndex(index, file, with_data = TRUE)
  expect_identical(dim(LoadIndex(file, ref = points[1:2, 1:2])), c(49L, 3L))
})

test_that("a `ref` of the right shape but other values is refused by the k-d kinds", {
  points <- file_points(200, 3, 8)
  file <- tempfile()
  on.exit(unlink(file))
  kinds <- list(kdtree = list(build = "kdtree", reorder = FALSE, leaf_max_size = 2),
                forest = list(build = "forest", trees = 3))
  for (name in names(kinds)) {
    set.seed(4)
    index <- do.call(NeighbourIndex, c(list(points), kinds[[name]]))
    RemovePoints(index, 5)
    SaveIndex(index, file)
    want <- Neighbour(points[1:20, ], index, k = 3, checks = -1)
    # The values of a removed row are not read.
    moved <- points
    moved[5, ] <- 1e6
    expect_identical(Neighbour(points[1:20, ], LoadIndex(file, ref = moved), k = 3, checks = -1), want,
                     info = name)
    others <- list(rows_reversed = points[200:1, ], other_points = file_points(200, 3, 9))
    for (other in names(others)) {
      expect_error(LoadIndex(file, ref = others[[other]]),
                   "Invalid index file: the points lie on the wrong side of a (cut|split)",
                   info = paste(name, other))
    }
  }
})

test_that("damaged files, other files and bad arguments are R errors", {
  points <- file_points(40, 2, 3)
  set.seed(1)
  index <- NeighbourIndex(points, "kmeans", branching = 3)
  file <- tempfile()
  on.exit(unlink(c(file, paste0(file, ".sum"))))
  SaveIndex(index, file, with_data = TRUE)
  # The loader's own checks, without the checksum beside the file.
  unlink(paste0(file, ".sum"))
  bytes <- readBin(file, "raw", file.size(file))

  writeBin(bytes[seq_len(length(bytes) - 9)], file)
  expect_error(LoadIndex(file), "Error loading from file", fixed = TRUE)
  damaged <- bytes
  damaged[5] <- as.raw(0)
  writeBin(damaged, file)
  expect_error(LoadIndex(file), "Invalid index file, wrong signature", fixed = TRUE)
  damaged <- bytes
  damaged[81] <- as.raw(7)  # the dataset flag
  writeBin(damaged, file)
  expect_error(LoadIndex(file), "Invalid index file: a flag byte is neither 0 nor 1", fixed = TRUE)
  writeBin(bytes[1:30], file)
  expect_error(LoadIndex(file), "Invalid index file, cannot read", fixed = TRUE)
  writeLines("not an index", file)
  expect_error(LoadIndex(file), "Invalid index file")

  expect_error(LoadIndex(tempfile()), "`file` does not exist")
  expect_error(LoadIndex(c("a", "b")), "`file` must be a single file name")
  expect_error(SaveIndex(index, NA_character_), "`file` must be a single file name")
  expect_error(SaveIndex(index, file.path(tempfile(), "x.idx")), "folder that does not exist")
  expect_error(SaveIndex(index, file, with_data = NA), "`with_data` must be TRUE or FALSE")
  expect_error(SaveIndex(points, file), "`index` must be an index made by NeighbourIndex()")
  dead <- unserialize(serialize(index, NULL))
  expect_error(SaveIndex(dead, file), "use SaveIndex|save indexes with SaveIndex")
})

test_that("files written by the engine outside R load the same way", {
  # A linear scan over 3 points of dimension 2, as the engine writes it:
  # header, sizes, the dataset flag (and the points), ids, removals.
  u64 <- function(x) writeBin(as.integer(c(x, 0)), raw(), size = 4, endian = "little")
  linear_file <- function(points = NULL) {
    c(charToRaw("NUVIK_INDEX"), raw(5), charToRaw("1.8.4"), raw(11),
      writeBin(c(9L, 0L), raw(), size = 4, endian = "little"), u64(3), u64(2),
      u64(3), u64(2), u64(3), as.raw(!is.null(points)),
      if (!is.null(points)) writeBin(as.vector(t(points)), raw(), size = 8, endian = "little"),
      u64(0), u64(0), as.raw(0), u64(0))
  }
  points <- matrix(c(0, 1, 0, 0, 0, 2), 3)
  file <- tempfile()
  on.exit(unlink(file))
  writeBin(linear_file(), file)
  expect_identical(file.size(file), 106)
  loaded <- LoadIndex(file, ref = points)
  expect_identical(loaded$build, "linear")
  expect_identical(Neighbour(c(0.9, 0.1), loaded, k = 3),
                   Neighbour(c(0.9, 0.1), points, k = 3, build = "linear"))
  writeBin(linear_file(points), file)
  expect_identical(file.size(file), 154)
  expect_identical(Neighbour(ref = LoadIndex(file), k = 1)$indices[, 1], c(2L, 1L, 1L))
})
