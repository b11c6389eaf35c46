// kelvor_Neighbour, the k-NN search in one call, and kelvor::Neighbour, the
// search it converts its arguments for.

#include <cstddef>
#include <string>

#include "../engine_hooks.h"
#include "../one_shot.h"

namespace kelvor {

// Builds an index of the kind named by `build` over the first ncol(query)
// columns of `ref`, and searches it for the k nearest rows to each query.
Rcpp::List Neighbour(Rcpp::NumericMatrix query, Rcpp::NumericMatrix ref, int k,
                     std::string build, int cores, int checks)
{
    const int nq = query.nrow();
    if (k < 1) {
        throw Rcpp::exception(tfm::format("k must be at least 1, got %d", k).c_str());
    }
    check_shapes(query, ref);
    // R's integer and double matrices, then at most as much again for the
    // engine's index and distance buffers.
    check_buffer_memory(static_cast<double>(nq) * k, 8 + 8 + 4 + 8);

    const std::size_t d = query.ncol();
    BuiltIndex built(ref, d, build, cores, "Neighbour()");

    const std::size_t kk = static_cast<std::size_t>(static_cast<long long>(k));
    // Every slot is written below.
    Rcpp::IntegerMatrix out_indices(Rcpp::no_init(nq, k));
    Rcpp::NumericMatrix out_dists(Rcpp::no_init(nq, k));
    int* oi = out_indices.begin();
    double* od = out_dists.begin();

    // Row numbers become 1-based (an unfilled slot reads 0 + 1). (Locals,
    // so that the loop keeps them in registers: its int stores could alias
    // the captured nq.)
    knn_in_blocks(*built.index, &query, nullptr, static_cast<std::size_t>(nq), d, kk,
                  entry_search_params(checks, cores, -1),
                  [&](std::size_t i, const std::size_t* irow, const double* drow) {
        int* const row_i = oi + i;
        double* const row_d = od + i;
        const std::size_t stride = static_cast<std::size_t>(nq), slots = kk;
        for (std::size_t j = 0; j < slots; ++j) {
            row_i[j * stride] = static_cast<int>(irow[j]) + 1;
            row_d[j * stride] = drow[j];
        }
    });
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
    const kelvor::KnnArgs args(refSEXP, kSEXP, buildSEXP, coresSEXP, checksSEXP);
    Rcpp::NumericMatrix query(querySEXP);
    result = kelvor::Neighbour(query, args.ref, args.k, args.build, args.cores, args.checks);
    return result;
END_RCPP
}
