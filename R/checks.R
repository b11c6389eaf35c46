# Argument checks of the exported functions. Each names the argument it
# rejects; they run before any data reaches the compiled code.

as_point_matrix <- function(x, arg) {
  if (is.data.frame(x)) {
    ok <- vapply(x, function(col) is.numeric(col) && !is.object(col), logical(1))
    if (!all(ok)) {
      stop(sprintf("`%s` must have only numeric columns; not numeric: %s", arg,
                   paste(names(x)[!ok], collapse = ", ")), call. = FALSE)
    }
    x <- as.matrix(x)
  } else if (is.numeric(x) && is.null(dim(x))) {
    x <- matrix(x, ncol = 1L)
  }
  if (!is.matrix(x) || !is.numeric(x)) {
    stop(sprintf("`%s` must be a numeric matrix or data frame, not %s", arg,
                 describe_type(x)), call. = FALSE)
  }
  if (length(x) && !all(is.finite(x))) {
    stop(sprintf("`%s` contains missing or infinite values", arg), call. = FALSE)
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

describe_type <- function(x) {
  if (is.matrix(x)) paste("a", typeof(x), "matrix") else paste("an object of class", class(x)[1L])
}

check_whole <- function(x, arg, min = -.Machine$integer.max) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != trunc(x) ||
      abs(x) > .Machine$integer.max) {
    stop(sprintf("`%s` must be a single whole number", arg), call. = FALSE)
  }
  if (x < min) {
    stop(sprintf("`%s` must be at least %d, not %s", arg, min, format(x)), call. = FALSE)
  }
  as.integer(x)
}

check_build <- function(build) {
  kinds <- c("kdtree", "kmeans", "linear")
  if (!is.character(build) || length(build) != 1L || is.na(build) || !build %in% kinds) {
    stop(sprintf("`build` must be one of %s", paste0('"', kinds, '"', collapse = ", ")),
         call. = FALSE)
  }
  build
}

check_cores <- function(cores) {
  if (is.null(cores)) cores <- getOption("kelvor.cores", 1L)
  check_whole(cores, "cores", min = 0L)
}

check_columns <- function(query, ref) {
  if (ncol(ref) < ncol(query)) {
    stop(sprintf("`ref` has %d columns but `query` has %d: `ref` needs at least as many",
                 ncol(ref), ncol(query)), call. = FALSE)
  }
  if (ncol(query) < 1L) {
    stop("`query` must have at least one column", call. = FALSE)
  }
}
