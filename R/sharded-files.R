# Saving a sharded index into a directory and loading it back: the shard
# files and the manifest that describes them.

manifest_name <- "manifest.dcf"
manifest_format <- "kelvor sharded index"

# Whether `path` is a directory written by SaveIndex() for a sharded index.
is_sharded_dir <- function(path) {
  is.character(path) && length(path) == 1L && !is.na(path) && dir.exists(path) &&
    file.exists(file.path(path, manifest_name))
}

# Shard files carry the generation of the save that wrote them, so that a
# save never writes over the files the manifest in place names.
shard_file <- function(shard, shards, generation) {
  sprintf("shard-%0*d.g%d.idx", nchar(as.character(shards)), shard, generation)
}

# Every name of a shard file, those of manifests without generations too.
shard_file_pattern <- "^shard-[0-9]+(\\.g[0-9]+)?\\.idx$"

next_generation <- function(dir) {
  files <- list.files(dir, "^shard-[0-9]+\\.g[0-9]+\\.idx$")
  max(0, as.numeric(sub(".*\\.g([0-9]+)\\.idx$", "\\1", files))) + 1
}

# SaveIndex() of a sharded index: each worker writes its shards with their
# points under new names, then the manifest replaces the old one in a single
# rename, and only then are the old shard files removed: a save that fails
# leaves the directory as it was.
save_sharded_index <- function(index, dir) {
  state <- index$state
  check_usable(state)
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) || !nzchar(dir)) {
    stop("`file` must be the path of a directory, a single string", call. = FALSE)
  }
  if (file.exists(dir) && !dir.exists(dir)) {
    stop(sprintf("`file` (\"%s\") is a file: a sharded index is saved into a directory", dir),
         call. = FALSE)
  }
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  if (!dir.exists(dir)) stop(sprintf("cannot create the directory \"%s\"", dir), call. = FALSE)
  dir <- normalizePath(dir)
  count <- nrow(state$shards)
  files <- shard_file(seq_len(count), count, next_generation(dir))
  saved <- FALSE
  on.exit(if (!saved) unlink(file.path(dir, files)), add = TRUE)
  tasks <- lapply(state$workers$worker, function(w) {
    lapply(which(state$shards$worker == w), function(s) {
      list(shard = s, file = file.path(dir, files[s]))
    })
  })
  replies <- shard_call(state, "save", tasks, list())
  record_shards(state, replies)
  md5 <- character(count)
  for (info in unlist(replies, recursive = FALSE)) md5[info$shard] <- info$md5
  write_manifest(state, dir, files, md5)
  saved <- TRUE
  old <- setdiff(list.files(dir, shard_file_pattern), files)
  unlink(file.path(dir, old))
  state$dir <- dir
  invisible(dir)
}

# The manifest names each shard's file and what identifies its points: their
# count, the first and last of their ids, and the file's MD5 checksum.
write_manifest <- function(state, dir, files, md5) {
  shards <- state$shards
  seg <- state$segments
  field <- function(key, value) sprintf("%s: %s", key, format(value, scientific = FALSE))
  head <- c(field("Format", manifest_format), field("Version", 1L),
            field("Build", state$build), field("Dimensions", state$dims),
            field("Ids", state$issued), field("Shards", nrow(shards)),
            if (!is.null(state$cores)) field("Cores", state$cores))
  records <- lapply(seq_len(nrow(shards)), function(s) {
    mine <- seg[seg[, "shard"] == s, , drop = FALSE]
    mine <- mine[order(mine[, "local"]), , drop = FALSE]
    runs <- paste(format(mine[, "local"], scientific = FALSE, trim = TRUE),
                  format(mine[, "global"], scientific = FALSE, trim = TRUE),
                  format(mine[, "count"], scientific = FALSE, trim = TRUE), collapse = ", ")
    ids <- id_range(mine)
    c("", field("Shard", s), field("File", files[s]),
      field("Points", shards$points[s]), field("Removed", shards$removed[s]),
      field("Ids", shards$ids[s]), field("First", ids[1L]), field("Last", ids[2L]),
      field("MD5", md5[s]), field("Segments", runs))
  })
  path <- file.path(dir, manifest_name)
  tmp <- paste0(path, ".tmp")
  failed <- tryCatch({
    writeLines(c(head, unlist(records)), tmp)
    if (!file.rename(tmp, path)) "it cannot be renamed into place"
  }, error = function(e) conditionMessage(e), warning = function(w) conditionMessage(w))
  if (!is.null(failed)) {
    unlink(tmp)
    stop(sprintf(paste("cannot write the manifest \"%s\" (%s): the directory keeps what it",
                       "held before this save"), path, failed), call. = FALSE)
  }
}

# The first and last global ids of a shard's runs (global, count).
id_range <- function(runs) {
  c(min(runs[, "global"]), max(runs[, "global"] + runs[, "count"] - 1))
}

# LoadIndex() of a directory written by SaveIndex() for a sharded index: its
# shards onto the workers of `cluster`, round robin.
load_sharded_index <- function(dir, cluster) {
  check_cluster(cluster)
  manifest <- read_manifest(dir)
  count <- nrow(manifest$shards)
  worker_of <- (seq_len(count) - 1L) %% length(cluster) + 1L
  state <- new_state(cluster, sort(unique(worker_of)), manifest$build, NULL, manifest$cores,
                     manifest$dims)
  state$shards <- data.frame(worker = worker_of, points = manifest$shards$points,
                             removed = manifest$shards$removed, ids = manifest$shards$ids,
                             point_bytes = 0, structure_bytes = 0)
  state$segments <- manifest$segments
  state$issued <- manifest$issued
  dir <- normalizePath(dir)
  loaded <- FALSE
  on.exit(if (!loaded) queue_release(state$token, state$workers$key), add = TRUE)
  seg <- manifest$segments
  tasks <- lapply(state$workers$worker, function(w) {
    lapply(which(worker_of == w), function(s) {
      mine <- seg[seg[, "shard"] == s, c("local", "global", "count"), drop = FALSE]
      list(shard = s, file = file.path(dir, manifest$shards$file[s]),
           seg = mine[order(mine[, "local"]), , drop = FALSE],
           expect = list(build = manifest$build, dims = manifest$dims,
                         points = manifest$shards$points[s], ids = manifest$shards$ids[s],
                         md5 = manifest$shards$md5[s]))
    })
  })
  replies <- shard_call(state, "load", tasks, list())
  record_shards(state, replies)
  state$params <- replies[[1L]][[1L]]$params
  # Each shard's file records the distance, all the same one.
  state$distance <- replies[[1L]][[1L]]$distance
  state$dir <- dir
  loaded <- TRUE
  new_sharded(state)
}

# The manifest, every field checked: it is read from a file.
read_manifest <- function(dir) {
  if (!is_sharded_dir(dir)) {
    stop(sprintf(paste("\"%s\" is not a directory written by SaveIndex() for a sharded index:",
                       "it has no %s"), dir, manifest_name), call. = FALSE)
  }
  path <- file.path(dir, manifest_name)
  bad <- function(why) {
    stop(sprintf("the manifest \"%s\" is damaged: %s", path, why), call. = FALSE)
  }
  m <- tryCatch(read.dcf(path), error = function(e) bad(conditionMessage(e)))
  dimnames(m) <- list(NULL, colnames(m))
  whole <- function(value, what, min = 0, max = .Machine$integer.max) {
    v <- suppressWarnings(as.numeric(value))
    if (length(v) != 1L || is.na(v) || v != trunc(v) || v < min || v > max) {
      bad(sprintf("%s is \"%s\"", what, value))
    }
    v
  }
  need <- c("Format", "Version", "Build", "Dimensions", "Ids", "Shards")
  if (nrow(m) < 2L || !all(need %in% colnames(m)) || anyNA(m[1L, need])) {
    bad(sprintf("its first record needs the fields %s", paste(need, collapse = ", ")))
  }
  if (m[1L, "Format"] != manifest_format || m[1L, "Version"] != "1") {
    bad("it is not a version 1 manifest of a sharded kelvor index")
  }
  build <- m[1L, "Build"][[1L]]
  if (!build %in% names(index_kinds)) bad(sprintf("no index kind is called \"%s\"", build))
  dims <- whole(m[1L, "Dimensions"], "Dimensions", min = 1)
  issued <- whole(m[1L, "Ids"], "Ids", min = 1)
  count <- whole(m[1L, "Shards"], "Shards", min = 1)
  cores <- if ("Cores" %in% colnames(m) && !is.na(m[1L, "Cores"])) {
    as.integer(whole(m[1L, "Cores"], "Cores"))
  }
  records <- m[-1L, , drop = FALSE]
  fields <- c("Shard", "File", "Points", "Removed", "Ids", "Segments")
  if (nrow(records) != count || !all(fields %in% colnames(records)) ||
      anyNA(records[, fields])) {
    bad(sprintf("it needs %s shard records with the fields %s", format(count),
                paste(fields, collapse = ", ")))
  }
  shard <- vapply(records[, "Shard"], whole, 1, "Shard", min = 1, max = count, USE.NAMES = FALSE)
  if (anyDuplicated(shard)) bad("a shard is listed twice")
  records <- records[order(shard), , drop = FALSE]
  files <- records[, "File"]
  if (!all(grepl("^[A-Za-z0-9][A-Za-z0-9._-]*$", files))) {
    bad("a shard's file is not a plain file name in the directory")
  }
  counts <- lapply(c(points = "Points", removed = "Removed", ids = "Ids"), function(f) {
    vapply(records[, f], whole, 1, f, USE.NAMES = FALSE)
  })
  if (any(counts$points + counts$removed != counts$ids)) {
    bad("a shard's points and removed points do not add up to its ids")
  }
  segments <- do.call(rbind, lapply(seq_len(count), function(s) {
    runs <- strsplit(trimws(strsplit(records[s, "Segments"], ",")[[1L]]), " +")
    if (!length(runs) || any(lengths(runs) != 3L)) bad("Segments are triples of whole numbers")
    runs <- matrix(vapply(unlist(runs), whole, 1, "a segment", min = 1, USE.NAMES = FALSE),
                   ncol = 3L, byrow = TRUE)
    # A shard's runs follow each other from its first id to its last.
    if (any(runs[, 1L] != cumsum(c(1, runs[-nrow(runs), 3L]))) ||
        sum(runs[, 3L]) != counts$ids[s]) {
      bad(sprintf("the segments of shard %d do not cover its ids", s))
    }
    cbind(shard = s, global = runs[, 2L], local = runs[, 1L], count = runs[, 3L])
  }))
  identity <- check_identity(records, segments, bad)
  segments <- segments[order(segments[, "global"]), , drop = FALSE]
  if (any(segments[, "global"] != cumsum(c(1, segments[-nrow(segments), "count"]))) ||
      sum(segments[, "count"]) != issued) {
    bad("the segments do not cover the ids 1 to Ids once each")
  }
  list(build = build, dims = as.integer(dims), issued = issued, cores = cores,
       shards = data.frame(file = files, points = counts$points, removed = counts$removed,
                           ids = counts$ids, md5 = identity, stringsAsFactors = FALSE),
       segments = segments)
}

# The checksums of the shard records, NA where a record has none (manifests
# written before they were recorded), once each record's first and last ids
# are checked against its segments.
check_identity <- function(records, segments, bad) {
  field <- function(f) if (f %in% colnames(records)) unname(records[, f]) else NA_character_
  first <- field("First")
  last <- field("Last")
  md5 <- rep_len(field("MD5"), nrow(records))
  for (s in seq_len(nrow(records))) {
    ids <- id_range(segments[segments[, "shard"] == s, , drop = FALSE])
    given <- suppressWarnings(as.numeric(c(first[s], last[s])))
    if (!all(is.na(c(first[s], last[s]))) && !identical(given, ids)) {
      bad(sprintf("the first and last ids of shard %d are not those of its segments", s))
    }
  }
  if (!all(is.na(md5) | grepl("^[0-9a-f]{32}$", md5))) bad("a shard's MD5 is not a checksum")
  md5
}
