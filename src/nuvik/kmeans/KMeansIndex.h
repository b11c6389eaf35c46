#ifndef NUVIK_KMEANSINDEX_H
#define NUVIK_KMEANSINDEX_H

// The k-means tree index: its settings, the NNIndex overrides and the file
// part. The tree, its build, its search and its nodes' file records are in
// the kmeans_*.h files beside it, which never include this one.

#include <climits>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "../nn_index.h"
#include "CenterChooser.h"
#include "kmeans_build.h"
#include "kmeans_file.h"
#include "kmeans_search.h"
#include "kmeans_tree.h"

namespace nuvik {

// Hierarchical k-means tree: every inner node splits its points into
// branching_ clusters by a few Lloyd iterations from chosen centres; a
// cluster of fewer than branching_ points is a leaf. Each node keeps its
// centre, radius (largest squared distance of its points from the centre)
// and variance (mean squared distance). All random draws happen in the
// chooser, at build or insertion time; searches draw nothing.
//
// Building, copying, releasing and searching walk the tree with explicit
// stacks, so a degenerate tree (many coincident points with k-means++
// centres peel off one point per level) cannot exhaust the C stack.
template <typename Distance>
class KMeansIndex : public NNIndex<Distance> {
public:
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;
    typedef NNIndex<Distance> BaseClass;

    KMeansIndex(const Matrix<ElementType>& dataset,
                const IndexParams& params = KMeansIndexParams(), Distance d = Distance())
        : BaseClass(params, d), branching_(32), iterations_(11), centers_init_(CENTERS_RANDOM),
          cb_index_(0.4f), root_node_(nullptr), memory_counter_(0), chooser_(nullptr)
    {
        branching_ = get_param(params, "branching", 32);
        iterations_ = get_param(params, "iterations", 11);
        if (iterations_ < 0) iterations_ = INT_MAX;
        centers_init_ = get_param(params, "centers_init", CENTERS_RANDOM);
        cb_index_ = get_param(params, "cb_index", 0.4f);
        chooser_ = createCenterChooser<Distance>(centers_init_, this->points_, this->veclen_,
                                                 this->distance_);
        this->setDataset(dataset);
    }

    KMeansIndex(const KMeansIndex& other)
        : BaseClass(other), branching_(other.branching_), iterations_(other.iterations_),
          centers_init_(other.centers_init_), cb_index_(other.cb_index_), root_node_(nullptr),
          memory_counter_(other.memory_counter_), chooser_(nullptr)
    {
        // The copy's chooser reads the copy's own point table.
        chooser_ = createCenterChooser<Distance>(centers_init_, this->points_, this->veclen_,
                                                 this->distance_);
        try {
            nodes_.copyTree(root_node_, other.root_node_, this->points_, this->veclen_);
        } catch (...) {
            nodes_.releaseTree(root_node_);
            delete chooser_;
            throw;
        }
    }

    virtual ~KMeansIndex()
    {
        delete chooser_;
        nodes_.releaseTree(root_node_);
    }

    BaseClass* clone() const { return new KMeansIndex(*this); }

    nuvik_algorithm_t getType() const { return INDEX_KMEANS; }

    // Pool bytes plus every centre array ever made by a build or an insertion
    // (memory_counter_ never decreases, also across rebuilds). The pool holds
    // the centres too, beside their nodes; they count once, in memory_counter_.
    int usedMemory() const
    {
        return nodes_.poolBytesWithoutCentres() + memory_counter_;
    }

    void saveIndex(FILE* stream) { this->template saveAs<KMeansIndex>(stream); }

    void loadIndex(FILE* stream)
    {
        freeIndex();
        this->template loadAs<KMeansIndex>(stream);
    }

    // The kind's part of a saved index, after the common part: settings,
    // then the nodes.
    template <typename Archive>
    void serialize(Archive& ar)
    {
        if (!Archive::is_loading && root_node_ == nullptr) {
            throw NUVIKException("An index must be built before it is saved");
        }
        const std::size_t file_bytes = kmeans::file_bytes_of(ar);
        BaseClass::serialize(ar);
        ar & branching_ & iterations_ & memory_counter_ & cb_index_ & centers_init_;
        if (Archive::is_loading) {
            serialization::require_valid(branching_ >= 2, "the branching factor is below 2");
            replaceChooserFromFile(chooser_, centers_init_, this->points_, this->veclen_,
                                   this->distance_);
        }
        kmeans::TreeFile<Distance>{nodes_, root_node_, this->points_, this->size_, this->veclen_,
                                   branching_, this->distance_, file_bytes,
                                   this->removed_ ? &this->removed_points_ : nullptr}
            .serializeTree(ar);
        if (Archive::is_loading) {
            // usedMemory adds it to the pool's bytes as an int.
            serialization::require_valid(
                memory_counter_ >= 0 && memory_counter_ <= nodes_.roomAbovePool(),
                "the memory count is out of range");
            this->index_params_["branching"] = branching_;
            this->index_params_["iterations"] = iterations_;
            this->index_params_["centers_init"] = centers_init_;
            this->index_params_["cb_index"] = cb_index_;
        }
    }

    // Inserts the rows one by one, or rebuilds once size_ exceeds
    // rebuild_threshold times the size at the last build (in float).
    void addPoints(const Matrix<ElementType>& points, float rebuild_threshold = 2)
    {
        const std::size_t old_size = this->size_;
        if (this->appendPoints(points, rebuild_threshold)) return;
        // Not built yet: the next build covers the new rows.
        if (root_node_ == nullptr) return;
        kmeans::Builder<Distance> builder = treeBuilder();
        for (std::size_t i = 0; i < points.rows; ++i) {
            DistanceType d = this->distance_(root_node_->center, this->points_[old_size + i],
                                             this->veclen_);
            builder.addPointToTree(root_node_, old_size + i, d);
        }
    }

    void findNeighbors(ResultSet<DistanceType>& result, const ElementType* vec,
                       const SearchParams& searchParams) const
    {
        const kmeans::Walk<Distance> walk = {root_node_, this->veclen_, this->size_, branching_,
                                             cb_index_, this->distance_, this->removed_points_};
        if (this->removed_) {
            walk.template findNeighborsWithRemoved<true>(result, vec, searchParams);
        } else {
            walk.template findNeighborsWithRemoved<false>(result, vec, searchParams);
        }
    }

protected:
    typedef kmeans::NodeStore<Distance> NodeStore;
    typedef typename NodeStore::PointInfo PointInfo;
    typedef typename NodeStore::ChildList ChildList;
    typedef typename NodeStore::Node Node;
    typedef typename NodeStore::NodePtr NodePtr;

    void buildIndexImpl()
    {
        if (branching_ < 2) throw NUVIKException("Branching factor must be at least 2");
        const int n = static_cast<int>(this->size_);
        std::vector<int> indices(n);
        for (int i = 0; i < n; ++i) indices[i] = i;
        root_node_ = nodes_.newRecords(1, this->veclen_);
        kmeans::Builder<Distance> builder = treeBuilder();
        builder.computeNodeStatistics(root_node_, indices);
        builder.computeClustering(root_node_, indices.data(), n, thread_request(this->buildCores()));
    }

    void freeIndex() { nodes_.releaseTree(root_node_); }

private:
    // The build's view of this index; it raises memory_counter_.
    kmeans::Builder<Distance> treeBuilder()
    {
        return kmeans::Builder<Distance>{nodes_, this->points_, this->veclen_, this->distance_,
                                         *chooser_, branching_, iterations_, memory_counter_};
    }

    KMeansIndex& operator=(const KMeansIndex&);

protected:
    int branching_;
    int iterations_;                    // negative settings are stored as INT_MAX
    nuvik_centers_init_t centers_init_;
    float cb_index_;                    // weight of a cluster's variance in the search
    NodePtr root_node_;
    NodeStore nodes_;                   // root_node_ and every node below it
    int memory_counter_;                // centre bytes ever allocated; never decreases
    CenterChooser<Distance>* chooser_;  // owned; reads this index's points_
};

}  // namespace nuvik

#endif
