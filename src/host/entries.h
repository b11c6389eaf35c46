#ifndef KELVOR_ENTRIES_H
#define KELVOR_ENTRIES_H

#include <memory>
#include <string>

#include <RcppArmadillo.h>

#include "../nuvik/instances.h"

namespace kelvor {

// The two searches R reaches through .Call. Both build an index of the kind
// named by `build` over the first ncol(query) columns of `ref`.
Rcpp::List Neighbour(Rcpp::NumericMatrix query, Rcpp::NumericMatrix ref, int k,
                     std::string build, int cores, int checks);

Rcpp::List RadiusSearch(Rcpp::NumericMatrix query, Rcpp::NumericMatrix ref, double radius,
                        int max_neighbour, std::string build, int cores, int checks);

// A row-major copy of the first `cols` columns of an R matrix.
arma::mat row_major_copy(const Rcpp::NumericMatrix& m, std::size_t cols);

// The same copy written to `out`, which holds nrow * cols doubles; on
// `cores` threads (as a search's `cores`) for large matrices.
void row_major_copy_into(const Rcpp::NumericMatrix& m, std::size_t cols, double* out,
                         int cores = 1);

// The parameter map for a `build` name; empty for a name it does not know.
nuvik::IndexParams params_for_build(const std::string& build);

// The checks shared by both entries, made before any data is read.
void check_shapes(const Rcpp::NumericMatrix& query, const Rcpp::NumericMatrix& ref);

// The rows first .. first + rows - 1 of an R matrix's first `cols` columns,
// row-major, written to `out` (rows * cols doubles).
void row_major_rows_into(const Rcpp::NumericMatrix& m, std::size_t cols, std::size_t first,
                         std::size_t rows, double* out);

// A built index over a row-major copy of the first `cols` columns of `ref`.
// A k-d tree takes the copy over and puts it in tree order as its own
// reordered copy, so that the points are held once; any other kind refers
// to the copy, which lives as long as the index.
struct BuiltIndex {
    std::unique_ptr<double[]> ref_rows;
    std::unique_ptr<nuvik::Index<nuvik::L2<double> > > index;

    // `cores` threads for the build as for the queries.
    BuiltIndex(const Rcpp::NumericMatrix& ref, std::size_t cols, const std::string& build,
               int cores);

private:
    BuiltIndex(const BuiltIndex&);
    BuiltIndex& operator=(const BuiltIndex&);
};

nuvik::SearchParams entry_search_params(int checks, int cores, int max_neighbors);

// R's generator taken for the call and handed back after (as Rcpp::RNGScope
// does) for the builds that draw from it, the k-means tree's; the single
// k-d tree and the scan leave it alone, and a call on them costs no copy of
// its state.
class DrawScope {
public:
    explicit DrawScope(const std::string& build);

private:
    std::unique_ptr<Rcpp::RNGScope> scope_;
};

// Gives the engine what it asks of R: the check for a pending interrupt.
void install_engine_hooks();

// This machine's physical memory in bytes (infinite when it cannot be told).
double physical_memory_bytes();

// Buffers sized by the arguments before anything is found: a request larger
// than the machine's memory fails at once with std::bad_alloc instead of
// filling memory first.
void check_buffer_memory(double slots, double bytes_per_slot);

}  // namespace kelvor

#endif
