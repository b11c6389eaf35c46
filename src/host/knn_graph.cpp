// knn_graph: the k-NN graph of a matrix's rows from a self-join that keeps
// only the neighbours' row numbers (see neighbour_graph.h).

#include <cstddef>
#include <memory>

#include "engine_hooks.h"
#include "neighbour_graph.h"
#include "one_shot.h"

namespace kelvor {

Rcpp::List knn_graph(const Rcpp::NumericMatrix& ref, int k, const std::string& build, int cores,
                     int checks, GraphSymmetry symmetry, bool weighted)
{
    if (k < 1) throw Rcpp::exception(tfm::format("k must be at least 1, got %d", k).c_str());
    const std::size_t n = ref.nrow(), d = ref.ncol(), kept = static_cast<std::size_t>(k);
    // The neighbours' row numbers, then the graph's entries beside them.
    check_buffer_memory(static_cast<double>(n) * k, 4 + 4 + 8);
    std::unique_ptr<int[]> columns(new int[n * kept]);
    // Each column's entries, counted as the rows are found (on the search's
    // threads, hence atomic): the graph needs no pass of its own for them.
    Rcpp::IntegerVector counts(static_cast<int>(n) + 1);
    int* const count = counts.begin();
    {
        // The index lives only for the search, which asks for one more:
        // the row itself is usually among them, and is left out by number.
        BuiltIndex built(ref, d, build, cores, "NeighbourGraph()");
        int* const out = columns.get();
        knn_in_blocks(*built.index, &ref, nullptr, n, d, kept + 1,
                      entry_search_params(checks, cores, -1),
                      [&](std::size_t i, const std::size_t* irow, const double* drow) {
            int* const row = out + i * kept;
            std::size_t m = 0;
            for (std::size_t j = 0; j <= kept && m < kept; ++j) {
                if (R_IsNA(drow[j])) break;
                if (irow[j] == i) continue;
                row[m++] = static_cast<int>(irow[j]);
                __atomic_fetch_add(count + irow[j] + 1, 1, __ATOMIC_RELAXED);
            }
            for (; m < kept; ++m) row[m] = -1;
        });
    }
    const JoinRows rows(columns.get(), kept, ref.begin(), d, n);
    return graph_arrays(rows, symmetry, weighted, cores, counts);
}

}  // namespace kelvor
