# The index kinds: each kind's engine code, label and parameters with their
# defaults, the checks of `build` and of the parameters given, and the
# engine's parameter map both ways.

# Every kind: its engine code, what it is, and the parameters it takes with
# their defaults. The defaults of "kdtree", "kmeans" and "linear" are those
# of Neighbour() and RadiusSearch() and are always passed on (`fixed`); the
# other kinds get only the parameters given, the rest being the engine's
# own defaults, listed here as they are. A kind with `refused` is not built
# from R (the message says why); its files still load.
index_kinds <- list(
  kdtree = list(code = 4L, label = "single k-d tree", fixed = TRUE,
                defaults = list(leaf_max_size = 1L, reorder = TRUE)),
  kmeans = list(code = 2L, label = "hierarchical k-means tree", fixed = TRUE,
                defaults = list(branching = 2L, iterations = 10L, centers_init = "random",
                                cb_index = 0.2)),
  linear = list(code = 0L, label = "exhaustive scan", fixed = TRUE, defaults = list()),
  forest = list(code = 1L, label = "randomized k-d forest", fixed = FALSE,
                defaults = list(trees = 4L)),
  hierarchical = list(code = 5L, label = "hierarchical clustering trees", fixed = FALSE,
                      defaults = list(branching = 32L, centers_init = "random", trees = 4L,
                                      leaf_max_size = 100L)),
  composite = list(code = 3L, label = "randomized k-d forest and k-means tree", fixed = FALSE,
                   defaults = list(trees = 4L, branching = 32L, iterations = 11L,
                                   centers_init = "random", cb_index = 0.4)),
  graph = list(code = 7L, label = "neighbour graph", fixed = FALSE,
               defaults = list(degree = 32L, candidates = 24L, slack = 1.2, iterations = 6L,
                               entries = 256L)),
  autotuned = list(code = 255L, label = "autotuned index", fixed = FALSE,
                   defaults = list(target_precision = 0.8, build_weight = 0.01,
                                   memory_weight = 0, sample_fraction = 0.1)),
  lsh = list(code = 6L, label = "locality-sensitive hashing", fixed = FALSE,
             defaults = list(table_number = 12, key_size = 20, multi_probe_level = 2),
             refused = paste(
               "`build` cannot be \"lsh\": locality-sensitive hashing tables cannot be",
               "built over real-valued points (the default parameters fail, and",
               "`table_number = 0` gives an index that finds nothing); use \"kmeans\",",
               "\"hierarchical\", \"forest\" or \"autotuned\" for approximate search, or",
               "\"kdtree\" or \"linear\" for exact search"))
)

# Every parameter: the engine's type of its value and the values accepted.
index_keys <- list(
  leaf_max_size = list(type = "int", min = 1L),
  reorder = list(type = "bool"),
  branching = list(type = "int", min = 2L),
  iterations = list(type = "int", min = -1L),
  centers_init = list(type = "centers_init"),
  cb_index = list(type = "float", min = 0),
  trees = list(type = "int", min = 1L),
  target_precision = list(type = "float", above = 0, max = 1),
  build_weight = list(type = "float", min = 0),
  memory_weight = list(type = "float", min = 0),
  sample_fraction = list(type = "float", above = 0, max = 1),
  table_number = list(type = "unsigned"),
  key_size = list(type = "unsigned"),
  multi_probe_level = list(type = "unsigned"),
  degree = list(type = "int", min = 2L, max = 1024L),
  candidates = list(type = "int", min = 2L, max = 1024L),
  slack = list(type = "float", min = 1, max = 4),
  entries = list(type = "int", min = 1L, max = 4096L)
)

centers_init_names <- c("random", "gonzales", "kmeanspp")

check_index_build <- function(build) {
  refused <- vapply(index_kinds, function(kind) !is.null(kind$refused), logical(1))
  if (is.character(build) && length(build) == 1L && build %in% names(index_kinds)[refused]) {
    stop(index_kinds[[build]]$refused, call. = FALSE)
  }
  kinds <- names(index_kinds)[!refused]
  if (!is.character(build) || length(build) != 1L || is.na(build) || !build %in% kinds) {
    stop(sprintf("`build` must be one of %s", paste0('"', kinds, '"', collapse = ", ")),
         call. = FALSE)
  }
  build
}

# The parameters given for a kind, each checked and named after its key.
check_index_params <- function(build, params) {
  if (!length(params)) return(list())
  keys <- names(params)
  if (is.null(keys) || any(keys == "")) {
    stop("every parameter in `...` must be named, as in `trees = 8`", call. = FALSE)
  }
  twice <- keys[duplicated(keys)]
  if (length(twice)) stop(sprintf("`%s` is given more than once", twice[1L]), call. = FALSE)
  taken <- names(index_kinds[[build]]$defaults)
  takes <- if (length(taken)) paste(taken, collapse = ", ") else "none"
  for (key in keys) {
    if (!key %in% names(index_keys)) {
      stop(sprintf("`%s` is not a parameter of any index kind; \"%s\" indexes take %s",
                   key, build, takes), call. = FALSE)
    }
    if (!key %in% taken) {
      stop(sprintf("`%s` is not a parameter of \"%s\" indexes, which take %s", key, build,
                   takes), call. = FALSE)
    }
    params[[key]] <- check_index_value(params[[key]], key, index_keys[[key]])
  }
  params
}

# The sizes that the points bound. A `branching` above the points makes a
# tree of one leaf, whatever its value; above 65536 as well, every search
# would still make room for that many clusters (and an index file of such a
# tree is refused when read back), so it is refused here.
check_index_sizes <- function(params, points) {
  branching <- params$branching
  if (!is.null(branching) && branching > max(points, 65536)) {
    stop(sprintf(paste("`branching` must be at most 65536 or the number of points of `ref`",
                       "(%s), not %s: above both, the tree is one leaf, and every search",
                       "would still make room for that many clusters"),
                 format(points, scientific = FALSE), format(branching, scientific = FALSE)),
         call. = FALSE)
  }
}

check_index_value <- function(x, key, rule) {
  switch(rule$type,
    int = {
      x <- check_whole(x, key, min = rule$min)
      if (!is.null(rule$max) && x > rule$max) {
        stop(sprintf("`%s` must be at most %d, not %d", key, rule$max, x), call. = FALSE)
      }
      x
    },
    bool = {
      if (!is.logical(x) || length(x) != 1L || is.na(x)) {
        stop(sprintf("`%s` must be TRUE or FALSE", key), call. = FALSE)
      }
      x
    },
    float = {
      ok <- is.numeric(x) && length(x) == 1L && is.finite(x)
      if (ok && !is.null(rule$min)) ok <- x >= rule$min
      if (ok && !is.null(rule$above)) ok <- x > rule$above
      if (ok && !is.null(rule$max)) ok <- x <= rule$max
      if (!ok) {
        range <- c(if (!is.null(rule$min)) sprintf("at least %s", format(rule$min)),
                   if (!is.null(rule$above)) sprintf("above %s", format(rule$above)),
                   if (!is.null(rule$max)) sprintf("at most %s", format(rule$max)))
        stop(sprintf("`%s` must be a single number %s", key, paste(range, collapse = " and ")),
             call. = FALSE)
      }
      as.double(x)
    },
    centers_init = {
      if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% centers_init_names) {
        stop(sprintf("`%s` must be one of %s", key,
                     paste0('"', centers_init_names, '"', collapse = ", ")), call. = FALSE)
      }
      x
    })
}

# The engine's parameter map: values named by key, and the type of each.
engine_params <- function(kind, params) {
  keys <- names(params)
  values <- lapply(keys, function(key) {
    if (key == "centers_init") match(params[[key]], centers_init_names) - 1L else params[[key]]
  })
  names(values) <- keys
  types <- vapply(keys, function(key) index_keys[[key]]$type, character(1), USE.NAMES = FALSE)
  list(values = c(list(algorithm = kind$code), values), types = c("algorithm", types))
}

# The `build` name of an engine kind code.
kind_name <- function(code) {
  codes <- vapply(index_kinds, `[[`, integer(1), "code")
  names(codes)[match(code, codes)]
}

# The engine's map as R shows it: kinds and centre choosers by name.
engine_view <- function(params) {
  if (!is.null(params$algorithm)) params$algorithm <- kind_name(params$algorithm)
  if (!is.null(params$centers_init)) {
    params$centers_init <- centers_init_names[params$centers_init + 1L]
  }
  params
}

format_params <- function(params) {
  if (!length(params)) return("none")
  shown <- vapply(names(params), function(key) {
    value <- params[[key]]
    if (is.list(value)) {
      value <- paste(names(value), vapply(value, format, character(1)), sep = " = ",
                     collapse = ", ")
      return(sprintf("%s = (%s)", key, value))
    }
    paste(key, "=", if (is.character(value)) sprintf('"%s"', value) else format(value))
  }, character(1))
  paste(shown, collapse = ", ")
}
