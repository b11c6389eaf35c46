#ifndef KELVOR_CONVERT_H
#define KELVOR_CONVERT_H

// R values as the engine reads them: matrices as row-major rows, doubles
// narrowed to float, and the checks that take a plain argument as it is.

#include <cstddef>

#include <RcppArmadillo.h>  // before the engine's Rcpp.h, as RcppArmadillo requires

#include "../nuvik/instances.h"

namespace kelvor {

// A row-major copy of the first `cols` columns of an R matrix.
arma::mat row_major_copy(const Rcpp::NumericMatrix& m, std::size_t cols);

// The same copy written to `out`, which holds nrow * cols doubles; on
// `cores` threads (as a search's `cores`) for large matrices.
void row_major_copy_into(const Rcpp::NumericMatrix& m, std::size_t cols, double* out,
                         int cores = 1);

// The rows first .. first + rows - 1 of an R matrix's first `cols` columns,
// row-major, written to `out` (rows * cols doubles).
void row_major_rows_into(const Rcpp::NumericMatrix& m, std::size_t cols, std::size_t first,
                         std::size_t rows, double* out);

// A double in single precision; finite values beyond its range become its
// largest finite values, since converting them is undefined.
float narrow_float(double value);

// Whether every element of a numeric or logical vector is finite, without
// the temporary vector of R's is.finite(). A long double vector is read in
// blocks on `threads` threads, each block stopping once one is not finite.
bool all_finite(SEXP x, int threads = 1);

// The values of a k-NN request that the argument checks take as it is.
struct PlainKnn {
    int k;
    int cores;
    int checks;
};

// Whether the arguments of a k-NN search are the common request: two plain
// point matrices of the same width, build "kdtree", and k, cores and checks
// each a plain whole number in range (checks -1 or positive), with results
// that fit in memory. Then `out` holds k, cores and checks.
bool plain_knn_request(SEXP query, SEXP ref, SEXP k, SEXP build, SEXP cores, SEXP checks,
                       PlainKnn& out);

}  // namespace kelvor

#endif
