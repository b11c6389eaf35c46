#ifndef NUVIK_AUTOTUNED_INDEX_H
#define NUVIK_AUTOTUNED_INDEX_H

// The autotuned index: measures candidate kinds and parameters on samples and
// keeps the best for a target precision. A kind made of kinds: below the factory.

#include <cmath>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../LinearIndex.h"
#include "../../kmeans/KMeansIndex.h"
#include "../../nn_index.h"
#include "../KDTreeIndex.h"
#include "ground_truth.h"

namespace nuvik {

// The k-means tree the tuning chooses: the tree itself, whose
// cluster-boundary weight (read by the search only) the tuning sets after
// the build.
template <typename Distance>
class TunedKMeansIndex : public KMeansIndex<Distance> {
public:
    TunedKMeansIndex(const Matrix<typename Distance::ElementType>& dataset,
                     const IndexParams& params, Distance d)
        : KMeansIndex<Distance>(dataset, params, d) {}

    void setCbIndex(float cb_index) { this->cb_index_ = cb_index; }
};

// Chooses its own kind: measures, on a random sample of the dataset, how
// fast the linear scan, the k-means tree and the randomized k-d forest find
// the nearest neighbour at the target precision, builds the cheapest under
// the weights over the whole dataset, and finds the `checks` that reaches
// the target on it. k-NN searches go to the chosen index; checks = -2 runs
// them with the tuned settings.
//
// The measurements are the process's processor time (clock), read on the
// calling thread, which also runs every measured search: the choice and the
// tuned settings depend on the machine and its load, not only on R's seed. Radius
// searches are refused. Until a build or a load has finished there is no
// chosen index: the index then has the dataset's rows and dimension, no
// memory, and refuses searches; a rebuild or a load releases the previous
// choice first, and a tuning or a load that fails or is interrupted leaves
// none.
//
// Its saved file is its own part (the base's members over its empty point
// table, the four weights, the chosen kind and the tuned checks) followed by
// the chosen index's complete file, header included.
template <typename Distance>
class AutotunedIndex : public NNIndex<Distance> {
public:
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;
    typedef NNIndex<Distance> BaseClass;

    // Told a short description of each candidate once it is measured, and of
    // the choice. Called on the thread that builds.
    typedef std::function<void(const std::string&)> Progress;

    // One measured candidate.
    struct CostData {
        float search_time_cost;  // seconds for a pass over the test rows at the target
        float build_time_cost;   // seconds to build it over the sample
        float memory_cost;       // (its memory + the sample's) / the sample's
        IndexParams params;
    };

    AutotunedIndex(const Matrix<ElementType>& inputData, const IndexParams& params = IndexParams(),
                   Distance d = Distance())
        : BaseClass(params, d), best_index_(nullptr), speedup_(0), dataset_(inputData),
          measure_seconds_(MEASURE_SECONDS), has_dataset_(true)
    {
        target_precision_ = get_param(params, "target_precision", 0.8f);
        build_weight_ = get_param(params, "build_weight", 0.01f);
        memory_weight_ = get_param(params, "memory_weight", 0.0f);
        sample_fraction_ = get_param(params, "sample_fraction", 0.1f);
        // The sample is drawn from the rows: it cannot be larger.
        if (!(sample_fraction_ > 0 && sample_fraction_ <= 1)) {
            throw NUVIKException("Sample fraction must be greater than 0 and at most 1");
        }
    }

    // The copy has no progress callback of its own.
    AutotunedIndex(const AutotunedIndex& other)
        : BaseClass(other), best_index_(nullptr), best_params_(other.best_params_),
          best_search_params_(other.best_search_params_), speedup_(other.speedup_),
          dataset_(other.dataset_), target_precision_(other.target_precision_),
          build_weight_(other.build_weight_), memory_weight_(other.memory_weight_),
          sample_fraction_(other.sample_fraction_), measure_seconds_(other.measure_seconds_),
          has_dataset_(other.has_dataset_)
    {
        if (other.best_index_) best_index_ = other.best_index_->clone();
    }

    virtual ~AutotunedIndex() { delete best_index_; }

    BaseClass* clone() const { return new AutotunedIndex(*this); }

    nuvik_algorithm_t getType() const { return INDEX_AUTOTUNED; }

    std::size_t veclen() const { return best_index_ ? best_index_->veclen() : dataset_.cols; }
    std::size_t size() const { return best_index_ ? best_index_->size() : dataset_.rows; }
    int usedMemory() const { return best_index_ ? best_index_->usedMemory() : 0; }

    // The chosen kind's map, with "search_params", "speedup" and, for a
    // k-means tree, "cb_index" once built.
    IndexParams getParameters() const { return best_params_; }

    // The chosen index writes the points when this index's "save_dataset"
    // says so: its own table is empty.
    void saveIndex(FILE* stream)
    {
        if (best_index_ == nullptr) throw NUVIKException("An index must be built before it is saved");
        if (this->index_params_.count("save_dataset")) {
            best_index_->setSaveDataset(get_param<bool>(this->index_params_, "save_dataset"));
        }
        this->template saveAs<AutotunedIndex>(stream);
        best_index_->saveIndex(stream);
    }

    // The chosen index is made over the dataset this index was given and
    // loads its own stream, with its own checks. When it holds its points,
    // the given dataset is not this index's: it is let go, and a rebuild
    // needs a dataset (buildIndex(dataset)).
    void loadIndex(FILE* stream)
    {
        releaseChoice();
        try {
            this->template loadAs<AutotunedIndex>(stream);
            std::unique_ptr<BaseClass> chosen(createChosenIndex(
                get_param<nuvik_algorithm_t>(best_params_, "algorithm"), IndexParams()));
            chosen->loadIndex(stream);
            best_index_ = chosen.release();
        } catch (...) {
            releaseChoice();
            throw;
        }
        if (get_param(best_index_->getParameters(), "save_dataset", false)) {
            dataset_ = Matrix<ElementType>(nullptr, 0, best_index_->veclen());
            has_dataset_ = false;
        }
    }

    // The part of a saved index before the chosen index's stream: the base's
    // members, then the weights, the chosen kind and the tuned checks. On
    // loading, the base holds no point or removal of its own, the sample
    // fraction is one the constructor takes, the kind one the tuning
    // chooses and the checks a budget searches take.
    template <typename Archive>
    void serialize(Archive& ar)
    {
        using serialization::require_valid;
        BaseClass::serialize(ar);
        float weights[] = {target_precision_, build_weight_, memory_weight_, sample_fraction_};
        int kind = Archive::is_loading ? 0 : get_param<nuvik_algorithm_t>(best_params_, "algorithm");
        int checks = best_search_params_.checks;
        ar & weights[0] & weights[1] & weights[2] & weights[3] & kind & checks;
        if (!Archive::is_loading) return;
        // Its own table was never given rows: the chosen index holds them.
        require_valid(this->size_ == 0 && this->veclen_ == 0 && this->size_at_build_ == 0 &&
                          !this->removed_,
                      "the autotuned index holds points or removals of its own");
        require_valid(weights[3] > 0 && weights[3] <= 1,
                      "the sample fraction is not above 0 and at most 1");
        require_valid(kind == INDEX_LINEAR || kind == INDEX_KMEANS || kind == INDEX_KDTREE,
                      "the chosen index is of a kind the autotuned index does not choose");
        require_valid(checks == CHECKS_UNLIMITED || checks > 0, "the tuned checks are out of range");
        target_precision_ = weights[0];
        build_weight_ = weights[1];
        memory_weight_ = weights[2];
        sample_fraction_ = weights[3];
        best_params_["algorithm"] = static_cast<nuvik_algorithm_t>(kind);
        best_search_params_.checks = checks;
        this->index_params_["target_precision_"] = target_precision_;
        this->index_params_["build_weight_"] = build_weight_;
        this->index_params_["memory_weight_"] = memory_weight_;
        this->index_params_["sample_fraction_"] = sample_fraction_;
    }

    // Where the chosen index's stream starts in a saved autotuned index:
    // after its header, its common part over no points and its six values.
    static const std::size_t CHOSEN_STREAM_OFFSET = 56 + 50 + 24;

    // The chosen index, null until built or loaded.
    const BaseClass* chosenIndex() const { return best_index_; }

    // The weights of the tuning under the keys the constructor reads.
    IndexParams tuningParameters() const
    {
        IndexParams p;
        p["target_precision"] = target_precision_;
        p["build_weight"] = build_weight_;
        p["memory_weight"] = memory_weight_;
        p["sample_fraction"] = sample_fraction_;
        return p;
    }

    void setProgress(Progress progress) { progress_ = progress; }

    // Seconds each measurement accumulates at least (0.2 by default): lower
    // values make a quicker, noisier tuning.
    void setMeasureSeconds(float seconds) { measure_seconds_ = seconds; }

    // The tuned search settings and the speed-up they gave over the linear
    // scan (0 when the dataset was too small to measure).
    const SearchParams& searchParams() const { return best_search_params_; }
    float speedup() const { return speedup_; }

    void buildIndex()
    {
        if (!has_dataset_) {
            throw NUVIKException("The autotuned index was loaded with its points and has no "
                                 "dataset to tune over: build it over a dataset");
        }
        releaseChoice();
        try {
            best_params_ = estimateBuildParams();
            nuvik_algorithm_t kind = get_param<nuvik_algorithm_t>(best_params_, "algorithm");
            best_index_ = createChosenIndex(kind, best_params_);
            best_index_->buildIndex();
            speedup_ = estimateSearchParams(best_search_params_);
            best_params_["search_params"] = best_search_params_;
            best_params_["speedup"] = speedup_;
            report("chose " + describe(best_params_) + ", checks " +
                   std::to_string(best_search_params_.checks) + ", speed-up " +
                   number(speedup_) + " over the linear scan");
        } catch (...) {
            releaseChoice();
            throw;
        }
    }

    void buildIndex(const Matrix<ElementType>& dataset)
    {
        dataset_ = dataset;
        has_dataset_ = true;
        this->buildIndex();
    }

    // Points go to the chosen index; before a build there is none to take them.
    void addPoints(const Matrix<ElementType>& points, float rebuild_threshold = 2)
    {
        if (best_index_) best_index_->addPoints(points, rebuild_threshold);
    }

    void removePoint(std::size_t id)
    {
        if (best_index_) best_index_->removePoint(id);
    }

    // Its own table is empty: the points are the chosen index's.
    ElementType* getPoint(std::size_t id)
    {
        return best_index_ ? best_index_->getPoint(id) : nullptr;
    }

    int knnSearch(const Matrix<ElementType>& queries, Matrix<std::size_t>& indices,
                  Matrix<DistanceType>& dists, std::size_t knn,
                  const SearchParams& params) const
    {
        if (best_index_ == nullptr) throw NUVIKException("The autotuned index is not built");
        if (params.checks == CHECKS_AUTOTUNED) {
            return best_index_->knnSearch(queries, indices, dists, knn, best_search_params_);
        }
        return best_index_->knnSearch(queries, indices, dists, knn, params);
    }

    // Reached only by the radius driver (k-NN searches go to the chosen
    // index), which would report the chosen index's positions as ids: the
    // refusal is carried out of the query loop and raised after it.
    void findNeighbors(ResultSet<DistanceType>&, const ElementType*, const SearchParams&) const
    {
        throw NUVIKException("Radius search is not supported by the autotuned index");
    }

protected:
    void freeIndex() {}
    void buildIndexImpl() {}

private:
    // The tuning matrices own their rows while the build runs; released on
    // every way out of it.
    struct TuningScratch {
        AutotunedIndex& index;
        explicit TuningScratch(AutotunedIndex& i) : index(i) {}
        ~TuningScratch()
        {
            delete[] index.sampled_dataset_.data;
            delete[] index.test_dataset_.data;
            delete[] index.gt_matches_.data;
            index.sampled_dataset_ = Matrix<ElementType>();
            index.test_dataset_ = Matrix<ElementType>();
            index.gt_matches_ = Matrix<std::size_t>();
        }
    };

    void releaseChoice()
    {
        delete best_index_;
        best_index_ = nullptr;
        best_params_.clear();
        best_search_params_ = SearchParams();
        speedup_ = 0;
    }

    // The three kinds the tuning chooses from, over the dataset, made as the
    // factory makes them; a k-means tree as its tunable form.
    BaseClass* createChosenIndex(nuvik_algorithm_t kind, const IndexParams& params) const
    {
        switch (kind) {
        case INDEX_LINEAR:
            return new LinearIndex<Distance>(dataset_, params, this->distance_);
        case INDEX_KMEANS:
            return new TunedKMeansIndex<Distance>(dataset_, params, this->distance_);
        case INDEX_KDTREE:
            return new KDTreeIndex<Distance>(dataset_, params, this->distance_);
        default:
            throw NUVIKException("Unknown index type");
        }
    }

    IndexParams estimateBuildParams()
    {
        // In float, as the sizes were always computed; never past the rows.
        const float wanted = static_cast<float>(dataset_.rows) * sample_fraction_;
        const std::size_t sampleSize = std::min<std::size_t>(
            dataset_.rows, wanted >= static_cast<float>(INT_MAX) ? INT_MAX
                                                                 : static_cast<std::size_t>(wanted));
        const std::size_t testSampleSize = std::min<std::size_t>(sampleSize / 10, 1000);
        if (testSampleSize < 10) return LinearIndexParams();

        TuningScratch scratch(*this);
        sampled_dataset_ = random_sample(dataset_, sampleSize, false);
        test_dataset_ = random_sample(sampled_dataset_, testSampleSize, true);
        gt_matches_ = Matrix<std::size_t>(new std::size_t[testSampleSize], testSampleSize, 1);

        std::vector<CostData> costs;
        int runs;
        CostData linear;
        linear.search_time_cost = timed_runs([&]() {
            fill_ground_truth(sampled_dataset_, test_dataset_, gt_matches_, 0, this->distance_);
        }, runs, measure_seconds_);
        linear.build_time_cost = 0;
        linear.memory_cost = 0;
        linear.params["algorithm"] = INDEX_LINEAR;
        costs.push_back(linear);
        report(describe(linear.params) + ": search " + number(linear.search_time_cost) + " s");

        optimizeKMeans(costs);
        optimizeKDTree(costs);
        return cheapest(costs);
    }

    // The lowest cost (build time weighted, plus search time, over the best
    // such time, plus the weighted memory cost); the earlier candidate wins
    // a tie. The linear scan stays chosen when no time was measured.
    IndexParams cheapest(const std::vector<CostData>& costs) const
    {
        float bestTimeCost = timeCost(costs[0]);
        for (std::size_t i = 0; i < costs.size(); ++i) {
            bestTimeCost = std::min(bestTimeCost, timeCost(costs[i]));
        }
        std::size_t best = 0;
        if (bestTimeCost > 0) {
            float bestCost = timeCost(costs[0]) / bestTimeCost;
            for (std::size_t i = 0; i < costs.size(); ++i) {
                const float cost = timeCost(costs[i]) / bestTimeCost +
                                   memory_weight_ * costs[i].memory_cost;
                if (cost < bestCost) {
                    bestCost = cost;
                    best = i;
                }
            }
        }
        return costs[best].params;
    }

    float timeCost(const CostData& c) const
    {
        return c.build_time_cost * build_weight_ + c.search_time_cost;
    }

    void optimizeKMeans(std::vector<CostData>& costs)
    {
        const int maxIterations[] = {1, 5, 10, 15};
        const int branchingFactors[] = {16, 32, 64, 128, 256};
        for (int iterations : maxIterations) {
            for (int branching : branchingFactors) {
                CostData cost;
                cost.params["algorithm"] = INDEX_KMEANS;
                cost.params["centers_init"] = CENTERS_RANDOM;
                cost.params["iterations"] = iterations;
                cost.params["branching"] = branching;
                KMeansIndex<Distance> kmeans(sampled_dataset_, cost.params, this->distance_);
                evaluate(kmeans, cost);
                costs.push_back(cost);
            }
        }
    }

    void optimizeKDTree(std::vector<CostData>& costs)
    {
        const int testTrees[] = {1, 4, 8, 16, 32};
        for (int trees : testTrees) {
            CostData cost;
            cost.params["algorithm"] = INDEX_KDTREE;
            cost.params["trees"] = trees;
            KDTreeIndex<Distance> kdtree(sampled_dataset_, cost.params, this->distance_);
            evaluate(kdtree, cost);
            costs.push_back(cost);
        }
    }

    // Builds a candidate over the sample and measures it.
    void evaluate(BaseClass& candidate, CostData& cost)
    {
        check_interrupt();
        const std::clock_t start = std::clock();
        candidate.buildIndex();
        cost.build_time_cost = seconds_since(start);
        int checks;
        cost.search_time_cost = test_index_precision(
            candidate, sampled_dataset_, test_dataset_, gt_matches_, target_precision_, checks,
            this->distance_, 1, 0, measure_seconds_);
        const float datasetMemory =
            static_cast<float>(sampled_dataset_.rows * sampled_dataset_.cols * 4);
        cost.memory_cost = datasetMemory > 0
            ? (candidate.usedMemory() + datasetMemory) / datasetMemory : 1;
        report(describe(cost.params) + ": build " + number(cost.build_time_cost) +
               " s, search " + number(cost.search_time_cost) + " s at checks " +
               std::to_string(checks) + ", memory " + number(cost.memory_cost));
    }

    // The `checks` (and, for a k-means tree, the cluster-boundary weight) at
    // which the chosen index reaches the target on up to 1000 of its own
    // rows; returns the speed-up over the linear scan.
    float estimateSearchParams(SearchParams& searchParams)
    {
        NUVIK_CHECK(best_index_ != nullptr);
        const int nn = 1;
        const std::size_t samples = std::min<std::size_t>(dataset_.rows / 10, 1000);
        if (samples == 0) return 0;

        std::unique_ptr<ElementType[]> testRows(random_sample(dataset_, samples, false).data);
        const Matrix<ElementType> testDataset(testRows.get(), samples, dataset_.cols);
        std::unique_ptr<std::size_t[]> truth(new std::size_t[samples]);
        Matrix<std::size_t> gt(truth.get(), samples, 1);
        int runs;
        const float linear = timed_runs([&]() {
            fill_ground_truth(dataset_, testDataset, gt, 1, this->distance_);
        }, runs, measure_seconds_);

        float bestSearchTime = -1;
        int checks = 0;
        if (best_index_->getType() == INDEX_KMEANS) {
            TunedKMeansIndex<Distance>* kmeans =
                dynamic_cast<TunedKMeansIndex<Distance>*>(best_index_);
            NUVIK_CHECK(kmeans != nullptr);
            float bestCB = 0;
            for (float cb = 0; cb < 1.1f; cb += 0.2f) {
                kmeans->setCbIndex(cb);
                int c;
                const float t = test_index_precision(*kmeans, dataset_, testDataset, gt,
                                                     target_precision_, c, this->distance_, nn,
                                                     1, measure_seconds_);
                if (t < bestSearchTime || bestSearchTime == -1) {
                    bestSearchTime = t;
                    bestCB = cb;
                    checks = c;
                }
                report("k-means tree search, cb_index " + number(cb) + ": " + number(t) +
                       " s at checks " + std::to_string(c));
            }
            kmeans->setCbIndex(bestCB);
            best_params_["cb_index"] = bestCB;
        } else {
            bestSearchTime = test_index_precision(*best_index_, dataset_, testDataset, gt,
                                                  target_precision_, checks, this->distance_, nn,
                                                  1, measure_seconds_);
        }
        searchParams.checks = checks;
        return linear / bestSearchTime;
    }

    void report(const std::string& text) const
    {
        if (progress_) progress_(text);
    }

    static std::string number(float x)
    {
        std::ostringstream out;
        out.precision(3);
        out << x;
        return out.str();
    }

    static std::string describe(const IndexParams& p)
    {
        switch (get_param<nuvik_algorithm_t>(p, "algorithm")) {
        case INDEX_KMEANS:
            return "k-means tree, iterations " + std::to_string(get_param(p, "iterations", 11)) +
                   ", branching " + std::to_string(get_param(p, "branching", 32));
        case INDEX_KDTREE:
            return "randomized k-d forest, trees " + std::to_string(get_param(p, "trees", 4));
        default:
            return "linear scan";
        }
    }

    AutotunedIndex& operator=(const AutotunedIndex&);

    BaseClass* best_index_;            // the chosen index, owned; null until built
    IndexParams best_params_;
    SearchParams best_search_params_;  // checks set by the tuning
    Matrix<ElementType> sampled_dataset_;  // rows owned while tuning
    Matrix<ElementType> test_dataset_;     // rows owned while tuning
    Matrix<std::size_t> gt_matches_;       // owned while tuning
    float speedup_;
    Matrix<ElementType> dataset_;      // the dataset view; its rows are the caller's
    float target_precision_;           // key "target_precision"
    float build_weight_;               // key "build_weight"
    float memory_weight_;              // key "memory_weight"
    float sample_fraction_;            // key "sample_fraction"
    float measure_seconds_;
    Progress progress_;
    bool has_dataset_;                 // false once loaded with the chosen index's own points
};

}  // namespace nuvik

#endif
