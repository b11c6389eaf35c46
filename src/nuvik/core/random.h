#ifndef NUVIK_RANDOM_H
#define NUVIK_RANDOM_H

// Every random choice of the engine draws on R's uniform generator, on R's
// thread, inside the entries' random-number scope, so R's seed reproduces
// the index. Nothing here may be called from a parallel region.

#include <vector>

#include <R.h>
#include <Rmath.h>

namespace nuvik {

inline double host_uniform() { return Rf_runif(0.0, 1.0); }

// A random integer in [0, n).
inline int randomIndex(int n)
{
    return static_cast<int>(static_cast<double>(n) * host_uniform());
}

// A random real in [0, high).
inline double randomReal(double high)
{
    return host_uniform() * high + 0.0;
}

// A random permutation of 0 .. n-1, handed out value by value; all n - 1
// draws happen at construction.
class UniqueRandom {
public:
    explicit UniqueRandom(int n) : size_(n), next_pos_(0)
    {
        if (n > 0) {
            values_.resize(n);
            for (int i = 0; i < n; ++i) values_[i] = i;
            for (int i = 1; i < n; ++i) {
                int j = randomIndex(i + 1);
                std::swap(values_[i], values_[j]);
            }
        }
    }

    // The next value, or -1 once all n have been handed out.
    int next()
    {
        if (next_pos_ >= size_) return -1;
        return values_[next_pos_++];
    }

private:
    std::vector<int> values_;
    int size_;
    int next_pos_;
};

}  // namespace nuvik

#endif
