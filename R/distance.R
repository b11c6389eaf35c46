# Distances: the choice of `distance`, the rows prepared for it (unit rows
# for cosine), the radius in the engine's unit, and the answers converted to
# the distance's own unit. The engine computes the squared Euclidean
# distance ("l2", also behind "euclidean" and "cosine") and the Manhattan one.

# Each distance: its code in the engine and in index files, and what the
# engine's distances are in its unit.
distances <- list(
  l2 = list(code = 0L, label = "squared Euclidean distance"),
  euclidean = list(code = 1L, label = "Euclidean distance"),
  manhattan = list(code = 2L, label = "Manhattan distance"),
  cosine = list(code = 3L, label = "cosine distance (1 - cosine similarity)")
)

check_distance <- function(distance) {
  if (!is.character(distance) || length(distance) != 1L || is.na(distance) ||
      !distance %in% names(distances)) {
    stop(sprintf("`distance` must be one of %s",
                 paste0('"', names(distances), '"', collapse = ", ")), call. = FALSE)
  }
  distance
}

# The rows as the engine searches them: for "cosine" each row scaled to unit
# length, and a row of zeros (no direction) refused by its row number, or
# kept as it is with `zeros_kept`.
distance_rows <- function(x, distance, arg, zeros_kept = FALSE) {
  if (distance != "cosine" || !nrow(x)) return(x)
  storage.mode(x) <- "double"
  unit <- .Call(C_kelvor_unit_rows, x)
  zero <- attr(unit, "zero_row")
  attr(unit, "zero_row") <- NULL
  if (zero > 0L && !zeros_kept) {
    stop(sprintf(paste("`%s` row %d is all zeros: it has no direction, so the \"cosine\"",
                       "distance cannot compare it (remove it, or use another `distance`)"),
                 arg, zero), call. = FALSE)
  }
  unit
}

# A radius in the distance's unit as the engine compares it.
engine_radius <- function(radius, distance) {
  switch(distance, euclidean = radius * radius, cosine = 2 * radius, radius)
}

# The engine's distances in the distance's unit: Euclidean ones are the
# square roots, cosine ones d^2 / 2 (on unit rows, 1 - cos = d^2 / 2).
distance_values <- function(d, distance) {
  switch(distance, euclidean = sqrt(d), cosine = d / 2, d)
}

# An answer of the engine in the distance's unit; an answer of another
# distance than "l2" carries it as the attribute "distance".
in_distance_unit <- function(res, distance) {
  if (distance == "l2") return(res)
  res$distances <- if (is.list(res$distances)) {
    lapply(res$distances, distance_values, distance)
  } else {
    distance_values(res$distances, distance)
  }
  attr(res, "distance") <- distance
  res
}

# An answer already in the distance's unit (a sharded index's workers
# convert theirs), marked as in_distance_unit() marks one.
mark_distance <- function(res, distance) {
  if (distance != "l2") attr(res, "distance") <- distance
  res
}

# The distance of an index made by NeighbourIndex() or LoadIndex(), sharded
# or not: the one its object records, else the one its compiled index
# searches ("l2" for an object that has neither).
index_distance <- function(index) {
  d <- if (is_sharded(index)) index$state$distance else index$distance
  if (is.null(d) && is_index(index) && index_alive(index)) d <- index_info(index)$distance
  if (is.null(d)) "l2" else d
}

# `distance` given with an index as `ref` must be the index's own.
check_index_distance <- function(index, distance, given) {
  own <- index_distance(index)
  if (given && !identical(check_distance(distance), own)) {
    stop(sprintf(paste("`distance` = \"%s\" was given with an index of the \"%s\" distance as",
                       "`ref`: an index searches the distance it was built for"),
                 distance, own), call. = FALSE)
  }
  own
}
