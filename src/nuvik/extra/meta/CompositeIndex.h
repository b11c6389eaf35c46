#ifndef NUVIK_COMPOSITE_INDEX_H
#define NUVIK_COMPOSITE_INDEX_H

// The composite index: a forest and a k-means tree over the same points,
// searched into one collector. A kind made of kinds: below the factory.

#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "../../kmeans/KMeansIndex.h"
#include "../../nn_index.h"
#include "../KDTreeIndex.h"

namespace nuvik {

// A sub-index of the composite: the kind itself, able to tell the id of one
// of its positions.
template <template <typename> class Kind, typename Distance>
class CompositePart : public Kind<Distance> {
public:
    CompositePart(const Matrix<typename Distance::ElementType>& dataset, const IndexParams& params,
                  Distance d)
        : Kind<Distance>(dataset, params, d) {}

    bool hasIds() const { return this->removed_; }
    std::size_t idOf(std::size_t position) const { return this->ids_[position]; }

    // What the two parts must agree on besides their ids.
    std::size_t sizeAtBuild() const { return this->size_at_build_; }
    const typename Distance::ElementType* row(std::size_t position) const
    {
        return this->points_[position];
    }

    // What a failed load leaves: no structure and no points.
    void discard()
    {
        this->freeIndex();
        this->forgetPoints();
    }
};

// Offers a part's candidates to a collector under their ids.
template <typename Part, typename DistanceType>
class IdResultSet : public ResultSet<DistanceType> {
public:
    IdResultSet(ResultSet<DistanceType>& result, const Part& part) : result_(result), part_(part) {}
    bool full() const { return result_.full(); }
    DistanceType worstDist() const { return result_.worstDist(); }
    void addPoint(DistanceType dist, std::size_t index) { result_.addPoint(dist, part_.idOf(index)); }

private:
    ResultSet<DistanceType>& result_;
    const Part& part_;
};

// A k-means tree and a randomized k-d forest over the same points, each
// reading the keys it knows from the one parameter map; every query
// searches both into one collector, so a point both find is listed twice.
// Points, removals and builds go to both, which therefore give each point
// the same id; the composite's own point table stays empty and results are
// reported as those ids, also once a rebuild has moved the points.
//
// While the two are being built, loaded or take new points, their trees are
// incomplete: a build, a load or an addition that fails or is interrupted
// leaves the composite refusing searches, additions, copies and saving
// until it is built again.
//
// Its saved file is the tree's complete file followed by the forest's, with
// nothing of its own: the facade loads it as the k-means tree alone.
template <typename Distance>
class CompositeIndex : public NNIndex<Distance> {
public:
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;
    typedef NNIndex<Distance> BaseClass;
    typedef CompositePart<KMeansIndex, Distance> KMeansPart;
    typedef CompositePart<KDTreeIndex, Distance> KDTreePart;

    // The forest is made first, then the tree.
    CompositeIndex(const Matrix<ElementType>& inputData, const IndexParams& params,
                   Distance d = Distance())
        : BaseClass(params, d), kmeans_index_(nullptr), kdtree_index_(nullptr), complete_(true)
    {
        std::unique_ptr<KDTreePart> kdtree(new KDTreePart(inputData, params, d));
        kmeans_index_ = new KMeansPart(inputData, params, d);
        kdtree_index_ = kdtree.release();
    }

    CompositeIndex(const CompositeIndex& other)
        : BaseClass(other), kmeans_index_(nullptr), kdtree_index_(nullptr), complete_(true)
    {
        requireComplete(other);
        std::unique_ptr<KMeansPart> kmeans(new KMeansPart(*other.kmeans_index_));
        kdtree_index_ = new KDTreePart(*other.kdtree_index_);
        kmeans_index_ = kmeans.release();
    }

    virtual ~CompositeIndex()
    {
        delete kdtree_index_;
        delete kmeans_index_;
    }

    BaseClass* clone() const { return new CompositeIndex(*this); }

    nuvik_algorithm_t getType() const { return INDEX_COMPOSITE; }

    std::size_t veclen() const { return kdtree_index_->veclen(); }
    std::size_t size() const { return kdtree_index_->size(); }
    // Kept to 32 bits, as each part's.
    int usedMemory() const
    {
        return static_cast<int>(static_cast<unsigned int>(kmeans_index_->usedMemory()) +
                                static_cast<unsigned int>(kdtree_index_->usedMemory()));
    }

    // The tree's stream, then the forest's. A "save_dataset" set on the
    // composite is the parts'.
    void saveIndex(FILE* stream)
    {
        requireComplete(*this);
        if (this->index_params_.count("save_dataset")) {
            const bool save = get_param<bool>(this->index_params_, "save_dataset");
            kmeans_index_->setSaveDataset(save);
            kdtree_index_->setSaveDataset(save);
        }
        kmeans_index_->saveIndex(stream);
        kdtree_index_->saveIndex(stream);
    }

    // Each part checks its own stream; then both must hold the same points
    // under the same ids, since searches report the tree's ids and the
    // forest's rows alike. A failure leaves neither part anything.
    void loadIndex(FILE* stream)
    {
        complete_ = false;
        try {
            kmeans_index_->loadIndex(stream);
            kdtree_index_->loadIndex(stream);
            serialization::require_valid(partsAgree(),
                                         "the two parts of the composite index do not hold the same points");
        } catch (...) {
            kmeans_index_->discard();
            kdtree_index_->discard();
            throw;
        }
        complete_ = true;
    }

    // The parts, for callers that read their state (ids, parameters).
    const KMeansPart& kmeansIndex() const { return *kmeans_index_; }
    const KDTreePart& kdtreeIndex() const { return *kdtree_index_; }

    // The tree, then the forest.
    void buildIndex()
    {
        complete_ = false;
        shareBuildCores();
        kmeans_index_->buildIndex();
        kdtree_index_->buildIndex();
        complete_ = true;
    }

    // Both are rebuilt over the new dataset.
    void buildIndex(const Matrix<ElementType>& dataset)
    {
        complete_ = false;
        shareBuildCores();
        kmeans_index_->buildIndex(dataset);
        kdtree_index_->buildIndex(dataset);
        complete_ = true;
    }

    // Both take the rows, each rebuilding past the threshold. If the first
    // fails, the second still takes the rows (without rebuilding) so that
    // the two keep giving the same ids.
    void addPoints(const Matrix<ElementType>& points, float rebuild_threshold = 2)
    {
        requireComplete(*this);
        NUVIK_CHECK(points.cols == veclen());
        complete_ = false;
        shareBuildCores();
        try {
            kmeans_index_->addPoints(points, rebuild_threshold);
        } catch (...) {
            kdtree_index_->addPoints(points, 0);
            throw;
        }
        kdtree_index_->addPoints(points, rebuild_threshold);
        complete_ = true;
    }

    void removePoint(std::size_t id)
    {
        kmeans_index_->removePoint(id);
        kdtree_index_->removePoint(id);
    }

    // The parts hold the points; the composite's own table is empty.
    ElementType* getPoint(std::size_t id) { return kdtree_index_->getPoint(id); }

    int knnSearch(const Matrix<ElementType>& queries, Matrix<std::size_t>& indices,
                  Matrix<DistanceType>& dists, std::size_t knn,
                  const SearchParams& params) const
    {
        requireComplete(*this);
        return BaseClass::knnSearch(queries, indices, dists, knn, params);
    }

    // Ids, not positions: the composite's own table never has removals, so
    // the drivers pass them on as they come.
    void findNeighbors(ResultSet<DistanceType>& result, const ElementType* vec,
                       const SearchParams& searchParams) const
    {
        requireComplete(*this);
        searchPart(*kmeans_index_, result, vec, searchParams);
        searchPart(*kdtree_index_, result, vec, searchParams);
    }

protected:
    void freeIndex() {}
    void buildIndexImpl() {}

    // The parts build on the threads asked of the composite (their trees
    // do not depend on the count).
    void shareBuildCores()
    {
        kmeans_index_->setBuildCores(this->buildCores());
        kdtree_index_->setBuildCores(this->buildCores());
    }

private:
    static void requireComplete(const CompositeIndex& index)
    {
        if (!index.complete_) {
            throw NUVIKException("The composite index is incomplete: its last build, load or "
                                 "addition did not finish; build it again");
        }
    }

    // Same ids, removals, size at the last build and coordinates.
    bool partsAgree() const
    {
        std::vector<std::size_t> tree_ids, forest_ids;
        std::vector<bool> tree_removed, forest_removed;
        if (kmeans_index_->idRecord(tree_ids, tree_removed) !=
                kdtree_index_->idRecord(forest_ids, forest_removed) ||
            tree_ids != forest_ids || tree_removed != forest_removed ||
            kmeans_index_->veclen() != kdtree_index_->veclen() ||
            kmeans_index_->sizeAtBuild() != kdtree_index_->sizeAtBuild()) {
            return false;
        }
        const std::size_t bytes = kmeans_index_->veclen() * sizeof(ElementType);
        for (std::size_t p = 0; p < tree_ids.size(); ++p) {
            const ElementType* a = kmeans_index_->row(p);
            const ElementType* b = kdtree_index_->row(p);
            if (a != b && std::memcmp(a, b, bytes) != 0) return false;
        }
        return true;
    }

    template <typename Part>
    static void searchPart(const Part& part, ResultSet<DistanceType>& result,
                           const ElementType* vec, const SearchParams& searchParams)
    {
        if (!part.hasIds()) {
            part.findNeighbors(result, vec, searchParams);
            return;
        }
        IdResultSet<Part, DistanceType> ids(result, part);
        part.findNeighbors(ids, vec, searchParams);
    }

    CompositeIndex& operator=(const CompositeIndex&);

    KMeansPart* kmeans_index_;   // owned
    KDTreePart* kdtree_index_;   // owned
    bool complete_;              // false while (or since) the parts were left half made
};

}  // namespace nuvik

#endif
