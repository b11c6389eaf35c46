#ifndef NUVIK_INDEX_H
#define NUVIK_INDEX_H

// The facade through which the host uses the engine: picks and owns the
// concrete index, builds it and forwards searches to it.

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "create_index.h"
#include "io/FileCloser.h"
#include "io/regular_file.h"
#include "io/serialization.h"

namespace nuvik {

template <typename Distance>
class Index {
public:
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;

    // `features` must outlive the facade: the index keeps pointers to its rows.
    Index(const Matrix<ElementType>& features, const IndexParams& params,
          Distance distance = Distance())
        : nn_index_(nullptr), loaded_(false), index_params_(params)
    {
        nuvik_algorithm_t index_type = get_param<nuvik_algorithm_t>(params, "algorithm");
        if (index_type == INDEX_SAVED) {
            std::string filename = get_param<std::string>(params, "filename");
            nn_index_ = load_saved_index(features, filename, distance);
            // Only a failed open gives null; a file that opens but fails a check throws from
            // inside the loader with its own message.
            if (nn_index_ == nullptr) {
                throw NUVIKException("Cannot open the saved index file '" + filename + "'");
            }
            loaded_ = true;
        } else {
            nn_index_ = create_index_by_type<Distance>(index_type, features, params, distance);
        }
    }

    // The index saved in `saved`, an open stream, read from its first byte
    // as from a file named by "filename"; the stream stays open. A caller
    // that opens a file once reads one file, even if its name is given to
    // another file meanwhile.
    Index(const Matrix<ElementType>& features, FILE* saved, Distance distance = Distance())
        : nn_index_(load_saved_stream(features, saved, distance)), loaded_(true)
    {
        index_params_["algorithm"] = INDEX_SAVED;
    }

    virtual ~Index() { delete nn_index_; }

    void buildIndex()
    {
        // A restored index is kept as loaded: building an autotuned one, for example, would
        // release the loaded choice and tune again.
        if (!loaded_) nn_index_->buildIndex();
    }

    int knnSearch(const Matrix<ElementType>& queries, Matrix<std::size_t>& indices,
                  Matrix<DistanceType>& dists, std::size_t knn, const SearchParams& params) const
    {
        return nn_index_->knnSearch(queries, indices, dists, knn, params);
    }

    int radiusSearch(const Matrix<ElementType>& queries,
                     std::vector<std::vector<std::size_t> >& indices,
                     std::vector<std::vector<DistanceType> >& dists, float radius,
                     const SearchParams& params) const
    {
        return nn_index_->radiusSearch(queries, indices, dists, radius, params);
    }

    NNIndex<Distance>* getIndex() const { return nn_index_; }

    // Puts `other`, a copy of the index held, in its place, and hands the
    // index held to the caller: for a caller that falls back to a copy kept
    // aside when a change to the index fails.
    NNIndex<Distance>* exchangeIndex(NNIndex<Distance>* other)
    {
        std::swap(nn_index_, other);
        return other;
    }

    bool loaded() const { return loaded_; }

private:
    // Null when the file cannot be opened or is not a regular file.
    NNIndex<Distance>* load_saved_index(const Matrix<ElementType>& features,
                                        const std::string& filename, Distance distance)
    {
        FILE* fin = open_regular_file(filename);
        if (fin == nullptr) return nullptr;
        // Closed on every path, also when a check or the load fails.
        FileCloser closer = {fin};
        return load_saved_stream(features, fin, distance);
    }

    static NNIndex<Distance>* load_saved_stream(const Matrix<ElementType>& features, FILE* fin,
                                                Distance distance)
    {
        std::rewind(fin);
        IndexHeader header;
        if (!serialization::read_index_header(fin, header)) {
            throw NUVIKException("Invalid index file, cannot read");
        }
        if (!has_index_signature(header)) {
            throw NUVIKException("Invalid index file, wrong signature");
        }
        if (header.data_type != NUVIK_TYPE_FLOAT64) {
            throw NUVIKException("Datatype of saved index is different than of the one to be created.");
        }
        NNIndex<Distance>::checkDistance(header.distance, distance.recorded());
        IndexParams params;
        params["algorithm"] = static_cast<nuvik_algorithm_t>(header.index_type);
        std::unique_ptr<NNIndex<Distance> > nnIndex(create_index_by_type<Distance>(
            static_cast<nuvik_algorithm_t>(header.index_type), features, params, distance));
        std::rewind(fin);
        nnIndex->loadIndex(fin);
        return nnIndex.release();
    }

    // Not null once the constructor has finished, since both branches throw otherwise; the
    // forwarding methods rely on this.
    NNIndex<Distance>* nn_index_;
    bool loaded_;
    IndexParams index_params_;
};

}  // namespace nuvik

#endif
