# Socket clusters of local workers for the tests of sharded indexes.

# A cluster of `n` local workers, or why there is none. The port is chosen
# here, away from parallel's default, so that test runs side by side do not
# meet on it.
local_cluster <- function(n) {
  if (.Platform$OS.type == "windows") return("socket clusters are not tested on Windows")
  why <- ""
  for (attempt in 1:3) {
    port <- 20000L + (Sys.getpid() * 13L + attempt * 7919L) %% 30000L
    cl <- tryCatch(parallel::makePSOCKcluster(n, port = port, setup_timeout = 30),
                   error = function(e) conditionMessage(e))
    if (inherits(cl, "cluster")) return(cl)
    why <- cl
  }
  why
}

# Skips a test when its file's cluster `cl` could not be started.
skip_if_no_cluster <- function(cl) {
  skip_if(is.character(cl), paste("no local socket cluster could be started:", cl))
}
