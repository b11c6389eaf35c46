#ifndef NUVIK_LSH_INDEX_H
#define NUVIK_LSH_INDEX_H

// Locality-sensitive hashing over its tables (lsh_table.h). A leaf kind:
// includes no other kind.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../nn_index.h"
#include "lsh_table.h"

namespace nuvik {
namespace lsh {

// Probe mask lists longer than this (64 MiB of masks) are refused before
// any mask is made: the count grows as a sum of binomial coefficients and
// reaches 2^32 for a 32-bit key probed at every level.
const std::uint64_t MAX_XOR_MASKS = std::uint64_t(1) << 24;

// More tables than this are refused at construction: a build makes that
// many (empty) tables before it fails, about 180 bytes each.
const std::uint32_t MAX_TABLES = std::uint32_t(1) << 16;

// Number of keys with at most `level` bits set among the low `key_size`
// bits: the sum of C(key_size, i) for i = 0 .. min(level, key_size).
// Exact in 64 bits for any key_size up to 32.
inline std::uint64_t xor_mask_count(unsigned int key_size, unsigned int level)
{
    std::uint64_t count = 1, term = 1;
    for (unsigned int i = 0; i < key_size && i < level; ++i) {
        term = term * (key_size - i) / (i + 1);
        count += term;
    }
    return count;
}

}  // namespace lsh

// Locality-sensitive hashing: table_number_ hash tables keyed by key_size_
// bits, probed with every key within multi_probe_level_ flipped bits of the
// query's own (xor_masks_). Tables of double coordinates cannot be made, so
// the kind answers only with "table_number" 0, where every search finds
// nothing; with one table or more, building, adding points and searching
// fail with a NUVIKException and the index stays usable for what it can do.
template <typename Distance>
class LshIndex : public NNIndex<Distance> {
public:
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;
    typedef NNIndex<Distance> BaseClass;

    LshIndex(const Matrix<ElementType>& dataset, const IndexParams& params,
             Distance d = Distance())
        : BaseClass(params, d), table_number_(12), key_size_(20), multi_probe_level_(2)
    {
        table_number_ = get_param(params, "table_number", 12u);
        key_size_ = get_param(params, "key_size", 20u);
        multi_probe_level_ = get_param(params, "multi_probe_level", 2u);
        checkParameters();
        xor_masks_ = probeMasks();
        this->setDataset(dataset);
    }

    BaseClass* clone() const { return new LshIndex(*this); }

    nuvik_algorithm_t getType() const { return INDEX_LSH; }

    // Four bytes per stored point, removed ones included, kept to 32 bits.
    int usedMemory() const
    {
        return static_cast<int>(static_cast<std::uint32_t>(this->size_ * 4));
    }

    void saveIndex(FILE* stream) { this->template saveAs<LshIndex>(stream); }

    // A failed load keeps no table it read.
    void loadIndex(FILE* stream)
    {
        try {
            this->template loadAs<LshIndex>(stream);
        } catch (...) {
            tables_.clear();
            throw;
        }
    }

    // The kind's part of a saved index, after the common part: the three
    // parameters, the probe masks and the tables. On loading, the
    // parameters are ones the constructor takes and the masks are the ones
    // it makes from them.
    template <typename Archive>
    void serialize(Archive& ar)
    {
        using serialization::require_valid;
        BaseClass::serialize(ar);
        ar & table_number_ & key_size_ & multi_probe_level_ & xor_masks_;
        std::size_t count = tables_.size();
        ar & count;
        if (Archive::is_loading) {
            require_valid(table_number_ <= lsh::MAX_TABLES && key_size_ <= 32,
                          "the LSH parameters are out of range");
            require_valid(xor_masks_.size() == lsh::xor_mask_count(key_size_, multi_probe_level_) &&
                              xor_masks_ == probeMasks(),
                          "the probe masks do not match the key size and level");
            require_valid(count <= lsh::MAX_TABLES, "there are too many tables");
            // A table is at least its kind, key size and mask count.
            ar.expect(count, 16);
            tables_.resize(count);
        }
        for (std::size_t t = 0; t < count; ++t) tables_[t].serialize(ar, this->size_);
        if (Archive::is_loading) {
            this->index_params_["table_number"] = table_number_;
            this->index_params_["key_size"] = key_size_;
            this->index_params_["multi_probe_level"] = multi_probe_level_;
        }
    }

    // With no tables the rows are only appended (and a rebuild past the
    // threshold builds nothing). Tables cannot take them: the refusal comes
    // before the point table would keep pointers to rows the caller was
    // told were not added.
    void addPoints(const Matrix<ElementType>& points, float rebuild_threshold = 2)
    {
        NUVIK_CHECK(points.cols == this->veclen_);
        if (table_number_ != 0 && points.rows > 0) lsh::table_unsupported();
        this->appendPoints(points, rebuild_threshold);
    }

    // The k-NN driver of the base with other collectors: the unique one when
    // use_heap is true, the duplicate-suppressing sorted array otherwise.
    int knnSearch(const Matrix<ElementType>& queries, Matrix<std::size_t>& indices,
                  Matrix<DistanceType>& dists, std::size_t knn, const SearchParams& params) const
    {
        NUVIK_CHECK(queries.cols == this->veclen());
        NUVIK_CHECK(indices.rows >= queries.rows);
        NUVIK_CHECK(dists.rows >= queries.rows);
        NUVIK_CHECK(indices.cols >= knn);
        NUVIK_CHECK(dists.cols >= knn);
        // Both collectors need a slot and take their capacity as a 32-bit int.
        NUVIK_CHECK(knn >= 1 && knn <= static_cast<std::size_t>(INT_MAX));

        const int capacity = static_cast<int>(knn);
        if (params.use_heap == TRISTATE_TRUE) {
            return this->knnBatch(queries, indices, dists, knn, params, [capacity]() {
                return KNNUniqueResultSet<DistanceType>(static_cast<unsigned int>(capacity));
            });
        }
        return this->knnBatch(queries, indices, dists, knn, params,
                              [capacity]() { return KNNResultSet<DistanceType>(capacity); });
    }

    void findNeighbors(ResultSet<DistanceType>& /*result*/, const ElementType* vec,
                       const SearchParams& /*searchParams*/) const
    {
        if (tables_.empty()) return;
        tables_.front().getKey(vec);  // fails: such a table cannot be probed
    }

protected:
    // Appends `key`, then, depth first, `key` with one more bit set below
    // `lowest_index` (highest bit first), until `level` bits were added.
    // Each call lowers the index, so the depth is at most key_size_ + 1.
    static void fill_xor_mask(lsh::BucketKey key, int lowest_index, unsigned int level,
                              std::vector<lsh::BucketKey>& xor_masks)
    {
        xor_masks.push_back(key);
        if (level == 0) return;
        for (int index = lowest_index - 1; index >= 0; --index) {
            fill_xor_mask(key | (lsh::BucketKey(1) << index), index, level - 1, xor_masks);
        }
    }

    // Every key within multi_probe_level_ flipped bits among the low
    // key_size_ bits, in the order of fill_xor_mask.
    std::vector<lsh::BucketKey> probeMasks() const
    {
        std::vector<lsh::BucketKey> masks;
        masks.reserve(lsh::xor_mask_count(key_size_, multi_probe_level_));
        fill_xor_mask(0, static_cast<int>(key_size_), multi_probe_level_, masks);
        return masks;
    }

    // Resizes tables_ first: after the failure it holds table_number_
    // default tables, so a later search fails the same way.
    void buildIndexImpl()
    {
        tables_.resize(table_number_);
        if (table_number_ == 0) return;
        tables_[0] = lsh::LshTable<ElementType>(static_cast<unsigned int>(this->veclen_), key_size_);
    }

    // The tables stay as they are.
    void freeIndex() {}

    std::vector<lsh::LshTable<ElementType> > tables_;
    std::uint32_t table_number_;
    std::uint32_t key_size_;
    std::uint32_t multi_probe_level_;
    std::vector<lsh::BucketKey> xor_masks_;

private:
    // The three parameters within what the index can hold (keys are 32 bits,
    // so a wider key would shift past them); returns the number of masks.
    std::uint64_t checkParameters() const
    {
        const unsigned int key_size = key_size_, level = multi_probe_level_;
        if (table_number_ > lsh::MAX_TABLES) {
            throw NUVIKException("LSH index: \"table_number\" is " +
                                 std::to_string(table_number_) + ", more than the " +
                                 std::to_string(lsh::MAX_TABLES) + " tables allowed");
        }
        if (key_size > 32) {
            throw NUVIKException("LSH index: \"key_size\" is " + std::to_string(key_size) +
                                 ", keys have at most 32 bits");
        }
        std::uint64_t count = lsh::xor_mask_count(key_size, level);
        if (count > lsh::MAX_XOR_MASKS) {
            throw NUVIKException("LSH index: \"key_size\" " + std::to_string(key_size) +
                                 " with \"multi_probe_level\" " + std::to_string(level) +
                                 " gives " + std::to_string(count) +
                                 " probe masks, more than the " +
                                 std::to_string(lsh::MAX_XOR_MASKS) + " allowed");
        }
        return count;
    }
};

}  // namespace nuvik

#endif
