# Runs R code in a fresh R process that loads this kelvor, with a time limit
# (the whole process group is stopped when it expires) and optionally a
# limit on its address space in kB and one on the size of each file it
# writes, in kB (a write past it fails with EFBIG instead of a signal), and
# environment variables `env` (named) set before it starts. Returns the exit
# status and the output.
run_child_r <- function(code, timeout = 60, memory_kb = NULL, file_kb = NULL, env = NULL) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "suppressPackageStartupMessages(library(kelvor))", code), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  limit <- if (is.null(memory_kb)) "" else sprintf("ulimit -v %d && ", as.integer(memory_kb))
  # sh counts file sizes in blocks of 512 bytes.
  if (!is.null(file_kb)) {
    limit <- sprintf("%sulimit -f %d && trap '' XFSZ && ", limit, 2L * as.integer(file_kb))
  }
  if (length(env)) limit <- paste0(limit, "export ", paste0(names(env), "=", env, collapse = " "), " && ")
  cmd <- sprintf("%sexec timeout %d %s %s 2>&1", limit, as.integer(timeout), shQuote(rscript),
                 shQuote(script))
  out <- suppressWarnings(system2("sh", c("-c", shQuote(cmd)), stdout = TRUE))
  status <- attr(out, "status")
  list(status = if (is.null(status)) 0L else status, output = out)
}

skip_without_child_r <- function() {
  skip_on_os("windows")
  skip_if(Sys.which("timeout") == "", "no timeout command")
}

# Address-space limits do not mix with the sanitizers' shadow memory.
skip_under_sanitizer <- function() {
  skip_if(nzchar(Sys.getenv("KELVOR_SANITIZE")), "not under the sanitizers")
}
