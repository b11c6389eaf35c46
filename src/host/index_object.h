#ifndef KELVOR_INDEX_OBJECT_H
#define KELVOR_INDEX_OBJECT_H

// IndexObject, what an R index object holds, for each distance, and the
// engine's parameter maps to and from R. Its load and save are in
// index_files.cpp.

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <RcppArmadillo.h>  // before the engine's Rcpp.h, as RcppArmadillo requires

#include "../nuvik/instances.h"
#include "live_ids.h"

namespace kelvor {

// What an R index object holds: an engine index and every row it points
// into. Ids are handed out in row order, 0-based here (R sees them 1-based):
// the rows the index was built over, then each block of added rows. The
// rows stay until the object is destroyed, also those of removed points,
// because the engine may still point at them. A loaded index starts from
// the ids of its file, with the rows the engine reads in one block in its
// order of positions, or none when the engine keeps its own copy.
//
// Every index searches one distance (nuvik_distance_t): the squared
// Euclidean one and those searched as it (Euclidean, cosine: R prepares
// the rows and converts the answers) through an L2 engine, the Manhattan one
// through an L1 engine (IndexObjectOf below). The distance is recorded in
// the index's files.
class IndexObject {
public:
    virtual ~IndexObject() {}

    // Builds the kind that `params` names over a row-major copy of `ref`,
    // for the distance `distance`, with `cores` threads (also for later
    // rebuilds), for the R function `call` ("NeighbourIndex()"), which errors
    // about memory name. `verbose`: an autotuned index reports each candidate
    // it measures as an R message.
    static std::unique_ptr<IndexObject> build(const Rcpp::NumericMatrix& ref,
                                              const nuvik::IndexParams& params,
                                              nuvik::nuvik_distance_t distance, int cores,
                                              const char* call, bool verbose = false);

    // The index saved in the file at `path`, of the kind and the distance its
    // header names. `ref` (R_NilValue or a matrix with one row per id, in id
    // order) gives the points when the file holds neither them nor a
    // tree-ordered copy; otherwise it is not read.
    static std::unique_ptr<IndexObject> load(const std::string& path, SEXP ref, int cores);
    // The same from an open stream of known length (a file, or bytes in
    // memory), read from its start.
    static std::unique_ptr<IndexObject> load(FILE* f, SEXP ref, int cores);

    // Writes the engine's index file at `path`, with the points when
    // `with_data`; a file left unfinished by a failure is removed. With
    // `checksum`, "<path>.sum" is written for the new file before it
    // replaces the path (see write_checksum_beside).
    virtual void save(const std::string& path, bool with_data, bool checksum) const = 0;
    // The same file's bytes into the open stream `f`, which stays open.
    virtual void write(FILE* f, bool with_data) const = 0;

    // The threads of later rebuilds, as the index was given them.
    virtual int buildCores() const = 0;

    // Appends the rows (as many columns as the index has dimensions) and
    // returns the 1-based ids they received. All or nothing: when it fails
    // or is interrupted, the index is as it was (a copy of it is kept
    // aside meanwhile, except for the exhaustive scan).
    virtual Rcpp::IntegerVector addPoints(const Rcpp::NumericMatrix& points,
                                          float rebuild_threshold) = 0;

    // Removes the live points among the 0-based `ids`, which must all have
    // been handed out; returns how many were live.
    virtual int removePoints(const std::vector<std::size_t>& ids) = 0;

    // k-NN of every row of `query`; R_NilValue is a self-join: every live
    // point, in id order, with its own id left out of its answer. Returns
    // "indices" and "distances" (nq x k, 1-based ids, NA where nothing was
    // found), and for a self-join "ids", the id of each row.
    virtual Rcpp::List knn(SEXP query, int k, int cores, int checks) const = 0;

    // Points within `radius` (in the engine's unit, narrowed to float) of
    // every query, at most `max_neighbour` of them (negative: no cap),
    // nearest first, collected as found: memory grows with the answer, not
    // with the cap. Lists of 1-based ids and distances; a self-join as in knn.
    virtual Rcpp::List radius(SEXP query, double radius, int max_neighbour, int cores,
                              int checks) const = 0;

    // Kind, distance, counts, memory and the engine's parameter map.
    virtual Rcpp::List info() const = 0;

    // The parameters of its kind under the keys NeighbourIndex() takes:
    // an autotuned index's weights, a composite's parts' settings, or the
    // engine's map.
    virtual nuvik::IndexParams kindParameters() const = 0;
};

// The rows a search asks about (index_object.cpp).
struct QueryRows;

// An IndexObject over an engine of the distance functor Distance (L2 or L1).
template <typename Distance>
class IndexObjectOf : public IndexObject {
public:
    typedef nuvik::Index<Distance> Facade;
    typedef nuvik::NNIndex<Distance> Engine;
    typedef nuvik::AutotunedIndex<Distance> AutotunedKind;
    typedef nuvik::CompositeIndex<Distance> CompositeKind;
    typedef nuvik::KDTreeSingleIndex<Distance> KDTreeKind;

    IndexObjectOf(const Rcpp::NumericMatrix& ref, const nuvik::IndexParams& params, int cores,
                  const char* call, bool verbose = false, Distance distance = Distance());

    // IndexObject::load for a file of this engine's distance, whose header is `header`.
    static std::unique_ptr<IndexObject> load(FILE* f, std::size_t bytes,
                                             const nuvik::IndexHeader& header, SEXP ref,
                                             int cores, Distance distance);

    void save(const std::string& path, bool with_data, bool checksum) const;
    void write(FILE* f, bool with_data) const;
    int buildCores() const { return index_->getIndex()->buildCores(); }
    Rcpp::IntegerVector addPoints(const Rcpp::NumericMatrix& points, float rebuild_threshold);
    int removePoints(const std::vector<std::size_t>& ids);
    Rcpp::List knn(SEXP query, int k, int cores, int checks) const;
    Rcpp::List radius(SEXP query, double radius, int max_neighbour, int cores, int checks) const;
    Rcpp::List info() const;
    nuvik::IndexParams kindParameters() const;

private:
    // The budget a search passes to the engine for the `checks` it was given.
    int searchChecks(int checks) const;

    // The queries as the engine reads them; `copy` false leaves R's rows
    // where they are (the view has no data then).
    QueryRows queryRows(SEXP query, bool copy = true) const;
    std::size_t livePoints() const { return live_.count(); }

    // A loaded object: no rows until load() gives it its engine index.
    explicit IndexObjectOf(Distance distance);
    // Ids, removals and dimensions as the engine index holds them.
    void recordIds();

    IndexObjectOf(const IndexObjectOf&);
    IndexObjectOf& operator=(const IndexObjectOf&);

    Distance distance_;
    std::size_t dims_;
    std::vector<std::unique_ptr<double[]> > blocks_;
    std::vector<std::size_t> block_rows_;
    std::size_t engine_rows_;  // rows the engine keeps in a copy of its own
    std::size_t issued_;  // ids 0 .. issued_-1 were handed out
    LiveIds live_;        // those of them not removed
    // Declared last, so destroyed first: it points into blocks_.
    std::unique_ptr<Facade> index_;
};

// The R handle that owns `object` (see index_travel.h), and the object
// behind a handle (an R error, saying why, for a handle that holds none).
SEXP index_pointer(std::unique_ptr<IndexObject> object);
IndexObject& index_object(SEXP handle);

// The engine parameter map from R: `values` named by key, `types` the C++
// type of each ("algorithm", "int", "bool", "float", "unsigned",
// "centers_init").
nuvik::IndexParams index_params_from(const Rcpp::List& values, const Rcpp::CharacterVector& types);

// An engine parameter map as R shows it: numbers, flags and enumerations
// (as their codes), named by key; other values NULL.
Rcpp::List params_list(const nuvik::IndexParams& params);

}  // namespace kelvor

#endif
