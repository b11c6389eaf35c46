# Exact k-NN on one thread against every exact peer: nabor, RANN, dbscan and
# BiocNeighbors' KMKNN and VP tree, at d = 2 to 64 on the benchmark's
# Gaussian mixtures and on the real data sets that R packages ship (each set
# searched for its own rows, k = 10): R's own (datasets, MASS, nlme, boot,
# cluster, survival) and those of mlbench, kernlab, modeldata, carData, AER,
# HSAUR3 and palmerpenguins where installed, many with repeated rows. Every
# call builds and answers, as the peers do. The set-up of a call (argument
# checks, copies, the build) is measured apart, by the same call with one
# query, and the fixed cost of a call by one query against ten points.
#
# Timing: the methods take turns for `rounds` rounds; in each round a method
# runs its call many times (at least 5, up to 501 within a budget of 0.3 s,
# so a call of a few microseconds is repeated hundreds of times) and keeps
# the median; its figure is the fastest of its rounds' medians. Distances
# are checked against kelvor's.
#
# Run from the repository root:
#   Rscript bench/exact_peers.R [label]
# with the library to measure first on .libPaths() (R_LIBS=...); the label
# names the output files bench/results/exact_peers[_label].{csv,md}.
# BENCH_QUICK=1: three mixtures and six shipped sets, into bench/results/quick/.

source(file.path(if (dir.exists("bench")) "bench" else ".", "common.R"))

peer_calls <- function() {
  m <- list(
    kelvor = function(q, r, k) sqrt(kelvor::Neighbour(q, r, k, cores = 1L)$distances),
    nabor = function(q, r, k) nabor::knn(r, q, k)$nn.dists,
    RANN = function(q, r, k) RANN::nn2(r, q, k, treetype = "kd", searchtype = "standard", eps = 0)$nn.dists,
    dbscan = function(q, r, k) unname(dbscan::kNN(r, k, query = q, search = "kdtree", approx = 0)$dist),
    kmknn = function(q, r, k) suppressWarnings(BiocNeighbors::queryKNN(r, q, k, BNPARAM = BiocNeighbors::KmknnParam()))$distance,
    vptree = function(q, r, k) suppressWarnings(BiocNeighbors::queryKNN(r, q, k, BNPARAM = BiocNeighbors::VptreeParam()))$distance
  )
  pkg <- c(kelvor = "kelvor", nabor = "nabor", RANN = "RANN", dbscan = "dbscan",
           kmknn = "BiocNeighbors", vptree = "BiocNeighbors")
  m[vapply(pkg[names(m)], requireNamespace, logical(1), quietly = TRUE)]
}

peers_of <- function(methods) setdiff(names(methods), "kelvor")

# Median of repeated calls: at least 5, then until `budget` seconds are
# spent or `reps` calls made.
median_call <- function(f, budget, reps) {
  times <- numeric(0)
  repeat {
    t0 <- now()
    v <- f()
    times <- c(times, now() - t0)
    if (length(times) >= reps || (length(times) >= 5L && sum(times) > budget)) break
  }
  list(time = stats::median(times), value = v)
}

time_methods <- function(methods, q, r, k, rounds, budget, reps) {
  best <- stats::setNames(rep(Inf, length(methods)), names(methods))
  values <- list()
  for (round in seq_len(rounds)) {
    for (m in names(methods)) {
      f <- methods[[m]]
      res <- median_call(function() f(q, r, k), budget, reps)
      best[[m]] <- min(best[[m]], res$time)
      if (round == 1L) values[[m]] <- res$value
    }
  }
  gap <- vapply(names(methods), function(m) {
    v <- values[[m]]
    if (!identical(dim(v), dim(values$kelvor))) return(Inf)
    max(abs(v - values$kelvor)) / max(1, max(values$kelvor))
  }, numeric(1))
  list(time = best, gap = gap)
}

# One row per method and case: the batch call and the one-query call (the
# call's set-up and the build, as the peers cannot keep a tree).
run_case <- function(label, ref, query, k, methods, rounds = 3L, budget = 0.3, reps = 501L) {
  batch <- time_methods(methods, query, ref, k, rounds, budget, reps)
  one <- time_methods(methods, query[1L, , drop = FALSE], ref, k, rounds, budget / 3, reps)
  data.frame(data = label, n = nrow(ref), d = ncol(ref), nq = nrow(query), k = k,
             repeated = mean(duplicated(ref)), method = names(methods), batch = batch$time,
             one_query = one$time, same = batch$gap <= 1e-9, stringsAsFactors = FALSE)
}

# The fixed cost of a call: one query against ten points of d = 3.
call_overhead <- function(methods, rounds = 5L) {
  set.seed(1L)
  r <- matrix(runif(30), 10, 3)
  q <- r[1L, , drop = FALSE]
  t <- time_methods(methods, q, r, 1L, rounds, 0.2, 501L)$time
  data.frame(method = names(t), overhead = as.numeric(t), stringsAsFactors = FALSE)
}

mixture_cases <- function(quick) {
  ds <- if (quick) c(2L, 8L, 32L) else c(2L, 3L, 4L, 5L, 6L, 8L, 10L, 12L, 16L, 20L, 24L, 32L, 40L, 48L, 64L)
  n <- if (quick) 1e4 else 5e4
  nq <- if (quick) 500L else 2000L
  lapply(ds, function(d) {
    x <- make_case_data("clustered", n, nq, d)
    list(label = sprintf("mixture d=%d", d), ref = x$ref, query = x$query)
  })
}

# Data sets shipped by R packages: numeric columns of complete rows, 2 to 85
# of them, at least 100 rows. Rounded values give ties, and many sets
# repeat rows (carData's Vocab nine in ten of them).
shipped_sets <- function(quick) {
  sets <- list(
    c("datasets", "iris"), c("datasets", "faithful"), c("datasets", "quakes"),
    c("datasets", "USArrests"), c("datasets", "airquality"), c("datasets", "randu"),
    c("datasets", "EuStockMarkets"), c("datasets", "volcano"), c("datasets", "swiss"),
    c("datasets", "ChickWeight"), c("datasets", "Seatbelts"),
    c("MASS", "Boston"), c("MASS", "crabs"), c("MASS", "Aids2"), c("MASS", "geyser"),
    c("MASS", "mcycle"), c("MASS", "UScereal"), c("MASS", "birthwt"), c("MASS", "synth.tr"),
    c("MASS", "biopsy"), c("MASS", "nlschools"), c("MASS", "OME"), c("MASS", "Sitka"),
    c("MASS", "fgl"), c("MASS", "Pima.tr"), c("MASS", "cats"), c("MASS", "cpus"),
    c("MASS", "Melanoma"), c("MASS", "survey"), c("MASS", "epil"),
    c("mlbench", "Glass"), c("mlbench", "PimaIndiansDiabetes"), c("mlbench", "Ionosphere"),
    c("mlbench", "Sonar"), c("mlbench", "Vehicle"), c("mlbench", "Satellite"),
    c("mlbench", "LetterRecognition"), c("mlbench", "Shuttle"), c("mlbench", "BostonHousing"),
    c("mlbench", "Vowel"), c("mlbench", "Ozone"), c("mlbench", "PimaIndiansDiabetes2"),
    c("kernlab", "spam"), c("kernlab", "ticdata"), c("kernlab", "spirals"), c("kernlab", "income"),
    c("modeldata", "ames"), c("modeldata", "cells"), c("modeldata", "concrete"),
    c("modeldata", "Chicago"), c("modeldata", "attrition"), c("modeldata", "mlc_churn"),
    c("modeldata", "lending_club"), c("modeldata", "two_class_dat"), c("modeldata", "credit_data"),
    c("modeldata", "Sacramento"), c("modeldata", "hpc_data"), c("modeldata", "wa_churn"),
    c("modeldata", "solubility_test"), c("modeldata", "check_times"), c("modeldata", "stackoverflow"),
    c("modeldata", "biomass"),
    c("carData", "Vocab"), c("carData", "GSSvocab"), c("carData", "Arrests"), c("carData", "Cowles"),
    c("carData", "SLID"), c("carData", "Salaries"), c("carData", "Mroz"), c("carData", "Blackmore"),
    c("carData", "BEPS"), c("carData", "Rossi"), c("carData", "UN"),
    c("AER", "CPS1985"), c("AER", "CASchools"), c("AER", "NMES1988"), c("AER", "HMDA"),
    c("AER", "CreditCard"), c("AER", "SwissLabor"), c("AER", "DoctorVisits"), c("AER", "Fatalities"),
    c("AER", "HousePrices"), c("AER", "Affairs"), c("AER", "PSID1982"), c("AER", "Guns"),
    c("AER", "TeachingRatings"), c("AER", "STAR"),
    c("HSAUR3", "Forbes2000"), c("HSAUR3", "CHFLS"), c("HSAUR3", "toenail"), c("HSAUR3", "planets"),
    c("palmerpenguins", "penguins"),
    c("cluster", "xclara"), c("nlme", "Milk"), c("nlme", "MathAchieve"), c("survival", "nwtco"),
    c("boot", "amis"), c("dbscan", "DS3"))
  if (quick) {
    keep <- c("iris", "faithful", "Satellite", "Milk", "Vocab", "Cowles")
    sets <- sets[vapply(sets, function(s) s[2] %in% keep, logical(1))]
  }
  out <- list()
  for (s in sets) {
    x <- suppressWarnings(shipped_matrix(s[1], s[2]))
    if (is.null(x) || ncol(x) < 2L || ncol(x) > 85L || nrow(x) < 100L) next
    out[[length(out) + 1L]] <- list(label = paste0(s[1], "::", s[2]), ref = x, query = x)
  }
  out
}

main <- function() {
  args <- commandArgs(trailingOnly = TRUE)
  label <- if (length(args)) paste0("_", args[[1]]) else ""
  quick <- bench_quick()
  methods <- peer_calls()
  log_msg("exact peers: %s; %d cores, load %s", paste(names(methods), collapse = ", "),
          parallel::detectCores(), paste(readLines("/proc/loadavg"), collapse = ""))
  over <- call_overhead(methods)
  log_msg("call overhead: %s", paste(sprintf("%s %.1f us", over$method, over$overhead * 1e6), collapse = ", "))
  cases <- c(mixture_cases(quick), shipped_sets(quick))
  rows <- list()
  for (cs in cases) {
    r <- run_case(cs$label, cs$ref, cs$query, 10L, methods)
    peer <- r$method != "kelvor"
    best <- min(r$batch[peer])
    log_msg("%s (n=%d, d=%d): kelvor %s, fastest peer %s (%s) ratio %.2f%s", cs$label, nrow(cs$ref),
            ncol(cs$ref), fmt_time(r$batch[!peer]), fmt_time(best), r$method[peer][which.min(r$batch[peer])],
            r$batch[!peer] / best, if (all(r$same)) "" else "  DISTANCES DIFFER")
    rows[[length(rows) + 1L]] <- r
  }
  res <- do.call(rbind, rows)
  out <- results_dir()
  utils::write.csv(res, file.path(out, sprintf("exact_peers%s.csv", label)), row.names = FALSE)
  utils::write.csv(over, file.path(out, sprintf("exact_peers_overhead%s.csv", label)), row.names = FALSE)
  write_peers_md(res, over, file.path(out, sprintf("exact_peers%s.md", label)))
}

write_peers_md <- function(res, over, file) {
  cases <- unique(res$data)
  tab <- do.call(rbind, lapply(cases, function(cs) {
    x <- res[res$data == cs, ]
    peer <- x$method != "kelvor"
    b <- which.min(x$batch[peer])
    data.frame(data = cs, n = x$n[1], d = x$d[1],
               repeated = sprintf("%.0f%%", 100 * x$repeated[1]),
               kelvor = fmt_time(x$batch[!peer]),
               fastest_peer = sprintf("%s (%s)", fmt_time(x$batch[peer][b]), x$method[peer][b]),
               ratio = sprintf("%.2f", x$batch[!peer] / x$batch[peer][b]),
               kelvor_setup = fmt_time(x$one_query[!peer]),
               peer_setup = sprintf("%s (%s)", fmt_time(min(x$one_query[peer])),
                                    x$method[peer][which.min(x$one_query[peer])]),
               distances = if (all(x$same)) "same" else "DIFFER", stringsAsFactors = FALSE)
  }))
  ratio <- as.numeric(tab$ratio)
  mixture <- grepl("^mixture", tab$data)
  low_d <- mixture & tab$d <= 16
  kelvor <- res[res$method == "kelvor", ]
  small <- !mixture & kelvor$batch[match(tab$data, kelvor$data)] < 1e-3
  summary <- c(
    sprintf("- Mixtures: kelvor / fastest peer from %.2f to %.2f; at d <= 16 at most %.2f.",
            min(ratio[mixture]), max(ratio[mixture]), max(ratio[low_d])),
    sprintf("- Shipped sets: kelvor at most the fastest peer on %d of %d (ratio from %.2f to %.2f, median %.2f);",
            sum(ratio[!mixture] <= 1), sum(!mixture), min(ratio[!mixture]), max(ratio[!mixture]),
            stats::median(ratio[!mixture])),
    sprintf("  calls of kelvor under 1 ms: %d, at most the fastest peer on %d, ratio up to %.2f.",
            sum(small), sum(ratio[small] <= 1), if (any(small)) max(ratio[small]) else NA))
  lines <- c("# Exact k-NN on one thread against every exact peer", "",
             "k = 10; one call that builds and answers (no peer keeps a tree between calls).",
             "Methods take turns for 3 rounds; each round is the median of at least 5 (up to 501, within 0.3 s) repeats of the call; each figure is the fastest round.",
             "'setup' is the same call with a single query: the argument checks, the copies and the build.",
             "Mixtures: n = 5e4, 2000 fresh queries from the same mixture; shipped sets: each searched for its own rows ('repeated': the share of rows equal to an earlier one).",
             "", machine_note(), sprintf("Load average at the end: %s.", paste(readLines("/proc/loadavg"), collapse = "")),
             "", summary,
             "", "Fixed cost of a call (one query, ten points of d = 3):", "",
             md_table(data.frame(method = over$method, overhead = sprintf("%.1f us", over$overhead * 1e6))),
             "", md_table(tab))
  writeLines(lines, file)
}

if (sys.nframe() == 0L) main()
