#ifndef NUVIK_NN_INDEX_H
#define NUVIK_NN_INDEX_H

// The index base: the interface IndexBase, and NNIndex with the point table,
// ids and removals, and the two parallel query drivers. Includes only core/,
// exec/ and io/, never a kind.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "core/DynamicBitset.h"
#include "core/Matrix.h"
#include "core/allocator.h"
#include "core/dist.h"
#include "io/serialization.h"
#include "core/general.h"
#include "exec/interrupt.h"
#include "exec/parallel.h"
#include "exec/progress.h"
#include "core/params.h"
#include "core/result_set.h"
#include "core/collector_dispatch.h"

namespace nuvik {

class IndexBase {
public:
    virtual ~IndexBase() {}
    virtual std::size_t veclen() const = 0;
    virtual std::size_t size() const = 0;
    virtual nuvik_algorithm_t getType() const = 0;
    virtual int usedMemory() const = 0;
    virtual IndexParams getParameters() const = 0;
    virtual void loadIndex(FILE* stream) = 0;
    virtual void saveIndex(FILE* stream) = 0;
};

// Base of every index kind: the point table, ids and removal, the parameter
// map and the two parallel query drivers. Searches work with positions
// (places in points_); ids equal positions until the first removePoint.
template <typename Distance>
class NNIndex : public IndexBase {
public:
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;

    NNIndex(const IndexParams& params, Distance d)
        : distance_(d), last_id_(0), size_(0), size_at_build_(0), veclen_(0),
          index_params_(params), removed_(false), removed_count_(0), data_ptr_(nullptr),
          build_cores_(1), stand_in_rows_(false) {}

    NNIndex(const NNIndex& other)
        : distance_(other.distance_), last_id_(other.last_id_), size_(other.size_),
          size_at_build_(other.size_at_build_), veclen_(other.veclen_),
          index_params_(other.index_params_), removed_(other.removed_),
          removed_points_(other.removed_points_), removed_count_(other.removed_count_),
          ids_(other.ids_), points_(other.points_), data_ptr_(nullptr),
          build_cores_(other.build_cores_), stand_in_rows_(other.stand_in_rows_)
    {
        if (other.data_ptr_) {
            data_ptr_ = new ElementType[size_ * veclen_];
            std::copy(other.data_ptr_, other.data_ptr_ + size_ * veclen_, data_ptr_);
            for (std::size_t i = 0; i < size_; ++i) points_[i] = data_ptr_ + i * veclen_;
        }
    }

    virtual ~NNIndex()
    {
        if (data_ptr_) delete[] data_ptr_;
    }

    virtual NNIndex* clone() const = 0;

    // A build that fails (memory, an interrupt) releases what it had made:
    // a half-built structure is never searched. It counts the points it
    // places in leaves, buildUnits() of them, for the host's progress.
    virtual void buildIndex()
    {
        freeIndex();
        cleanRemovedPoints();
        try {
            ProgressScope progress(buildUnits(), kPointsPlaced);
            buildIndexImpl();
        } catch (...) {
            freeIndex();
            throw;
        }
        size_at_build_ = size_;
    }

    // The points a build places, counted by the kind's build: one per point
    // and tree.
    virtual long long buildUnits() const { return static_cast<long long>(size_); }

    virtual void buildIndex(const Matrix<ElementType>& dataset)
    {
        setDataset(dataset);
        this->buildIndex();
    }

    virtual void addPoints(const Matrix<ElementType>& /*points*/, float /*rebuild_threshold*/ = 2)
    {
        throw NUVIKException("Functionality not supported by this index");
    }

    virtual void removePoint(std::size_t id)
    {
        if (!removed_) {
            // Made aside: a first removal that runs out of memory changes nothing.
            std::vector<std::size_t> ids(size_);
            for (std::size_t i = 0; i < size_; ++i) ids[i] = i;
            DynamicBitset removed_points(size_);
            ids_.swap(ids);
            removed_points_ = std::move(removed_points);
            last_id_ = size_;
            removed_ = true;
        }
        std::size_t point_index = positionOfId(id);
        if (point_index == std::numeric_limits<std::size_t>::max()) return;
        if (removed_points_.test(point_index)) return;
        removed_points_.set(point_index);
        ++removed_count_;
    }

    virtual ElementType* getPoint(std::size_t id)
    {
        std::size_t index = positionOfId(id);
        if (index == std::numeric_limits<std::size_t>::max()) return nullptr;
        return points_[index];
    }

    // Threads a build may use, as `cores` of a search: 0 leaves the choice
    // to the runtime. A build gives the same index whatever the count (the
    // random draws stay on the calling thread, in their order).
    void setBuildCores(int cores) { build_cores_ = cores; }
    int buildCores() const { return build_cores_; }

    std::size_t veclen() const { return veclen_; }
    std::size_t size() const { return size_ - removed_count_; }
    IndexParams getParameters() const { return index_params_; }

    // Whether saveIndex writes the points too ("save_dataset"); a kind that
    // keeps a copy of its own may decide otherwise.
    void setSaveDataset(bool save) { index_params_["save_dataset"] = save; }

    // For callers that keep their own record of ids: the id of the point at
    // each position and whether it is removed; returns how many ids were
    // ever given. Ids in no position were removed and dropped by a rebuild.
    std::size_t idRecord(std::vector<std::size_t>& ids, std::vector<bool>& removed) const
    {
        ids.resize(size_);
        removed.assign(size_, false);
        for (std::size_t i = 0; i < size_; ++i) {
            ids[i] = removed_ ? ids_[i] : i;
            removed[i] = removed_ && removed_points_.test(i);
        }
        return removed_ ? last_id_ : size_;
    }

    // k-NN driver. indices and dists: at least queries.rows rows and knn
    // columns. Row i receives the m <= knn neighbours found, nearest first,
    // as ids; columns m..knn-1 and rows past queries.rows keep what they held.
    // Returns the number of neighbours written over all queries (the largest
    // int when the total does not fit).
    virtual int knnSearch(const Matrix<ElementType>& queries, Matrix<std::size_t>& indices,
                          Matrix<DistanceType>& dists, std::size_t knn,
                          const SearchParams& params) const
    {
        checkKnnShapes(queries, indices, dists, knn);
        bool use_heap;
        if (params.use_heap == TRISTATE_UNDEFINED) {
            use_heap = knn > 250;
        } else {
            use_heap = params.use_heap == TRISTATE_TRUE;
        }
        const std::vector<int> order = knnOrder(queries, params);
        const int* in_order = order.empty() ? nullptr : order.data();
        if (use_heap) {
            return knnBatch(queries, indices, dists, knn, params,
                            [knn]() { return KNNResultSet2<DistanceType>(knn); }, in_order);
        }
        return knnBatch(queries, indices, dists, knn, params,
                        [knn]() { return KNNSimpleResultSet<DistanceType>(knn); }, in_order);
    }

    // The k-NN driver over the collectors that make() builds instead of
    // those knnSearch chooses, with its checks and outputs: for a caller
    // that wants each point once from a kind whose parts may each offer it.
    template <typename MakeCollector>
    int knnSearchWith(const Matrix<ElementType>& queries, Matrix<std::size_t>& indices,
                      Matrix<DistanceType>& dists, std::size_t knn, const SearchParams& params,
                      MakeCollector make) const
    {
        checkKnnShapes(queries, indices, dists, knn);
        return knnBatch(queries, indices, dists, knn, params, make);
    }

    // Radius driver: squared distances strictly below `radius` (widened from
    // float). max_neighbors 0 only counts and leaves both vectors untouched;
    // otherwise row i of both is set to exactly the neighbours kept, and the
    // outer vectors are grown to queries.rows. Returns the number found (the
    // largest int when the total does not fit).
    int radiusSearch(const Matrix<ElementType>& queries,
                     std::vector<std::vector<std::size_t> >& indices,
                     std::vector<std::vector<DistanceType> >& dists, float radius,
                     const SearchParams& params) const
    {
        NUVIK_CHECK(queries.cols == veclen());
        const int n = static_cast<int>(queries.rows);
        const DistanceType r = static_cast<DistanceType>(radius);

        if (params.max_neighbors == 0) {
            return saturate_count(for_each_query(n, params.cores,
                [r]() { return CountRadiusResultSet<DistanceType>(r); },
                [&](CountRadiusResultSet<DistanceType>& result, int i) {
                    result.clear();
                    findNeighbors(result, queries[i], params);
                    return result.size();
                }));
        }
        if (indices.size() < queries.rows) indices.resize(queries.rows);
        if (dists.size() < queries.rows) dists.resize(queries.rows);
        if (params.max_neighbors < 0) {
            return radiusBatch(queries, indices, dists, params,
                               [r]() { return RadiusResultSet<DistanceType>(r); });
        }
        const std::size_t cap = static_cast<std::size_t>(params.max_neighbors);
        return radiusBatch(queries, indices, dists, params,
                           [r, cap]() { return KNNRadiusResultSet<DistanceType>(r, cap); });
    }

    virtual void findNeighbors(ResultSet<DistanceType>& result, const ElementType* vec,
                               const SearchParams& searchParams) const = 0;

    // The header and the part of a saved index that every kind shares; each
    // kind's serialize runs this first, then handles its own part.
    template <typename Archive>
    void serialize(Archive& ar)
    {
        ar.setObject(this);
        IndexHeader header = make_index_header(getType(), size_, veclen_, distance_.recorded());
        ar & header;
        if (Archive::is_loading) {
            checkHeader(header);
            ar.setPoll(&check_interrupt);
        }

        const std::size_t given_rows = points_.size();
        const std::size_t given_cols = veclen_;
        ar & size_ & veclen_ & size_at_build_;
        bool save_dataset = false;
        if (!Archive::is_loading) {
            save_dataset = get_param(index_params_, "save_dataset", false);
            if (!save_dataset && points_.size() != size_) throw NUVIKException(noDataset());
        }
        ar & save_dataset;
        if (save_dataset) {
            serializeDataset(ar);
        } else if (Archive::is_loading) {
            if (given_rows != size_) throw NUVIKException(noDataset());
            if (given_cols != veclen_) {
                throw NUVIKException("Saved index does not contain the dataset and the dataset "
                                     "provided does not have its dimension.");
            }
        }
        // Kinds number dimensions with int and size records by the
        // dimension: it is bounded before any of them, also with no points.
        serialization::require_valid(!Archive::is_loading || veclen_ <= kMaxVeclen,
                                     "the dimension is too large");

        ar & last_id_ & ids_ & removed_;
        if (removed_) {
            ar & removed_points_;
        } else if (Archive::is_loading) {
            removed_points_ = DynamicBitset();
        }
        ar & removed_count_;
        if (Archive::is_loading) {
            checkRemovalState();
            index_params_["algorithm"] = getType();
            // Saved again, the index keeps the points it was loaded with.
            index_params_["save_dataset"] = save_dataset;
        }
    }

protected:
    // saveIndex / loadIndex of a kind: its serialize over an archive on the
    // stream, which stays open. A failed load leaves no points and no
    // structure (the kind's freeIndex), so nothing half-read is searched.
    template <typename Kind>
    void saveAs(FILE* stream)
    {
        serialization::SaveArchive ar(stream);
        static_cast<Kind*>(this)->serialize(ar);
        ar.flush();
    }

    template <typename Kind>
    void loadAs(FILE* stream)
    {
        try {
            serialization::LoadArchive ar(stream);
            static_cast<Kind*>(this)->serialize(ar);
        } catch (...) {
            freeIndex();
            forgetPoints();
            throw;
        }
    }

    virtual void freeIndex() = 0;
    virtual void buildIndexImpl() = 0;

    // The order in which knnSearch takes its queries, a permutation of their
    // rows; empty (the default): as they come. A kind may put queries that
    // meet the same parts of its structure next to each other, for the
    // caches' sake: each query keeps its own answer and output row.
    virtual std::vector<int> knnOrder(const Matrix<ElementType>& /*queries*/,
                                      const SearchParams& /*params*/) const
    {
        return std::vector<int>();
    }

    // Attach exactly the rows of `dataset`, resetting the removal state.
    void setDataset(const Matrix<ElementType>& dataset)
    {
        size_ = dataset.rows;
        veclen_ = dataset.cols;
        last_id_ = 0;
        ids_.clear();
        removed_points_.reset();
        removed_ = false;
        removed_count_ = 0;
        std::vector<ElementType*> table;
        reserve_large(table, size_);
        for (std::size_t i = 0; i < size_; ++i) table.push_back(dataset[i]);
        points_.swap(table);
        stand_in_rows_ = dataset.stride == 0 && dataset.cols > 0;
    }

    // Whether the coordinates of the points may be read. Not while the
    // index stands over a table whose rows all start at one place (stride
    // 0, no coordinates behind them), as a file is first loaded to learn
    // what it holds; points read from the file are real.
    bool pointsReadable() const { return data_ptr_ != nullptr || !stand_in_rows_; }

    // Append rows; the caller's addPoints decides whether to rebuild. All
    // the room is made before anything changes, so an extension that runs
    // out of memory leaves the table as it was.
    void extendDataset(const Matrix<ElementType>& new_points)
    {
        std::size_t new_size = size_ + new_points.rows;
        DynamicBitset removed_points;
        if (removed_) {
            reserve_growth(ids_, new_size);
            removed_points = removed_points_;
            removed_points.resize(new_size);
        }
        reserve_growth(points_, new_size);
        // Nothing from here on allocates.
        if (removed_) {
            removed_points_ = std::move(removed_points);
            ids_.resize(new_size);
        }
        points_.resize(new_size);
        for (std::size_t i = size_; i < new_size; ++i) {
            points_[i] = new_points[i - size_];
            if (removed_) {
                ids_[i] = last_id_++;
                removed_points_.reset(i);
            }
        }
        size_ = new_size;
    }

    // The common start of the kinds' addPoints: checks the columns, appends
    // the rows, and rebuilds once size_ exceeds rebuild_threshold times the
    // size at the last build (compared in float). Returns whether it rebuilt;
    // if not, the kind inserts the new positions into its structure itself.
    bool appendPoints(const Matrix<ElementType>& points, float rebuild_threshold)
    {
        NUVIK_CHECK(points.cols == veclen_);
        extendDataset(points);
        if (rebuild_threshold > 1 &&
            static_cast<float>(size_) > rebuild_threshold * static_cast<float>(size_at_build_)) {
            this->buildIndex();
            return true;
        }
        return false;
    }

    // Capacity for n elements, growing as resize() would (to at least twice
    // the size), so that repeated additions stay linear in time.
    template <typename Vector>
    static void reserve_growth(Vector& v, std::size_t n)
    {
        if (v.capacity() < n) v.reserve(std::max(n, 2 * v.size()));
    }

    // Drop removed points, keeping the survivors' order and ids.
    void cleanRemovedPoints()
    {
        if (!removed_) return;
        std::size_t last_idx = 0;
        for (std::size_t i = 0; i < size_; ++i) {
            if (!removed_points_.test(i)) {
                points_[last_idx] = points_[i];
                ids_[last_idx] = ids_[i];
                removed_points_.reset(last_idx);
                ++last_idx;
            }
        }
        points_.resize(last_idx);
        ids_.resize(last_idx);
        removed_points_.resize(last_idx);
        size_ = last_idx;
        removed_count_ = 0;
    }

    // External id to position; the largest size_t when no point has the id.
    std::size_t positionOfId(std::size_t id) const
    {
        if (ids_.empty()) {
            return id < size_ ? id : std::numeric_limits<std::size_t>::max();
        }
        if (id < ids_.size() && ids_[id] == id) return id;
        std::size_t low = 0, high = ids_.size();
        while (low < high) {
            std::size_t mid = (low + high) / 2;
            if (ids_[mid] == id) return mid;
            if (ids_[mid] < id) low = mid + 1;
            else high = mid;
        }
        return std::numeric_limits<std::size_t>::max();
    }

    static const char* noDataset()
    {
        return "Saved index does not contain the dataset and no dataset was provided.";
    }

    void checkHeader(const IndexHeader& header) const
    {
        if (!has_index_signature(header)) {
            throw NUVIKException("Invalid index file, wrong signature");
        }
        if (header.data_type != NUVIK_TYPE_FLOAT64) {
            throw NUVIKException("Datatype of saved index is different than of the one to be created.");
        }
        if (header.index_type != getType()) {
            throw NUVIKException("Saved index type is different then the current index type.");
        }
        checkDistance(header.distance, distance_.recorded());
    }

public:
    // Refuses a file whose header records the distance `recorded` for an
    // index of the distance `expected`: searched with another distance, its
    // answers would be wrong.
    static void checkDistance(std::int32_t recorded, nuvik_distance_t expected)
    {
        const char* name = distance_name(recorded);
        serialization::require_valid(name != nullptr, "the distance is unknown");
        if (recorded == expected) return;
        throw NUVIKException(std::string("The index file holds an index of the '") + name +
                             "' distance, which this reader does not search (it expects the '" +
                             distance_name(expected) + "' distance)");
    }

protected:

    // The points in position order; loaded into a block the index owns.
    template <typename Archive>
    void serializeDataset(Archive& ar)
    {
        if (!Archive::is_loading) {
            for (std::size_t i = 0; i < size_; ++i) ar.values(points_[i], veclen_);
            return;
        }
        // Rows without coordinates would cost the file nothing.
        serialization::require_valid(size_ == 0 || veclen_ > 0, "stored points have no coordinates");
        serialization::require_valid(veclen_ == 0 || size_ <= std::numeric_limits<std::size_t>::max() / veclen_,
                                     "the point table is too large");
        const std::size_t count = size_ * veclen_;
        ar.expect(count, sizeof(ElementType));
        std::vector<ElementType*> rows(size_);
        ElementType* block = new ElementType[count];
        try {
            ar.values(block, count);
        } catch (...) {
            delete[] block;
            throw;
        }
        for (std::size_t i = 0; i < size_; ++i) rows[i] = block + i * veclen_;
        delete[] data_ptr_;
        data_ptr_ = block;
        points_.swap(rows);
    }

    // Ids and removals as removePoint, extendDataset and a rebuild leave them.
    // Nothing is dropped between builds, so the points added since the last
    // one (positions from size_at_build_ on) hold the latest ids, the last
    // of them last_id_ - 1. Bits past size_ may be left from the rows a
    // rebuild dropped: nothing reads them.
    void checkRemovalState() const
    {
        using serialization::require_valid;
        require_valid(size_at_build_ <= size_, "more points were built over than are stored");
        if (!removed_) {
            require_valid(ids_.empty(), "ids are stored but no point was removed");
            require_valid(removed_count_ == 0, "a removed count is stored but no point was removed");
            require_valid(last_id_ == 0, "a next id is stored but no point was removed");
            return;
        }
        require_valid(ids_.size() == size_, "the ids do not match the points");
        for (std::size_t i = 1; i < ids_.size(); ++i) {
            require_valid(ids_[i - 1] < ids_[i], "the ids are not increasing");
        }
        require_valid(ids_.empty() || ids_.back() < last_id_, "an id is not below the next id");
        require_valid(size_ == size_at_build_ || ids_.back() + 1 == last_id_,
                      "the next id does not follow the last point added");
        require_valid(removed_points_.size() == size_, "the removed set does not match the points");
        std::size_t marked = 0;
        for (std::size_t i = 0; i < size_; ++i) marked += removed_points_.test(i) ? 1 : 0;
        require_valid(marked == removed_count_, "the removed count does not match the removed set");
    }

    // What a failed load leaves: an index of no points.
    void forgetPoints()
    {
        size_ = 0;
        last_id_ = 0;
        ids_.clear();
        removed_ = false;
        removed_points_ = DynamicBitset();
        removed_count_ = 0;
        points_.clear();
        delete[] data_ptr_;
        data_ptr_ = nullptr;
    }

    static const std::size_t kMaxVeclen = 2147483647;

    Distance distance_;
    std::size_t last_id_;
    std::size_t size_;
    std::size_t size_at_build_;
    std::size_t veclen_;
    IndexParams index_params_;
    bool removed_;
    DynamicBitset removed_points_;
    std::size_t removed_count_;
    std::vector<std::size_t> ids_;
    std::vector<ElementType*> points_;
    ElementType* data_ptr_;
    int build_cores_;
    bool stand_in_rows_;  // points_ stands in for rows not given (see pointsReadable)

    // The k-NN batch over one collector per worker: row i of the outputs
    // receives query i's first min(size, knn) results, as ids. Kinds with
    // a driver of their own (other collectors) use it too. With an `order`
    // the queries are taken in that order (a permutation of the rows).
    template <typename MakeCollector>
    int knnBatch(const Matrix<ElementType>& queries, Matrix<std::size_t>& indices,
                 Matrix<DistanceType>& dists, std::size_t knn, const SearchParams& params,
                 MakeCollector make, const int* order = nullptr) const
    {
        return saturate_count(for_each_query(static_cast<int>(queries.rows), params.cores, make,
            [&](decltype(make())& result, int taken) {
                const int i = order != nullptr ? order[taken] : taken;
                result.clear();
                findNeighbors(result, queries[i], params);
                std::size_t m = std::min(result.size(), knn);
                std::size_t* row = indices[i];
                result.copy(row, dists[i], m, params.sorted);
                if (removed_) {
                    for (std::size_t j = 0; j < m; ++j) row[j] = ids_[row[j]];
                }
                return m;
            }));
    }

private:
    void checkKnnShapes(const Matrix<ElementType>& queries, const Matrix<std::size_t>& indices,
                        const Matrix<DistanceType>& dists, std::size_t knn) const
    {
        NUVIK_CHECK(queries.cols == veclen());
        NUVIK_CHECK(indices.rows >= queries.rows);
        NUVIK_CHECK(dists.rows >= queries.rows);
        NUVIK_CHECK(indices.cols >= knn);
        NUVIK_CHECK(dists.cols >= knn);
        // The sorted-array collectors need at least one slot.
        NUVIK_CHECK(knn >= 1);
    }

    template <typename MakeCollector>
    int radiusBatch(const Matrix<ElementType>& queries,
                    std::vector<std::vector<std::size_t> >& indices,
                    std::vector<std::vector<DistanceType> >& dists,
                    const SearchParams& params, MakeCollector make) const
    {
        const bool capped = params.max_neighbors > 0;
        const std::size_t cap = capped ? static_cast<std::size_t>(params.max_neighbors) : 0;
        return saturate_count(for_each_query(static_cast<int>(queries.rows), params.cores, make,
            [&](decltype(make())& result, int i) {
                result.clear();
                findNeighbors(result, queries[i], params);
                std::size_t s = result.size();
                std::size_t m = capped ? std::min(cap, s) : s;
                indices[i].resize(m);
                dists[i].resize(m);
                if (m > 0) {
                    result.copy(&indices[i][0], &dists[i][0], m, params.sorted);
                    if (removed_) {
                        for (std::size_t j = 0; j < m; ++j) indices[i][j] = ids_[indices[i][j]];
                    }
                }
                return s;
            }));
    }
};

}  // namespace nuvik

#endif
