#ifndef KELVOR_TEST_HELPERS_H
#define KELVOR_TEST_HELPERS_H

// What the engine tests of every family ask of R and of exceptions, and the
// sentinel-filled output buffers that show which slots a search wrote.

#include "nuvik/instances.h"

#include <Rcpp.h>

#include <cstddef>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace test_helpers {

// The what() text of the exception f() raises, or "<no error>".
template <typename F>
std::string message_of(F f)
{
    try {
        f();
    } catch (std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

inline void set_seed(int s) { Rcpp::Function("set.seed")(s); }

// R's own uniform draws, from where the generator stands.
inline std::vector<double> r_runif(int n)
{
    return Rcpp::as<std::vector<double> >(Rcpp::Function("runif")(n));
}

// R's own uniform draws after set.seed(seed), for comparison with the engine's.
inline std::vector<double> r_runif(int seed, int n)
{
    set_seed(seed);
    return r_runif(n);
}

// The generator's state as R sees it in .Random.seed.
inline std::vector<int> rng_state()
{
    PutRNGstate();
    return Rcpp::as<std::vector<int> >(Rcpp::Environment::global_env()[".Random.seed"]);
}

// R's .Random.seed once f() has run from set.seed(seed).
template <typename F>
std::vector<int> seed_after(F f, int seed)
{
    set_seed(seed);
    f();
    return rng_state();
}

// Whether f() leaves R's generator exactly where `draws` uniforms would.
template <typename F>
bool draws_exactly(F f, int draws, int seed = 17)
{
    return seed_after(f, seed) == seed_after([&]() { r_runif(draws); }, seed);
}

// A path for a scratch file, from R's tempfile().
inline std::string temp_path()
{
    return Rcpp::as<std::string>(Rcpp::Function("tempfile")());
}

inline void write_file(const std::string& path, const std::vector<unsigned char>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!bytes.empty()) std::fwrite(&bytes[0], 1, bytes.size(), f);
    std::fclose(f);
}

// What output slots hold before a search; a slot that still holds them was
// not written.
const std::size_t SENTINEL = 777;
const double DSENTINEL = -7.0;

// A row of neighbours as (distance, index) pairs.
typedef std::vector<std::pair<double, std::size_t> > Pairs;

inline Pairs P(std::initializer_list<std::pair<double, std::size_t> > l) { return Pairs(l); }

// Output views of a k-NN batch over buffers prefilled with the sentinels.
struct KnnOut {
    std::vector<std::size_t> idx;
    std::vector<double> dst;
    nuvik::Matrix<std::size_t> indices;
    nuvik::Matrix<double> dists;
    KnnOut(std::size_t rows, std::size_t k)
        : idx(rows * k, SENTINEL), dst(rows * k, DSENTINEL),
          indices(idx.data(), rows, k), dists(dst.data(), rows, k) {}
    KnnOut(const KnnOut&) = delete;
    bool untouched() const
    {
        return idx == std::vector<std::size_t>(idx.size(), SENTINEL) &&
               dst == std::vector<double>(dst.size(), DSENTINEL);
    }
};

// The squared Euclidean distance one row at a time, with no early exit and
// no vector lanes: an index over it makes the answers of the plain sums,
// for the fast paths of nuvik::L2 to be compared with bit for bit.
struct PlainL2 {
    typedef double ElementType;
    typedef double ResultType;

    template <typename Iterator1, typename Iterator2>
    double operator()(Iterator1 a, Iterator2 b, std::size_t size, double = -1) const
    {
        return nuvik::L2<double>()(a, b, size);
    }
    template <typename Rows>
    void to_each(const double* a, Rows row, int n, std::size_t size, double* out) const
    {
        for (int j = 0; j < n; ++j) out[j] = (*this)(a, row(j), size);
    }
    template <typename U, typename V>
    double accum_dist(const U& a, const V& b, int) const
    {
        return (a - b) * (a - b);
    }
    static bool beyondBall(double bsq, double rsq, double wsq)
    {
        return nuvik::L2<double>::beyondBall(bsq, rsq, wsq);
    }
    nuvik::nuvik_distance_t recorded() const { return nuvik::DISTANCE_L2; }
};

}  // namespace test_helpers

#endif
