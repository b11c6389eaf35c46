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

void row_major_copy_into(const Rcpp::NumericMatrix& m, std::size_t cols, double* out)
{
    const arma::mat view(const_cast<double*>(m.begin()), m.nrow(), cols, false, true);
    arma::mat rows(out, cols, m.nrow(), false, true);
    rows = view.t();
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
    row_major_copy_into(ref, cols, ref_rows.get());
    // Owned by a member, so a failing build still releases the facade.
    index.reset(new nuvik::Index<nuvik::L2<double> >(nuvik::Matrix<double>(ref_rows.get(), n, cols),
                                                      params_for_build(build)));
    nuvik::NNIndex<nuvik::L2<double> >* engine = index->getIndex();
    typedef nuvik::KDTreeSingleIndex<nuvik::L2<double> > KDTree;
    if (KDTree* tree = dynamic_cast<KDTree*>(engine)) {
        tree->adoptDataset(ref_rows.get());
        ref_rows.release();
    }
    engine->setBuildCores(cores);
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

double physical_memory_bytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<double>::infinity();
    return static_cast<double>(pages) * static_cast<double>(page_size);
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

// Whether every element of a numeric or logical vector is finite, without
// the temporary vector of R's is.finite().
extern "C" SEXP kelvor_all_finite(SEXP x)
{
    const R_xlen_t n = Rf_xlength(x);
    bool finite = true;
    if (TYPEOF(x) == REALSXP) {
        const double* v = REAL(x);
        for (R_xlen_t i = 0; i < n && finite; ++i) finite = R_FINITE(v[i]);
    } else if (TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP) {
        const int* v = TYPEOF(x) == INTSXP ? INTEGER(x) : LOGICAL(x);
        for (R_xlen_t i = 0; i < n && finite; ++i) finite = v[i] != NA_INTEGER;
    } else {
        finite = false;
    }
    return Rf_ScalarLogical(finite);
}
