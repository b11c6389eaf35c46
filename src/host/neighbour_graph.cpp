// The neighbour graph of a self-join answer, as a dgCMatrix's arrays:
// counting sort of the answer's rows into columns, then, for a symmetric
// graph, each column merged with its point's own row.

#include "neighbour_graph.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <utility>
#include <vector>

#include "../nuvik/instances.h"

namespace kelvor {

JoinRows::JoinRows(SEXP indices, SEXP distances, std::size_t n)
    : n_(n), k_(0), dims_(0), columns_(nullptr), points_(nullptr), idx_(nullptr), dist_(nullptr)
{
    if (Rf_isMatrix(indices)) {
        if (TYPEOF(indices) != INTSXP || TYPEOF(distances) != REALSXP || !Rf_isMatrix(distances) ||
            static_cast<std::size_t>(Rf_nrows(indices)) != n ||
            Rf_nrows(distances) != Rf_nrows(indices) || Rf_ncols(distances) != Rf_ncols(indices)) {
            throw Rcpp::exception("the answer's indices and distances must be n x k integer and "
                                  "double matrices");
        }
        idx_ = INTEGER(indices);
        dist_ = REAL(distances);
        k_ = static_cast<std::size_t>(Rf_ncols(indices));
    } else {
        if (TYPEOF(indices) != VECSXP || TYPEOF(distances) != VECSXP ||
            static_cast<std::size_t>(Rf_xlength(indices)) != n ||
            static_cast<std::size_t>(Rf_xlength(distances)) != n) {
            throw Rcpp::exception("the answer's indices and distances must be two lists of n vectors");
        }
        list_idx_.resize(n);
        list_dist_.resize(n);
        len_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            SEXP ii = VECTOR_ELT(indices, i), dd = VECTOR_ELT(distances, i);
            if (TYPEOF(ii) != INTSXP || TYPEOF(dd) != REALSXP || Rf_xlength(ii) != Rf_xlength(dd)) {
                throw Rcpp::exception("each element of the answer's indices and distances must be "
                                      "an integer and a double vector of one length");
            }
            list_idx_[i] = INTEGER(ii);
            list_dist_[i] = REAL(dd);
            len_[i] = static_cast<std::size_t>(Rf_xlength(ii));
        }
    }
    checkRange();
}

JoinRows::JoinRows(const int* columns, std::size_t k, const double* points, std::size_t dims,
                   std::size_t n)
    : n_(n), k_(k), dims_(dims), columns_(columns), points_(points), idx_(nullptr), dist_(nullptr)
{
}

// Every row number of an answer names one of its n rows.
void JoinRows::checkRange() const
{
    for (std::size_t i = 0; i < n_; ++i) {
        each(i, [&](int c, std::size_t) {
            if (c < 0 || static_cast<std::size_t>(c) >= n_) {
                throw Rcpp::exception(tfm::format("row %d of the answer lists %d, not a row number "
                                                  "from 1 to %d", static_cast<int>(i) + 1, c + 1,
                                                  static_cast<int>(n_)).c_str());
            }
        });
    }
}

namespace {

// Runs body(t, first, end) for the t-th of `threads` column ranges, as cut
// by `cuts` (threads + 1 increasing column numbers).
template <typename Body>
void over_ranges(const std::vector<std::size_t>& cuts, Body body)
{
    const int threads = static_cast<int>(cuts.size()) - 1;
    nuvik::parallel_for(threads, threads, [&](long long t) { body(t, cuts[t], cuts[t + 1]); });
}

// Running sums of the column counts in p[1..n]: p[j] is where column j starts.
void running_sums(int* p, std::size_t n)
{
    long long total = 0;
    for (std::size_t j = 1; j <= n; ++j) {
        total += p[j];
        if (total > INT_MAX) throw Rcpp::exception("the graph has more than 2^31 - 1 edges");
        p[j] = static_cast<int>(total);
    }
}

struct Csc {
    Rcpp::IntegerVector i, p;
    Rcpp::NumericVector x;
};

// The directed graph: row r's neighbours become entries (r, c) of column c.
// Each thread fills a range of columns, reading every row in order, so that
// each column's rows increase; the ranges hold about as many entries each.
Csc directed_graph(const JoinRows& rows, bool weighted, int threads, SEXP counts)
{
    const std::size_t n = rows.rows();
    Csc g;
    std::vector<std::size_t> cuts(threads + 1);
    for (int t = 0; t <= threads; ++t) cuts[t] = n * t / threads;
    if (Rf_isNull(counts)) {
        g.p = Rcpp::IntegerVector(static_cast<int>(n) + 1);
        int* p = g.p.begin();
        over_ranges(cuts, [&](long long, std::size_t first, std::size_t end) {
            for (std::size_t r = 0; r < n; ++r) {
                rows.columns(r, [&](int c) {
                    if (static_cast<std::size_t>(c) >= first && static_cast<std::size_t>(c) < end) {
                        ++p[c + 1];
                    }
                });
            }
        });
    } else {
        g.p = Rcpp::IntegerVector(counts);
    }
    int* p = g.p.begin();
    running_sums(p, n);
    const int edges = p[n];
    for (int t = 1; t < threads; ++t) {
        const long long share = static_cast<long long>(edges) * t / threads;
        cuts[t] = std::max(cuts[t - 1], static_cast<std::size_t>(
            std::lower_bound(p, p + n, static_cast<int>(share)) - p));
    }
    g.i = Rcpp::IntegerVector(Rcpp::no_init(edges));
    g.x = Rcpp::NumericVector(Rcpp::no_init(edges));
    int* gi = g.i.begin();
    double* gx = g.x.begin();
    std::vector<int> next(p, p + n);
    std::vector<double> scratch(2 * rows.dims() * threads + 1);
    over_ranges(cuts, [&](long long t, std::size_t first, std::size_t end) {
        double* own = scratch.data() + 2 * rows.dims() * t;
        const auto in_range = [first, end](int c) {
            return static_cast<std::size_t>(c) >= first && static_cast<std::size_t>(c) < end;
        };
        for (std::size_t r = 0; r < n; ++r) {
            const int row = static_cast<int>(r);
            if (!weighted) {
                rows.columns(r, [&](int c) {
                    if (!in_range(c)) return;
                    const int at = next[c]++;
                    gi[at] = row;
                    gx[at] = 1.0;
                });
                continue;
            }
            rows.row(r, own, in_range, [&](int c, double v) {
                const int at = next[c]++;
                gi[at] = row;
                gx[at] = v;
            });
        }
    });
    return g;
}

// Column j of a symmetric graph: the merge of the directed graph's column j
// (points that list j) with row j (the points j lists), sorted by row
// number. emit(row, value) for each kept entry, in increasing row order.
template <typename Emit>
void merge_column(const Csc& g, const JoinRows& rows, std::size_t j, bool mutual, bool weighted,
                  std::vector<std::pair<int, double> >& own, double* scratch, Emit emit)
{
    own.clear();
    rows.row(j, scratch, [](int) { return true; },
             [&](int c, double v) { own.push_back(std::make_pair(c, v)); });
    std::sort(own.begin(), own.end());
    // (Raw pointers: this runs on the worker threads.)
    const int* gi = &g.i[0];
    const double* gx = &g.x[0];
    const int* gp = &g.p[0];
    int a = gp[j];
    const int a_end = gp[j + 1];
    std::size_t b = 0;
    while (a < a_end || b < own.size()) {
        const bool from_a = b == own.size() || (a < a_end && gi[a] < own[b].first);
        const bool from_b = a == a_end || (b < own.size() && own[b].first < gi[a]);
        if (from_a) {
            if (!mutual) emit(gi[a], gx[a]);
            ++a;
        } else if (from_b) {
            if (!mutual) emit(own[b].first, weighted ? own[b].second : 1.0);
            ++b;
        } else {
            emit(gi[a], weighted ? std::min(gx[a], own[b].second) : 1.0);
            ++a;
            ++b;
        }
    }
}

// The symmetric graph from the directed one, two passes over the columns
// (count, then fill), the columns shared out over `threads`.
Csc symmetric_graph(const Csc& g, const JoinRows& rows, bool mutual, bool weighted, int threads)
{
    const std::size_t n = rows.rows();
    const long long blocks = static_cast<long long>((n + 4095) / 4096);
    std::atomic<bool> failed(false);
    auto over_columns = [&](auto&& per_column) {
        nuvik::parallel_for(blocks, threads, [&](long long b) {
            try {
                std::vector<std::pair<int, double> > own;
                std::vector<double> scratch(2 * rows.dims() + 1);
                const std::size_t end = std::min(n, static_cast<std::size_t>(b + 1) * 4096);
                for (std::size_t j = static_cast<std::size_t>(b) * 4096; j < end; ++j) {
                    per_column(j, own, scratch.data());
                }
            } catch (...) {
                failed = true;
            }
        });
        if (failed) throw std::bad_alloc();
    };
    Csc s;
    s.p = Rcpp::IntegerVector(static_cast<int>(n) + 1);
    int* p = s.p.begin();
    over_columns([&](std::size_t j, std::vector<std::pair<int, double> >& own, double* scratch) {
        int count = 0;
        merge_column(g, rows, j, mutual, weighted, own, scratch, [&](int, double) { ++count; });
        p[j + 1] = count;
    });
    running_sums(p, n);
    s.i = Rcpp::IntegerVector(Rcpp::no_init(p[n]));
    s.x = Rcpp::NumericVector(Rcpp::no_init(p[n]));
    int* si = s.i.begin();
    double* sx = s.x.begin();
    over_columns([&](std::size_t j, std::vector<std::pair<int, double> >& own, double* scratch) {
        int at = p[j];
        merge_column(g, rows, j, mutual, weighted, own, scratch, [&](int r, double v) {
            si[at] = r;
            sx[at] = v;
            ++at;
        });
    });
    return s;
}

}  // namespace

Rcpp::List graph_arrays(const JoinRows& rows, GraphSymmetry symmetry, bool weighted, int cores,
                        SEXP counts)
{
    int threads = nuvik::thread_request(cores);
    if (threads < 1) threads = 1;
    // Threads over a graph of a few thousand edges cost more than they save.
    if (rows.rows() < 16384) threads = 1;
    Csc g = directed_graph(rows, weighted, threads, counts);
    if (symmetry != GRAPH_DIRECTED) {
        g = symmetric_graph(g, rows, symmetry == GRAPH_MUTUAL, weighted, threads);
    }
    return Rcpp::List::create(Rcpp::Named("i") = g.i, Rcpp::Named("p") = g.p,
                              Rcpp::Named("x") = g.x);
}

}  // namespace kelvor
