# The autotuned index: how long its tuning takes, what it chooses, the
# speed-up it reports, and the precision and query time it then gets on
# held-out queries, beside hand-picked k-means tree and forest settings.
#
# Clustered data (the exact benchmark's mixture), n = 1e5, d = 16, 1e4
# queries drawn from the same mixture but not in the index; one thread.
# Precision is the tuning's own measure: the share of queries whose nearest
# neighbour is found (k = 1); recall@10 is given as well. The tuning times
# its candidates with the processor clock, so its choice depends on the
# machine and its load: three seeds are run.
# Run from the repository root: Rscript bench/autotuned.R [out.md]

source(file.path("bench", "common.R"))

autotuned_settings <- function(quick) list(
  n = if (quick) 2e4L else 1e5L, nq = if (quick) 1000L else 10000L, d = 16L,
  seeds = if (quick) 11L else c(11L, 12L, 13L),
  hand = list(
    list(label = "k-means tree, branching 32", build = "kmeans",
         params = list(branching = 32L, iterations = 11L, cb_index = 0.2)),
    list(label = "k-d forest, 4 trees", build = "forest", params = list(trees = 4L)),
    list(label = "k-d forest, 8 trees", build = "forest", params = list(trees = 8L))),
  checks = c(8L, 16L, 32L, 64L, 128L, 256L, 512L))

precision_at_1 <- function(found, truth) mean(found[, 1] == truth[, 1])

recall_at <- function(found, truth) {
  mean(vapply(seq_len(nrow(truth)), function(i) sum(found[i, ] %in% truth[i, ]), numeric(1))) /
    ncol(truth)
}

run_autotuned <- function(quick = bench_quick()) {
  s <- autotuned_settings(quick)
  dat <- make_case_data("clustered", s$n, s$nq, s$d, seed = 7L)
  truth <- Neighbour(dat$query, dat$ref, 10L, build = "linear", cores = 0L)$indices
  rows <- list()
  add <- function(...) rows[[length(rows) + 1L]] <<- data.frame(..., stringsAsFactors = FALSE)

  for (seed in s$seeds) {
    set.seed(seed)
    b <- time_call(function() NeighbourIndex(dat$ref, "autotuned", cores = 1L), max_reps = 1L)
    eng <- summary(b$value)$engine_parameters
    shown <- setdiff(names(eng), c("algorithm", "search_params", "speedup", "centers_init"))
    chosen <- paste(c(eng$algorithm, paste(shown, unlist(eng[shown]))), collapse = ", ")
    q <- time_call(function() Neighbour(dat$query, b$value, 10L, cores = 1L)$indices,
                   max_reps = 3L)
    add(method = sprintf("autotuned (seed %d)", seed), chosen = chosen,
        checks = eng$search_params$checks, speedup = round(eng$speedup, 1),
        build = b$time, query = q$time, precision = precision_at_1(q$value, truth),
        recall = recall_at(q$value, truth))
    log_msg("autotuned seed %d: %s, checks %d, build %s", seed, chosen,
            eng$search_params$checks, fmt_time(b$time))
  }
  for (h in s$hand) {
    set.seed(11)
    b <- time_call(function() do.call(NeighbourIndex, c(list(dat$ref, h$build), h$params,
                                                        list(cores = 1L))), max_reps = 1L)
    for (ch in s$checks) {
      q <- time_call(function() Neighbour(dat$query, b$value, 10L, cores = 1L, checks = ch)$indices,
                     max_reps = 3L)
      add(method = h$label, chosen = "", checks = ch, speedup = NA, build = b$time,
          query = q$time, precision = precision_at_1(q$value, truth),
          recall = recall_at(q$value, truth))
    }
    log_msg("%s done", h$label)
  }
  lin <- time_call(function() Neighbour(dat$query, dat$ref, 10L, build = "linear", cores = 1L),
                   max_reps = 1L)$time
  res <- do.call(rbind, rows)
  write_autotuned(res, s, lin)
  invisible(res)
}

write_autotuned <- function(res, s, lin) {
  out <- results_dir()
  utils::write.csv(res, file.path(out, "autotuned.csv"), row.names = FALSE)
  tab <- data.frame(method = res$method, chosen = res$chosen, checks = res$checks,
                    `reported speed-up` = ifelse(is.na(res$speedup), "", format(res$speedup)),
                    build = fmt_time(res$build), `1e4 queries` = fmt_time(res$query),
                    `precision@1` = sprintf("%.3f", res$precision),
                    `recall@10` = sprintf("%.3f", res$recall),
                    check.names = FALSE, stringsAsFactors = FALSE)
  lines <- c("# The autotuned index", "",
             sprintf("Clustered data, n = %s, d = %d, %d held-out queries from the same mixture, one thread. `NeighbourIndex(ref, \"autotuned\")` with the default weights (target precision 0.8, build weight 0.01, memory weight 0, sample fraction 0.1), then `Neighbour(query, index, k = 10)` with the tuned `checks`. Precision@1 is the tuning's own measure (the share of queries whose nearest neighbour is found). The exhaustive scan answers the batch in %s.",
                     fmt_n(s$n), s$d, s$nq, fmt_time(lin)),
             "The tuning measures precision on points of the data set itself (each test point leaves itself out), so on new queries the precision reached can land a little below the target; and because it times its candidates with the processor clock, its choice depends on the machine and its load.",
             "", machine_note(), "", md_table(tab), "")
  writeLines(lines, file.path(out, "autotuned.md"))
  cat(lines, sep = "\n")
}

if (sys.nframe() == 0L) run_autotuned()
