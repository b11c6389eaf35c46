#ifndef NUVIK_PARAMS_H
#define NUVIK_PARAMS_H

// Search settings (SearchParams), the parameter map (IndexParams) with its
// typed lookups, and the builders of the three entry kinds' maps. Includes only core/.

#include <map>
#include <ostream>
#include <string>

#include "any.h"
#include "defines.h"
#include "general.h"

namespace nuvik {

// Settings of one batch of queries.
struct SearchParams {
    SearchParams(int checks_ = 32, float eps_ = 0.0f, bool sorted_ = true)
        : checks(checks_), eps(eps_), sorted(sorted_), max_neighbors(-1),
          use_heap(TRISTATE_UNDEFINED), cores(1), reserved_flag(false) {}

    int checks;                 // budget of an approximate search; -1 exact
    float eps;                  // slack of the k-d tree searches (factor 1 + eps)
    bool sorted;                // sort collectors that do not keep order
    int max_neighbors;          // radius search: 0 count only, < 0 no cap
    nuvik_tristate_t use_heap;  // k-NN search: which collector
    int cores;                  // threads of the query loop; 0 = runtime default
    bool reserved_flag;         // read by nothing
};

inline std::ostream& operator<<(std::ostream& out, const SearchParams& p)
{
    out << "SearchParams(checks=" << p.checks << ", eps=" << p.eps
        << ", sorted=" << p.sorted << ", max_neighbors=" << p.max_neighbors
        << ", use_heap=" << static_cast<int>(p.use_heap) << ", cores=" << p.cores << ")";
    return out;
}

typedef std::map<std::string, any> IndexParams;

// Typed lookup with no default: a missing key is a reported failure.
template <typename T>
T get_param(const IndexParams& params, std::string name)
{
    IndexParams::const_iterator it = params.find(name);
    if (it == params.end()) {
        throw NUVIKException(std::string("Missing parameter '") + name +
                             std::string("' in the parameters given"));
    }
    return it->second.value_as<T>();
}

// Typed lookup with a default for a missing key; a value held under another
// type is refused all the same.
template <typename T>
T get_param(const IndexParams& params, std::string name, const T& default_value)
{
    IndexParams::const_iterator it = params.find(name);
    if (it == params.end()) return default_value;
    return it->second.value_as<T>();
}

struct LinearIndexParams : public IndexParams {
    LinearIndexParams() { (*this)["algorithm"] = INDEX_LINEAR; }
};

struct KDTreeSingleIndexParams : public IndexParams {
    KDTreeSingleIndexParams(int leaf_max_size = 10, bool reorder = true)
    {
        (*this)["algorithm"] = INDEX_KDTREE_SINGLE;
        (*this)["leaf_max_size"] = leaf_max_size;
        (*this)["reorder"] = reorder;
    }
};

struct KMeansIndexParams : public IndexParams {
    KMeansIndexParams(int branching = 32, int iterations = 11,
                      nuvik_centers_init_t centers_init = CENTERS_RANDOM,
                      float cb_index = 0.2f)
    {
        (*this)["algorithm"] = INDEX_KMEANS;
        (*this)["branching"] = branching;
        (*this)["iterations"] = iterations;
        (*this)["centers_init"] = centers_init;
        (*this)["cb_index"] = cb_index;
    }
};

}  // namespace nuvik

#endif
