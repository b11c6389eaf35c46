// IndexObject's build, updates, searches and report, the R external pointer
// that owns one, and the engine's parameter maps to and from R.

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <typeinfo>

#include "convert.h"
#include "engine_hooks.h"
#include "index_object.h"
#include "index_travel.h"
#include "one_shot.h"

namespace kelvor {

namespace {

const std::size_t kNotSelf = static_cast<std::size_t>(-1);

// A new block of nrow * cols doubles, refused at once when it could never fit.
std::unique_ptr<double[]> row_block(std::size_t rows, std::size_t cols)
{
    check_buffer_memory(static_cast<double>(rows) * cols, sizeof(double));
    return std::unique_ptr<double[]>(new double[rows * cols]);
}

// The shortest decimal that reads back as `value` in single precision, so
// that a parameter given as 0.2 shows as 0.2.
double float_as_shown(float value)
{
    char text[32];
    for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(text, sizeof(text), "%.*g", digits, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value) break;
    }
    return std::strtod(text, nullptr);
}

// Engine values R can show: numbers, flags and enumerations (as their
// codes). A record of search settings shows its checks.
SEXP param_value(const nuvik::any& value)
{
    const std::type_info& type = value.type();
    if (type == typeid(int)) return Rcpp::wrap(value.value_as<int>());
    if (type == typeid(bool)) return Rcpp::wrap(value.value_as<bool>());
    if (type == typeid(float)) return Rcpp::wrap(float_as_shown(value.value_as<float>()));
    if (type == typeid(unsigned int)) {
        return Rcpp::wrap(static_cast<double>(value.value_as<unsigned int>()));
    }
    if (type == typeid(nuvik::nuvik_algorithm_t)) {
        return Rcpp::wrap(static_cast<int>(value.value_as<nuvik::nuvik_algorithm_t>()));
    }
    if (type == typeid(nuvik::nuvik_centers_init_t)) {
        return Rcpp::wrap(static_cast<int>(value.value_as<nuvik::nuvik_centers_init_t>()));
    }
    if (type == typeid(std::string)) return Rcpp::wrap(value.value_as<std::string>());
    if (type == typeid(nuvik::SearchParams)) {
        return Rcpp::List::create(
            Rcpp::Named("checks") = value.value_as<nuvik::SearchParams>().checks);
    }
    return R_NilValue;
}

}  // namespace

Rcpp::List params_list(const nuvik::IndexParams& params)
{
    Rcpp::List out(params.size());
    Rcpp::CharacterVector names(params.size());
    R_xlen_t i = 0;
    for (nuvik::IndexParams::const_iterator it = params.begin(); it != params.end(); ++it, ++i) {
        names[i] = it->first;
        out[i] = param_value(it->second);
    }
    out.attr("names") = names;
    return out;
}

nuvik::IndexParams index_params_from(const Rcpp::List& values, const Rcpp::CharacterVector& types)
{
    nuvik::IndexParams params;
    if (values.size() == 0) return params;
    const Rcpp::CharacterVector keys = values.names();
    if (types.size() != values.size()) throw Rcpp::exception("one type per parameter is needed");
    for (R_xlen_t i = 0; i < values.size(); ++i) {
        const std::string key = Rcpp::as<std::string>(keys[i]);
        const std::string type = Rcpp::as<std::string>(types[i]);
        SEXP value = values[i];
        if (type == "algorithm") {
            params[key] = static_cast<nuvik::nuvik_algorithm_t>(Rcpp::as<int>(value));
        } else if (type == "int") {
            params[key] = Rcpp::as<int>(value);
        } else if (type == "bool") {
            params[key] = Rcpp::as<bool>(value);
        } else if (type == "float") {
            params[key] = narrow_float(Rcpp::as<double>(value));
        } else if (type == "unsigned") {
            const double number = Rcpp::as<double>(value);
            if (!(number >= 0 && number <= UINT_MAX)) {
                throw Rcpp::exception(("'" + key + "' must be from 0 to 4294967295").c_str());
            }
            params[key] = static_cast<unsigned int>(number);
        } else if (type == "centers_init") {
            params[key] = static_cast<nuvik::nuvik_centers_init_t>(Rcpp::as<int>(value));
        } else {
            throw Rcpp::exception(("no parameter type '" + type + "'").c_str());
        }
    }
    return params;
}

// The rows a search asks about: a copy of the caller's, or for a self-join
// the live points themselves.
struct QueryRows {
    std::unique_ptr<double[]> rows;  // null when the view points into the index's rows
    nuvik::Matrix<double> view;
    bool self;
    std::vector<std::size_t> ids;    // self-join: the id of each row, or empty: row i is id i
    // A self-join over a k-d tree's own rows, in tree order: the id of row
    // i is order[i], and it is answered in the output's row order[i]
    // (every id is live, so ids are output rows).
    const int* order = nullptr;

    std::size_t id(std::size_t i) const
    {
        if (order != nullptr) return static_cast<std::size_t>(order[i]);
        return ids.empty() ? i : ids[i];
    }
    std::size_t outRow(std::size_t i) const { return order != nullptr ? static_cast<std::size_t>(order[i]) : i; }
};

template <typename Distance>
IndexObjectOf<Distance>::IndexObjectOf(const Rcpp::NumericMatrix& ref,
                                       const nuvik::IndexParams& params, int cores,
                                       const char* call, bool verbose, Distance distance)
    : distance_(distance), dims_(ref.ncol()), engine_rows_(0), issued_(ref.nrow())
{
    const std::size_t n = ref.nrow();
    live_.add(0, n);
    const BuildRequest request = {call, params, n, dims_, nuvik::thread_request(cores)};
    // Refused, if it must be, before the points are copied.
    check_build_memory(request);
    blocks_.push_back(row_block(n, dims_));
    block_rows_.push_back(n);
    row_major_copy_into(ref, dims_, blocks_.back().get(), cores);
    build_in_memory(request, [&]() {
        index_.reset(new Facade(nuvik::Matrix<double>(blocks_.back().get(), n, dims_), params,
                                distance_));
        index_->getIndex()->setBuildCores(cores);
        // A k-d tree puts the rows in tree order where they are, instead of
        // copying them: it holds the points then, once.
        if (KDTreeKind* tree = dynamic_cast<KDTreeKind*>(index_->getIndex())) {
            tree->adoptDataset(blocks_.back().get());
            blocks_.back().release();
            blocks_.pop_back();
            block_rows_.pop_back();
        }
        AutotunedKind* tuned = dynamic_cast<AutotunedKind*>(index_->getIndex());
        if (verbose && tuned != nullptr) {
            // The tuning runs here, on R's thread, so its reports can be R messages.
            const Rcpp::Function message("message");
            tuned->setProgress([message](const std::string& step) { message(step); });
        }
        index_->buildIndex();
    });
}

// The engine answers checks = -2 on an autotuned index with the tuned
// settings on one thread; passing the tuned budget itself gives the same
// answers on the caller's threads.
template <typename Distance>
int IndexObjectOf<Distance>::searchChecks(int checks) const
{
    if (checks != nuvik::CHECKS_AUTOTUNED) return checks;
    const AutotunedKind* tuned = dynamic_cast<const AutotunedKind*>(index_->getIndex());
    return tuned != nullptr ? tuned->searchParams().checks : checks;
}

namespace {

// Whether an addition to `engine` can stop part way with its structure
// changed, so that a copy must be kept aside to fall back to. The exhaustive
// scan (alone or as an autotuned index's choice) only appends to its table,
// which makes room before it changes anything; an autotuned index that has
// chosen nothing takes no points.
template <typename Distance>
bool needs_copy_aside(const nuvik::NNIndex<Distance>& engine)
{
    typedef nuvik::NNIndex<Distance> Engine;
    const nuvik::AutotunedIndex<Distance>* tuned =
        dynamic_cast<const nuvik::AutotunedIndex<Distance>*>(&engine);
    const Engine* kind = tuned != nullptr ? tuned->chosenIndex() : &engine;
    return kind != nullptr && kind->getType() != nuvik::INDEX_LINEAR;
}

// Whether `engine` is a k-d tree that holds its points' rows in a block of
// its own (then no row of the object's blocks is read).
template <typename Distance>
bool holds_rows(const nuvik::NNIndex<Distance>& engine)
{
    const nuvik::KDTreeSingleIndex<Distance>* tree =
        dynamic_cast<const nuvik::KDTreeSingleIndex<Distance>*>(&engine);
    return tree != nullptr && tree->holdsRows();
}

// Room for one more element, growing as push_back would.
template <typename Vector>
void room_for_one_more(Vector& v)
{
    if (v.size() == v.capacity()) v.reserve(2 * v.size() + 1);
}

// The out-of-memory error of an addition, which changed nothing.
[[noreturn]] void throw_add_out_of_memory(const BuildRequest& request)
{
    try {
        throw_build_out_of_memory(request);
    } catch (const Rcpp::exception& e) {
        throw Rcpp::exception((std::string(e.what()) + "; the index is as it was").c_str(), false);
    }
}

}  // namespace

// All or nothing: the engine works on the index itself, as it always has
// (same structure, same random draws), while a copy of the index waits aside
// where the engine could stop part way; a failure or an interrupt puts the
// copy back. Everything the object records of the new rows is made room for
// before the engine starts, so nothing can fail once it has finished.
template <typename Distance>
Rcpp::IntegerVector IndexObjectOf<Distance>::addPoints(const Rcpp::NumericMatrix& points,
                                                      float rebuild_threshold)
{
    const std::size_t n = points.nrow();
    if (static_cast<std::size_t>(points.ncol()) != dims_) {
        throw Rcpp::exception(tfm::format("points have %d columns but the index has %d dimensions",
                                          points.ncol(), static_cast<int>(dims_)).c_str());
    }
    if (issued_ + n > static_cast<std::size_t>(INT_MAX)) {
        throw Rcpp::exception("an index holds at most 2147483647 ids");
    }
    Rcpp::IntegerVector ids(n);
    if (n == 0) return ids;

    Engine* engine = index_->getIndex();
    const nuvik::IndexParams params = engine->getParameters();
    const BuildRequest request = {"AddPoints()", params, engine->size() + n, dims_,
                                  nuvik::thread_request(engine->buildCores())};
    std::unique_ptr<double[]> block;
    std::unique_ptr<Engine> aside;
    // The index that failed goes, with whatever it made.
    const auto fall_back = [&]() {
        if (aside) delete index_->exchangeIndex(aside.release());
    };
    try {
        room_for_one_more(blocks_);
        room_for_one_more(block_rows_);
        block = row_block(n, dims_);
        row_major_copy_into(points, dims_, block.get());
        if (needs_copy_aside(*engine)) aside.reset(engine->clone());
        live_.reserve(issued_, n);
        engine->addPoints(nuvik::Matrix<double>(block.get(), n, dims_), rebuild_threshold);
        // A tree that holds its rows has taken these into its own block.
        if (holds_rows(*index_->getIndex())) block.reset();
    } catch (const std::bad_alloc&) {
        fall_back();
        throw_add_out_of_memory(request);
    } catch (...) {
        fall_back();
        throw;
    }
    if (block) {
        blocks_.push_back(std::move(block));
        block_rows_.push_back(n);
    }
    live_.add(issued_, n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<int>(issued_ + i + 1);
    issued_ += n;
    return ids;
}

template <typename Distance>
int IndexObjectOf<Distance>::removePoints(const std::vector<std::size_t>& ids)
{
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] >= issued_) throw Rcpp::exception("an id that no point of the index has");
    }
    int count = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!live_.live(ids[i])) continue;
        index_->getIndex()->removePoint(ids[i]);
        live_.remove(ids[i]);
        ++count;
    }
    return count;
}

template <typename Distance>
QueryRows IndexObjectOf<Distance>::queryRows(SEXP query, bool copy) const
{
    QueryRows q;
    q.self = Rf_isNull(query);
    if (!q.self) {
        const Rcpp::NumericMatrix m(query);
        if (static_cast<std::size_t>(m.ncol()) != dims_) {
            throw Rcpp::exception(tfm::format("query has %d columns but the index has %d dimensions",
                                              m.ncol(), static_cast<int>(dims_)).c_str());
        }
        if (!copy) {
            q.view = nuvik::Matrix<double>(nullptr, m.nrow(), dims_);
            return q;
        }
        q.rows = row_block(m.nrow(), dims_);
        row_major_copy_into(m, dims_, q.rows.get());
        q.view = nuvik::Matrix<double>(q.rows.get(), m.nrow(), dims_);
        return q;
    }
    const std::size_t live = livePoints();
    // Without a removal, one block of every id's row is the engine's table
    // (row i is id i).
    if (blocks_.size() == 1 && block_rows_[0] == issued_ && live == issued_) {
        q.view = nuvik::Matrix<double>(blocks_[0].get(), issued_, dims_);
        return q;
    }
    Engine* engine = index_->getIndex();
    // Without a removal, a k-d tree's own rows are every id's, in tree order.
    const KDTreeKind* tree = dynamic_cast<const KDTreeKind*>(engine);
    if (tree != nullptr && tree->holdsRows() && live == issued_ && engine->size() == issued_ &&
        tree->hasTree() && tree->reorderedData().data != nullptr) {
        q.order = tree->pointOrder().data();
        q.view = nuvik::Matrix<double>(tree->reorderedData().data, issued_, dims_);
        return q;
    }
    // The engine finds each live id's row, wherever it is kept.
    q.ids.reserve(live);
    q.rows = row_block(live, dims_);
    double* out = q.rows.get();
    live_.for_each([&](std::size_t id) {
        const double* row = engine->getPoint(id);
        if (row == nullptr) throw Rcpp::exception("a live id that the index does not hold");
        std::memcpy(out, row, dims_ * sizeof(double));
        out += dims_;
        q.ids.push_back(id);
    });
    q.view = nuvik::Matrix<double>(q.rows.get(), live, dims_);
    return q;
}

template <typename Distance>
Rcpp::List IndexObjectOf<Distance>::knn(SEXP query, int k, int cores, int checks) const
{
    if (k < 1) throw Rcpp::exception(tfm::format("k must be at least 1, got %d", k).c_str());
    // R's rows are copied a block at a time as they are searched.
    const QueryRows q = queryRows(query, false);
    const int nq = static_cast<int>(q.view.rows);
    // A self-join asks for one more: the point itself is usually among them.
    const std::size_t kk = static_cast<std::size_t>(k) + (q.self ? 1 : 0);
    check_buffer_memory(static_cast<double>(kk) * nq, 8 + 8 + 4 + 8);

    // Row i of the engine's results becomes row i of R's column-major
    // matrices, with 1-based ids and NA where nothing was found; a self-join
    // skips the row's own id (by id, not by distance, so a duplicate point
    // stays).
    Rcpp::IntegerMatrix out_indices(Rcpp::no_init(nq, k));
    Rcpp::NumericMatrix out_dists(Rcpp::no_init(nq, k));
    int* oi = out_indices.begin();
    double* od = out_dists.begin();
    // R's matrix for queries; a self-join reads the index's own rows.
    const std::unique_ptr<const Rcpp::NumericMatrix> matrix(
        q.self ? nullptr : new Rcpp::NumericMatrix(query));
    knn_in_blocks(*index_, matrix.get(), q.self ? q.view.data : nullptr, static_cast<std::size_t>(nq),
                  dims_, kk, entry_search_params(searchChecks(checks), cores, -1),
                  [&](std::size_t i, const std::size_t* irow, const double* drow) {
        // Locals, as in the one-shot call's loop.
        const std::size_t out = q.self ? q.outRow(i) : i;
        int* const row_i = oi + out;
        double* const row_d = od + out;
        const std::size_t stride = static_cast<std::size_t>(nq), slots = kk;
        const std::size_t wanted = static_cast<std::size_t>(k);
        const std::size_t self = q.self ? q.id(i) : kNotSelf;
        std::size_t m = 0;
        for (std::size_t j = 0; j < slots && m < wanted; ++j) {
            if (R_IsNA(drow[j])) break;
            if (irow[j] == self) continue;
            row_i[m * stride] = static_cast<int>(irow[j]) + 1;
            row_d[m * stride] = drow[j];
            ++m;
        }
        for (; m < wanted; ++m) {
            row_i[m * stride] = NA_INTEGER;
            row_d[m * stride] = NA_REAL;
        }
    });
    Rcpp::List out = Rcpp::List::create(Rcpp::Named("indices") = out_indices,
                                        Rcpp::Named("distances") = out_dists);
    if (q.self) {
        Rcpp::IntegerVector ids(nq);
        for (int i = 0; i < nq; ++i) ids[q.outRow(i)] = static_cast<int>(q.id(i)) + 1;
        out["ids"] = ids;
    }
    return out;
}

template <typename Distance>
Rcpp::List IndexObjectOf<Distance>::radius(SEXP query, double radius, int max_neighbour,
                                           int cores, int checks) const
{
    const QueryRows q = queryRows(query);
    const std::size_t nq = q.view.rows;
    const std::size_t cap = max_neighbour < 0 ? kNotSelf : static_cast<std::size_t>(max_neighbour);

    // The parts of a composite index each offer the points they find: the
    // engine collects all, and each point is kept once here (marked by the
    // slot of its id in the record of live ids).
    const bool composite = index_->getIndex()->getType() == nuvik::INDEX_COMPOSITE;
    nuvik::DynamicBitset seen(composite ? live_.slots() : 0);

    std::vector<std::vector<std::size_t> > index_rows;
    std::vector<std::vector<double> > dist_rows;
    if (cap > 0 && nq > 0) {
        // The engine collects what it finds (max_neighbors < 0) unless a
        // cap, one more for a self-join, leaves some points out.
        const std::size_t wanted = cap == kNotSelf ? cap : cap + (q.self ? 1 : 0);
        const int engine_cap = wanted < livePoints() && !composite ? static_cast<int>(wanted) : -1;
        index_->radiusSearch(q.view, index_rows, dist_rows, narrow_float(radius),
                             entry_search_params(checks, cores, engine_cap));
    }

    // Each row is converted and released in turn.
    Rcpp::List out_indices(nq), out_dists(nq);
    for (std::size_t i = 0; i < nq; ++i) {
        std::vector<std::size_t> irow, keep;
        std::vector<double> drow;
        if (i < index_rows.size()) {
            irow.swap(index_rows[i]);
            drow.swap(dist_rows[i]);
        }
        const std::size_t self = q.self ? q.id(i) : kNotSelf;
        for (std::size_t j = 0; j < irow.size() && keep.size() < cap; ++j) {
            if (irow[j] == self) continue;
            if (composite) {
                const std::size_t slot = live_.slot_of(irow[j]);
                if (slot == LiveIds::kNone) {
                    throw Rcpp::exception("the index found an id it does not hold");
                }
                if (seen.test(slot)) continue;
                seen.set(slot);
            }
            keep.push_back(j);
        }
        for (std::size_t j = 0; composite && j < keep.size(); ++j) {
            seen.reset(live_.slot_of(irow[keep[j]]));
        }
        Rcpp::IntegerVector ids(keep.size());
        Rcpp::NumericVector d(keep.size());
        for (std::size_t j = 0; j < keep.size(); ++j) {
            ids[j] = static_cast<int>(irow[keep[j]]) + 1;
            d[j] = drow[keep[j]];
        }
        const std::size_t row = q.self ? q.outRow(i) : i;
        out_indices[row] = ids;
        out_dists[row] = d;
    }
    Rcpp::List out = Rcpp::List::create(Rcpp::Named("indices") = out_indices,
                                        Rcpp::Named("distances") = out_dists);
    if (q.self) {
        Rcpp::IntegerVector ids(nq);
        for (std::size_t i = 0; i < nq; ++i) ids[q.outRow(i)] = static_cast<int>(q.id(i)) + 1;
        out["ids"] = ids;
    }
    return out;
}

template <typename Distance>
Rcpp::List IndexObjectOf<Distance>::info() const
{
    const Engine* engine = index_->getIndex();
    const nuvik::IndexParams params = engine->getParameters();
    // The engine reports its structure in 32 bits; the single k-d tree
    // leaves out the tree-ordered copy of the points it keeps, which are
    // the points' rows themselves where it holds them.
    double structure = static_cast<double>(static_cast<unsigned int>(engine->usedMemory()));
    const bool own_rows = holds_rows(*engine);
    if (engine->getType() == nuvik::INDEX_KDTREE_SINGLE && !own_rows &&
        nuvik::get_param(params, "reorder", true)) {
        structure += static_cast<double>(livePoints()) * dims_ * sizeof(double);
    }
    double rows = static_cast<double>(engine_rows_) + (own_rows ? static_cast<double>(engine->size()) : 0.0);
    for (std::size_t b = 0; b < block_rows_.size(); ++b) rows += static_cast<double>(block_rows_[b]);
    return Rcpp::List::create(
        Rcpp::Named("kind") = static_cast<int>(engine->getType()),
        Rcpp::Named("distance") = nuvik::distance_name(distance_.recorded()),
        Rcpp::Named("points") = static_cast<double>(livePoints()),
        Rcpp::Named("removed") = static_cast<double>(issued_ - livePoints()),
        Rcpp::Named("dims") = static_cast<double>(dims_),
        Rcpp::Named("ids") = static_cast<double>(issued_),
        Rcpp::Named("point_bytes") = rows * dims_ * sizeof(double),
        Rcpp::Named("structure_bytes") = structure,
        Rcpp::Named("id_record_bytes") = static_cast<double>(live_.memory()),
        Rcpp::Named("parameters") = params_list(params));
}

template <typename Distance>
nuvik::IndexParams IndexObjectOf<Distance>::kindParameters() const
{
    const Engine* engine = index_->getIndex();
    const AutotunedKind* tuned = dynamic_cast<const AutotunedKind*>(engine);
    if (tuned != nullptr) return tuned->tuningParameters();
    const CompositeKind* composite = dynamic_cast<const CompositeKind*>(engine);
    if (composite == nullptr) return engine->getParameters();
    nuvik::IndexParams params = composite->kmeansIndex().getParameters();
    params["trees"] = nuvik::get_param<int>(composite->kdtreeIndex().getParameters(), "trees");
    return params;
}

std::unique_ptr<IndexObject> IndexObject::build(const Rcpp::NumericMatrix& ref,
                                               const nuvik::IndexParams& params,
                                               nuvik::nuvik_distance_t distance, int cores,
                                               const char* call, bool verbose)
{
    if (distance == nuvik::DISTANCE_MANHATTAN) {
        return std::unique_ptr<IndexObject>(
            new IndexObjectOf<nuvik::L1<double> >(ref, params, cores, call, verbose));
    }
    if (nuvik::distance_name(distance) == nullptr) throw Rcpp::exception("no such distance");
    return std::unique_ptr<IndexObject>(new IndexObjectOf<nuvik::L2<double> >(
        ref, params, cores, call, verbose, nuvik::L2<double>(distance)));
}

template class IndexObjectOf<nuvik::L2<double> >;
template class IndexObjectOf<nuvik::L1<double> >;

namespace {

SEXP index_tag() { return Rf_install("kelvor_index"); }

}  // namespace

SEXP index_pointer(std::unique_ptr<IndexObject> object)
{
    // The finalizer deletes the object when R collects the pointer.
    Rcpp::XPtr<IndexObject> xp(object.release(), true, index_tag());
    return travelling_handle(xp);
}

IndexObject& index_object(SEXP handle)
{
    const SEXP xp = handle_pointer(handle);
    IndexObject* object = TYPEOF(xp) == EXTPTRSXP && R_ExternalPtrTag(xp) == index_tag()
                              ? static_cast<IndexObject*>(R_ExternalPtrAddr(xp))
                              : nullptr;
    if (object == nullptr) {
        const std::string why = handle_failure(handle);
        if (why.empty()) throw Rcpp::exception("not a kelvor index");
        throw Rcpp::exception(("this kelvor index holds no search index: " + why).c_str());
    }
    return *object;
}

}  // namespace kelvor
