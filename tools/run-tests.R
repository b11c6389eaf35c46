# Runs the whole suite, the engine's C++ tests included, against the
# installed package, and ends with a one-line summary.
library(testthat)
# On a terminal the progress line turns as tests pass; into a file or a pipe
# (CI logs) every update would be a line of its own, so only each file's
# final line is written.
updates <- if (isatty(stdout())) 0.1 else Inf
res <- test_dir("tests/testthat", package = "kelvor", load_package = "installed",
                reporter = ProgressReporter$new(show_praise = FALSE, update_interval = updates),
                stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$nb) - sum(df$failed)
skipped <- sum(df$skipped)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
if (failed > 0) quit(status = 1)
