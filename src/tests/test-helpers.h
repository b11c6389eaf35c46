#ifndef KELVOR_TEST_HELPERS_H
#define KELVOR_TEST_HELPERS_H

// What the engine tests of every family ask of R and of exceptions.

#include <Rcpp.h>

#include <exception>
#include <string>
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

}  // namespace test_helpers

#endif
