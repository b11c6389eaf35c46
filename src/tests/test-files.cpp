// The index file format: what every kind writes and loads back, byte for
// byte, against hand-written files and the fixtures of test-files.h.
#include "test-files.h"
#include "test-helpers.h"

#include <testthat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace nuvik;
using namespace files_fixture;
using test_helpers::temp_path;
using test_helpers::write_file;

namespace {

// The index of `kind` over `points` loaded from `bytes`.
AnyIndex* loaded_from(nuvik_algorithm_t kind, const std::vector<unsigned char>& bytes, const Mat& points)
{
    // The map names nothing but the kind, so branching, leaf size, reorder and the like have to
    // come out of the file. A test that reads them back from the index is then checking the load
    // and not the caller's settings.
    IndexParams only_kind;
    only_kind["algorithm"] = kind;
    // The unique_ptr frees the index when loadIndex throws. On success release() hands it over, so
    // the caller owns the returned pointer and has to wrap or delete it.
    std::unique_ptr<AnyIndex> index(create_index_by_type<Dist>(kind, points, only_kind, Dist()));
    FILE* f = stream_of(bytes);
    try {
        // The stream is closed on both ways out, because fclose is not tied to a destructor here.
        // The exception is rethrown unchanged, so its message still reaches the caller.
        index->loadIndex(f);
    } catch (...) {
        std::fclose(f);
        throw;
    }
    std::fclose(f);
    return index.release();
}

}  // namespace

context("index files: the format")
{
    // Three points stored row after row: (0,0), (1,0) and (0,2). Catch enters this body afresh for
    // each section, so every test gets its own untouched copy.
    double pts[] = {0, 0, 1, 0, 0, 2};
    Mat three(pts, 3, 2);

    test_that("a linear scan over 3 points of dimension 2 is 106 bytes, 154 with its points")
    {
        LinearIndex<Dist> index(three, LinearIndexParams());
        index.buildIndex();
        std::vector<unsigned char> bare = saved_bytes(index);
        // With no removed points, this is the common part alone: 56 + 24 + 1 + 8 + 8 + 1 + 8 = 106
        // bytes, the same terms that the test of forests over no points adds up. A linear scan has
        // no part of its own after it.
        expect_true(bare.size() == 106);
        expect_true(bare == CommonPart().bytes().v);

        IndexParams keep = LinearIndexParams();
        keep["save_dataset"] = true;
        LinearIndex<Dist> with_points(three, keep);
        with_points.buildIndex();
        std::vector<unsigned char> full = saved_bytes(with_points);
        // Switching save_dataset on changes the common part in two ways: the flag becomes 1 and
        // the coordinates are written in row order. Six doubles at 8 bytes each add 48, and 106 +
        // 48 = 154.
        CommonPart expected;
        expected.flag = 1;
        expected.points.assign(pts, pts + 6);
        expect_true(full.size() == 154);
        expect_true(full == expected.bytes().v);
    }

    test_that("hand-written k-d and k-means files load, and a build writes the same k-d file")
    {
        double line[] = {0, 1};
        // The arguments are a leaf size of 1 and reorder on. With two points, each ends up in a
        // leaf of its own under one root, so the tree is small enough to write out by hand.
        KDTreeSingleIndex<Dist> kd(Mat(line, 2, 1), KDTreeSingleIndexParams(1, true));
        kd.buildIndex();
        expect_true(saved_bytes(kd) == KDFile().bytes().v);
        // load_message gives back the text of the error, so an empty string means that the whole
        // file was accepted. The last two arguments are the rows and columns of the points it is
        // loaded over, which must suit the file.
        expect_true(load_message(INDEX_KDTREE_SINGLE, KDFile().bytes().v, 2, 1) == "");
        expect_true(load_message(INDEX_KMEANS, KMeansFile().bytes().v, 3, 1) == "");

        double three_on_a_line[] = {0, 1, 10};
        KMeansIndex<Dist> km(Mat(three_on_a_line, 3, 1), KMeansIndexParams());
        const std::vector<unsigned char> km_file = KMeansFile().bytes().v;
        FILE* f = stream_of(km_file);
        km.loadIndex(f);
        std::fclose(f);
        LinearIndex<Dist> oracle(Mat(three_on_a_line, 3, 1), LinearIndexParams());
        double q[] = {0.8, 6, 12};
        // Three queries times two neighbours make six slots, laid out as one row per query. Over
        // the points 0, 1 and 10, query 0.8 should give ids 1 and 0, query 6 ids 2 and 1, and
        // query 12 ids 2 and 1. No two distances tie, so the order is fixed.
        std::vector<std::size_t> got(6), want(6);
        std::vector<double> gd(6), wd(6);
        Matrix<std::size_t> gi(got.data(), 3, 2), wi(want.data(), 3, 2);
        Mat gm(gd.data(), 3, 2), wm(wd.data(), 3, 2);
        // With -1 checks the tree search is expected to be exact, which is why it can be compared
        // with a full scan. A smaller limit would allow a near miss and make the comparison
        // meaningless.
        km.knnSearch(Mat(q, 3, 1), gi, gm, 2, SearchParams(-1));
        oracle.knnSearch(Mat(q, 3, 1), wi, wm, 2, SearchParams(-1));
        expect_true((got == want && gd == wd));
        expect_true(km.usedMemory() >= 24);
        IndexParams p = km.getParameters();
        expect_true(get_param<int>(p, "branching") == 2);
        expect_true(get_param<int>(p, "iterations") == 11);
        expect_true(get_param<nuvik_centers_init_t>(p, "centers_init") == CENTERS_RANDOM);
        // The f suffix matters: the parameter is a float, and 0.2f is not equal to the double 0.2.
        expect_true(get_param<float>(p, "cb_index") == 0.2f);
        expect_true(get_param<nuvik_algorithm_t>(p, "algorithm") == INDEX_KMEANS);
    }

    test_that("every kind loads back to the same answers, ids, memory and bytes")
    {
        // Each kind goes through the same round trip: build, save, load directly, load again
        // through the facade, then change both indexes alike. The built index is the reference at
        // every step, so it must not be altered before the last one.
        const std::vector<FileKind> kinds = file_kinds();
        for (std::size_t c = 0; c < kinds.size(); ++c) {
            const FileKind& k = kinds[c];
            CATCH_INFO(k.name);
            // Locals are destroyed in reverse order, so declaring the points first makes them
            // outlive the index built over them.
            std::vector<double> points = fixture_points();
            std::unique_ptr<AnyIndex> built(built_fixture(k, points, 100 + static_cast<int>(c)));
            const std::vector<unsigned char> bytes = saved_bytes(*built);

            // A file with its points needs none from the caller.
            const bool carries = get_param(k.params, "save_dataset", false) &&
                                 !(k.kind == INDEX_KDTREE_SINGLE && get_param<bool>(k.params, "reorder"));
            // The flag sits at offset 80, after the 56-byte header and 24 further bytes. It is
            // expected to be 0 for a reordered k-d tree even when save_dataset was asked for,
            // since that kind writes its points in its own part instead.
            expect_true(bytes[80] == (carries ? 1 : 0));
            std::vector<double> kept = saved_points();
            // The matrix is a view into kept, so kept must stay alive as long as the indexes
            // loaded over it. When the file carries its points an empty matrix is passed, which
            // shows that the load does not lean on the caller's data.
            Mat given = carries ? Mat() : Mat(kept.data(), kept.size() / kCols, kCols);

            IndexParams only_kind;
            only_kind["algorithm"] = k.kind;
            std::unique_ptr<AnyIndex> loaded(create_index_by_type<Dist>(k.kind, given, only_kind, Dist()));
            FILE* f = stream_of(bytes);
            loaded->loadIndex(f);
            std::fclose(f);

            expect_true(loaded->size() == built->size());
            expect_true(loaded->veclen() == built->veclen());
            expect_true(loaded->usedMemory() == built->usedMemory());
            // Both limits are needed. Exact answers depend on the points alone, while a search cut
            // off after 8 checks also depends on the shape of the tree and the order in which it
            // is visited, so it catches nodes that were loaded wrongly.
            expect_true(answers(*loaded, -1) == answers(*built, -1));
            expect_true(answers(*loaded, 8) == answers(*built, 8));
            for (std::size_t id = 0; id < kRows + 2; ++id) {
                const double* a = loaded->getPoint(id);
                const double* b = built->getPoint(id);
                // A null from one index has to be matched by a null from the other. The
                // coordinates are compared only when both pointers are set, so std::equal does not
                // read through a null.
                expect_true((a == nullptr) == (b == nullptr));
                if (a != nullptr && b != nullptr) expect_true(std::equal(a, a + kCols, b));
            }
            // Saving the loaded index again must give the same bytes. This catches a field that
            // was read but not kept, even where the searches above do not depend on it.
            expect_true(saved_bytes(*loaded) == bytes);

            // The refreshed maps hold what was loaded: those of the kinds
            // that read a stream, the composite's parts and the chosen index.
            std::vector<std::pair<const AnyIndex*, const AnyIndex*> > readers(1, std::make_pair(loaded.get(), built.get()));
            if (k.kind == INDEX_COMPOSITE) {
                const CompositeIndex<Dist>& a = static_cast<CompositeIndex<Dist>&>(*loaded);
                const CompositeIndex<Dist>& b = static_cast<CompositeIndex<Dist>&>(*built);
                // assign drops the default pair, so the composite's own map is not compared, only
                // those of its two parts.
                readers.assign(1, std::make_pair(&a.kmeansIndex(), &b.kmeansIndex()));
                readers.push_back(std::make_pair(&a.kdtreeIndex(), &b.kdtreeIndex()));
            } else if (k.kind == INDEX_AUTOTUNED) {
                readers.assign(1, std::make_pair(static_cast<AutotunedIndex<Dist>&>(*loaded).chosenIndex(),
                                                 static_cast<AutotunedIndex<Dist>&>(*built).chosenIndex()));
            }
            for (const std::pair<const AnyIndex*, const AnyIndex*>& r : readers) {
                IndexParams p = r.first->getParameters();
                IndexParams q = r.second->getParameters();
                // A composite's parts were built with one map, keys of the
                // other part included.
                auto reads = [&](const char* key) {
                    // For a single kind, a key in the built map is enough, so one that the load
                    // lost is still looked up in p and not passed over. For a composite the loaded
                    // part must have the key too: the forest's built map can hold "branching",
                    // which a loaded forest has no reason to report.
                    return q.count(key) > 0 && (k.kind != INDEX_COMPOSITE || p.count(key) > 0);
                };
                expect_true(get_param<nuvik_algorithm_t>(p, "algorithm") == r.first->getType());
                const char* int_keys[] = {"leaf_max_size", "branching", "iterations", "trees"};
                for (const char* key : int_keys) {
                    if (reads(key)) expect_true(get_param<int>(p, key) == get_param<int>(q, key));
                }
                // These values are kept as unsigned int and have to be asked for as that type,
                // hence a list apart from the int keys.
                const char* unsigned_keys[] = {"table_number", "key_size", "multi_probe_level"};
                for (const char* key : unsigned_keys) {
                    if (reads(key)) {
                        expect_true(get_param<unsigned int>(p, key) == get_param<unsigned int>(q, key));
                    }
                }
                if (reads("reorder")) expect_true(get_param<bool>(p, "reorder") == get_param<bool>(q, "reorder"));
                if (reads("cb_index")) expect_true(get_param<float>(p, "cb_index") == get_param<float>(q, "cb_index"));
                if (reads("centers_init")) {
                    expect_true(get_param<nuvik_centers_init_t>(p, "centers_init") ==
                                get_param<nuvik_centers_init_t>(q, "centers_init"));
                }
                // The hierarchical part names the leaf size "leaf_size".
                if (k.kind == INDEX_HIERARCHICAL) {
                    expect_true(get_param<int>(p, "leaf_size") == get_param<int>(q, "leaf_max_size"));
                }
            }

            // The same through the facade, which takes the kind from the
            // header: a composite's file starts with its k-means tree's,
            // which is all the facade reads.
            const std::string path = temp_path();
            write_file(path, bytes);
            IndexParams saved;
            saved["algorithm"] = INDEX_SAVED;
            saved["filename"] = path;
            saved["branching"] = 7;  // not passed on
            // The constructor does the load, so the file must be complete on disk by now. The kind
            // is not named anywhere in this map: INDEX_SAVED only says that the file decides.
            nuvik::Index<Dist> facade(given, saved);
            facade.buildIndex();  // leaves a loaded index as it is
            expect_true(facade.loaded());
            if (k.kind == INDEX_COMPOSITE) {
                const CompositeIndex<Dist>& composite = static_cast<CompositeIndex<Dist>&>(*built);
                expect_true(facade.getIndex()->getType() == INDEX_KMEANS);
                expect_true(answers(facade, -1) == answers(composite.kmeansIndex(), -1));
                expect_true(answers(facade, 8) == answers(composite.kmeansIndex(), 8));
                expect_true(facade.getIndex()->usedMemory() == composite.kmeansIndex().usedMemory());
            } else {
                expect_true(facade.getIndex()->getType() == k.kind);
                expect_true(answers(facade, -1) == answers(*built, -1));
            }
            std::remove(path.c_str());

            // A loaded index goes on changing as the built one does.
            std::vector<double> extra = {0.1, 0.2, 0.3, 3.9, 3.8, 3.7};
            const Mat more(extra.data(), 2, kCols);
            AnyIndex* both[] = {built.get(), loaded.get()};
            for (AnyIndex* x : both) {
                // The seed is set again for each index, so that both see the same random draws
                // while adding points. Otherwise the second index would carry on where the first
                // stopped and could grow a different tree. RNGScope reads R's generator state when
                // it is constructed, so it comes after the seed.
                Rcpp::Function("set.seed")(7);
                Rcpp::RNGScope scope;
                x->addPoints(more, 0);
                x->removePoint(12);
            }
            expect_true(loaded->usedMemory() == built->usedMemory());
            expect_true(answers(*loaded, 8) == answers(*built, 8));
        }
    }

    test_that("an autotuned file holds two headers: its part, then the chosen index's own file")
    {
        const std::vector<FileKind> kinds = file_kinds();
        std::vector<double> points = fixture_points();
        std::unique_ptr<AnyIndex> built(built_fixture(kind_named(kinds, "autotuned with points"), points, 5));
        const AutotunedIndex<Dist>& tuned = static_cast<AutotunedIndex<Dist>&>(*built);
        const std::vector<unsigned char> bytes = saved_bytes(*built);

        // Its own part over no points, the weights it was given, the choice
        // and its checks; the chosen linear scan's file holds the points.
        const std::size_t at = AutotunedIndex<Dist>::CHOSEN_STREAM_OFFSET;
        TunedFile own;
        own.common.flag = 1;
        // Slot 0 is the target precision and slot 3 the sample fraction, as the map read back
        // further down shows. The other two slots keep the fixture's values, expected there as
        // 0.01 and 0.0.
        own.weights[0] = 0.9f;
        own.weights[3] = 0.5f;
        // The number of checks is a result of the tuning, so it is taken from the built index and
        // not written as a constant.
        own.checks = tuned.searchParams().checks;
        own.chosen.v.assign(bytes.begin() + at, bytes.end());
        expect_true(own.bytes().v == bytes);
        CommonPart chosen;
        chosen.size = kRows - 2;
        chosen.veclen = kCols;
        const std::vector<unsigned char> chosen_header = chosen.bytes().v;
        // Only the 56-byte header is compared. The chosen file stores its points, so its flag and
        // what follows differ from those of this bare common part.
        expect_true(std::equal(chosen_header.begin(), chosen_header.begin() + 56, bytes.begin() + at));
        // Zero rows are enough here, because the chosen scan's file brings its own points. This
        // also proves that the tail can be loaded as an ordinary linear file.
        expect_true(load_message(INDEX_LINEAR, own.chosen.v, 0, kCols) == "");

        std::unique_ptr<AnyIndex> loaded(loaded_from(INDEX_AUTOTUNED, bytes, Mat()));
        AutotunedIndex<Dist>& again = static_cast<AutotunedIndex<Dist>&>(*loaded);
        expect_true(again.searchParams().checks == tuned.searchParams().checks);
        // CHECKS_AUTOTUNED makes the search use the number of checks stored in the index, so equal
        // answers also need that number to have survived the file.
        expect_true(answers(*loaded, CHECKS_AUTOTUNED) == answers(*built, CHECKS_AUTOTUNED));
        // The map comes from the chosen index, so it names the linear scan and not the autotuned
        // kind. The tuning weights have to be asked for separately.
        expect_true(get_param<nuvik_algorithm_t>(loaded->getParameters(), "algorithm") == INDEX_LINEAR);
        IndexParams weights = again.tuningParameters();
        expect_true((get_param<float>(weights, "target_precision") == 0.9f &&
                     get_param<float>(weights, "sample_fraction") == 0.5f &&
                     get_param<float>(weights, "build_weight") == 0.01f &&
                     get_param<float>(weights, "memory_weight") == 0.0f));
        // Its points are the chosen index's: there is nothing to tune over.
        expect_true(message_of([&] { loaded->buildIndex(); }) ==
                    "The autotuned index was loaded with its points and has no dataset to tune over: "
                    "build it over a dataset");
        // The refused build must leave the loaded index as it was, still able to answer.
        expect_true(answers(*loaded, 8) == answers(*built, 8));

        // A load that fails part-way leaves no chosen index, and searches
        // are refused.
        TunedFile wrong;
        wrong.kind = INDEX_KMEANS;
        const std::vector<unsigned char> wrong_bytes = wrong.bytes().v;
        FILE* f = stream_of(wrong_bytes);
        // This index held a working choice until now. The failed load is expected to drop it and
        // not fall back on it: no chosen index, no memory, null points, and errors from searching
        // and saving.
        expect_true(message_of([&] { loaded->loadIndex(f); }) ==
                    "Saved index type is different then the current index type.");
        std::fclose(f);
        expect_true(again.chosenIndex() == nullptr);
        expect_true(loaded->usedMemory() == 0);
        expect_true(loaded->getPoint(0) == nullptr);
        expect_true(message_of([&] { answers(*loaded, 8); }) == "The autotuned index is not built");
        f = std::tmpfile();
        expect_true(message_of([&] { loaded->saveIndex(f); }) == "An index must be built before it is saved");
        std::fclose(f);
    }

    test_that("an autotuned index that chose a tree loads it and answers with it, with its tuned checks")
    {
        const std::vector<FileKind> kinds = file_kinds();
        const char* names[] = {"k-means tree", "k-means tree with points", "k-d forest", "k-d forest with points"};
        for (const char* name : names) {
            CATCH_INFO(name);
            const FileKind& k = kind_named(kinds, name);
            std::vector<double> points = fixture_points();
            std::unique_ptr<AnyIndex> built(built_fixture(k, points, 9));
            // as_tuned puts an autotuned part in front of a plain index's file. That gives a file
            // whose choice is known in advance, without depending on what the tuning would pick.
            const std::vector<unsigned char> file = as_tuned(saved_bytes(*built));
            std::vector<double> kept = saved_points();
            const Mat given(kept.data(), kept.size() / kCols, kCols);
            std::unique_ptr<AnyIndex> loaded(loaded_from(INDEX_AUTOTUNED, file, given));
            const AutotunedIndex<Dist>& tuned = static_cast<AutotunedIndex<Dist>&>(*loaded);

            expect_true(tuned.chosenIndex()->getType() == k.kind);
            expect_true(get_param<nuvik_algorithm_t>(loaded->getParameters(), "algorithm") == k.kind);
            expect_true(tuned.searchParams().checks == 16);
            expect_true(loaded->usedMemory() == built->usedMemory());
            expect_true((loaded->size() == built->size() && loaded->veclen() == built->veclen()));
            expect_true(answers(*loaded, -1).sameKnn(answers(*built, -1)));
            // The wrapped file stores 16 checks, so an autotuned search has to match the plain
            // index searched with exactly 16.
            expect_true(answers(*loaded, CHECKS_AUTOTUNED).sameKnn(answers(*built, 16)));
            expect_true(saved_bytes(*loaded) == file);
            for (std::size_t id = 0; id < kRows; ++id) {
                const double* a = loaded->getPoint(id);
                const double* b = built->getPoint(id);
                expect_true((a == nullptr) == (b == nullptr));
                if (a != nullptr && b != nullptr) expect_true(std::equal(a, a + kCols, b));
            }

            std::vector<double> extra = {0.1, 0.2, 0.3, 3.9, 3.8, 3.7};
            const Mat more(extra.data(), 2, kCols);
            AnyIndex* both[] = {built.get(), loaded.get()};
            // The changes go through the autotuned index into the tree it holds. With the same
            // seed on both sides, that tree has to grow exactly as the plain one does.
            for (AnyIndex* x : both) {
                Rcpp::Function("set.seed")(7);
                Rcpp::RNGScope scope;
                x->addPoints(more, 0);
                x->removePoint(12);
            }
            expect_true(loaded->usedMemory() == built->usedMemory());
            expect_true(answers(*loaded, 8).sameKnn(answers(*built, 8)));
        }
    }

    test_that("a composite's file is its k-means tree's, then its forest's")
    {
        const std::vector<unsigned char> bytes = CompositeFile().bytes().v;
        expect_true(load_message(INDEX_COMPOSITE, bytes, 3, 1) == "");
        double line[] = {0, 1, 10};
        std::unique_ptr<AnyIndex> loaded(loaded_from(INDEX_COMPOSITE, bytes, Mat(line, 3, 1)));
        expect_true(saved_bytes(*loaded) == bytes);
        const CompositeIndex<Dist>& composite = static_cast<CompositeIndex<Dist>&>(*loaded);
        // The composite adds no memory of its own to that of its two parts.
        expect_true(loaded->usedMemory() ==
                    composite.kmeansIndex().usedMemory() + composite.kdtreeIndex().usedMemory());
        // A point that both parts find is listed twice.
        double q[] = {0.1};
        std::vector<std::size_t> idx(2);
        std::vector<double> dst(2);
        Matrix<std::size_t> im(idx.data(), 1, 2);
        Mat dm(dst.data(), 1, 2);
        // The nearest point to 0.1 is id 0, at 0. The k-means tree and the forest each report it,
        // so both slots hold 0 and id 1 does not appear although two neighbours were asked for.
        loaded->knnSearch(Mat(q, 1, 1), im, dm, 2, SearchParams(-1));
        expect_true((idx[0] == 0 && idx[1] == 0));

        // The facade reads the k-means tree and stops there.
        const std::string path = temp_path();
        write_file(path, bytes);
        IndexParams saved;
        saved["algorithm"] = INDEX_SAVED;
        saved["filename"] = path;
        nuvik::Index<Dist> facade(Mat(line, 3, 1), saved);
        expect_true(facade.getIndex()->getType() == INDEX_KMEANS);
        // Saving what the facade holds gives the k-means file alone, so the forest's bytes at the
        // end of the composite file were neither taken in nor treated as an error.
        expect_true(saved_bytes(*facade.getIndex()) == KMeansFile().bytes().v);
        std::remove(path.c_str());
    }

    test_that("a reordered k-d tree stores its copy and never the caller's points")
    {
        std::vector<double> points = fixture_points();
        // The kind is picked by position, and the cast further down relies on it being a
        // KDTreeSingleIndex. Changing the order of file_kinds() would make that cast invalid.
        std::unique_ptr<AnyIndex> built(built_fixture(file_kinds()[2], points, 1));
        expect_true(get_param<bool>(built->getParameters(), "save_dataset"));
        // The order matters: the setting is still on before the save and off after it, so saving
        // itself switches it off. Reading the map only once would miss this.
        const std::vector<unsigned char> bytes = saved_bytes(*built);
        expect_false(get_param<bool>(built->getParameters(), "save_dataset"));
        expect_true(bytes[80] == 0);
        const std::size_t n = 22, d = kCols, words = 1;
        // For 22 points this is 56 + 24 + 1 + 8 + 184 + 1 + 24 + 8 = 306 bytes. One 8-byte word is
        // enough because 22 bits fit in 64.
        const std::size_t common = 56 + 24 + 1 + 8 + (8 + 8 * n) + 1 + (8 + 8 + 8 * words) + 8;
        const std::size_t nodes = node_count(*static_cast<KDTreeSingleIndex<Dist>*>(built.get()));
        // The tree's own part holds 4 bytes for each point, 16 for each dimension, and the
        // reordered copy as n * d doubles behind 28 bytes of its own fields. The number of nodes
        // depends on how the points split, so it is counted on the built tree.
        const std::size_t part = 1 + 4 + (8 + 16 * d) + (8 + 4 * n) + (8 + 8 + 8 + 4 + n * d * 8) + 29 * nodes;
        expect_true(bytes.size() == common + part);
    }

    test_that("hand-written forest, hierarchical and LSH files load, and a forest build writes the same")
    {
        double line[] = {0, 1};
        IndexParams one_tree = {{"algorithm", INDEX_KDTREE}, {"trees", 1}};
        KDTreeIndex<Dist> forest(Mat(line, 2, 1), one_tree);
        {
            // Building a forest draws random numbers, but no seed is needed: two points on a
            // single coordinate can be split in only one way, so the bytes do not depend on the
            // draws.
            Rcpp::RNGScope scope;
            forest.buildIndex();
        }
        expect_true(saved_bytes(forest) == ForestFile().bytes().v);
        expect_true(load_message(INDEX_KDTREE, ForestFile().bytes().v, 2, 1) == "");
        expect_true(load_message(INDEX_HIERARCHICAL, HierFile().bytes().v, 3, 1) == "");
        // A negative number of trees builds none, and loads as none.
        ForestFile no_trees;
        no_trees.trees = -1;
        no_trees.nodes = FileBytes();
        expect_true(load_message(INDEX_KDTREE, no_trees.bytes().v, 2, 1) == "");

        // The root's pivot names no point and is kept as read.
        HierFile hier;
        hier.nodes = FileBytes();
        // The root is written as its pivot, 99, followed by its number of children, 2. The leaves
        // then share out the three ids: 0 and 1 under pivot 0, and 2 under pivot 2. Id 99 lies
        // outside the three points, so following it would read beyond them.
        hier.nodes.u64(99).u64(2);
        hier_leaf(hier.nodes, 0, {0, 1});
        hier_leaf(hier.nodes, 2, {2});
        double three_on_a_line[] = {0, 1, 10};
        HierarchicalClusteringIndex<Dist> h(Mat(three_on_a_line, 3, 1), IndexParams());
        const std::vector<unsigned char> hier_file = hier.bytes().v;
        FILE* f = stream_of(hier_file);
        h.loadIndex(f);
        std::fclose(f);
        expect_true(saved_bytes(h) == hier_file);
        IndexParams p = h.getParameters();
        // The loaded index reports its leaf size under both names, and the two must agree.
        expect_true((get_param<int>(p, "leaf_size") == 2 && get_param<int>(p, "leaf_max_size") == 2));
        expect_true((get_param<int>(p, "branching") == 2 && get_param<int>(p, "trees") == 1));
        expect_true(get_param<nuvik_centers_init_t>(p, "centers_init") == CENTERS_RANDOM);
        expect_true(get_param<nuvik_algorithm_t>(p, "algorithm") == INDEX_HIERARCHICAL);

        // Tables of every storage kind are kept and written back as read;
        // searching them is refused as for a build's tables.
        const std::vector<unsigned char> lsh_file = LshFile().bytes().v;
        expect_true(load_message(INDEX_LSH, lsh_file, kRows - 2, 1) == "");
        std::vector<double> column(kRows - 2, 0.5);
        LshIndex<Dist> lsh(Mat(column.data(), kRows - 2, 1), IndexParams());
        f = stream_of(lsh_file);
        lsh.loadIndex(f);
        std::fclose(f);
        expect_true(saved_bytes(lsh) == lsh_file);
        p = lsh.getParameters();
        expect_true(get_param<unsigned int>(p, "table_number") == 0);
        expect_true(get_param<unsigned int>(p, "key_size") == 2);
        expect_true(get_param<unsigned int>(p, "multi_probe_level") == 1);
        std::vector<std::size_t> idx(1);
        std::vector<double> dst(1);
        Matrix<std::size_t> im(idx.data(), 1, 1);
        Mat dm(dst.data(), 1, 1);
        expect_true(message_of([&] { lsh.knnSearch(Mat(line, 1, 1), im, dm, 1, SearchParams()); }) ==
                    "LSH hash tables are not supported for double coordinates");
    }

    test_that("a forest stores 13 bytes a node; forests and hierarchical trees over no points save")
    {
        std::vector<double> points = fixture_points();
        // Here too the kind is chosen by its position in file_kinds(), and the sizes below hold
        // only for a forest of three trees.
        std::unique_ptr<AnyIndex> built(built_fixture(file_kinds()[7], points, 3));
        const std::size_t n = 22, words = 1, trees = 3;
        const std::size_t common = 56 + 24 + 1 + 8 + (8 + 8 * n) + 1 + (8 + 8 + 8 * words) + 8;
        // A binary tree with one point in each leaf has 2n - 1 nodes, 43 for 22 points. Three
        // trees of 43 nodes at 13 bytes take 1677 bytes, so with 306 for the common part and 4 for
        // the number of trees the file is 1987 bytes long.
        expect_true(saved_bytes(*built).size() == common + 4 + 13 * trees * (2 * n - 1));

        std::vector<double> more = fixture_points();
        // There are no rows, but the matrix keeps its kCols columns, so the index knows its
        // dimension before the first point is added.
        const Mat no_points(more.data(), 0, kCols);
        const IndexParams forest = {{"algorithm", INDEX_KDTREE}, {"trees", 2}};
        KDTreeIndex<Dist> unbuilt(no_points, forest);
        HierarchicalClusteringIndex<Dist> unbuilt_hier(no_points, IndexParams());
        FILE* f = std::tmpfile();
        expect_true(message_of([&] { unbuilt.saveIndex(f); }) == "An index must be built before it is saved");
        expect_true(message_of([&] { unbuilt_hier.saveIndex(f); }) == "An index must be built before it is saved");
        std::fclose(f);

        // Whether an index counts as built depends on buildIndex having run and not on how many
        // points it holds. These two have as few points as the refused ones above and must save.
        KDTreeIndex<Dist> empty(no_points, forest);
        HierarchicalClusteringIndex<Dist> empty_hier(no_points, IndexParams());
        empty.buildIndex();
        empty_hier.buildIndex();
        const std::vector<unsigned char> bytes = saved_bytes(empty);
        // The common part without points takes 106 bytes. The forest adds 4 for the number of
        // trees and one 13-byte node for each of its two trees, even though they are empty: 136 in
        // all.
        expect_true(bytes.size() == 56 + 24 + 1 + 8 + 8 + 1 + 8 + 4 + 13 * 2);
        expect_true(load_message(INDEX_KDTREE, bytes, 0, kCols) == "");
        expect_true(load_message(INDEX_HIERARCHICAL, saved_bytes(empty_hier), 0, kCols) == "");

        // Loaded, the forest over no points grows as the built one does.
        KDTreeIndex<Dist> loaded(no_points, forest);
        f = stream_of(bytes);
        loaded.loadIndex(f);
        std::fclose(f);
        const Mat rows(more.data(), 5, kCols);
        empty.addPoints(rows, 0);
        loaded.addPoints(rows, 0);
        expect_true(answers(loaded, 8) == answers(empty, 8));
        expect_true(saved_bytes(loaded) == saved_bytes(empty));
    }

    test_that("the version bytes are written but never compared")
    {
        std::vector<unsigned char> bytes = CommonPart().bytes().v;
        // The version starts at byte 16 of the header. Building a string from the pointer stops at
        // the first zero byte, so the text must be followed by one inside its field.
        expect_true(std::string(reinterpret_cast<const char*>(&bytes[16])) == "1.8.4");
        CommonPart other;
        other.version = "0.0.1-other";
        expect_true(load_message(INDEX_LINEAR, other.bytes().v, 3, 2) == "");
    }

    test_that("archives leave the stream open: two indexes one after the other")
    {
        double line[] = {0, 1};
        KDTreeSingleIndex<Dist> kd(Mat(line, 2, 1), KDTreeSingleIndexParams(1, false));
        kd.buildIndex();
        LinearIndex<Dist> lin(three, LinearIndexParams());
        // The two files lie back to back with nothing between them. Each load must read exactly
        // its own bytes: one too many or too few and the second would not start at its header. The
        // rewind is also what C requires between writing and reading the same stream.
        FILE* f = std::tmpfile();
        kd.saveIndex(f);
        // A linear scan can be saved without a build, unlike the trees in the next test.
        lin.saveIndex(f);
        std::rewind(f);
        KDTreeSingleIndex<Dist> kd2(Mat(line, 2, 1), KDTreeSingleIndexParams());
        LinearIndex<Dist> lin2(three, LinearIndexParams());
        kd2.loadIndex(f);
        lin2.loadIndex(f);
        // Reaching the end here proves that the second load left nothing unread.
        expect_true(std::fgetc(f) == EOF);
        std::fclose(f);
        expect_true(kd2.size() == 2);
        expect_true(lin2.size() == 3);
        expect_false(get_param<bool>(kd2.getParameters(), "reorder"));
        expect_true(get_param<int>(kd2.getParameters(), "leaf_max_size") == 1);
    }

    test_that("saving reports write errors and refuses a tree not built")
    {
        LinearIndex<Dist> lin(three, LinearIndexParams());
        const std::string path = temp_path();
        // The file has to exist for mode "rb" to open it. Every write to that stream then fails,
        // whatever the state of the disk.
        write_file(path, std::vector<unsigned char>(1, 0));
        FILE* readonly = std::fopen(path.c_str(), "rb");
        expect_true(message_of([&] { lin.saveIndex(readonly); }) == "Error writing to file");
        std::fclose(readonly);
        std::remove(path.c_str());
        // On Linux this device refuses every write as if the disk were full; elsewhere it may not
        // open, and the check is skipped. The 106 bytes fit in the stdio buffer, so the error
        // shows only on a flush, which must happen before saveIndex returns.
        FILE* full = std::fopen("/dev/full", "wb");
        if (full != nullptr) {
            expect_true(message_of([&] { lin.saveIndex(full); }) == "Error writing to file");
            std::fclose(full);
        }

        FILE* f = std::tmpfile();
        KDTreeSingleIndex<Dist> kd(three, KDTreeSingleIndexParams());
        KMeansIndex<Dist> km(three, KMeansIndexParams());
        expect_true(message_of([&] { kd.saveIndex(f); }) == "An index must be built before it is saved");
        expect_true(message_of([&] { km.saveIndex(f); }) == "An index must be built before it is saved");
        std::fclose(f);

        // Without points a k-d tree has no root, and still saves and loads.
        const Mat no_points;
        KDTreeSingleIndex<Dist> empty(no_points, KDTreeSingleIndexParams());
        // A missing root is therefore not proof that a tree was not built, and the check before
        // saving must not rely on it.
        empty.buildIndex();
        const std::vector<unsigned char> bytes = saved_bytes(empty);
        expect_true(load_message(INDEX_KDTREE_SINGLE, bytes, 0, 0) == "");
    }
}
