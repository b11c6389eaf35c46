#ifndef NUVIK_KDTREESINGLEINDEX_H
#define NUVIK_KDTREESINGLEINDEX_H

#include "../allocator.h"
#include "../heap.h"
#include "../nn_index.h"
#include "../random.h"

namespace nuvik {

// Placeholder until the kind is written.
template <typename Distance>
class KDTreeSingleIndex : public NNIndex<Distance> {
public:
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;
    typedef NNIndex<Distance> BaseClass;

    KDTreeSingleIndex(const Matrix<ElementType>& dataset, const IndexParams& params = IndexParams(),
         Distance d = Distance())
        : BaseClass(params, d)
    {
        this->setDataset(dataset);
    }

    BaseClass* clone() const { return new KDTreeSingleIndex(*this); }
    nuvik_algorithm_t getType() const { return INDEX_LINEAR; }
    int usedMemory() const { return 0; }
    void saveIndex(FILE*) { throw NUVIKException("Functionality not supported by this index"); }
    void loadIndex(FILE*) { throw NUVIKException("Functionality not supported by this index"); }
    void findNeighbors(ResultSet<DistanceType>&, const ElementType*, const SearchParams&) const {}

protected:
    void buildIndexImpl() { throw NUVIKException("Unknown index type"); }
    void freeIndex() {}
};

}  // namespace nuvik

#endif
