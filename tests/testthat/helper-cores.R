# The threads a test may ask for. CRAN's checks allow 2, so more threads, or
# every core (0), become 2 unless KELVOR_TEST_THREADS allows more: a number of
# threads, or "all" (`make test` sets it) for as many as the test asks.
test_cores <- function(cores) {
  allowed <- Sys.getenv("KELVOR_TEST_THREADS", "2")
  if (identical(allowed, "all")) return(cores)
  limit <- suppressWarnings(as.integer(allowed))
  if (is.na(limit) || limit < 2L) limit <- 2L
  over <- cores == 0 | cores > limit
  cores[over] <- if (is.integer(cores)) limit else as.double(limit)
  unique(cores)
}
