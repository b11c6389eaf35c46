# AddPoints() is all or nothing: one that runs out of memory leaves the index
# as it was before the call (answers, ids, memory, the file it saves, R's
# seed), for every kind, and the one that finally succeeds is the addition
# that no failure came before.

# Each kind as a child R process builds it over 2000 rows, and the threshold
# of the addition: 0 inserts into the structure, 2 rebuilds it (the addition
# more than doubles the points). An "autotuned" index over so few points
# chooses the exhaustive scan, whose case is here, and takes long to tune.
# "lsh" (loaded from files only; built here as the engine outside R does)
# comes early: its addition is the points alone, small enough to fit in the
# heap space that the larger kinds' cases leave free, which the ballast does
# not take.
add_cases <- list(
  kdtree = list(args = list("kdtree"), threshold = 2),
  lsh = list(args = list("lsh", table_number = 0), threshold = 2),
  kmeans_rebuild = list(args = list("kmeans", branching = 8), threshold = 2),
  kmeans_insert = list(args = list("kmeans", branching = 8), threshold = 0),
  linear = list(args = list("linear"), threshold = 2),
  forest_insert = list(args = list("forest", trees = 2), threshold = 0),
  hierarchical_insert = list(args = list("hierarchical", trees = 2, branching = 8),
                             threshold = 0),
  composite = list(args = list("composite", trees = 2, branching = 8), threshold = 2)
)

# The child: for each case an index and its twin (same seed, same removals);
# the twin takes the rows unhindered, the index under less and less memory
# left free (a ballast holds the rest of the address space) until it too
# succeeds. Each failure must leave the index's state as it was, the success
# the twin's state. `limit` (bytes of address space) is given before; Inf
# only measures the peak.
add_sweep_code <- c(
  sprintf("cases <- %s", paste(deparse(add_cases), collapse = "")),
  sprintf("lsh_index <- %s", paste(deparse(lsh_index), collapse = "\n")),
  sprintf("any_index <- %s", paste(deparse(any_index), collapse = "\n")),
  "status <- function(key) {",
  "  line <- grep(paste0('^', key), readLines('/proc/self/status'), value = TRUE)",
  "  as.numeric(gsub('[^0-9]', '', line)) * 1024",
  "}",
  "state <- function(ix) {",
  "  f <- tempfile(); on.exit(unlink(f)); SaveIndex(ix, f)",
  "  list(info = kelvor:::index_info(ix), knn = Neighbour(q, ix, k = 4, checks = 32),",
  "       file = readBin(f, 'raw', file.size(f)), seed = .Random.seed)",
  "}",
  "set.seed(1)",
  "ref <- matrix(runif(2000 * 4), ncol = 4); new <- matrix(runif(8000 * 4), ncol = 4)",
  "q <- matrix(runif(80), ncol = 4)",
  "for (name in names(cases)) {",
  "  case <- cases[[name]]",
  "  made <- function() {",
  "    set.seed(2)",
  "    ix <- do.call(any_index, c(list(ref), case$args, cores = 1))",
  "    RemovePoints(ix, 1:5)",
  "    ix",
  "  }",
  "  ix <- made(); twin <- made()",
  "  set.seed(3); before <- state(ix)",
  "  AddPoints(twin, new, case$threshold); want <- state(twin)",
  "  set.seed(3); fails <- character(); changed <- 0L; margin <- 16384",
  "  repeat {",
  "    ballast <- if (is.finite(limit)) raw(max(0, limit - status('VmSize') - margin))",
  "    r <- tryCatch({ AddPoints(ix, new, case$threshold); NULL }, error = conditionMessage)",
  "    if (is.finite(limit)) { rm(ballast); invisible(gc()) }",
  "    if (is.null(r)) break",
  "    fails <- c(fails, r)",
  "    if (!identical(state(ix), before)) changed <- changed + 1L",
  "    set.seed(3); margin <- margin * 4",
  "  }",
  "  cat(sprintf('%s: %d failed, %d inside the call, %d changed, same as unhindered %s\\n', name,",
  "              length(fails), sum(grepl('the index is as it was$', fails)), changed,",
  "              identical(state(ix), want)))",
  "}",
  "cat(sprintf('peak %.0f\\n', status('VmPeak') / 1024))"
)

test_that("an AddPoints() that runs out of memory leaves every kind of index as it was", {
  skip_without_child_r()
  skip_under_sanitizer()
  skip_if_not(file.exists("/proc/self/status"), "no /proc/self/status to measure memory by")
  # Every block of 4 kB or more comes from the system and goes back to it,
  # so that the address space in use is what the index holds.
  env <- c(MALLOC_MMAP_THRESHOLD_ = 4096, MALLOC_TRIM_THRESHOLD_ = 0)
  probe <- run_child_r(c("limit <- Inf", add_sweep_code), env = env)
  out <- paste(probe$output, collapse = "\n")
  expect_identical(probe$status, 0L, info = out)
  peak_kb <- as.numeric(sub("^peak ", "", grep("^peak ", probe$output, value = TRUE)))
  expect_length(peak_kb, 1L)
  limit_kb <- peak_kb + 16384
  res <- run_child_r(c(sprintf("limit <- %.0f", limit_kb * 1024), add_sweep_code),
                     memory_kb = limit_kb, env = env)
  out <- paste(res$output, collapse = "\n")
  expect_identical(res$status, 0L, info = out)
  for (name in names(add_cases)) {
    expect_match(out, sprintf("%s: [1-9][0-9]* failed, [1-9][0-9]* inside the call, 0 changed, same as unhindered TRUE",
                              name), info = out)
  }
})
