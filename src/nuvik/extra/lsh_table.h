#ifndef NUVIK_LSH_TABLE_H
#define NUVIK_LSH_TABLE_H

// One hash table of the LSH index: buckets of point positions addressed by
// a key of `key_size_` bits. The engine's points have double coordinates,
// and for them a table can be neither made, filled nor probed: every such
// operation fails with a NUVIKException. A build leaves default tables,
// which the index keeps, copies and writes to a file as they are; a file
// may carry tables with buckets, which are kept and written back alike.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "../core/DynamicBitset.h"
#include "../core/general.h"
#include "../io/serialization.h"

namespace nuvik {
namespace lsh {

typedef std::uint32_t FeatureIndex;  // a point position
typedef std::uint32_t BucketKey;
typedef std::vector<FeatureIndex> Bucket;
typedef std::map<BucketKey, Bucket> BucketMap;  // ascending key order

// How a table stores its buckets (`storage_kind_`).
enum {
    BUCKET_ARRAY = 0,           // bucket_array_, indexed by key
    BUCKET_MAP_WITH_KEYS = 1,   // bucket_map_ and the key bit set key_bits_
    BUCKET_MAP = 2              // bucket_map_ only
};

// The failure of every table operation on double coordinates.
[[noreturn]] inline void table_unsupported()
{
    throw NUVIKException("LSH hash tables are not supported for double coordinates");
}

template <typename ElementType>
class LshTable;

template <>
class LshTable<double> {
public:
    // The form a growing vector of tables creates: empty storage, bucket
    // array kind, key size 0.
    LshTable() : storage_kind_(BUCKET_ARRAY), key_size_(0) {}

    // A table over points of `feature_size` coordinates: not possible.
    LshTable(unsigned int /*feature_size*/, unsigned int /*key_size*/)
        : storage_kind_(BUCKET_ARRAY), key_size_(0)
    {
        table_unsupported();
    }

    // The key of a query or a point: not possible either.
    BucketKey getKey(const double* /*feature*/) const { table_unsupported(); }

    std::int32_t storageKind() const { return storage_kind_; }
    std::uint32_t keySize() const { return key_size_; }

    // The table in an index file: kind, key size, mask words, then the
    // buckets the kind keeps (a kind other than these three keeps none).
    // On loading, every position is below `points`, map keys increase.
    template <typename Archive>
    void serialize(Archive& ar, std::size_t points)
    {
        ar & storage_kind_ & key_size_ & mask_words_;
        if (storage_kind_ == BUCKET_ARRAY) {
            std::size_t count = bucket_array_.size();
            ar & count;
            if (Archive::is_loading) {
                // A bucket is at least its count.
                ar.expect(count, sizeof(std::size_t));
                bucket_array_.resize(count);
            }
            for (std::size_t i = 0; i < count; ++i) serializeBucket(ar, bucket_array_[i], points);
        } else if (storage_kind_ == BUCKET_MAP_WITH_KEYS || storage_kind_ == BUCKET_MAP) {
            serializeMap(ar, points);
        }
        if (storage_kind_ == BUCKET_MAP_WITH_KEYS) ar & key_bits_;
    }

private:
    template <typename Archive>
    static void serializeBucket(Archive& ar, Bucket& bucket, std::size_t points)
    {
        ar & bucket;
        if (!Archive::is_loading) return;
        for (std::size_t i = 0; i < bucket.size(); ++i) {
            serialization::require_valid(bucket[i] < points, "a bucket holds a position beyond the points");
        }
    }

    void serializeMap(serialization::SaveArchive& ar, std::size_t points)
    {
        std::size_t count = bucket_map_.size();
        ar & count;
        for (BucketMap::iterator it = bucket_map_.begin(); it != bucket_map_.end(); ++it) {
            ar & it->first;
            serializeBucket(ar, it->second, points);
        }
    }

    void serializeMap(serialization::LoadArchive& ar, std::size_t points)
    {
        std::size_t count;
        ar & count;
        // An entry is at least its key and its bucket's count.
        ar.expect(count, sizeof(BucketKey) + sizeof(std::size_t));
        bucket_map_.clear();
        for (std::size_t i = 0; i < count; ++i) {
            BucketKey key;
            ar & key;
            serialization::require_valid(bucket_map_.empty() || bucket_map_.rbegin()->first < key,
                                         "the bucket keys are not increasing");
            serializeBucket(ar, bucket_map_.emplace_hint(bucket_map_.end(), key, Bucket())->second,
                            points);
        }
    }

    std::vector<Bucket> bucket_array_;
    BucketMap bucket_map_;
    std::int32_t storage_kind_;
    DynamicBitset key_bits_;
    std::uint32_t key_size_;
    std::vector<std::uint64_t> mask_words_;
};

}  // namespace lsh
}  // namespace nuvik

#endif
