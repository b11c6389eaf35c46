// R values as the engine reads them: row-major copies of R matrices, float
// parameters, and the finite and plain-argument checks.

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "convert.h"
#include "engine_hooks.h"

namespace kelvor {

arma::mat row_major_copy(const Rcpp::NumericMatrix& m, std::size_t cols)
{
    // R stores column by column, so the first `cols` columns are the first
    // nrow * cols values; their transpose is the row-major copy.
    const arma::mat view(const_cast<double*>(m.begin()), m.nrow(), cols, false, true);
    return view.t();
}

void row_major_copy_into(const Rcpp::NumericMatrix& m, std::size_t cols, double* out,
                         int cores)
{
    const int threads = nuvik::thread_request(cores);
    const std::size_t n = m.nrow();
    nuvik::advise_huge_pages(out, n * cols * sizeof(double));
    if (threads <= 1 || n * cols < (std::size_t(1) << 16)) {
        const arma::mat view(const_cast<double*>(m.begin()), n, cols, false, true);
        arma::mat rows(out, cols, n, false, true);
        rows = view.t();
        return;
    }
    // Blocks of rows on several threads, each block written whole.
    nuvik::parallel_for(static_cast<long long>((n + 1023) / 1024), threads, [&](long long b) {
        const std::size_t first = static_cast<std::size_t>(b) * 1024;
        row_major_rows_into(m, cols, first, std::min<std::size_t>(1024, n - first), out + first * cols);
    });
}

void row_major_rows_into(const Rcpp::NumericMatrix& m, std::size_t cols, std::size_t first,
                         std::size_t rows, double* out)
{
    const std::size_t nrow = m.nrow();
    const double* column = m.begin() + first;
    for (std::size_t j = 0; j < cols; ++j, column += nrow) {
        for (std::size_t i = 0; i < rows; ++i) out[i * cols + j] = column[i];
    }
}

float narrow_float(double value)
{
    if (std::isinf(value)) return static_cast<float>(value);
    if (value > FLT_MAX) return FLT_MAX;
    if (value < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(value);
}

namespace {

// Whether none of the n doubles at v has all its exponent bits set (an
// infinity or a NaN), without a branch per element.
bool finite_doubles(const double* v, R_xlen_t n)
{
    const std::uint64_t exponent = 0x7ff0000000000000ULL;
    std::uint64_t any = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, v + i, sizeof(bits));
        any |= (bits & exponent) == exponent ? 1 : 0;
    }
    return any == 0;
}

}  // namespace

bool all_finite(SEXP x, int threads)
{
    const R_xlen_t n = Rf_xlength(x);
    bool finite = true;
    if (TYPEOF(x) == REALSXP) {
        const double* v = REAL(x);
        const R_xlen_t block = 4096;
        const long long blocks = static_cast<long long>((n + block - 1) / block);
        std::atomic<bool> all(true);
        nuvik::parallel_for(blocks, n >= (R_xlen_t(1) << 18) ? threads : 1, [&](long long b) {
            if (!all.load(std::memory_order_relaxed)) return;
            const R_xlen_t start = static_cast<R_xlen_t>(b) * block;
            if (!finite_doubles(v + start, std::min(block, n - start))) {
                all.store(false, std::memory_order_relaxed);
            }
        });
        finite = all.load();
    } else if (TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP) {
        const int* v = TYPEOF(x) == INTSXP ? INTEGER(x) : LOGICAL(x);
        for (R_xlen_t i = 0; i < n && finite; ++i) finite = v[i] != NA_INTEGER;
    } else {
        finite = false;
    }
    return finite;
}

namespace {

// A double matrix with columns and only finite values, which the argument
// checks take as it is; its column count, or 0.
int plain_point_columns(SEXP x, int threads)
{
    if (TYPEOF(x) != REALSXP || OBJECT(x)) return 0;
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    if (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 || INTEGER(dim)[1] < 1) return 0;
    return all_finite(x, threads) ? INTEGER(dim)[1] : 0;
}

// A plain single whole number of at least `min` (a number that the
// argument checks take as it is), into `out`.
bool plain_whole(SEXP x, int min, int& out)
{
    if (OBJECT(x) || Rf_xlength(x) != 1) return false;
    double v;
    if (TYPEOF(x) == INTSXP) {
        if (INTEGER(x)[0] == NA_INTEGER) return false;
        v = INTEGER(x)[0];
    } else if (TYPEOF(x) == REALSXP) {
        v = REAL(x)[0];
        if (!(std::fabs(v) <= INT_MAX) || v != std::trunc(v)) return false;
    } else {
        return false;
    }
    if (v < min) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

bool plain_knn_request(SEXP query, SEXP ref, SEXP k, SEXP build, SEXP cores, SEXP checks,
                       PlainKnn& out)
{
    if (TYPEOF(build) != STRSXP || Rf_xlength(build) != 1 || STRING_ELT(build, 0) == NA_STRING ||
        std::strcmp(CHAR(STRING_ELT(build, 0)), "kdtree") != 0) {
        return false;
    }
    int kk, cc, ch;
    if (!plain_whole(k, 1, kk) || !plain_whole(cores, 0, cc) || !plain_whole(checks, -1, ch) ||
        ch == 0) {
        return false;
    }
    // The points are read on the threads the search will have.
    const int threads = nuvik::thread_request(cc);
    const int cols = plain_point_columns(ref, threads);
    if (cols == 0 || plain_point_columns(query, threads) != cols) return false;
    const double rows = Rf_nrows(query);
    if (rows * kk * 32 > physical_memory_bytes()) return false;
    out.k = kk;
    out.cores = cc;
    out.checks = ch;
    return true;
}

}  // namespace kelvor
