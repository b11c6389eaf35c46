#ifndef KELVOR_ONE_SHOT_H
#define KELVOR_ONE_SHOT_H

// A search in one call: the index built for it (BuiltIndex, DrawScope), its
// search settings, and the k-NN in blocks that index objects also run.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

#include <RcppArmadillo.h>  // before the engine's Rcpp.h, as RcppArmadillo requires

#include "../nuvik/instances.h"
#include "convert.h"

namespace kelvor {

// The parameter map for a `build` name; empty for a name it does not know.
nuvik::IndexParams params_for_build(const std::string& build);

// The checks shared by both entries, made before any data is read.
void check_shapes(const Rcpp::NumericMatrix& query, const Rcpp::NumericMatrix& ref);

// A built index over a row-major copy of the first `cols` columns of `ref`.
// A k-d tree takes the copy over and puts it in tree order as its own
// reordered copy, so that the points are held once; any other kind refers
// to the copy, which lives as long as the index.
struct BuiltIndex {
    std::unique_ptr<double[]> ref_rows;
    std::unique_ptr<nuvik::Index<nuvik::L2<double> > > index;

    // `cores` threads for the build as for the queries; `call`, the R
    // function that asked ("Neighbour()"), is named if memory runs out.
    BuiltIndex(const Rcpp::NumericMatrix& ref, std::size_t cols, const std::string& build,
               int cores, const char* call);

private:
    BuiltIndex(const BuiltIndex&);
    BuiltIndex& operator=(const BuiltIndex&);
};

nuvik::SearchParams entry_search_params(int checks, int cores, int max_neighbors);

// One batch of k-NN through the engine's driver. The parts of a composite
// index each offer the points they find, so a point found by both would be
// listed twice: its collector keeps each point once (both parts compute a
// point's distance alike, which is how the collector tells it again).
template <typename Distance>
void knn_batch(nuvik::Index<Distance>& index, const nuvik::Matrix<double>& queries,
               nuvik::Matrix<std::size_t>& indices, nuvik::Matrix<double>& dists,
               std::size_t kk, const nuvik::SearchParams& params)
{
    const nuvik::NNIndex<Distance>* engine = index.getIndex();
    if (engine->getType() != nuvik::INDEX_COMPOSITE) {
        index.knnSearch(queries, indices, dists, kk, params);
        return;
    }
    const unsigned int capacity = static_cast<unsigned int>(kk);
    engine->knnSearchWith(queries, indices, dists, kk, params,
                          [capacity]() { return nuvik::KNNUniqueResultSet<double>(capacity); });
}

// k-NN of `nq` queries through `index`, in blocks whose row-major buffers
// (the queries' and the results') hold 2^19 result slots (8 MB) for k up
// to 128: a block long enough that its queries, searched in the order of
// the places they land in, share much of the tree from one query to the next.
// The queries are the rows of `in_place` (row-major, nq x cols) or, when it
// is null, the first `cols` columns of `*query`. read_back(i, irow, drow)
// takes query i's kk slots: the neighbours found, nearest first, then 0
// and NA. Large blocks are copied, set and read back on the search's
// threads, a run of rows each, so read_back must only write row i's output.
template <typename Distance, typename ReadBack>
void knn_in_blocks(nuvik::Index<Distance>& index, const Rcpp::NumericMatrix* query,
                   const double* in_place, std::size_t nq, std::size_t cols, std::size_t kk,
                   const nuvik::SearchParams& params, ReadBack read_back)
{
    const std::size_t block_rows = std::max<std::size_t>(4096, (std::size_t(1) << 19) / kk);
    const int threads = nuvik::thread_request(params.cores);
    // Left unset here: the runs below write them first, on their threads.
    const std::size_t buffer_rows = std::min(block_rows, nq);
    std::unique_ptr<double[]> query_buffer(in_place != nullptr ? nullptr : new double[buffer_rows * cols]);
    std::unique_ptr<std::size_t[]> index_buffer(new std::size_t[buffer_rows * kk]);
    std::unique_ptr<double[]> dist_buffer(new double[buffer_rows * kk]);
    for (std::size_t first = 0; first < nq; first += block_rows) {
        const std::size_t rows = std::min(block_rows, nq - first);
        double* qb = query_buffer.get();
        std::size_t* ib = index_buffer.get();
        double* db = dist_buffer.get();
        const long long runs = static_cast<long long>((rows + 255) / 256);
        const int run_threads = rows * (cols + kk) >= 65536 ? threads : 1;
        nuvik::parallel_for(runs, run_threads, [&](long long r) {
            const std::size_t begin = static_cast<std::size_t>(r) * 256;
            const std::size_t count = std::min<std::size_t>(256, rows - begin);
            if (in_place == nullptr) row_major_rows_into(*query, cols, first + begin, count, qb + begin * cols);
            // Slots past the neighbours found hold NA rather than uninitialised memory.
            std::fill(ib + begin * kk, ib + (begin + count) * kk, std::size_t(0));
            std::fill(db + begin * kk, db + (begin + count) * kk, NA_REAL);
        });
        const double* block = in_place != nullptr ? in_place + first * cols : qb;
        nuvik::Matrix<double> queries(const_cast<double*>(block), rows, cols);
        nuvik::Matrix<std::size_t> indices(ib, rows, kk);
        nuvik::Matrix<double> dists(db, rows, kk);
        knn_batch(index, queries, indices, dists, kk, params);

        nuvik::parallel_for(runs, run_threads, [&](long long r) {
            const std::size_t begin = static_cast<std::size_t>(r) * 256;
            const std::size_t end = std::min(rows, begin + 256);
            for (std::size_t i = begin; i < end; ++i) read_back(first + i, ib + i * kk, db + i * kk);
        });
    }
}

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

// The arguments of a one-shot k-NN entry over the rows of `ref`, converted
// last first (so that when several are bad, the last one's error is the one
// reported), with R's generator taken, for the builds that draw, from before
// `k` and `ref` are read until the entry returns.
struct KnnArgs {
    int checks;
    int cores;
    std::string build;
    DrawScope draws;
    int k;
    Rcpp::NumericMatrix ref;

    KnnArgs(SEXP ref, SEXP k, SEXP build, SEXP cores, SEXP checks);
};

}  // namespace kelvor

#endif
