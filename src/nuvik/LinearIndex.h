#ifndef NUVIK_LINEAR_INDEX_H
#define NUVIK_LINEAR_INDEX_H

// The exhaustive scan, the oracle of the tests. Stands on the index base
// and includes no kind.

#include "nn_index.h"

namespace nuvik {

// Exhaustive scan: no structure; every query measures every live point.
template <typename Distance>
class LinearIndex : public NNIndex<Distance> {
public:
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;
    typedef NNIndex<Distance> BaseClass;

    LinearIndex(const Matrix<ElementType>& dataset,
                const IndexParams& params = LinearIndexParams(),
                Distance d = Distance())
        : BaseClass(params, d)
    {
        this->setDataset(dataset);
    }

    LinearIndex(const LinearIndex& other) : BaseClass(other) {}

    BaseClass* clone() const { return new LinearIndex(*this); }

    nuvik_algorithm_t getType() const { return INDEX_LINEAR; }
    int usedMemory() const { return 0; }

    // New points are scanned from the next query on; never rebuilds.
    void addPoints(const Matrix<ElementType>& points, float /*rebuild_threshold*/ = 2)
    {
        // The scan reads veclen_ coordinates from each row, so a narrower row would be read past
        // its end.
        NUVIK_CHECK(points.cols == this->veclen_);
        this->extendDataset(points);
    }

    // The file holds the header and the common part only.
    void saveIndex(FILE* stream) { this->template saveAs<LinearIndex>(stream); }
    void loadIndex(FILE* stream) { this->template loadAs<LinearIndex>(stream); }

    // The search parameters are ignored, so `checks` does not limit the scan. No bound is passed
    // to distance_, so L2 sums all coordinates without an early exit.
    void findNeighbors(ResultSet<DistanceType>& result, const ElementType* vec,
                       const SearchParams& /*searchParams*/) const
    {
        const std::size_t n = this->points_.size();
        if (this->removed_) {
            for (std::size_t i = 0; i < n; ++i) {
                // A removed point keeps its slot: with three points and number 1 removed,
                // positions 0 and 2 are offered, not renumbered.
                if (this->removed_points_.test(i)) continue;
                result.addPoint(this->distance_(this->points_[i], vec, this->veclen_), i);
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                result.addPoint(this->distance_(this->points_[i], vec, this->veclen_), i);
            }
        }
    }

protected:
    void buildIndexImpl() {}
    void freeIndex() {}
};

}  // namespace nuvik

#endif
