// kelvor_RadiusSearch, the radius search in one call, and kelvor::RadiusSearch,
// the search it converts its arguments for.

#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "../convert.h"
#include "../engine_hooks.h"
#include "../one_shot.h"

namespace kelvor {

// Builds an index of the kind named by `build` over the first ncol(query)
// columns of `ref`, and searches it for the rows within `radius` of each
// query, in max_neighbour slots a query.
Rcpp::List RadiusSearch(Rcpp::NumericMatrix query, Rcpp::NumericMatrix ref, double radius,
                        int max_neighbour, std::string build, int cores, int checks)
{
    const int nq = query.nrow();
    check_shapes(query, ref);
    // The integer and distance rows reserved below, refused before the build.
    check_buffer_memory(static_cast<double>(nq) * max_neighbour, 4 + 8);

    const std::size_t d = query.ncol();
    BuiltIndex built(ref, d, build, cores, "kelvor_RadiusSearch()");
    arma::mat query_rows = row_major_copy(query, d);
    const nuvik::Matrix<double> queries(query_rows.memptr(), query.nrow(), d);

    // The result rows are sized max_neighbour up front; a negative length
    // is impossible and reported as the allocation failure it would be.
    if (max_neighbour < 0) throw std::bad_alloc();
    const std::size_t width = static_cast<std::size_t>(static_cast<long long>(max_neighbour));
    std::vector<std::vector<int> > int_rows(nq, std::vector<int>(width, 0));
    std::vector<std::vector<double> > dist_rows(nq, std::vector<double>(width, 0.0));
    std::vector<std::vector<std::size_t> > index_rows;

    built.index->radiusSearch(queries, index_rows, dist_rows,
                              static_cast<float>(radius),
                              entry_search_params(checks, cores, max_neighbour));

    // Row numbers stay 0-based here.
    int_rows.resize(index_rows.size());
    for (std::size_t i = 0; i < index_rows.size(); ++i) {
        int_rows[i].assign(index_rows[i].begin(), index_rows[i].end());
    }
    std::vector<std::vector<std::size_t> >().swap(index_rows);

    return Rcpp::List::create(Rcpp::Named("indices") = Rcpp::wrap(int_rows),
                              Rcpp::Named("distances") = Rcpp::wrap(dist_rows));
}

}  // namespace kelvor

extern "C" SEXP kelvor_RadiusSearch(SEXP querySEXP, SEXP refSEXP, SEXP radiusSEXP,
                                    SEXP max_neighbourSEXP, SEXP buildSEXP, SEXP coresSEXP,
                                    SEXP checksSEXP)
{
BEGIN_RCPP
    Rcpp::RObject result;
    int checks = Rcpp::as<int>(checksSEXP);
    int cores = Rcpp::as<int>(coresSEXP);
    std::string build = Rcpp::as<std::string>(buildSEXP);
    kelvor::DrawScope draws(build);
    int max_neighbour = Rcpp::as<int>(max_neighbourSEXP);
    double radius = Rcpp::as<double>(radiusSEXP);
    Rcpp::NumericMatrix ref(refSEXP);
    Rcpp::NumericMatrix query(querySEXP);
    result = kelvor::RadiusSearch(query, ref, radius, max_neighbour, build, cores, checks);
    return result;
END_RCPP
}
