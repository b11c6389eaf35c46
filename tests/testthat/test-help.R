# The help pages as a console shows them: every line within 80 columns, so
# that no table or example runs off the screen.

test_that("every help page fits an 80-column console", {
  pages <- tools::Rd_db("kelvor")
  expect_true(all(c("NeighbourIndex.Rd", "Neighbour.Rd", "kelvor_entries.Rd") %in% names(pages)))
  for (name in names(pages)) {
    out <- tempfile()
    tools::Rd2txt(pages[[name]], out, package = "kelvor",
                  options = list(width = 80, underline_titles = FALSE))
    text <- readLines(out, encoding = "UTF-8")
    unlink(out)
    wide <- text[nchar(text, type = "width") > 80]
    expect(length(wide) == 0L,
           sprintf("%s has %d lines wider than 80 columns, the first: %s", name, length(wide),
                   wide[1L]))
  }
})
