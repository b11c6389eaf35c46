# The checksum SaveIndex() writes beside an index file: a file changed in
# place is refused; a file without its checksum, or with one of another
# save's file, loads as before.

# Swaps two bytes of the file in place (the same inode, as an editor that
# writes over the file would leave it).
swap_bytes_in_place <- function(path, at) {
  con <- file(path, "r+b")
  on.exit(close(con))
  seek(con, at - 1L, rw = "read")
  b <- readBin(con, "raw", 2L)
  seek(con, at - 1L, rw = "write")
  writeBin(rev(b), con)
}

test_that("a removal set edited in place is refused by the checksum, and loads without it", {
  x <- matrix(as.numeric(1:40), 20, 2)
  index <- NeighbourIndex(x, "linear")
  RemovePoints(index, 3)
  file <- tempfile(fileext = ".idx")
  on.exit(unlink(c(file, paste0(file, ".sum"))))
  SaveIndex(index, file, with_data = TRUE)
  expect_true(file.exists(paste0(file, ".sum")))
  expect_identical(Neighbour(x, LoadIndex(file), k = 2), Neighbour(x, index, k = 2))

  # The last word of the removal set, before the removed count: bit 2 (point
  # 3) moves to bit 10 (point 11), the same count, a well-formed file.
  swap_bytes_in_place(file, file.size(file) - 15L)
  expect_error(LoadIndex(file), "`file` was changed after SaveIndex\\(\\) wrote it: its checksum")
  unlink(paste0(file, ".sum"))
  changed <- Neighbour(x[3, , drop = FALSE], LoadIndex(file), k = 1)
  expect_identical(changed$indices[1, 1], 3L)
})

test_that("a checksum of another save's file is ignored, and a new save writes its own", {
  x <- matrix(as.numeric(1:60), 30, 2)
  file <- tempfile(fileext = ".idx")
  copy <- tempfile(fileext = ".idx")
  on.exit(unlink(c(file, copy, paste0(c(file, copy), ".sum"))))
  SaveIndex(NeighbourIndex(x, "kdtree"), file)
  first <- readLines(paste0(file, ".sum"))
  SaveIndex(NeighbourIndex(x[1:20, ], "kdtree"), file)
  expect_false(identical(readLines(paste0(file, ".sum")), first))
  expect_identical(dim(LoadIndex(file)), c(20L, 2L))

  # A copy of both files is another file: its checksum is not its own.
  file.copy(file, copy)
  file.copy(paste0(file, ".sum"), paste0(copy, ".sum"))
  swap_bytes_in_place(copy, 60L)
  expect_no_error(tryCatch(LoadIndex(copy), error = function(e) {
    if (grepl("changed after SaveIndex", conditionMessage(e))) stop(e)
  }))
  # A file cut in place is refused too.
  bytes <- readBin(file, "raw", file.size(file))
  writeBin(bytes[-length(bytes)], file)
  expect_error(LoadIndex(file), "its checksum is of another size")
  writeBin(bytes, file)
  # A damaged checksum file is no checksum.
  writeLines("not a checksum", paste0(file, ".sum"))
  expect_identical(dim(LoadIndex(file)), c(20L, 2L))
})
