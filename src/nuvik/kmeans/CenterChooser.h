#ifndef NUVIK_CENTERCHOOSER_H
#define NUVIK_CENTERCHOOSER_H

// Choosers of the initial centres of one clustering split. They draw on R's
// generator (random.h), so they run only at build or insertion time, on R's
// thread.

#include <cstddef>
#include <vector>

#include "../core/defines.h"
#include "../io/serialization.h"
#include "../core/general.h"
#include "../core/random.h"

namespace nuvik {

// A chooser reads rows through the owning index's own point table and
// dimension (held by pointer, not copied), so it always sees the index's
// current points at their current positions: after a rebuild that dropped
// removed points, after points were appended, and in a clone (which gives
// its chooser its own table).
template <typename Distance>
class CenterChooser {
public:
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;

    CenterChooser(const std::vector<ElementType*>& points, const std::size_t& veclen,
                  Distance d = Distance())
        : points_(&points), veclen_(&veclen), distance_(d) {}

    virtual ~CenterChooser() {}

    // Picks up to k centres among the candidates indices[0 .. indices_length-1]:
    // writes the chosen point indices (values of `indices`) to centers[0 ..
    // centers_length-1]; centers has room for k entries.
    virtual void operator()(int k, int* indices, int indices_length, int* centers,
                            int& centers_length) = 0;

protected:
    const ElementType* row(int index) const { return (*points_)[index]; }

    DistanceType dist(int a, int b) const { return distance_(row(a), row(b), *veclen_); }

    const std::vector<ElementType*>* points_;
    const std::size_t* veclen_;
    Distance distance_;
};

// Distinct points of a random permutation of the candidates; a candidate
// within 1e-16 (squared) of an accepted centre is skipped.
template <typename Distance>
class RandomCenterChooser : public CenterChooser<Distance> {
public:
    typedef CenterChooser<Distance> Base;

    RandomCenterChooser(const std::vector<typename Base::ElementType*>& points,
                        const std::size_t& veclen, Distance d = Distance())
        : Base(points, veclen, d) {}

    void operator()(int k, int* indices, int indices_length, int* centers, int& centers_length)
    {
        UniqueRandom r(indices_length);
        if (k <= 0) {
            centers_length = 0;
            return;
        }
        int index;
        for (index = 0; index < k; ++index) {
            bool duplicate = true;
            while (duplicate) {
                duplicate = false;
                int rnd = r.next();
                if (rnd < 0) {
                    centers_length = index;
                    return;
                }
                centers[index] = indices[rnd];
                // Every accepted centre is compared, with no early exit.
                for (int j = 0; j < index; ++j) {
                    if (this->dist(centers[index], centers[j]) < 1e-16) duplicate = true;
                }
            }
        }
        centers_length = index;
    }
};

// Farthest-first traversal from one random candidate; stops early once every
// candidate coincides with a chosen centre.
template <typename Distance>
class GonzalesCenterChooser : public CenterChooser<Distance> {
public:
    typedef CenterChooser<Distance> Base;
    typedef typename Base::DistanceType DistanceType;

    GonzalesCenterChooser(const std::vector<typename Base::ElementType*>& points,
                          const std::size_t& veclen, Distance d = Distance())
        : Base(points, veclen, d) {}

    void operator()(int k, int* indices, int indices_length, int* centers, int& centers_length)
    {
        int n = indices_length;
        int rnd = randomIndex(n);
        NUVIK_CHECK(rnd >= 0 && rnd < n);
        centers[0] = indices[rnd];

        int index;
        for (index = 1; index < k; ++index) {
            int best_index = -1;
            DistanceType best_val = 0;
            for (int j = 0; j < n; ++j) {
                DistanceType d = this->dist(centers[0], indices[j]);
                for (int i = 1; i < index; ++i) {
                    DistanceType tmp = this->dist(centers[i], indices[j]);
                    if (tmp < d) d = tmp;
                }
                if (d > best_val) {
                    best_val = d;
                    best_index = j;
                }
            }
            if (best_index == -1) break;
            centers[index] = indices[best_index];
        }
        centers_length = index;
    }
};

// k-means++ seeding: each further centre is drawn with probability
// proportional to its squared distance from the nearest chosen one. There is
// no test for repeats: with a zero potential position 0 is chosen again.
template <typename Distance>
class KMeansppCenterChooser : public CenterChooser<Distance> {
public:
    typedef CenterChooser<Distance> Base;
    typedef typename Base::DistanceType DistanceType;

    KMeansppCenterChooser(const std::vector<typename Base::ElementType*>& points,
                          const std::size_t& veclen, Distance d = Distance())
        : Base(points, veclen, d) {}

    void operator()(int k, int* indices, int indices_length, int* centers, int& centers_length)
    {
        int n = indices_length;
        std::vector<DistanceType> closest(n > 0 ? n : 0);

        int index = randomIndex(n);
        NUVIK_CHECK(index >= 0 && index < n);
        centers[0] = indices[index];

        DistanceType current_pot = 0;
        for (int i = 0; i < n; ++i) {
            closest[i] = this->dist(indices[i], indices[index]);
            current_pot += closest[i];
        }
        if (k <= 1) {
            centers_length = 1;
            return;
        }

        for (int center_count = 1; center_count < k; ++center_count) {
            DistanceType rand_val = randomReal(current_pot);
            for (index = 0; index < n - 1; ++index) {
                if (closest[index] >= rand_val) break;
                rand_val -= closest[index];
            }
            // One pass gives both the new potential and the new distances.
            DistanceType new_pot = 0;
            for (int i = 0; i < n; ++i) {
                DistanceType d = this->dist(indices[i], indices[index]);
                if (closest[i] < d) d = closest[i];
                new_pot += d;
                closest[i] = d;
            }
            centers[center_count] = indices[index];
            current_pot = new_pot;
        }
        centers_length = k;
    }
};

// The chooser for a "centers_init" value; the caller owns it.
template <typename Distance>
CenterChooser<Distance>* createCenterChooser(
    nuvik_centers_init_t method, const std::vector<typename Distance::ElementType*>& points,
    const std::size_t& veclen, Distance d = Distance())
{
    switch (method) {
    case CENTERS_RANDOM:
        return new RandomCenterChooser<Distance>(points, veclen, d);
    case CENTERS_GONZALES:
        return new GonzalesCenterChooser<Distance>(points, veclen, d);
    case CENTERS_KMEANSPP:
        return new KMeansppCenterChooser<Distance>(points, veclen, d);
    default:
        throw NUVIKException("Unknown algorithm for choosing initial centers.");
    }
}

// Puts in place of `chooser` the one for a "centers_init" read from an
// index file, where a method no chooser has means a damaged file.
template <typename Distance>
void replaceChooserFromFile(CenterChooser<Distance>*& chooser, nuvik_centers_init_t method,
                            const std::vector<typename Distance::ElementType*>& points,
                            const std::size_t& veclen, Distance d)
{
    serialization::require_valid(method == CENTERS_RANDOM || method == CENTERS_GONZALES ||
                                     method == CENTERS_KMEANSPP,
                                 "unknown method of choosing centres");
    CenterChooser<Distance>* loaded = createCenterChooser<Distance>(method, points, veclen, d);
    delete chooser;
    chooser = loaded;
}

}  // namespace nuvik

#endif
