# Index files: an index written to a file by SaveIndex() and read back by
# LoadIndex() without a rebuild. The file is the engine's own index file, so
# files written by the engine outside R load the same way.

#' Save an index to a file, and load it back
#'
#' `SaveIndex()` writes `index` to `file` in the engine's index file format;
#' `LoadIndex()` reads such a file back into an index, without building it
#' again: searches on the loaded index give the same answers, and its points
#' keep their ids (removed ids stay removed).
#'
#' With `with_data = FALSE` the file holds the structure of the index but
#' not the coordinates of its points: `LoadIndex()` then needs them as
#' `ref`, **one row per id** in the order of the ids, the way the index
#' received them: the rows it was built over followed by every block given
#' to [AddPoints()], rows of removed points included (their values are not
#' used). `ref` is checked for its number of rows and columns, and a
#' `"kdtree"`, `"forest"`, `"kmeans"` or `"hierarchical"` index checks
#' it against its structure: rows that do not fit the saved trees' boxes,
#' cuts or splits, or under which points no longer lie nearest the centres
#' or pivots of their clusters (other values, or rows in another order),
#' are refused as a damaged file is. With
#' `with_data = TRUE` the file holds the points and `ref` is not needed.
#'
#' The file records the index's `distance` (see [NeighbourIndex()]), and
#' `LoadIndex()` gives back an index of that distance. A file of the
#' default `"l2"` distance is the same file, byte for byte, as before
#' distances were recorded, and files written before load as before. An
#' index of the `"cosine"` distance holds its points scaled to unit length:
#' `ref` is given as the rows were given to it, and scaled as they were. The
#' search engine outside R refuses, naming the distance, a file of another
#' distance than the squared Euclidean one, rather than search it with the
#' wrong distance.
#' A `"kdtree"` index built with `reorder = TRUE` (the default) always
#' writes its own tree-ordered copy of the points instead, whatever
#' `with_data` says, and loads without `ref`.
#'
#' A file that is not an index file, or is damaged, is refused with an R
#' error that says what is wrong; nothing is loaded. The index must end
#' where the file ends. A load stops at an interrupt (Ctrl-C), also inside
#' a large file. A file written by the search engine outside R loads in
#' the same way.
#'
#' @section Safe saves:
#' `SaveIndex()` is all or nothing. It writes the index to a new file in
#' the folder of `file`, named after it (`index.idx.kelvor-save-Ab12Cd`),
#' checks every write, forces the data to disk and only then renames the
#' new file over `file`. So `file` names either the earlier file or the
#' complete new one, never a partial file: if the disk fills up, the folder
#' cannot be written or any write fails, the earlier file is kept as it
#' was, the new file is removed and an R error says why. Two R processes
#' saving to the same `file` at once leave one complete file, that of one
#' of the two, and a `LoadIndex()` meanwhile reads one whole file. A
#' process killed while it saves cannot remove its new file: such a stray
#' file keeps the name above and can be deleted.
#'
#' The new file gets the permissions of the file it replaces (and its owner
#' and group where the system allows it), or, for a new path, those that
#' writing a file gives under the umask. An existing `file` that its owner
#' made read-only is refused, as writing to it would be.
#'
#' When `file` is a symbolic link, the file it points to is replaced and
#' the link is kept (a link to a file that does not exist yet gets it). A
#' `file` that names a directory, a device (such as `/dev/null`), a FIFO or
#' a socket is refused with an error and left alone; `LoadIndex()` refuses
#' the same before it opens anything, so it never waits on a FIFO. A file
#' with several hard links is replaced under the name given only: its other
#' names keep the earlier index.
#'
#' @section Checksums:
#' Beside `file`, `SaveIndex()` writes `file.sum`: a 64-bit checksum of the
#' file, tied to the file it was taken of. When
#' `LoadIndex()` finds it and it belongs to `file`, the file must still have
#' that checksum, so a file changed in place since it was saved (a byte
#' edited, a removal set altered, the file cut short, such as a composite's
#' file cut after its k-means tree) is refused with an error, even where
#' the change keeps it a well-formed index. The index file itself is unchanged
#' by this. A file without its checksum (copied alone, written by the
#' engine outside R or before checksums) loads as before, and so does one
#' whose checksum file belongs to an earlier save; checking costs one more
#' read of the file. Delete `file.sum` to load a changed file all the same.
#'
#' `saveRDS()`, saved workspaces and socket workers take indexes too, as
#' the file with the points inside R's own format (see "Indexes that
#' travel" in [NeighbourIndex()]); these two functions write the engine's
#' own file, with or without the points, that the engine outside R reads.
#'
#' Every kind can be saved. An `"autotuned"` index's file holds its weights,
#' its tuned `checks` and the index it chose (which holds the points); it
#' loads back with its choice and its tuned `checks`, without tuning again.
#' A `"composite"` index's file is its k-means tree's file followed by its
#' forest's: `LoadIndex()` gives back the composite, while the search engine
#' outside R reads such a file as the k-means tree alone. A composite's
#' file cut anywhere after its tree is refused, except exactly where the
#' tree's part ends: that is a k-means tree's whole file, and loads as one.
#'
#' @param index An index made by [NeighbourIndex()] or `LoadIndex()`.
#' @param file Path of the file, a single string. `SaveIndex()` replaces a
#'   file that exists only once the new one is complete; if saving fails,
#'   the earlier file is kept and no partial file is left (see Safe saves).
#' @param with_data `TRUE` or `FALSE`: whether the file also holds the
#'   coordinates of the points (see Details).
#' @param cluster `NULL` (the default), or a `parallel` cluster to load a
#'   sharded index onto: `file` is then the folder that `SaveIndex()` wrote
#'   for it (see [kelvor_sharded_index]).
#' @param progress `TRUE`, `FALSE` or `NULL`, as in [Neighbour()]: a bar of
#'   the bytes read, for a load that lasts more than about two seconds (an
#'   index loaded over `ref` reads its file twice, and the bar starts over).
#' @param ref `NULL` (the default), or the points when the file does not
#'   hold them: a numeric matrix or data frame with one row per id and as
#'   many columns as the index has dimensions. Not read when the file holds
#'   the points.
#' @return `SaveIndex()`: `file`, invisibly. `LoadIndex()`: an index (class
#'   `kelvor_index`) of the kind saved, with the parameters it was built
#'   with. Searches on it run on `getOption("kelvor.cores", 1L)` threads
#'   unless given `cores`.
#' @seealso [NeighbourIndex()], [AddPoints()].
#' @examples
#' x <- as.matrix(iris[, 1:4])
#' index <- NeighbourIndex(x, "linear")
#' RemovePoints(index, 1:10)
#'
#' # with the points: the file is all that is needed
#' file <- tempfile(fileext = ".idx")
#' SaveIndex(index, file, with_data = TRUE)
#' loaded <- LoadIndex(file)
#' identical(Neighbour(x[1:3, ], loaded, k = 2),
#'           Neighbour(x[1:3, ], index, k = 2))
#'
#' # without them: give them back, one row per id
#' SaveIndex(index, file)
#' loaded <- LoadIndex(file, ref = x)
#' dim(loaded)
#' unlink(file)
#' @export
SaveIndex <- function(index, file, with_data = FALSE) {
  if (is_sharded(index)) return(save_sharded_index(index, file))
  check_index(index, "index")
  path <- check_file(file, "file")
  if (!is.logical(with_data) || length(with_data) != 1L || is.na(with_data)) {
    stop("`with_data` must be TRUE or FALSE", call. = FALSE)
  }
  if (!dir.exists(dirname(path))) {
    stop(sprintf("`file` is in a folder that does not exist: %s", dirname(path)), call. = FALSE)
  }
  save_index_file(index, path, with_data)
  invisible(file)
}

#' @rdname SaveIndex
#' @export
LoadIndex <- function(file, ref = NULL, cluster = NULL, progress = NULL) {
  if (!is.null(cluster)) return(load_sharded_index(file, cluster))
  path <- check_file(file, "file")
  if (is_sharded_dir(path)) {
    stop(sprintf("`file` is the folder of a sharded index: give the `cluster` to load it onto (%s)",
                 path), call. = FALSE)
  }
  if (!file.exists(path)) {
    stop(sprintf("`file` does not exist: %s", path), call. = FALSE)
  }
  if (!is.null(ref)) {
    # A cosine index holds unit rows: `ref` is scaled as its build scaled
    # the points (rows of zeros, which only removed points can have, stay).
    ref <- as_point_matrix(ref, "ref")
    if (identical(file_distance(path), "cosine")) ref <- distance_rows(ref, "cosine", "ref", TRUE)
  }
  check_file_checksum(path)
  loaded <- with_progress(progress, .Call(C_kelvor_index_load, path, ref, check_cores(NULL)))
  info <- .Call(C_kelvor_index_info, loaded$ptr)
  build <- kind_name(info$kind)
  new_index(loaded$ptr, build, loaded_params(build, loaded$parameters), distance = info$distance)
}

# The distance the header of the index file at `path` records, or NULL for
# a file too short for a header or without its signature (the load says
# what is wrong with it).
file_distance <- function(path) {
  bytes <- tryCatch(readBin(path, "raw", 32L), error = function(e) raw(0))
  if (length(bytes) < 32L || !identical(rawToChar(bytes[1:11]), "NUVIK_INDEX")) return(NULL)
  code <- readBin(bytes[29:32], "integer", size = 4L, endian = "little")
  names(distances)[match(code, vapply(distances, `[[`, integer(1), "code"))]
}

# A single path, with `~` expanded.
check_file <- function(file, arg) {
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    stop(sprintf("`%s` must be a single file name", arg), call. = FALSE)
  }
  enc2native(path.expand(file))
}

# The parameters of a loaded index as NeighbourIndex() takes them, from the
# map of its kind's settings: the keys of its kind, with centre methods by
# name and an unbounded number of iterations as -1.
loaded_params <- function(build, engine) {
  params <- engine_view(engine)
  keys <- intersect(names(index_kinds[[build]]$defaults), names(params))
  if (!length(keys)) return(list())
  params <- params[keys]
  if (!is.null(params$iterations) && params$iterations == .Machine$integer.max) {
    params$iterations <- -1L
  }
  params
}

# The checksum beside an index file, "<file>.sum": the file's 64-bit
# checksum, then the device, inode and size of the file it was taken of.
# Every save makes a new file (a new inode), so a checksum left by an
# earlier save, or by a save that lost a race with another, names another
# file and is ignored: only a file changed in place is refused.
checksum_path <- function(path) paste0(path, ".sum")

# The save itself, on a checked path. The engine writes the checksum
# beside the file before the file replaces the path; shard files go
# without one, since the manifest of their directory records theirs.
save_index_file <- function(index, path, with_data, checksum = TRUE) {
  .Call(C_kelvor_index_save, index$ptr, path, with_data, isTRUE(checksum))
}

# Refuses a file changed in place since SaveIndex() wrote its checksum. A
# save that ran meanwhile (the checksum file or the path's file is another
# when read again) is no change in place: the file is then not checked.
check_file_checksum <- function(path) {
  side <- checksum_path(path)
  if (!file.exists(side)) return(invisible())
  lines <- read_checksum_lines(side)
  if (length(lines) != 2L) return(invisible())
  recorded <- sub("^kelvor sum ", "", lines[1L])
  tied <- suppressWarnings(as.numeric(strsplit(sub("^kelvor file ", "", lines[2L]), " ")[[1L]]))
  if (!grepl("^kelvor sum [0-9a-f]{16}$", lines[1L]) || !startsWith(lines[2L], "kelvor file ") ||
      length(tied) != 3L || anyNA(tied)) {
    return(invisible())
  }
  # Another inode is another file (a later save, a copy); the same inode of
  # another size or sum is the saved file changed in place.
  now <- .Call(C_kelvor_file_identity, path)
  if (length(now) != 3L || !identical(now[1:2], tied[1:2])) return(invisible())
  sum <- if (identical(now[3L], tied[3L])) .Call(C_kelvor_file_checksum, path) else "of another size"
  if (!identical(sum, recorded) && identical(read_checksum_lines(side), lines) &&
      identical(.Call(C_kelvor_file_identity, path), now)) {
    stop(sprintf(paste("`file` was changed after SaveIndex() wrote it: its checksum is %s",
                       "where \"%s\" records %s; delete \"%s\" to load it all the same: %s"),
                 sum, side, recorded, side, path), call. = FALSE)
  }
  invisible()
}

read_checksum_lines <- function(side) {
  tryCatch(readLines(side, n = 2L, warn = FALSE), error = function(e) character())
}
