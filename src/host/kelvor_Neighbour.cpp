#include <algorithm>
#include <memory>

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
    // R's integer and double matrices, then at most as much again for the
    // engine's index and distance buffers.
    check_buffer_memory(static_cast<double>(nq) * k, 8 + 8 + 4 + 8);

    const std::size_t d = query.ncol();
    BuiltIndex built(ref, d, build, cores);

    const std::size_t kk = static_cast<std::size_t>(static_cast<long long>(k));
    // Every slot is written below.
    Rcpp::IntegerMatrix out_indices(Rcpp::no_init(nq, k));
    Rcpp::NumericMatrix out_dists(Rcpp::no_init(nq, k));
    int* oi = out_indices.begin();
    double* od = out_dists.begin();

    // The queries go through the engine in blocks whose row-major buffers
    // (the queries' and the results') stay small beside R's result
    // matrices; each block's results are transposed into them at once.
    const std::size_t block_rows = std::max<std::size_t>(4096, (std::size_t(1) << 18) / kk);
    const nuvik::SearchParams params = entry_search_params(checks, cores, -1);
    const int threads = nuvik::thread_request(cores);
    // Left unset here: the runs below write them first, on their threads.
    const std::size_t buffer_rows = std::min(block_rows, static_cast<std::size_t>(nq));
    std::unique_ptr<double[]> query_buffer(new double[buffer_rows * d]);
    std::unique_ptr<std::size_t[]> index_buffer(new std::size_t[buffer_rows * kk]);
    std::unique_ptr<double[]> dist_buffer(new double[buffer_rows * kk]);
    for (std::size_t first = 0; first < static_cast<std::size_t>(nq); first += block_rows) {
        const std::size_t rows = std::min(block_rows, static_cast<std::size_t>(nq) - first);
        double* qb = query_buffer.get();
        std::size_t* ib = index_buffer.get();
        double* db = dist_buffer.get();
        // Large blocks are copied, set and read back on the search's threads,
        // a run of rows each.
        const long long runs = static_cast<long long>((rows + 255) / 256);
        const int run_threads = rows * (d + kk) >= 65536 ? threads : 1;
        nuvik::parallel_for(runs, run_threads, [&](long long r) {
            const std::size_t begin = static_cast<std::size_t>(r) * 256;
            const std::size_t count = std::min<std::size_t>(256, rows - begin);
            row_major_rows_into(query, d, first + begin, count, qb + begin * d);
            // Slots past the neighbours found hold NA rather than uninitialised memory.
            std::fill(ib + begin * kk, ib + (begin + count) * kk, std::size_t(0));
            std::fill(db + begin * kk, db + (begin + count) * kk, NA_REAL);
        });
        nuvik::Matrix<double> queries(qb, rows, d);
        nuvik::Matrix<std::size_t> indices(ib, rows, kk);
        nuvik::Matrix<double> dists(db, rows, kk);
        built.index->knnSearch(queries, indices, dists, kk, params);

        // Row numbers become 1-based (an unfilled slot reads 0 + 1).
        nuvik::parallel_for(runs, run_threads, [&](long long r) {
            const std::size_t begin = static_cast<std::size_t>(r) * 256;
            const std::size_t end = std::min(rows, begin + 256);
            for (std::size_t i = begin; i < end; ++i) {
                const std::size_t col = first + i;
                for (std::size_t j = 0; j < kk; ++j) {
                    oi[j * nq + col] = static_cast<int>(ib[i * kk + j]) + 1;
                    od[j * nq + col] = db[i * kk + j];
                }
            }
        });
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
    int checks = Rcpp::as<int>(checksSEXP);
    int cores = Rcpp::as<int>(coresSEXP);
    std::string build = Rcpp::as<std::string>(buildSEXP);
    kelvor::DrawScope draws(build);
    int k = Rcpp::as<int>(kSEXP);
    Rcpp::NumericMatrix ref(refSEXP);
    Rcpp::NumericMatrix query(querySEXP);
    result = kelvor::Neighbour(query, ref, k, build, cores, checks);
    return result;
END_RCPP
}
