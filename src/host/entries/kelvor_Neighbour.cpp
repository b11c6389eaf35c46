// kelvor_Neighbour, the k-NN search in one call, and kelvor::Neighbour, the
// search it converts its arguments for; kelvor_plain_Neighbour, the common
// request of Neighbour() checked and answered in one step.

#include <cmath>
#include <cstddef>
#include <string>

#include "../engine_hooks.h"
#include "../one_shot.h"

namespace kelvor {

namespace {

// Results of less than this many bytes (R's two matrices and the engine's
// buffers, 32 bytes a slot) are answered by the plain entry itself: larger
// ones go through Neighbour(), whose message then says what ran out of memory.
const double kPlainAnswerBytes = 1048576;

// Neighbour() with `unfilled` in the index slots that no neighbour filled
// (their distance is NA).
Rcpp::List knn_answer(const Rcpp::NumericMatrix& query, const Rcpp::NumericMatrix& ref, int k,
                      const std::string& build, int cores, int checks, int unfilled)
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

    // Row numbers become 1-based; an unfilled slot (0 and NA) takes
    // `unfilled`. (Locals, so that the loop keeps them in registers: its int
    // stores could alias the captured nq.)
    knn_in_blocks(*built.index, &query, nullptr, static_cast<std::size_t>(nq), d, kk,
                  entry_search_params(checks, cores, -1),
                  [&](std::size_t i, const std::size_t* irow, const double* drow) {
        int* const row_i = oi + i;
        double* const row_d = od + i;
        const std::size_t stride = static_cast<std::size_t>(nq), slots = kk;
        const int missing = unfilled;
        for (std::size_t j = 0; j < slots; ++j) {
            const double dist = drow[j];
            row_i[j * stride] = std::isnan(dist) ? missing : static_cast<int>(irow[j]) + 1;
            row_d[j * stride] = dist;
        }
    });
    return Rcpp::List::create(Rcpp::Named("indices") = out_indices,
                              Rcpp::Named("distances") = out_dists);
}

}  // namespace

// Builds an index of the kind named by `build` over the first ncol(query)
// columns of `ref`, and searches it for the k nearest rows to each query;
// a slot that no neighbour filled holds 1 and NA.
Rcpp::List Neighbour(Rcpp::NumericMatrix query, Rcpp::NumericMatrix ref, int k,
                     std::string build, int cores, int checks)
{
    return knn_answer(query, ref, k, build, cores, checks, 1);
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

// The common request of Neighbour() (kelvor::plain_knn_request), checked at
// once: NULL for anything else, which the R function then checks argument
// by argument. When `answer` is TRUE and the request is for one thread with
// a small result, the answer of Neighbour() itself (NA in both matrices for
// the slots no neighbour filled); otherwise c(k, cores, checks), for the R
// function to settle the threads and search.
extern "C" SEXP kelvor_plain_Neighbour(SEXP querySEXP, SEXP refSEXP, SEXP kSEXP, SEXP buildSEXP,
                                       SEXP coresSEXP, SEXP checksSEXP, SEXP answerSEXP)
{
BEGIN_RCPP
    kelvor::PlainKnn plain;
    if (!kelvor::plain_knn_request(querySEXP, refSEXP, kSEXP, buildSEXP, coresSEXP, checksSEXP,
                                   plain)) {
        return R_NilValue;
    }
    const double slots = static_cast<double>(Rf_nrows(querySEXP)) * plain.k;
    if (Rf_asLogical(answerSEXP) == TRUE && plain.cores == 1 &&
        slots * 32 < kelvor::kPlainAnswerBytes) {
        const Rcpp::NumericMatrix query(querySEXP), ref(refSEXP);
        return kelvor::knn_answer(query, ref, plain.k, "kdtree", 1, plain.checks, NA_INTEGER);
    }
    Rcpp::IntegerVector out(3);
    out[0] = plain.k;
    out[1] = plain.cores;
    out[2] = plain.checks;
    return out;
END_RCPP
}
