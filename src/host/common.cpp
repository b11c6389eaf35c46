#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include <unistd.h>

#include "entries.h"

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

nuvik::IndexParams params_for_build(const std::string& build)
{
    nuvik::IndexParams params;
    if (build == "kdtree") {
        params = nuvik::KDTreeSingleIndexParams(1, true);
    } else if (build == "kmeans") {
        params = nuvik::KMeansIndexParams(2, 10, nuvik::CENTERS_RANDOM, 0.2f);
    } else if (build == "linear") {
        params = nuvik::LinearIndexParams();
    }
    return params;
}

void check_shapes(const Rcpp::NumericMatrix& query, const Rcpp::NumericMatrix& ref)
{
    if (ref.ncol() < query.ncol()) {
        throw Rcpp::exception(
            tfm::format("ref has %d columns but query has %d: ref needs at least as many "
                        "columns as query", ref.ncol(), query.ncol()).c_str());
    }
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

BuiltIndex::BuiltIndex(const Rcpp::NumericMatrix& ref, std::size_t cols, const std::string& build,
                       int cores)
{
    const std::size_t n = ref.nrow();
    ref_rows.reset(new double[n * cols]);
    row_major_copy_into(ref, cols, ref_rows.get(), cores);
    // Owned by a member, so a failing build still releases the facade.
    index.reset(new nuvik::Index<nuvik::L2<double> >(nuvik::Matrix<double>(ref_rows.get(), n, cols),
                                                      params_for_build(build)));
    nuvik::NNIndex<nuvik::L2<double> >* engine = index->getIndex();
    typedef nuvik::KDTreeSingleIndex<nuvik::L2<double> > KDTree;
    // The cores first: the handover's check of the rows uses them.
    engine->setBuildCores(cores);
    if (KDTree* tree = dynamic_cast<KDTree*>(engine)) {
        tree->adoptDataset(ref_rows.get());
        ref_rows.release();
    }
    index->buildIndex();
}

nuvik::SearchParams entry_search_params(int checks, int cores, int max_neighbors)
{
    nuvik::SearchParams params(checks, 0.0f, true);
    params.max_neighbors = max_neighbors;
    params.use_heap = nuvik::TRISTATE_UNDEFINED;
    params.cores = cores;
    params.reserved_flag = false;
    return params;
}

namespace {

double ask_physical_memory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<double>::infinity();
    return static_cast<double>(pages) * static_cast<double>(page_size);
}

}  // namespace

DrawScope::DrawScope(const std::string& build)
{
    if (build == "kmeans") scope_.reset(new Rcpp::RNGScope());
}

// Asked of the system once per session: the question is a system call,
// which costs more than a small search.
double physical_memory_bytes()
{
    static const double bytes = ask_physical_memory();
    return bytes;
}

void check_buffer_memory(double slots, double bytes_per_slot)
{
    if (slots * bytes_per_slot > physical_memory_bytes()) throw std::bad_alloc();
}

namespace {

void check_user_interrupt(void*) { R_CheckUserInterrupt(); }

// R_CheckUserInterrupt jumps when an interrupt is pending; run inside
// R_ToplevelExec, the jump ends there and is reported as FALSE.
bool user_interrupt_pending()
{
    return R_ToplevelExec(check_user_interrupt, nullptr) == FALSE;
}

}  // namespace

void install_engine_hooks() { nuvik::set_interrupt_check(user_interrupt_pending); }

}  // namespace kelvor

// For the R functions' own checks, which name the argument that asks.
extern "C" SEXP kelvor_memory_bytes()
{
    return Rf_ScalarReal(kelvor::physical_memory_bytes());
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

// Whether every element of a numeric or logical vector is finite, without
// the temporary vector of R's is.finite(). A long double vector is read in
// blocks on `threads` threads, each block stopping once one is not finite.
bool all_finite(SEXP x, int threads = 1)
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

// threads: a whole number of at least 0 (a cores request).
extern "C" SEXP kelvor_all_finite(SEXP x, SEXP threads)
{
    return Rf_ScalarLogical(all_finite(x, nuvik::thread_request(Rf_asInteger(threads))));
}

// The common k-NN request, checked at once: two plain point matrices of the
// same width, build "kdtree", and k, cores and checks each a plain whole
// number in range (checks -1 or positive), with results that fit in memory.
// Returns c(k, cores, checks), or NULL for anything else, which the argument
// checks then take one by one (and name what they refuse).
extern "C" SEXP kelvor_plain_knn_args(SEXP query, SEXP ref, SEXP k, SEXP build, SEXP cores,
                                      SEXP checks)
{
    if (TYPEOF(build) != STRSXP || Rf_xlength(build) != 1 || STRING_ELT(build, 0) == NA_STRING ||
        std::strcmp(CHAR(STRING_ELT(build, 0)), "kdtree") != 0) {
        return R_NilValue;
    }
    int kk, cc, ch;
    if (!plain_whole(k, 1, kk) || !plain_whole(cores, 0, cc) || !plain_whole(checks, -1, ch) ||
        ch == 0) {
        return R_NilValue;
    }
    // The points are read on the threads the search will have.
    const int threads = nuvik::thread_request(cc);
    const int cols = plain_point_columns(ref, threads);
    if (cols == 0 || plain_point_columns(query, threads) != cols) return R_NilValue;
    const double rows = Rf_nrows(query);
    if (rows * kk * 32 > kelvor::physical_memory_bytes()) return R_NilValue;
    SEXP out = PROTECT(Rf_allocVector(INTSXP, 3));
    INTEGER(out)[0] = kk;
    INTEGER(out)[1] = cc;
    INTEGER(out)[2] = ch;
    UNPROTECT(1);
    return out;
}
