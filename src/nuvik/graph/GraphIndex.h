#ifndef NUVIK_GRAPH_INDEX_H
#define NUVIK_GRAPH_INDEX_H

// The neighbour graph index: its settings, the NNIndex overrides and the
// file part. The graph as stored, its build, its walk and its growth are in
// the files beside it, which never include this one. A leaf kind: includes
// no other kind.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "../exec/worker_scratch.h"
#include "../nn_index.h"
#include "connect.h"
#include "descent.h"
#include "entries.h"
#include "float_rows.h"
#include "graph_insert.h"
#include "graph_layout.h"
#include "graph_search.h"
#include "prune.h"

namespace nuvik {

// A graph over the points in which a query walks best-first from a few
// entry points towards its neighbours. Built in three steps: the k nearest
// points of each point, approximately, by neighbour descent from the
// leaves of a random split tree ("candidates" = k, "iterations" passes at
// most); each list cut to at most "degree" links by the occlusion rule with
// "slack"; the reverse of every link added and each row cut again. The
// walks and the build measure distances over a single-precision copy of
// the points; the distances a search returns are computed in double from
// the points themselves. `checks` is the walk's pool: the points kept as
// the nearest found (at least k); -1 scans every point (exact). Walks start
// from "entries" points spread over the data (entries.h), and every point
// is made reachable from them (connect.h). All random draws (the split
// trees, the fill of lone points, the first entry point) happen on the
// calling thread; the rest gives the same graph on any number of threads.
template <typename Distance>
class GraphIndex : public NNIndex<Distance> {
public:
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;
    typedef NNIndex<Distance> BaseClass;
    typedef typename graph::TermsOf<Distance>::type Terms;

    GraphIndex(const Matrix<ElementType>& dataset, const IndexParams& params,
               Distance d = Distance())
        : BaseClass(params, d), degree_(get_param(params, "degree", 32)),
          candidates_(get_param(params, "candidates", 24)),
          slack_(get_param(params, "slack", 1.2f)),
          iterations_(get_param(params, "iterations", 6)),
          entries_(get_param(params, "entries", 256)), built_(false)
    {
        checkSettings();
        this->setDataset(dataset);
    }

    BaseClass* clone() const { return new GraphIndex(*this); }

    nuvik_algorithm_t getType() const { return INDEX_GRAPH; }

    // The links and the single-precision copy, kept to an int.
    int usedMemory() const
    {
        const double bytes = static_cast<double>(graph_.bytes() + rows_.bytes());
        return bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes);
    }

    void saveIndex(FILE* stream) { this->template saveAs<GraphIndex>(stream); }
    void loadIndex(FILE* stream)
    {
        freeIndex();
        this->template loadAs<GraphIndex>(stream);
    }

    // The kind's part of a saved index, after the common part: the
    // settings, then the graph, checked against the points.
    template <typename Archive>
    void serialize(Archive& ar)
    {
        using serialization::require_valid;
        if (!Archive::is_loading && !built_) {
            throw NUVIKException("An index must be built before it is saved");
        }
        BaseClass::serialize(ar);
        ar & degree_ & candidates_ & slack_ & iterations_ & entries_;
        if (Archive::is_loading) {
            require_valid(settingsProblem().empty(), "the graph's settings are out of range");
        }
        graph_.serialize(ar, this->size_);
        if (Archive::is_loading) {
            require_valid(graph_.degree == static_cast<std::uint32_t>(degree_),
                          "the graph's degree does not match its settings");
            built_ = true;
            if (this->pointsReadable()) rows_.assign(this->points_, this->veclen_);
            this->index_params_["degree"] = degree_;
            this->index_params_["candidates"] = candidates_;
            this->index_params_["slack"] = slack_;
            this->index_params_["iterations"] = iterations_;
            this->index_params_["entries"] = entries_;
        }
    }

    // Links the new points in one by one, in their order; or rebuilds once
    // size_ exceeds rebuild_threshold times the size at the last build.
    void addPoints(const Matrix<ElementType>& points, float rebuild_threshold = 2)
    {
        const std::size_t old_size = this->size_;
        if (this->appendPoints(points, rebuild_threshold)) return;
        if (!built_ || points.rows == 0) return;
        checkPointCount(this->size_);
        rows_.assign(this->points_, this->veclen_, old_size);
        graph_.links.resize(this->size_ * graph_.stride(), 0);
        if (graph_.entries.empty()) graph_.entries.push_back(static_cast<std::uint32_t>(old_size));
        const graph::Pruner<Terms> pruner(rows_, slack_, graph::TermsOf<Distance>::slack_power,
                                          graph_.degree);
        graph::WalkScratch scratch;
        const std::size_t pool = std::max<std::size_t>(candidates_, graph_.degree);
        for (std::size_t p = old_size; p < this->size_; ++p) {
            if ((p - old_size) % 256 == 0) check_interrupt();
            graph::insert_point(graph_, rows_, static_cast<std::uint32_t>(p), pool, pruner, scratch);
        }
    }

    // The pool holds at least the k asked for.
    int knnSearch(const Matrix<ElementType>& queries, Matrix<std::size_t>& indices,
                  Matrix<DistanceType>& dists, std::size_t knn, const SearchParams& params) const
    {
        SearchParams p = params;
        if (p.checks != CHECKS_UNLIMITED && static_cast<std::size_t>(std::max(p.checks, 0)) < knn) {
            p.checks = knn > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(knn);
        }
        return BaseClass::knnSearch(queries, indices, dists, knn, p);
    }

    // Offers the points of the walk's pool (removed ones are walked through
    // but never offered), at their distances in double.
    void findNeighbors(ResultSet<DistanceType>& result, const ElementType* vec,
                       const SearchParams& searchParams) const
    {
        if (searchParams.checks == CHECKS_UNLIMITED) {
            scanAll(result, vec);
            return;
        }
        if (graph_.entries.empty()) return;
        if (rows_.rows() != this->size_) {
            throw NUVIKException("The graph index has no coordinates of its points to walk over");
        }
        const std::size_t pool = static_cast<std::size_t>(std::max(searchParams.checks, 1));
        QueryState<graph::WalkScratch> s;
        s->begin(this->size_, pool, rows_.width());
        rows_.fill(s->query.data(), vec);
        const graph::Walker<Terms> walker(graph_, rows_);
        walker.walk(s->query.data(), pool, *s);
        for (const graph::Candidate& c : s->pool) {
            if (this->removed_ && this->removed_points_.test(c.id)) continue;
            result.addPoint(this->distance_(this->points_[c.id], vec, this->veclen_, result.worstDist()),
                            c.id);
        }
    }

    // The graph's rows, for inspection: the links of each position.
    const graph::Graph& links() const { return graph_; }

protected:
    void buildIndexImpl()
    {
        const std::size_t n = this->size_;
        checkPointCount(n);
        rows_.assign(this->points_, this->veclen_);
        const int threads = thread_request(this->buildCores());
        const std::vector<std::uint32_t> entries =
            graph::spread_entries<Terms>(rows_, static_cast<std::size_t>(entries_), threads);
        graph::DescentSettings settings;
        settings.k = static_cast<std::size_t>(candidates_);
        settings.sample = std::max<std::size_t>(4, settings.k / 2);
        settings.passes = iterations_ < 0 ? INT_MAX : iterations_;
        settings.stop = 0.001;
        settings.leaf = settings.k;
        settings.trees = 4;
        settings.threads = threads;
        graph::Descent<Terms> descent(rows_, settings);
        graph::NeighbourLists& lists = descent.run();
        graph::graph_from_lists<Terms>(lists, rows_, slack_,
                                       graph::TermsOf<Distance>::slack_power,
                                       static_cast<std::uint32_t>(degree_), threads, graph_);
        graph_.entries = entries;
        graph::connect_all<Terms>(graph_, rows_, std::max<std::size_t>(candidates_, graph_.degree));
        built_ = true;
    }

    void freeIndex()
    {
        graph_.clear();
        rows_.clear();
        built_ = false;
    }

private:
    // Positions are 32-bit, and the draws take an int.
    static void checkPointCount(std::size_t n)
    {
        if (n >= static_cast<std::size_t>(INT_MAX)) {
            throw NUVIKException("A graph index holds fewer than 2147483647 points");
        }
    }

    // What is wrong with the settings, or nothing.
    std::string settingsProblem() const
    {
        const int max_degree = static_cast<int>(graph::kMaxDegree);
        if (degree_ < 2 || degree_ > max_degree) {
            return "\"degree\" is " + std::to_string(degree_) + ", it must be from 2 to " +
                   std::to_string(max_degree);
        }
        if (candidates_ < 2 || candidates_ > max_degree) {
            return "\"candidates\" is " + std::to_string(candidates_) + ", it must be from 2 to " +
                   std::to_string(max_degree);
        }
        if (!(slack_ >= 1.0f && slack_ <= 4.0f)) {
            return "\"slack\" is " + std::to_string(slack_) + ", it must be from 1 to 4";
        }
        if (iterations_ < -1) {
            return "\"iterations\" is " + std::to_string(iterations_) + ", it must be -1 or more";
        }
        if (entries_ < 1 || entries_ > static_cast<int>(graph::kMaxEntries)) {
            return "\"entries\" is " + std::to_string(entries_) + ", it must be from 1 to " +
                   std::to_string(graph::kMaxEntries);
        }
        return std::string();
    }

    void checkSettings() const
    {
        const std::string problem = settingsProblem();
        if (!problem.empty()) throw NUVIKException("graph index: " + problem);
    }

    void scanAll(ResultSet<DistanceType>& result, const ElementType* vec) const
    {
        for (std::size_t i = 0; i < this->size_; ++i) {
            if (this->removed_ && this->removed_points_.test(i)) continue;
            result.addPoint(this->distance_(this->points_[i], vec, this->veclen_), i);
        }
    }

    int degree_;       // most links per point
    int candidates_;   // k of the descent's lists
    float slack_;      // of the occlusion rule, at least 1
    int iterations_;   // descent passes at most; -1 until they change little
    int entries_;      // entry points of every walk
    bool built_;
    graph::Graph graph_;
    graph::FloatRows rows_;
};

}  // namespace nuvik

#endif
