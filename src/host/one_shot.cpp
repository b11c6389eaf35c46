// A search in one call: the parameters of a `build` name, the shape check,
// the index built over a row-major copy, the search settings, R's draws.

#include "engine_hooks.h"
#include "one_shot.h"

namespace kelvor {

nuvik::IndexParams params_for_build(const std::string& build)
{
    nuvik::IndexParams params;
    if (build == "kdtree") {
        params = nuvik::KDTreeSingleIndexParams(1, true);
    } else if (build == "kmeans") {
        params = nuvik::KMeansIndexParams(2, 10, nuvik::CENTERS_RANDOM, 0.2f);
    } else if (build == "linear") {
        params = nuvik::LinearIndexParams();
    }
    return params;
}

void check_shapes(const Rcpp::NumericMatrix& query, const Rcpp::NumericMatrix& ref)
{
    if (ref.ncol() < query.ncol()) {
        throw Rcpp::exception(
            tfm::format("ref has %d columns but query has %d: ref needs at least as many "
                        "columns as query", ref.ncol(), query.ncol()).c_str());
    }
}

BuiltIndex::BuiltIndex(const Rcpp::NumericMatrix& ref, std::size_t cols, const std::string& build,
                       int cores, const char* call)
{
    const std::size_t n = ref.nrow();
    ref_rows.reset(new double[n * cols]);
    row_major_copy_into(ref, cols, ref_rows.get(), cores);
    const nuvik::IndexParams params = params_for_build(build);
    const BuildRequest request = {call, params, n, cols, nuvik::thread_request(cores)};
    build_in_memory(request, [&]() {
        // Owned by a member, so a failing build still releases the facade.
        index.reset(new nuvik::Index<nuvik::L2<double> >(
            nuvik::Matrix<double>(ref_rows.get(), n, cols), params));
        nuvik::NNIndex<nuvik::L2<double> >* engine = index->getIndex();
        typedef nuvik::KDTreeSingleIndex<nuvik::L2<double> > KDTree;
        // The cores first: the handover's check of the rows uses them.
        engine->setBuildCores(cores);
        if (KDTree* tree = dynamic_cast<KDTree*>(engine)) {
            tree->adoptDataset(ref_rows.get());
            ref_rows.release();
        }
        index->buildIndex();
    });
}

nuvik::SearchParams entry_search_params(int checks, int cores, int max_neighbors)
{
    nuvik::SearchParams params(checks, 0.0f, true);
    params.max_neighbors = max_neighbors;
    params.use_heap = nuvik::TRISTATE_UNDEFINED;
    params.cores = cores;
    params.reserved_flag = false;
    return params;
}

DrawScope::DrawScope(const std::string& build)
{
    if (build == "kmeans") scope_.reset(new Rcpp::RNGScope());
}

// (The members are initialised in the order they are declared.)
KnnArgs::KnnArgs(SEXP refSEXP, SEXP kSEXP, SEXP buildSEXP, SEXP coresSEXP, SEXP checksSEXP)
    : checks(Rcpp::as<int>(checksSEXP)), cores(Rcpp::as<int>(coresSEXP)),
      build(Rcpp::as<std::string>(buildSEXP)), draws(build), k(Rcpp::as<int>(kSEXP)), ref(refSEXP)
{
}

}  // namespace kelvor
