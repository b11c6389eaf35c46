# Exact search on one thread by two builds of kelvor side by side (the one
# before a change and the one after): one Neighbour() call that builds and
# answers, on the benchmark's mixtures and uniform points at d = 2 to 64
# (n = 5e4, 2000 queries) and on shipped data sets of many columns (each
# searched for its own rows, small ones included), and one query against
# ten points (the fixed cost of a call), k = 10. Each round runs one child
# process per library, the two in turns; each figure is the fastest round
# of the median of at least 5 calls (up to 501 within 0.2 s). The answers
# of the two must be identical.
#   Rscript bench/exact_two_builds.R OLD_LIB NEW_LIB [rounds]
# Writes bench/results/exact_two_builds.{csv,md}.
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))

if (length(args) && args[1] == "--child") {
  library(kelvor, lib.loc = args[2])
  sys.source(file.path(here, "common.R"), envir = globalenv())
  cases <- list()
  for (d in c(2L, 3L, 8L, 16L, 17L, 20L, 24L, 32L, 48L, 64L)) {
    for (kind in c("clustered", "uniform")) {
      x <- make_case_data(kind, 5e4, 2000, d)
      cases[[sprintf("%s d=%d", kind, d)]] <- list(r = x$ref, q = x$query)
    }
  }
  for (s in list(c("mlbench", "Satellite"), c("mlbench", "LetterRecognition"), c("mlbench", "Sonar"),
                 c("mlbench", "Ionosphere"), c("kernlab", "spam"), c("kernlab", "ticdata"),
                 c("mlbench", "Vehicle"), c("datasets", "iris"), c("datasets", "faithful"),
                 c("MASS", "birthwt"), c("nlme", "Milk"), c("carData", "Cowles"),
                 c("carData", "Vocab"), c("survival", "nwtco"), c("modeldata", "ames"))) {
    x <- shipped_matrix(s[1], s[2])
    if (!is.null(x)) cases[[paste0(s[1], "::", s[2])]] <- list(r = x, q = x)
  }
  # The fixed cost of a call: one query against ten points.
  set.seed(1L)
  tiny <- matrix(runif(30), 10, 3)
  cases[["one query into 10 points"]] <- list(r = tiny, q = tiny[1L, , drop = FALSE])
  digests <- character(0)
  for (name in names(cases)) {
    cs <- cases[[name]]
    # At least 5 calls, up to 501 within 0.2 s.
    times <- numeric(0)
    repeat {
      t0 <- now()
      nn <- Neighbour(cs$q, cs$r, 10L, cores = 1L)
      times <- c(times, now() - t0)
      if (length(times) >= 501L || (length(times) >= 5L && sum(times) > 0.2)) break
    }
    digest <- sprintf("%.17g", sum(nn$indices * seq_len(nrow(cs$q))) + sum(nn$distances))
    cat(sprintf("%s,%d,%d,%.9g,%s\n", name, nrow(cs$r), ncol(cs$r), stats::median(times), digest))
  }
  quit(save = "no")
}

old <- args[1]; new <- args[2]
rounds <- if (length(args) >= 3) as.integer(args[3]) else 3L
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
all <- NULL
loads <- character(0)
for (r in seq_len(rounds)) {
  for (which in c("old", "new")) {
    loads <- c(loads, sub(" .*", "", readLines("/proc/loadavg")))
    out <- system2("Rscript", c(self, "--child", if (which == "old") old else new), stdout = TRUE)
    x <- read.csv(text = out, header = FALSE, col.names = c("data", "n", "d", "time", "digest"),
                  colClasses = c("character", "integer", "integer", "numeric", "character"))
    x$lib <- which
    all <- rbind(all, x)
  }
}
fast <- aggregate(time ~ data + n + d + lib, data = all, FUN = min)
same <- tapply(all$digest, all$data, function(v) length(unique(v)) == 1L)
wide <- merge(fast[fast$lib == "old", c("data", "n", "d", "time")],
              fast[fast$lib == "new", c("data", "time")], by = "data", suffixes = c("_old", "_new"))
wide <- wide[order(grepl("::", wide$data), wide$d, wide$data), ]
wide$ratio <- wide$time_new / wide$time_old
wide$same <- same[wide$data]
utils::write.csv(wide, file.path(here, "results", "exact_two_builds.csv"), row.names = FALSE)
md <- c("# Exact search on one thread: two builds side by side", "",
        sprintf("old = %s, new = %s. One `Neighbour(query, ref, k = 10, cores = 1)` call (build and queries); generated sets n = 5e4 with 2000 fresh queries, shipped sets searched for their own rows. %d rounds, the libraries in turns, each a child process; a figure is the fastest round's median of at least 5 calls (up to 501 within 0.2 s). nproc = %d; a shared machine, load average (1 min) before each child: %s.",
                old, new, rounds, parallel::detectCores(), paste(loads, collapse = ", ")),
        "", "| data | n | d | old | new | new / old | same answers |", "| --- | --- | --- | --- | --- | --- | --- |",
        sprintf("| %s | %d | %d | %.3g ms | %.3g ms | %.2f | %s |", wide$data, wide$n, wide$d,
                wide$time_old * 1000, wide$time_new * 1000, wide$ratio, ifelse(wide$same, "yes", "NO")))
writeLines(md, file.path(here, "results", "exact_two_builds.md"))
cat(md, sep = "\n")
