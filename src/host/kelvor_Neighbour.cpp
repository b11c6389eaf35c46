#include <vector>

#include "entries.h"

namespace kelvor {

Rcpp::List Neighbour(Rcpp::NumericMatrix query, Rcpp::NumericMatrix ref, int k,
                     std::string build, int cores, int checks)
{
    const int nq = query.nrow();
    if (k < 1) {
        throw Rcpp::exception(tfm::format("k must be at least 1, got %d", k).c_str());
    }
    check_shapes(query, ref);
    // Index and distance buffers, then R's integer and double matrices.
    check_buffer_memory(static_cast<double>(nq) * k, 8 + 8 + 4 + 8);

    BuiltIndex built(query, ref, build);

    const std::size_t kk = static_cast<std::size_t>(static_cast<long long>(k));
    const std::size_t slots = kk * static_cast<std::size_t>(nq);
    std::vector<std::size_t> index_buffer(slots, 0);
    // Slots past the neighbours found hold NA rather than uninitialised memory.
    std::vector<double> dist_buffer(slots, NA_REAL);
    nuvik::Matrix<std::size_t> indices(index_buffer.data(), nq, kk);
    nuvik::Matrix<double> dists(dist_buffer.data(), nq, kk);

    built.index->knnSearch(built.query_view, indices, dists, kk,
                           entry_search_params(checks, cores, -1));

    // Transpose the row-major buffers into R's column-major matrices; row
    // numbers become 1-based (an unfilled slot reads 0 + 1).
    Rcpp::IntegerMatrix out_indices(nq, k);
    Rcpp::NumericMatrix out_dists(nq, k);
    int* oi = out_indices.begin();
    double* od = out_dists.begin();
    for (int i = 0; i < nq; ++i) {
        const std::size_t* irow = &index_buffer[i * kk];
        const double* drow = &dist_buffer[i * kk];
        for (std::size_t j = 0; j < kk; ++j) {
            oi[j * nq + i] = static_cast<int>(irow[j]) + 1;
            od[j * nq + i] = drow[j];
        }
    }
    return Rcpp::List::create(Rcpp::Named("indices") = out_indices,
                              Rcpp::Named("distances") = out_dists);
}

}  // namespace kelvor

// .Call entry: arguments are converted last first, so when several are bad
// the last one's error is the one reported.
extern "C" SEXP kelvor_Neighbour(SEXP querySEXP, SEXP refSEXP, SEXP kSEXP, SEXP buildSEXP,
                                 SEXP coresSEXP, SEXP checksSEXP)
{
BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    int checks = Rcpp::as<int>(checksSEXP);
    int cores = Rcpp::as<int>(coresSEXP);
    std::string build = Rcpp::as<std::string>(buildSEXP);
    int k = Rcpp::as<int>(kSEXP);
    Rcpp::NumericMatrix ref(refSEXP);
    Rcpp::NumericMatrix query(querySEXP);
    result = kelvor::Neighbour(query, ref, k, build, cores, checks);
    return result;
END_RCPP
}
