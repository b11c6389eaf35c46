# `make site`: the pkgdown site in site/, from the package installed in the
# library that R_LIBS names first (the Makefile's site library). The README
# is the home page; its links into bench/results/ go to the benchmarks
# article on the site, which holds those files.
args <- commandArgs(trailingOnly = TRUE)
root <- if (length(args)) args[[1L]] else "."
# Offline and the same on every machine: pkgdown asks CRAN and Bioconductor
# for a link to the package otherwise.
options(pkgdown.internet = FALSE)
Sys.setenv(KELVOR_BENCH_RESULTS = normalizePath(file.path(root, "bench", "results")))
pkgdown::build_site(root, devel = FALSE, install = FALSE, new_process = FALSE,
                    preview = FALSE)

rewrite <- function(file, from, to, fixed = FALSE) {
  html <- readLines(file, encoding = "UTF-8")
  writeLines(gsub(from, to, html, fixed = fixed), file, useBytes = TRUE)
}
# This pkgdown writes an empty logo image on every page of a package without
# a logo: a broken image that the browser shows as such.
for (page in list.files(file.path(root, "site"), "\\.html$", recursive = TRUE, full.names = TRUE)) {
  rewrite(page, '<img src="" class="logo" alt="">', "", fixed = TRUE)
}
home <- file.path(root, "site", "index.html")
rewrite(home, 'href="bench/results/([a-z0-9_]+)\\.(md|html)"', 'href="articles/benchmarks.html#bench-\\1"')
left <- grep('href="bench/', readLines(home, encoding = "UTF-8"), value = TRUE)
if (length(left)) stop("the home page links into bench/ past the article:\n", paste(left, collapse = "\n"))
