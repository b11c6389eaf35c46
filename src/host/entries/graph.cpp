// kelvor_neighbour_graph and kelvor_knn_graph: the arrays of a neighbour
// graph, from a self-join answer or from a k-NN self-join of a matrix's rows
// run for it (see neighbour_graph.h).

#include "../neighbour_graph.h"
#include "../one_shot.h"

namespace {

kelvor::GraphSymmetry graph_symmetry(SEXP symmetry)
{
    const int mode = Rcpp::as<int>(symmetry);
    if (mode < 0 || mode > 2) throw Rcpp::exception("symmetry must be 0, 1 or 2");
    return static_cast<kelvor::GraphSymmetry>(mode);
}

}  // namespace

// symmetry: 0 directed, 1 union, 2 mutual; weighted: the distances, else 1.
extern "C" SEXP kelvor_neighbour_graph(SEXP indices, SEXP distances, SEXP n, SEXP symmetry,
                                       SEXP weighted, SEXP cores)
{
BEGIN_RCPP
    const int points = Rcpp::as<int>(n);
    if (points < 0) throw Rcpp::exception("the graph needs a number of points of at least 0");
    const kelvor::JoinRows rows(indices, distances, static_cast<std::size_t>(points));
    return kelvor::graph_arrays(rows, graph_symmetry(symmetry), Rcpp::as<bool>(weighted),
                                Rcpp::as<int>(cores));
END_RCPP
}

// The k-NN graph of the rows of `ref` (a double matrix), searched as
// kelvor_knn_self searches; symmetry and weighted as above.
extern "C" SEXP kelvor_knn_graph(SEXP refSEXP, SEXP kSEXP, SEXP buildSEXP, SEXP coresSEXP,
                                 SEXP checksSEXP, SEXP symmetrySEXP, SEXP weightedSEXP)
{
BEGIN_RCPP
    const bool weighted = Rcpp::as<bool>(weightedSEXP);
    const kelvor::GraphSymmetry symmetry = graph_symmetry(symmetrySEXP);
    const kelvor::KnnArgs args(refSEXP, kSEXP, buildSEXP, coresSEXP, checksSEXP);
    return kelvor::knn_graph(args.ref, args.k, args.build, args.cores, args.checks, symmetry,
                             weighted);
END_RCPP
}
