// .Call entries of index objects, for the R functions in R/index.R, which
// check every argument first. Arguments are converted last first, as in
// the search entries.

#include <climits>
#include <cstddef>
#include <memory>
#include <vector>

#include "../convert.h"
#include "../index_object.h"
#include "../index_travel.h"

// `distance` the code of nuvik_distance_t (0 squared Euclidean, 1
// Euclidean, 2 Manhattan, 3 cosine); R has made the rows unit rows for cosine.
extern "C" SEXP kelvor_index_build(SEXP refSEXP, SEXP valuesSEXP, SEXP typesSEXP,
                                   SEXP coresSEXP, SEXP verboseSEXP, SEXP distanceSEXP)
{
BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    int distance = Rcpp::as<int>(distanceSEXP);
    bool verbose = Rcpp::as<bool>(verboseSEXP);
    int cores = Rcpp::as<int>(coresSEXP);
    Rcpp::CharacterVector types(typesSEXP);
    Rcpp::List values(valuesSEXP);
    Rcpp::NumericMatrix ref(refSEXP);
    return kelvor::index_pointer(kelvor::IndexObject::build(
        ref, kelvor::index_params_from(values, types),
        static_cast<nuvik::nuvik_distance_t>(distance), cores, "NeighbourIndex()", verbose));
END_RCPP
}

// Also for a bare external pointer (a connection's identity).
extern "C" SEXP kelvor_index_alive(SEXP xpSEXP)
{
    const SEXP xp = kelvor::handle_pointer(xpSEXP);
    return Rf_ScalarLogical(TYPEOF(xp) == EXTPTRSXP && R_ExternalPtrAddr(xp) != nullptr);
}

extern "C" SEXP kelvor_index_info(SEXP xpSEXP)
{
BEGIN_RCPP
    return kelvor::index_object(xpSEXP).info();
END_RCPP
}

extern "C" SEXP kelvor_index_add(SEXP xpSEXP, SEXP pointsSEXP, SEXP thresholdSEXP)
{
BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    double threshold = Rcpp::as<double>(thresholdSEXP);
    Rcpp::NumericMatrix points(pointsSEXP);
    return kelvor::index_object(xpSEXP).addPoints(points, kelvor::narrow_float(threshold));
END_RCPP
}

// `ids` 1-based, as doubles.
extern "C" SEXP kelvor_index_remove(SEXP xpSEXP, SEXP idsSEXP)
{
BEGIN_RCPP
    Rcpp::NumericVector ids(idsSEXP);
    std::vector<std::size_t> positions(ids.size());
    for (R_xlen_t i = 0; i < ids.size(); ++i) {
        if (!(ids[i] >= 1 && ids[i] <= INT_MAX)) {
            throw Rcpp::exception("ids run from 1 to at most 2147483647");
        }
        positions[i] = static_cast<std::size_t>(ids[i]) - 1;
    }
    return Rcpp::wrap(kelvor::index_object(xpSEXP).removePoints(positions));
END_RCPP
}

// `query` NULL: a self-join.
extern "C" SEXP kelvor_index_knn(SEXP xpSEXP, SEXP querySEXP, SEXP kSEXP, SEXP coresSEXP,
                                 SEXP checksSEXP)
{
BEGIN_RCPP
    int checks = Rcpp::as<int>(checksSEXP);
    int cores = Rcpp::as<int>(coresSEXP);
    int k = Rcpp::as<int>(kSEXP);
    return kelvor::index_object(xpSEXP).knn(querySEXP, k, cores, checks);
END_RCPP
}

// `query` NULL: a self-join; `max_neighbour` negative: no cap.
extern "C" SEXP kelvor_index_radius(SEXP xpSEXP, SEXP querySEXP, SEXP radiusSEXP,
                                    SEXP max_neighbourSEXP, SEXP coresSEXP, SEXP checksSEXP)
{
BEGIN_RCPP
    int checks = Rcpp::as<int>(checksSEXP);
    int cores = Rcpp::as<int>(coresSEXP);
    int max_neighbour = Rcpp::as<int>(max_neighbourSEXP);
    double radius = Rcpp::as<double>(radiusSEXP);
    return kelvor::index_object(xpSEXP).radius(querySEXP, radius, max_neighbour, cores, checks);
END_RCPP
}
