# Argument checks of the exported functions. Each names the argument it
# rejects; they run before any data reaches the compiled code.

# A numeric matrix of points, one per row, as double. A plain vector is one
# point when its length is `point_width` (the reference's width), else one
# column of points. A large matrix is looked through on `cores` threads (as
# the request gives them, or one while they are not checked yet).
as_point_matrix <- function(x, arg, point_width = NULL, cores = 1L) {
  threads <- if (is.numeric(cores) && length(cores) == 1L && !is.na(cores) && cores >= 0 &&
                 cores <= .Machine$integer.max && cores == trunc(cores)) as.integer(cores) else 1L
  # The usual case first: a double matrix with columns.
  if (is.double(x) && is.matrix(x) && ncol(x) >= 1L &&
      .Call(C_kelvor_all_finite, x, threads)) {
    return(x)
  }
  if (isS4(x) && methods::is(x, "Matrix")) x <- dense_points(x, arg)
  if (is.data.frame(x)) {
    ok <- vapply(x, function(col) is.numeric(col) && !is.object(col), logical(1))
    if (!all(ok)) {
      stop(sprintf("`%s` must have only numeric columns; not numeric: %s", arg,
                   paste(names(x)[!ok], collapse = ", ")), call. = FALSE)
    }
    if (ncol(x) == 0L) stop(sprintf("`%s` must have at least one column", arg), call. = FALSE)
    # (as.matrix() makes a logical matrix of a data frame with no rows.)
    x <- if (nrow(x) == 0L) matrix(numeric(0), 0L, ncol(x)) else as.matrix(x)
  } else if (is.numeric(x) && is.null(dim(x))) {
    one_point <- !is.null(point_width) && length(x) == point_width
    x <- matrix(x, nrow = if (one_point) 1L else length(x))
  }
  if (!is.matrix(x) || !is.numeric(x)) {
    stop(sprintf("`%s` must be a numeric matrix or data frame, not %s", arg,
                 describe_type(x)), call. = FALSE)
  }
  if (ncol(x) < 1L) stop(sprintf("`%s` must have at least one column", arg), call. = FALSE)
  if (!.Call(C_kelvor_all_finite, x, threads)) {
    stop(sprintf("`%s` contains missing or infinite values", arg), call. = FALSE)
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# The reference first, so that a query given as a plain vector can be read
# as one point of the reference's width.
point_matrices <- function(query, ref) {
  ref <- as_point_matrix(ref, "ref")
  query <- as_point_matrix(query, "query", point_width = ncol(ref))
  check_same_width(query, ref)
  list(query = query, ref = ref)
}

# A Matrix object (sparse or dense) as a base matrix, refused at once when
# the dense copy could never fit in memory.
dense_points <- function(x, arg) {
  d <- dim(x)
  check_result_memory(as.double(d[1L]) * d[2L], 8,
                      sprintf("`%s`, a %s of %s x %s,", arg, class(x)[1L], d[1L], d[2L]),
                      of = "as a dense matrix")
  tryCatch(Matrix::as.matrix(x), error = function(e) {
    stop(sprintf("`%s` is a %s that as.matrix() cannot make dense: %s", arg, class(x)[1L],
                 conditionMessage(e)), call. = FALSE)
  })
}

# The names of the points of `x` that name the rows of an answer: the row
# names of a matrix or Matrix, those of a data frame unless automatic.
point_names <- function(x) {
  if (!is.object(x)) return(if (is.matrix(x)) dimnames(x)[[1L]])
  if (is.data.frame(x)) return(if (.row_names_info(x) > 0L) row.names(x) else NULL)
  if (is.matrix(x) || (isS4(x) && methods::is(x, "Matrix"))) rownames(x) else NULL
}

# The answer's rows (k-NN matrices or radius lists) named after its points.
name_answer <- function(answer, names) {
  if (is.null(names)) return(answer)
  if (is.matrix(answer$indices)) {
    rownames(answer$indices) <- names
    rownames(answer$distances) <- names
  } else {
    names(answer$indices) <- names
    names(answer$distances) <- names
  }
  answer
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
  if (is.null(cores)) {
    return(check_whole(getOption("kelvor.cores", 1L), "getOption(\"kelvor.cores\")", min = 0L))
  }
  check_whole(cores, "cores", min = 0L)
}

# The threads of a k-NN search of `rows` query rows over `ref_rows` rows of
# `cols` columns. A search so small that even a scan of every pair would
# take a few milliseconds (a tree's search, far less) runs on the calling
# thread, as asking OpenMP's threads to start can take as long (and far
# longer on a busy machine). The threshold is
# getOption("kelvor.min_parallel_work"). A call that also builds its index
# keeps its threads from 4096 reference rows on, where the build starts to
# use them. (Callers ask only for more than one thread.)
batch_cores <- function(cores, rows, ref_rows, cols, builds = FALSE) {
  if (builds && ref_rows >= 4096) return(cores)
  min_work <- getOption("kelvor.min_parallel_work", 8388608)
  if (!is.numeric(min_work) || length(min_work) != 1L || is.na(min_work)) {
    stop("getOption(\"kelvor.min_parallel_work\") must be a single number", call. = FALSE)
  }
  if (as.double(rows) * ref_rows * cols < min_work) 1L else cores
}

# -1 is an exact search and a positive value a budget of points to examine;
# -2, the tuned setting, exists only for an autotuned index.
check_checks <- function(checks, autotuned = FALSE) {
  checks <- check_whole(checks, "checks")
  if (checks == -2L && autotuned) return(checks)
  if (checks == 0L || checks < -1L) {
    stop(sprintf(paste("`checks` must be -1 (an exact search) or a positive number of",
                       "points to examine, not %d"), checks), call. = FALSE)
  }
  checks
}

check_radius <- function(radius, distance = "l2") {
  if (!is.numeric(radius) || length(radius) != 1L || is.na(radius) || radius < 0) {
    unit <- switch(distance, l2 = "a squared distance", euclidean = "a Euclidean distance",
                   manhattan = "a Manhattan distance", cosine = "a cosine distance")
    stop(sprintf("`radius` must be a single non-negative number (%s)", unit), call. = FALSE)
  }
}

check_same_width <- function(query, ref) {
  if (ncol(query) != ncol(ref)) {
    stop(sprintf("`query` has %d column%s but `ref` has %d: both need the same number of columns",
                 ncol(query), if (ncol(query) == 1L) "" else "s", ncol(ref)), call. = FALSE)
  }
}

# Results are sized by the arguments before anything is found: a request that
# could never fit in this machine's memory is refused at once, naming what
# asked for it.
check_result_memory <- function(slots, bytes_per_slot, what, of = "of results") {
  need <- as.double(slots) * bytes_per_slot
  have <- memory_bytes()
  if (need > have) {
    stop(sprintf("%s asks for %s %s, more than the %s of memory of this machine",
                 what, format_bytes(need), of, format_bytes(have)), call. = FALSE)
  }
}

# This machine's physical memory, asked of the system once per session.
memory_bytes <- local({
  bytes <- NULL
  function() {
    if (is.null(bytes)) bytes <<- .Call(C_kelvor_memory_bytes)
    bytes
  }
})

# An allocation that fails all the same is reported with what asked for it.
# (A calling handler: other errors go on as they are, and the common case
# costs less than an exiting one.)
with_memory_message <- function(expr, what, bytes = Inf) {
  # Results of under a megabyte go without: a failure then is not theirs,
  # and the handler costs more than a search of that size.
  if (bytes < 1048576) return(expr)
  withCallingHandlers(expr, error = function(e) {
    if (identical(conditionMessage(e), "std::bad_alloc")) {
      stop(sprintf("not enough memory for the results: %s", what), call. = FALSE)
    }
  })
}

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  i <- max(1L, min(length(units), floor(log(max(bytes, 1), 1024)) + 1L))
  sprintf("%.3g %s", bytes / 1024^(i - 1L), units[i])
}
