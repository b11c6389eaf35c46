// kelvor_knn_self and kelvor_radius_found: a self-join and a radius search
// that collects what it finds, in one call, through an index object built
// for it as the one-shot searches build theirs.

#include <string>

#include "../index_object.h"
#include "../one_shot.h"

// A self-join over the rows of `ref`, through an index of the kind `build`
// names built for this call exactly as kelvor_Neighbour builds it.
extern "C" SEXP kelvor_knn_self(SEXP refSEXP, SEXP kSEXP, SEXP buildSEXP, SEXP coresSEXP,
                                SEXP checksSEXP)
{
BEGIN_RCPP
    const kelvor::KnnArgs args(refSEXP, kSEXP, buildSEXP, coresSEXP, checksSEXP);
    const kelvor::IndexObjectOf<nuvik::L2<double> > object(
        args.ref, kelvor::params_for_build(args.build), args.cores, "Neighbour()");
    return object.knn(R_NilValue, args.k, args.cores, args.checks);
END_RCPP
}

// Radius search over the rows of `ref` (an index built for this call as
// kelvor_RadiusSearch builds it), collecting what is found instead of
// reserving max_neighbour slots per query. `query` NULL: a self-join;
// `max_neighbour` negative: no cap. Ids are 1-based.
extern "C" SEXP kelvor_radius_found(SEXP querySEXP, SEXP refSEXP, SEXP radiusSEXP,
                                    SEXP max_neighbourSEXP, SEXP buildSEXP, SEXP coresSEXP,
                                    SEXP checksSEXP)
{
BEGIN_RCPP
    int checks = Rcpp::as<int>(checksSEXP);
    int cores = Rcpp::as<int>(coresSEXP);
    std::string build = Rcpp::as<std::string>(buildSEXP);
    kelvor::DrawScope draws(build);
    int max_neighbour = Rcpp::as<int>(max_neighbourSEXP);
    double radius = Rcpp::as<double>(radiusSEXP);
    Rcpp::NumericMatrix ref(refSEXP);
    const kelvor::IndexObjectOf<nuvik::L2<double> > object(
        ref, kelvor::params_for_build(build), cores, "RadiusSearch()");
    return object.radius(querySEXP, radius, max_neighbour, cores, checks);
END_RCPP
}
