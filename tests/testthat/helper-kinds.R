# Indexes of every kind that saves, changed as users change them, and the
# answers that tell two of them apart: for the tests of files and of
# indexes that travel.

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
  graph = list(params = list(degree = 6, candidates = 8, entries = 4), checks = 12L),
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
