// IndexObject::load and IndexObject::save: an index file read back over the
// points it holds or is given, and written with or without them.

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine_hooks.h"
#include "index_object.h"
#include "safe_file.h"

namespace kelvor {

namespace {

// The header of the file `f` and the file's length. A file too short for a
// header, or one the facade will refuse for its header, gives a header of
// no points: the facade then says what is wrong. An autotuned index's own
// table is empty: its rows and columns are those of the index it chose,
// whose header follows its part.
nuvik::IndexHeader file_header(FILE* f, std::size_t& bytes)
{
    typedef IndexObjectOf<nuvik::L2<double> >::AutotunedKind AutotunedKind;
    std::rewind(f);
    bytes = nuvik::serialization::LoadArchive(f).remaining();
    nuvik::IndexHeader header, chosen;
    if (!nuvik::serialization::read_index_header(f, header) || !nuvik::has_index_signature(header) ||
        header.data_type != nuvik::NUVIK_TYPE_FLOAT64) {
        header = nuvik::make_index_header(0, 0, 0);
    } else if (header.index_type == nuvik::INDEX_AUTOTUNED &&
               std::fseek(f, AutotunedKind::CHOSEN_STREAM_OFFSET, SEEK_SET) == 0 &&
               nuvik::serialization::read_index_header(f, chosen)) {
        header.rows = chosen.rows;
        header.cols = chosen.cols;
    }
    return header;
}

// The bytes read of the file being loaded, for the progress count.
long long bytes_read(const void* f) { return std::ftell(static_cast<FILE*>(const_cast<void*>(f))); }

// Bytes of `f` after its position.
std::size_t bytes_after(FILE* f) { return nuvik::serialization::LoadArchive(f).remaining(); }

// The index in the file `f` over `table`: of the kind its header names,
// through the facade, for INDEX_SAVED; else of `kind`, loaded from the
// start of the file. The index must end where the file ends, except that
// a k-means tree with `more_follows` may be followed by something (a
// composite's forest), which the caller then reads.
template <typename Distance>
std::unique_ptr<nuvik::Index<Distance> > open_index(FILE* f, nuvik::nuvik_algorithm_t kind,
                                                    const nuvik::Matrix<double>& table,
                                                    const Distance& distance,
                                                    bool* more_follows = nullptr)
{
    typedef nuvik::Index<Distance> Facade;
    std::unique_ptr<Facade> facade;
    if (kind == nuvik::INDEX_SAVED) {
        facade.reset(new Facade(table, f, distance));
    } else {
        nuvik::IndexParams params;
        params["algorithm"] = kind;
        facade.reset(new Facade(table, params, distance));
        std::rewind(f);
        facade->getIndex()->loadIndex(f);
    }
    const bool more = bytes_after(f) > 0;
    if (more_follows != nullptr) {
        *more_follows = more;
    } else {
        nuvik::serialization::require_valid(!more, "bytes follow the end of the index");
    }
    return facade;
}

// open_index over the rows of `ref`: a refusal that the same file did not
// raise over the placeholder comes from the values of the rows.
template <typename Distance>
std::unique_ptr<nuvik::Index<Distance> > open_over_ref(FILE* f, nuvik::nuvik_algorithm_t kind,
                                                       const nuvik::Matrix<double>& table,
                                                       const Distance& distance)
{
    try {
        return open_index(f, kind, table, distance);
    } catch (nuvik::NUVIKException& e) {
        throw nuvik::NUVIKException(std::string(e.what()) + " (over the points given as `ref`)");
    }
}

// The index that holds the points and ids of `engine`: the one an
// autotuned index chose, a composite's k-means tree (its forest has the
// same), or the index itself.
template <typename Distance>
const nuvik::NNIndex<Distance>& points_holder(const nuvik::NNIndex<Distance>& engine)
{
    typedef IndexObjectOf<Distance> Object;
    const typename Object::AutotunedKind* tuned =
        dynamic_cast<const typename Object::AutotunedKind*>(&engine);
    if (tuned != nullptr && tuned->chosenIndex() != nullptr) return *tuned->chosenIndex();
    const typename Object::CompositeKind* composite =
        dynamic_cast<const typename Object::CompositeKind*>(&engine);
    if (composite != nullptr) return composite->kmeansIndex();
    return engine;
}

// Whether every part of `engine` that reads points holds its own copy of
// them, loaded from the file: then it reads nothing of the table it was
// loaded over.
template <typename Distance>
bool holds_own_points(const nuvik::NNIndex<Distance>& engine)
{
    const typename IndexObjectOf<Distance>::CompositeKind* composite =
        dynamic_cast<const typename IndexObjectOf<Distance>::CompositeKind*>(&engine);
    if (composite != nullptr) {
        return nuvik::get_param(composite->kmeansIndex().getParameters(), "save_dataset", false) &&
               nuvik::get_param(composite->kdtreeIndex().getParameters(), "save_dataset", false);
    }
    return nuvik::get_param(points_holder(engine).getParameters(), "save_dataset", false);
}

// Row p of `out` (positions x dims) becomes the row of `ref` (one row per
// id, column-major) of the id at position p.
void rows_by_position(const Rcpp::NumericMatrix& ref, const std::vector<std::size_t>& ids,
                      std::size_t dims, double* out)
{
    const std::size_t n = ref.nrow();
    const double* in = ref.begin();
    for (std::size_t p = 0; p < ids.size(); ++p) {
        for (std::size_t j = 0; j < dims; ++j) out[p * dims + j] = in[j * n + ids[p]];
    }
}

// Row point_order[i] of `out` becomes row i of a k-d tree's tree-ordered copy.
template <typename Distance>
void rows_from_copy(const nuvik::KDTreeSingleIndex<Distance>& tree, std::size_t dims,
                    double* out)
{
    const nuvik::Matrix<double>& copy = tree.reorderedData();
    const auto& order = tree.pointOrder();
    for (std::size_t i = 0; i < order.size(); ++i) {
        std::copy(copy[i], copy[i] + dims, out + static_cast<std::size_t>(order[i]) * dims);
    }
}

}  // namespace

template <typename Distance>
IndexObjectOf<Distance>::IndexObjectOf(Distance distance)
    : distance_(distance), dims_(0), engine_rows_(0), issued_(0) {}

template <typename Distance>
void IndexObjectOf<Distance>::recordIds()
{
    const Engine* engine = index_->getIndex();
    std::vector<std::size_t> ids;
    std::vector<bool> removed;
    const std::size_t issued = points_holder(*engine).idRecord(ids, removed);
    if (issued > static_cast<std::size_t>(INT_MAX)) {
        throw Rcpp::exception("an index holds at most 2147483647 ids");
    }
    dims_ = engine->veclen();
    issued_ = issued;
    // Positions hold increasing ids: the live ones join the record in order,
    // so its size follows the positions, whatever the next id.
    live_ = LiveIds();
    for (std::size_t p = 0; p < ids.size(); ++p) {
        if (!removed[p]) live_.add(ids[p], 1);
    }
}

// The file is loaded once over a table of as many rows as its header gives,
// all null (the loaders that check their structure against the points
// leave that to the load over real rows): then the index knows whether it
// holds its points, its ids and its dimensions. When it holds no points,
// they are put in order of positions (from its tree-ordered copy, or from
// `ref` by id) and the file is loaded again over them. A file that holds a
// k-means tree and then more is a composite's, and loads as one or is
// refused; a k-means tree that ends the file is a k-means tree (a
// composite's file cut just there is one). Every load checks for
// interrupts. The file is opened once: a save that replaces it meanwhile is
// not seen.
std::unique_ptr<IndexObject> IndexObject::load(const std::string& path, SEXP ref, int cores)
{
    FILE* f = open_for_reading(path);
    nuvik::FileCloser closer = {f};
    return load(f, ref, cores);
}

std::unique_ptr<IndexObject> IndexObject::load(FILE* f, SEXP ref, int cores)
{
    std::size_t bytes = 0;
    const nuvik::IndexHeader header = file_header(f, bytes);
    // A distance no index has is refused by the engine's check of the header.
    if (header.distance == nuvik::DISTANCE_MANHATTAN) {
        return IndexObjectOf<nuvik::L1<double> >::load(f, bytes, header, ref, cores,
                                                       nuvik::L1<double>());
    }
    return IndexObjectOf<nuvik::L2<double> >::load(
        f, bytes, header, ref, cores,
        nuvik::L2<double>(static_cast<nuvik::nuvik_distance_t>(header.distance)));
}

template <typename Distance>
std::unique_ptr<IndexObject> IndexObjectOf<Distance>::load(FILE* f, std::size_t bytes,
                                                           const nuvik::IndexHeader& header,
                                                           SEXP ref, int cores, Distance distance)
{
    // Each pass over the file counts from its start again.
    nuvik::ProgressScope progress(static_cast<long long>(bytes), nuvik::kBytesRead);
    progress.countBy(&bytes_read, f);
    const bool have_ref = !Rf_isNull(ref);
    const std::size_t ref_rows = have_ref ? static_cast<std::size_t>(Rf_nrows(ref)) : 0;
    // A table of pointers, one per row: its size must be justified by the
    // file or by `ref`.
    if (header.rows > bytes && header.rows > ref_rows) {
        throw Rcpp::exception(have_ref ? "`ref` has fewer rows than the index in `file` has points"
                                       : "the index in `file` does not hold its points: give them "
                                         "as `ref`, one row per id");
    }
    nuvik::Matrix<double> placeholder(nullptr, header.rows, header.cols);
    placeholder.stride = 0;

    std::unique_ptr<IndexObjectOf> object(new IndexObjectOf(distance));
    bool composite = false;
    std::unique_ptr<Facade> first;
    if (header.index_type == nuvik::INDEX_KMEANS) {
        first = open_index(f, nuvik::INDEX_KMEANS, placeholder, distance, &composite);
        if (composite) first = open_index(f, nuvik::INDEX_COMPOSITE, placeholder, distance);
    } else {
        first = open_index(f, nuvik::INDEX_SAVED, placeholder, distance);
    }
    const nuvik::nuvik_algorithm_t kind = composite ? nuvik::INDEX_COMPOSITE : nuvik::INDEX_SAVED;
    const Engine* engine = first->getIndex();
    const Engine& holder = points_holder(*engine);
    const nuvik::IndexParams params = holder.getParameters();
    std::vector<std::size_t> ids;
    std::vector<bool> removed;
    const std::size_t issued = holder.idRecord(ids, removed);
    const std::size_t positions = ids.size(), dims = engine->veclen();
    if (holds_own_points(*engine)) {
        // A composite's two parts hold a copy each.
        object->engine_rows_ = positions * (composite ? 2 : 1);
        object->index_.swap(first);
    } else {
        std::unique_ptr<double[]> block;
        if (engine->getType() == nuvik::INDEX_KDTREE_SINGLE &&
            nuvik::get_param(params, "reorder", false)) {
            // As large as the copy the index holds.
            block.reset(new double[positions * dims]);
            rows_from_copy(static_cast<const KDTreeKind&>(*engine),
                           dims, block.get());
        } else {
            if (!have_ref) {
                throw Rcpp::exception(tfm::format(
                    "the index in `file` does not hold its points: give them as `ref`, one row "
                    "per id (%d rows of %d columns)", issued, dims).c_str());
            }
            const Rcpp::NumericMatrix points(ref);
            if (static_cast<std::size_t>(points.ncol()) != dims) {
                throw Rcpp::exception(tfm::format(
                    "`ref` has %d columns but the index in `file` has %d dimensions",
                    points.ncol(), dims).c_str());
            }
            if (ref_rows != issued) {
                throw Rcpp::exception(tfm::format(
                    "`ref` has %d rows but the index in `file` has %d ids: give one row per id, "
                    "removed ones included, in the order of the ids", ref_rows, issued).c_str());
            }
            // At most as large as `ref`.
            check_buffer_memory(static_cast<double>(positions) * dims, sizeof(double));
            block.reset(new double[positions * dims]);
            rows_by_position(points, ids, dims, block.get());
        }
        first.reset();
        const nuvik::Matrix<double> rows(block.get(), positions, dims);
        object->index_ = have_ref ? open_over_ref(f, kind, rows, distance)
                                  : open_index(f, kind, rows, distance);
        // A k-d tree's tree-ordered copy holds the points once, as in a tree
        // built by NeighbourIndex().
        KDTreeKind* tree = dynamic_cast<KDTreeKind*>(object->index_->getIndex());
        if (tree != nullptr && positions > 0 && tree->hasTree() &&
            nuvik::get_param(params, "reorder", false)) {
            tree->holdReorderedRows();
        } else {
            object->blocks_.push_back(std::move(block));
            object->block_rows_.push_back(positions);
        }
    }
    object->index_->getIndex()->setBuildCores(cores);
    object->recordIds();
    return std::unique_ptr<IndexObject>(object.release());
}

// All or nothing: the file at `path` is replaced only by a complete one.
template <typename Distance>
void IndexObjectOf<Distance>::save(const std::string& path, bool with_data, bool checksum) const
{
    BeforePlace before;
    if (checksum) before = [&path](const std::string& new_file) { write_checksum_beside(path, new_file); };
    write_whole_file(path, [this, with_data](FILE* f) { write(f, with_data); }, before);
}

template <typename Distance>
void IndexObjectOf<Distance>::write(FILE* f, bool with_data) const
{
    Engine* engine = index_->getIndex();
    engine->setSaveDataset(with_data);
    engine->saveIndex(f);
}

// The members defined here, for each engine distance (index_object.cpp
// instantiates the rest).
#define KELVOR_FILE_MEMBERS(D)                                                              \
    template IndexObjectOf<D>::IndexObjectOf(D);                                          \
    template void IndexObjectOf<D>::recordIds();                                          \
    template void IndexObjectOf<D>::save(const std::string&, bool, bool) const;           \
    template void IndexObjectOf<D>::write(FILE*, bool) const;                             \
    template std::unique_ptr<IndexObject> IndexObjectOf<D>::load(                         \
        FILE*, std::size_t, const nuvik::IndexHeader&, SEXP, int, D);
KELVOR_FILE_MEMBERS(nuvik::L2<double>)
KELVOR_FILE_MEMBERS(nuvik::L1<double>)

}  // namespace kelvor
