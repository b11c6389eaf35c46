#ifndef KELVOR_NEIGHBOUR_GRAPH_H
#define KELVOR_NEIGHBOUR_GRAPH_H

// The neighbour graph of a self-join as the column-compressed arrays of a
// sparse n x n matrix (Matrix's dgCMatrix), built from the join's rows by
// counting, with nothing of size n x n: from an answer R holds, or from a
// k-NN search that keeps only each point's neighbours (knn_graph).

#include <cstddef>
#include <string>
#include <vector>

#include <RcppArmadillo.h>  // before the engine's Rcpp.h, as RcppArmadillo requires

#include "../nuvik/instances.h"

namespace kelvor {

// How the directed graph (row i: the neighbours of point i) is made
// symmetric, if at all.
enum GraphSymmetry { GRAPH_DIRECTED = 0, GRAPH_UNION = 1, GRAPH_MUTUAL = 2 };

// The rows of a self-join over n points: row i offers its neighbours as
// 0-based columns with their distances, never i itself. Read on any thread.
class JoinRows {
public:
    // An answer of R's: `indices` and `distances` an n x k integer and
    // double matrix (NA where nothing was found) or two lists of n vectors,
    // 1-based row numbers. An R error for any other shape or a row number
    // outside 1 .. n.
    JoinRows(SEXP indices, SEXP distances, std::size_t n);

    // Row-major n x k columns (-1 where nothing was found) whose squared
    // Euclidean distances are computed again from `points` (column-major,
    // n x dims), exactly as the search computed them.
    JoinRows(const int* columns, std::size_t k, const double* points, std::size_t dims,
             std::size_t n);

    std::size_t rows() const { return n_; }
    std::size_t dims() const { return dims_; }

    // f(column) for each neighbour of row i.
    template <typename F>
    void columns(std::size_t i, F f) const
    {
        each(i, [&](int c, std::size_t) { f(c); });
    }

    // f(column, distance) for each neighbour of row i whose column
    // keep(column) accepts; `scratch` holds 2 * dims() doubles (used only by
    // the rows of a search, which compute only the distances kept).
    template <typename Keep, typename F>
    void row(std::size_t i, double* scratch, Keep keep, F f) const
    {
        if (points_ == nullptr) {
            each(i, [&](int c, std::size_t at) {
                if (keep(c)) f(c, value(i, at));
            });
            return;
        }
        bool copied = false;
        each(i, [&](int c, std::size_t) {
            if (!keep(c)) return;
            if (!copied) {
                for (std::size_t d = 0; d < dims_; ++d) scratch[d] = points_[i + d * n_];
                copied = true;
            }
            double* other = scratch + dims_;
            for (std::size_t d = 0; d < dims_; ++d) other[d] = points_[c + d * n_];
            f(c, nuvik::L2<double>()(scratch, other, dims_));
        });
    }

private:
    // f(column, slot) for each neighbour of row i, `slot` where its value is.
    template <typename F>
    void each(std::size_t i, F f) const
    {
        const int self = static_cast<int>(i);
        if (columns_ != nullptr) {
            const int* row = columns_ + i * k_;
            for (std::size_t j = 0; j < k_; ++j) {
                if (row[j] >= 0 && row[j] != self) f(row[j], j);
            }
            return;
        }
        if (idx_ != nullptr) {
            for (std::size_t j = 0; j < k_; ++j) {
                const int c = idx_[i + j * n_];
                if (c != NA_INTEGER && c - 1 != self) f(c - 1, j);
            }
            return;
        }
        for (std::size_t j = 0; j < len_[i]; ++j) {
            const int c = list_idx_[i][j];
            if (c != NA_INTEGER && c - 1 != self) f(c - 1, j);
        }
    }

    double value(std::size_t i, std::size_t slot) const
    {
        return dist_ != nullptr ? dist_[i + slot * n_] : list_dist_[i][slot];
    }

    void checkRange() const;

    std::size_t n_, k_, dims_;
    const int* columns_;
    const double* points_;
    const int* idx_;
    const double* dist_;
    std::vector<const int*> list_idx_;
    std::vector<const double*> list_dist_;
    std::vector<std::size_t> len_;
};

// The list (i, p, x) of a dgCMatrix of the rows' graph, row indices
// increasing in each column: `x` the distances (the smaller of the two
// where both directions are kept and differ) or 1 when not `weighted`;
// on `cores` threads (a search's `cores`). `counts`, when not R_NilValue,
// is an integer vector of n + 1 whose elements 1 .. n count the entries of
// each column (counted as the rows were found); it becomes `p`. An R error
// for more than 2^31 - 1 edges.
Rcpp::List graph_arrays(const JoinRows& rows, GraphSymmetry symmetry, bool weighted, int cores,
                        SEXP counts = R_NilValue);

// The graph of a k-NN self-join of the rows of `ref` through an index of
// the kind `build` names, built for the call as kelvor_knn_self builds it:
// the search keeps only each row's k neighbours, and their distances are
// computed again as the graph is filled, so that the answer is never held
// whole beside the graph.
Rcpp::List knn_graph(const Rcpp::NumericMatrix& ref, int k, const std::string& build, int cores,
                     int checks, GraphSymmetry symmetry, bool weighted);

}  // namespace kelvor

#endif
