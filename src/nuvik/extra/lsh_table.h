#ifndef NUVIK_LSH_TABLE_H
#define NUVIK_LSH_TABLE_H

// One hash table of the LSH index: buckets of point positions addressed by
// a key of `key_size_` bits. The engine's points have double coordinates,
// and for them a table can be neither made, filled nor probed: every such
// operation fails with a NUVIKException. Only default tables exist, which
// the index keeps, copies (and writes to a file) as they are.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "../DynamicBitset.h"
#include "../general.h"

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

private:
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
