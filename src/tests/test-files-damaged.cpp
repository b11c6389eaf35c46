// Damaged index files: every field of each kind's part checked on loading,
// and cuts and corruptions of every saved fixture refused or loaded soundly.
#include "test-files.h"
#include "test-helpers.h"

#include <testthat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace nuvik;
using namespace files_fixture;
using test_helpers::temp_path;
using test_helpers::write_file;

namespace {

// A damage done to a fresh hand-written file, and the message loading it
// raises ("" when it loads and answers soundly).
template <typename File>
struct DamageCase {
    // Shown by CATCH_INFO when a comparison in the same loop pass fails, so it has to tell the
    // cases of one table apart.
    const char* why;
    // Runs on a File that was just default-constructed, so a case states just what differs from a
    // sound file. An empty body leaves the file as written, which is how the tables include their
    // sound starting point.
    std::function<void(File&)> damage;
    // Compared whole, not as a prefix or a substring, so a change of wording in the loader has to
    // be made here too. It is a bare pointer: text built at run time must outlive the table that
    // holds it.
    const char* message;
};

// Applies one damage at a time to a new File, so that no case inherits the damage of the one
// before, and compares what loading reports with the expected text. The rows and cols are the
// shape of the points given beside the file. Callers must spell out File, because a braced list of
// cases gives the compiler nothing to deduce it from.
template <typename File>
void expect_messages(nuvik_algorithm_t kind, std::size_t rows, std::size_t cols,
                     const std::vector<DamageCase<File> >& cases)
{
    for (const DamageCase<File>& c : cases) {
        // The note lasts to the end of this pass of the loop, so a failure is reported with its
        // own case and not with earlier ones.
        CATCH_INFO(c.why);
        File file;
        c.damage(file);
        expect_true(load_message(kind, file.bytes().v, rows, cols) == c.message);
    }
}

}  // namespace

// The first three quarters of these tests alter hand-written files, so the message that each check
// raises can be pinned down. The test over saved fixtures then looks for what such tables miss,
// and asks for a refusal or sound answers without naming the message.
context("index files: damaged files are refused")
{
    test_that("the checks of the header and the common part")
    {
        // Unlike DamageCase this carries the shape of the points given, since several checks here
        // compare that shape with the header.
        struct Case {
            const char* why;
            std::function<void(CommonPart&)> damage;
            // The sound file goes with 3 rows of 2. Cases that set flag to 1 describe points held
            // by the file itself and pass 0 and 0, so that no shape given from outside is there to
            // disagree with the header first.
            std::size_t rows, cols;
            const char* message;
        };
        // Fewer rows and more rows than the header states share this text, whereas a wrong width
        // has a text of its own.
        const char* no_dataset = "Saved index does not contain the dataset and no dataset was provided.";
        // The huge numbers aim at different steps. A size and a veclen of 2^33 multiply to 2^66,
        // which wraps to 0 in 64 bits, so the product must be checked before it is used. With 2^40
        // points of one coordinate the product fits, and the stream has to run out instead. In the
        // removal cases, words {2} is bit 1, position 1, and agrees with a count of 1. Words
        // {0x200} is bit 9, past the 3 points, so it adds nothing to the count and a stored 1 is
        // refused; for the same reason {8} loads with the count left alone.
        const Case cases[] = {
            {"signature", [](CommonPart& c) { c.signature = "NUVIK_INDEY"; }, 3, 2,
             "Invalid index file, wrong signature"},
            {"data type", [](CommonPart& c) { c.data_type = 7; }, 3, 2,
             "Datatype of saved index is different than of the one to be created."},
            {"kind", [](CommonPart& c) { c.kind = INDEX_KMEANS; }, 3, 2,
             "Saved index type is different then the current index type."},
            {"another distance", [](CommonPart& c) { c.distance = DISTANCE_MANHATTAN; }, 3, 2,
             "The index file holds an index of the 'manhattan' distance, which this reader does not "
             "search (it expects the 'l2' distance)"},
            {"a distance no index has", [](CommonPart& c) { c.distance = 4; }, 3, 2,
             "Invalid index file: the distance is unknown"},
            {"fewer rows given", [](CommonPart&) {}, 2, 2, no_dataset},
            {"more rows given", [](CommonPart&) {}, 4, 2, no_dataset},
            {"wider rows given", [](CommonPart&) {}, 3, 3,
             "Saved index does not contain the dataset and the dataset provided does not have its dimension."},
            {"flag byte", [](CommonPart& c) { c.flag = 2; }, 3, 2,
             "Invalid index file: a flag byte is neither 0 nor 1"},
            {"ids count beyond the stream", [](CommonPart& c) { c.ids_count = std::uint64_t(1) << 62; }, 3, 2,
             "Error loading from file"},
            {"point table overflows", [](CommonPart& c) { c.flag = 1; c.size = c.veclen = std::uint64_t(1) << 33; },
             0, 0, "Invalid index file: the point table is too large"},
            {"points of no dimension", [](CommonPart& c) { c.flag = 1; c.size = std::uint64_t(1) << 40; c.veclen = 0; },
             0, 0, "Invalid index file: stored points have no coordinates"},
            {"points beyond the stream", [](CommonPart& c) { c.flag = 1; c.size = std::uint64_t(1) << 40; c.veclen = 1; },
             0, 0, "Error loading from file"},
            {"ids without removal", [](CommonPart& c) { c.ids = {0, 1, 2}; }, 3, 2,
             "Invalid index file: ids are stored but no point was removed"},
            {"a count without removal", [](CommonPart& c) { c.removed_count = 1; }, 3, 2,
             "Invalid index file: a removed count is stored but no point was removed"},
            {"ids short of the points", [](CommonPart& c) { c.removed = 1; c.ids = {0, 1}; c.last_id = 3; c.bits = 3; c.words = {0}; }, 3, 2,
             "Invalid index file: the ids do not match the points"},
            {"ids out of order", [](CommonPart& c) { c.removed = 1; c.ids = {0, 2, 1}; c.last_id = 3; c.bits = 3; c.words = {0}; }, 3, 2,
             "Invalid index file: the ids are not increasing"},
            {"an id not below the next", [](CommonPart& c) { c.removed = 1; c.ids = {0, 1, 2}; c.last_id = 2; c.bits = 3; c.words = {0}; }, 3, 2,
             "Invalid index file: an id is not below the next id"},
            {"removed set too long", [](CommonPart& c) { c.removed = 1; c.ids = {0, 1, 2}; c.last_id = 3; c.bits = 4; c.words = {0}; }, 3, 2,
             "Invalid index file: the removed set does not match the points"},
            {"removed set words", [](CommonPart& c) { c.removed = 1; c.ids = {0, 1, 2}; c.last_id = 3; c.bits = 3; c.words = {0, 0}; }, 3, 2,
             "Invalid index file: a bit set has the wrong number of words"},
            {"removed count", [](CommonPart& c) { c.removed = 1; c.ids = {0, 1, 2}; c.last_id = 3; c.bits = 3; c.words = {2}; c.removed_count = 2; }, 3, 2,
             "Invalid index file: the removed count does not match the removed set"},
            {"removed point, consistent", [](CommonPart& c) { c.removed = 1; c.ids = {0, 1, 2}; c.last_id = 3; c.bits = 3; c.words = {2}; c.removed_count = 1; }, 3, 2,
             ""},
            {"removal bytes swapped, the bit past the points", [](CommonPart& c) { c.removed = 1; c.ids = {0, 1, 2}; c.last_id = 3; c.bits = 3; c.words = {0x200}; c.removed_count = 1; }, 3, 2,
             "Invalid index file: the removed count does not match the removed set"},
            {"a bit left past the points by a rebuild", [](CommonPart& c) { c.removed = 1; c.ids = {0, 1, 2}; c.last_id = 4; c.bits = 3; c.words = {8}; }, 3, 2,
             ""},
            {"a next id without removal", [](CommonPart& c) { c.last_id = std::uint64_t(1) << 31; }, 3, 2,
             "Invalid index file: a next id is stored but no point was removed"},
            {"a huge next id after points were added", [](CommonPart& c) { c.removed = 1; c.ids = {0, 1, 2}; c.last_id = std::uint64_t(1) << 31; c.bits = 3; c.words = {0}; c.size_at_build = 2; }, 3, 2,
             "Invalid index file: the next id does not follow the last point added"},
            {"a next id past ids a rebuild dropped", [](CommonPart& c) { c.removed = 1; c.ids = {0, 1, 5}; c.last_id = 9; c.bits = 3; c.words = {0}; }, 3, 2,
             ""},
            {"built over more points than stored", [](CommonPart& c) { c.size_at_build = 4; }, 3, 2,
             "Invalid index file: more points were built over than are stored"},
            {"no points, a huge dimension", [](CommonPart& c) { c.flag = 1; c.size = c.size_at_build = 0; c.veclen = std::uint64_t(1) << 31; }, 0, 0,
             "Invalid index file: the dimension is too large"},
            {"no points, the largest dimension", [](CommonPart& c) { c.flag = 1; c.size = c.size_at_build = 0; c.veclen = 2147483647; }, 0, 0,
             ""},
        };
        for (const Case& c : cases) {
            CATCH_INFO(c.why);
            CommonPart file;
            c.damage(file);
            // The common part by itself is a whole file of the linear kind, as the cases that load
            // show. That makes it the kind to test these checks with, since no later part can
            // raise a message first.
            expect_true(load_message(INDEX_LINEAR, file.bytes().v, c.rows, c.cols) == c.message);
        }
        // Without points or removals the common part takes 106 bytes, the number that the box
        // offset in the last test starts from. Keeping 100 therefore ends the stream inside its
        // last fields, after the header has been accepted.
        std::vector<unsigned char> cut = CommonPart().bytes().v;
        cut.resize(100);
        expect_true(load_message(INDEX_LINEAR, cut, 3, 2) == "Error loading from file");

        // The dimension is bounded before any kind sizes a record by it (a
        // k-means centre, a k-d tree's box), whatever follows.
        const nuvik_algorithm_t kinds[] = {INDEX_KMEANS, INDEX_KDTREE_SINGLE, INDEX_KDTREE, INDEX_HIERARCHICAL,
                                           INDEX_LSH, INDEX_COMPOSITE, INDEX_AUTOTUNED};
        for (nuvik_algorithm_t kind : kinds) {
            CATCH_INFO(kind);
            CommonPart c;
            // A composite's stream opens with its k-means part, so the header has to name that
            // kind or the kind check would refuse the file first. For the autotuned kind this
            // common part becomes the chosen index, and a linear one is complete without more
            // bytes.
            c.kind = kind == INDEX_COMPOSITE ? INDEX_KMEANS : kind == INDEX_AUTOTUNED ? INDEX_LINEAR : kind;
            c.flag = 1;
            // With no points the size of the table is 0 whatever the dimension, so the checks on
            // the table and on the stream's length have nothing to object to. That leaves the
            // bound on the dimension itself.
            c.size = c.size_at_build = 0;
            c.veclen = std::uint64_t(1) << 40;
            TunedFile tuned;
            tuned.chosen = c.bytes();
            // The autotuned kind meets the bad dimension one level down, inside the stream of the
            // index it chose. Its own common part stays sound, so the message must come from
            // loading the inner one.
            FileBytes file = kind == INDEX_AUTOTUNED ? tuned.bytes() : c.bytes();
            // These 24 bytes follow the common part so that a loader which reads on finds
            // something there, and the case does not depend on the stream ending at that point.
            file.u64(1).u64(2).u64(3);
            expect_true(load_message(kind, file.v, 0, 0) == "Invalid index file: the dimension is too large");
        }
    }

    test_that("the checks of the k-d tree's part")
    {
        struct Case {
            const char* why;
            std::function<void(KDFile&)> damage;
            const char* message;
        };
        // Writes nodes parent first, then the low child's subtree, then the high child's. The six
        // numbers are two places, the cut dimension, the low and high cut values and the leaf
        // flag. A leaf covers the places from the first up to but not including the second, so {0,
        // 1, 0, 0, 0, 1} is a leaf of place 0 alone. They are all doubles to fit one list type and
        // are cast back here.
        auto nodes = [](std::initializer_list<std::vector<double> > list) {
            FileBytes b;
            for (const std::vector<double>& n : list) {
                kd_node(b, static_cast<int>(n[0]), static_cast<int>(n[1]), static_cast<int>(n[2]), n[3], n[4],
                        static_cast<unsigned>(n[5]));
            }
            return b;
        };
        // The sound file has two points of one dimension, places 0 and 1. Leaves are checked in
        // the order they are read against a running end: in "leaves overlap" the first covers 0 to
        // 2, so the second should start at 2 but starts at 1. In "empty leaf" the first covers 0
        // to 0. Two points allow 3 nodes, one inner node over two leaves, so a fourth is one too
        // many. A root box of four numbers describes two dimensions, and a stride of 16 is twice
        // the 8 bytes of a row of one double.
        const Case cases[] = {
            {"root box", [](KDFile& f) { f.bounds = {0, 1, 0, 1}; }, "the root box does not match the dimension"},
            {"order too short", [](KDFile& f) { f.order = {0}; }, "the point order does not match the points"},
            {"order beyond", [](KDFile& f) { f.order = {0, 2}; }, "the point order is not a permutation of the positions"},
            {"order negative", [](KDFile& f) { f.order = {-1, 0}; }, "the point order is not a permutation of the positions"},
            {"order repeats", [](KDFile& f) { f.order = {1, 1}; }, "the point order is not a permutation of the positions"},
            {"copy rows", [](KDFile& f) { f.rows = 3; }, "the reordered copy does not match the points"},
            {"copy type", [](KDFile& f) { f.type_code = 7; }, "the reordered copy does not match the points"},
            {"copy stride", [](KDFile& f) { f.stride = 16; }, "the reordered copy has a wrong row stride"},
            {"cut dimension", [&](KDFile& f) { f.nodes = nodes({{0, 0, 1, 0, 1, 0}, {0, 1, 0, 0, 0, 1}, {1, 2, 0, 0, 0, 1}}); },
             "a node cuts a dimension the points do not have"},
            {"negative cut dimension", [&](KDFile& f) { f.nodes = nodes({{0, 0, -1, 0, 1, 0}, {0, 1, 0, 0, 0, 1}, {1, 2, 0, 0, 0, 1}}); },
             "a node cuts a dimension the points do not have"},
            {"leaves overlap", [&](KDFile& f) { f.nodes = nodes({{0, 0, 0, 0, 1, 0}, {0, 2, 0, 0, 0, 1}, {1, 2, 0, 0, 0, 1}}); },
             "a leaf does not start where the previous one ended"},
            {"leaf beyond", [&](KDFile& f) { f.nodes = nodes({{0, 0, 0, 0, 1, 0}, {0, 1, 0, 0, 0, 1}, {1, 3, 0, 0, 0, 1}}); },
             "a leaf covers places beyond the points"},
            {"empty leaf", [&](KDFile& f) { f.nodes = nodes({{0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 1}, {0, 2, 0, 0, 0, 1}}); },
             "a leaf holds no point"},
            {"leaves short", [&](KDFile& f) { f.nodes = nodes({{0, 1, 0, 0, 0, 1}}); }, "the leaves do not cover every point"},
            {"too many nodes", [&](KDFile& f) { f.nodes = nodes({{0, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 1, 0}, {0, 1, 0, 0, 0, 1}, {1, 2, 0, 0, 0, 1}}); },
             "the tree has more nodes than its points allow"},
            {"leaf flag", [&](KDFile& f) { f.nodes = nodes({{0, 2, 0, 0, 0, 7}}); }, "a flag byte is neither 0 nor 1"},
            {"reorder flag", [](KDFile& f) { f.reorder = 3; }, "a flag byte is neither 0 nor 1"},
        };
        for (const Case& c : cases) {
            CATCH_INFO(c.why);
            KDFile file;
            c.damage(file);
            // The prefix is shared by the whole table, so it is joined on here; the std::string
            // also makes the comparison one of text.
            expect_true(load_message(INDEX_KDTREE_SINGLE, file.bytes().v, 2, 1) ==
                        std::string("Invalid index file: ") + c.message);
        }

        // The facade refuses it the same way, releasing the index it made.
        KDFile damaged;
        // Position 1 stands twice and 0 is missing. The length is right, so nothing but the
        // permutation check can tell.
        damaged.order = {1, 1};
        const std::string path = temp_path();
        write_file(path, damaged.bytes().v);
        IndexParams saved;
        // With this algorithm the facade takes the kind and the contents from the named file, so
        // the damage is met while the constructor runs.
        saved["algorithm"] = INDEX_SAVED;
        saved["filename"] = path;
        double line[] = {0, 1};
        // When a constructor throws there is no object whose destructor could clean up, so
        // whatever the facade had made by then must be released on the way out. The Mat gives the
        // two points, 0 and 1, that KDFile describes.
        expect_true(message_of([&] { nuvik::Index<Dist> facade(Mat(line, 2, 1), saved); }) ==
                    "Invalid index file: the point order is not a permutation of the positions");
        std::remove(path.c_str());

        // A chain that peels one point per level, far deeper than a recursive
        // search could go: sound, so it loads and answers.
        const int n = 20000;
        KDFile deep;
        // Both counts move together: one left behind would either say that points were added since
        // the build or break the rule that no more were built over than are stored.
        deep.common.size = deep.common.size_at_build = n;
        // Without the reordered copy the file holds no second table whose rows would have to grow
        // to n as well.
        deep.reorder = 0;
        deep.bounds = {0, n - 1.0};
        // The order must be a permutation of all n positions. The identity will do, because the
        // leaves below take the points in increasing order.
        deep.order.resize(n);
        deep.nodes = FileBytes();
        for (int i = 0; i < n; ++i) deep.order[i] = i;
        // At step i the inner node cuts between the coordinates i and i + 1, and its low child is
        // the leaf of place i. Its high child is whatever comes next, so the nesting grows by one
        // level per step without any recursion here.
        for (int i = 0; i + 1 < n; ++i) {
            kd_node(deep.nodes, 0, 0, 0, i, i + 1, 0);
            kd_node(deep.nodes, i, i + 1, 0, 0, 0, 1);
        }
        // Closes the chain as the high child of the last inner node and covers the place 19999.
        // That makes 19999 inner nodes and 20000 leaves, 39999 in all, exactly the 2n - 1 that n
        // points allow.
        kd_node(deep.nodes, n - 1, n, 0, 0, 0, 1);
        // The file is sound, so the empty message is expected; both loading and searching have to
        // cope with the depth without a stack frame per level.
        expect_true(load_message(INDEX_KDTREE_SINGLE, deep.bytes().v, n, 1) == "");
    }

    test_that("the checks of the k-means tree's part")
    {
        struct Case {
            const char* why;
            std::function<void(KMeansFile&)> damage;
            const char* message;
        };
        // The root's values are taken from KMeansFile, so that cases about sizes and positions
        // keep a root which fits its points and cannot fail on its radius or variance instead.
        const double mean = KMeansFile::kRootCentre, r = KMeansFile::kRootRadius;
        const double var = KMeansFile::kRootVariance;
        // Most cases rewrite the node list whole. A node is written as centre, radius, variance
        // and size, then an inner node's number of children or a leaf's positions, with the parent
        // before its children. Where the table expects a message about one field, the others are
        // kept as consistent as the case allows, since the first check to fail decides the text.
        const Case cases[] = {
            {"branching 1", [](KMeansFile& f) { f.branching = 1; }, "Invalid index file: the branching factor is below 2"},
            {"centre method", [](KMeansFile& f) { f.centers_init = 5; }, "Invalid index file: unknown method of choosing centres"},
            {"memory count", [](KMeansFile& f) { f.memory_counter = 2147483647; }, "Invalid index file: the memory count is out of range"},
            {"negative memory count", [](KMeansFile& f) { f.memory_counter = -1; }, "Invalid index file: the memory count is out of range"},
            {"three children", [&](KMeansFile& f) { f.branching = 3; }, "Invalid index file: an inner node does not have as many children as the branching factor"},
            {"inner node too small", [&](KMeansFile& f) {
                 f.nodes = FileBytes();
                 // The root claims a size of 1 but has two children, and an inner node over fewer
                 // points than children cannot have been split.
                 km_node(f.nodes, mean, r, var, 1, 2);
                 km_leaf(f.nodes, 0.5, 0.25, 0.25, 2, {0, 1});
                 km_leaf(f.nodes, 6, 16, 16, 1, {2});
             }, "Invalid index file: an inner node holds too few points"},
            {"leaf size", [&](KMeansFile& f) {
                 f.nodes = FileBytes();
                 km_node(f.nodes, mean, r, var, 3, 2);
                 // The size says 3 while two positions follow. The two numbers are stored apart,
                 // so they have to be compared.
                 km_leaf(f.nodes, 0.5, 0.25, 0.25, 3, {0, 1});
                 km_leaf(f.nodes, 6, 16, 16, 1, {2});
             }, "Invalid index file: a leaf's size is not its number of points"},
            {"position beyond", [&](KMeansFile& f) {
                 f.nodes = FileBytes();
                 km_node(f.nodes, mean, r, var, 3, 2);
                 // With three points the last position is 2, so 3 is the first one beyond.
                 km_leaf(f.nodes, 0.5, 0.25, 0.25, 2, {0, 3});
                 km_leaf(f.nodes, 6, 16, 16, 1, {2});
             }, "Invalid index file: a leaf holds a position twice or beyond the points"},
            {"position twice", [&](KMeansFile& f) {
                 f.nodes = FileBytes();
                 km_node(f.nodes, mean, r, var, 3, 2);
                 km_leaf(f.nodes, 0.5, 0.25, 0.25, 2, {0, 1});
                 // Position 1 is already in the first leaf. The sizes still add up, 2 + 1 = 3, so
                 // counting alone would not notice that position 2 is missing.
                 km_leaf(f.nodes, 6, 16, 16, 1, {1});
             }, "Invalid index file: a leaf holds a position twice or beyond the points"},
            {"sizes do not add up", [&](KMeansFile& f) {
                 f.nodes = FileBytes();
                 // The children hold 2 + 1 = 3 points and the root says 4.
                 km_node(f.nodes, mean, r, var, 4, 2);
                 km_leaf(f.nodes, 0.5, 0.25, 0.25, 2, {0, 1});
                 km_leaf(f.nodes, 6, 16, 16, 1, {2});
             }, "Invalid index file: a node's size is not the sum of its children's"},
            {"a point in no leaf", [&](KMeansFile& f) {
                 f.nodes = FileBytes();
                 // The sizes agree here, 1 + 1 = 2, and each leaf is sound; what gives the file
                 // away is that position 1 is in no leaf of a tree over three points. The variance
                 // is 26 and not var because it is the mean over the two points left.
                 km_node(f.nodes, mean, r, 26, 2, 2);
                 km_leaf(f.nodes, 0, 0, 0, 1, {0});
                 km_leaf(f.nodes, 6, 16, 16, 1, {2});
             }, "Invalid index file: the leaves do not hold every point"},
            {"one leaf, huge branching", [&](KMeansFile& f) {
                 // A lone leaf has no children whose number could contradict the branching factor,
                 // so it takes a bound on the factor itself to refuse 2^20. The next case shows
                 // that 2^16 is still accepted.
                 f.branching = 1 << 20;
                 f.nodes = FileBytes();
                 km_leaf(f.nodes, mean, r, var, 3, {0, 1, 2});
             }, "Invalid index file: the branching factor is too large"},
            {"one leaf, large branching", [&](KMeansFile& f) {
                 f.branching = 1 << 16;
                 f.nodes = FileBytes();
                 km_leaf(f.nodes, mean, r, var, 3, {0, 1, 2});
             }, ""},
            {"children beyond the stream", [&](KMeansFile& f) {
                 // The root promises 2^30 children and none follows. The expected text is the
                 // stream's, so reading must run out before the bound on the branching factor is
                 // applied, and without first making room for all the children.
                 f.branching = 1 << 30;
                 f.nodes = FileBytes();
                 km_node(f.nodes, mean, r, var, 1 << 30, 1 << 30);
             }, "Error loading from file"},
        };
        for (const Case& c : cases) {
            CATCH_INFO(c.why);
            KMeansFile file;
            c.damage(file);
            expect_true(load_message(INDEX_KMEANS, file.bytes().v, 3, 1) == c.message);
        }
    }

    test_that("the checks of the forest's, hierarchical index's and LSH index's parts")
    {
        // The first number of a pair is the cut dimension of an inner node or the position held by
        // a leaf, and the second is the leaf flag. The 0.5 lies between the points 0 and 1, so a
        // root with leaf 0 low and leaf 1 high is sound; in a leaf it has no part in the checks.
        auto forest_nodes = [](std::initializer_list<std::pair<int, unsigned> > list) {
            FileBytes b;
            for (const std::pair<int, unsigned>& n : list) b.i32(n.first).f64(0.5).u8(n.second);
            return b;
        };
        // Two points allow three nodes: a root, then the low and the high leaf. A lone leaf
        // holding position 1 is a well-formed tree that leaves out position 0, and it takes the
        // count of points reached to refuse it. A count of 2^30 trees has to end with the stream.
        expect_messages<ForestFile>(INDEX_KDTREE, 2, 1, {
            {"leaf twice", [&](ForestFile& f) { f.nodes = forest_nodes({{0, 0}, {0, 1}, {0, 1}}); },
             "Invalid index file: a leaf holds a position twice or beyond the points"},
            {"leaf beyond", [&](ForestFile& f) { f.nodes = forest_nodes({{0, 0}, {0, 1}, {2, 1}}); },
             "Invalid index file: a leaf holds a position twice or beyond the points"},
            {"negative leaf", [&](ForestFile& f) { f.nodes = forest_nodes({{0, 0}, {-1, 1}, {1, 1}}); },
             "Invalid index file: a leaf holds a position twice or beyond the points"},
            {"cut dimension", [&](ForestFile& f) { f.nodes = forest_nodes({{1, 0}, {0, 1}, {1, 1}}); },
             "Invalid index file: a node cuts a dimension the points do not have"},
            {"too many nodes", [&](ForestFile& f) { f.nodes = forest_nodes({{0, 0}, {0, 0}, {0, 1}, {1, 1}}); },
             "Invalid index file: the tree has more nodes than its points allow"},
            {"a point in no leaf", [&](ForestFile& f) { f.nodes = forest_nodes({{1, 1}}); },
             "Invalid index file: the leaves do not hold every point"},
            {"leaf flag", [&](ForestFile& f) { f.nodes = forest_nodes({{0, 2}}); },
             "Invalid index file: a flag byte is neither 0 nor 1"},
            {"trees beyond the stream", [](ForestFile& f) { f.trees = 1 << 30; }, "Error loading from file"},
        });

        // A root over two leaves: their pivots and positions.
        auto two_leaves = [](std::uint64_t pivot0, std::vector<std::uint64_t> leaf0, std::uint64_t pivot1,
                             std::vector<std::uint64_t> leaf1) {
            // Captures by copy, because the closure is stored in the case table and runs after
            // two_leaves has returned and its parameters are gone.
            return [=](HierFile& f) {
                f.nodes = FileBytes();
                // The second number is how many children follow, here the two leaves written next.
                f.nodes.u64(0).u64(2);
                hier_leaf(f.nodes, pivot0, leaf0);
                hier_leaf(f.nodes, pivot1, leaf1);
            };
        };
        const char* not_nearest = "Invalid index file: a point is nearer another pivot than its cluster's";
        // The rows given are 0, 1 and 2. With the pivots swapped, point 0 is filed under pivot 2
        // although pivot 0 lies on it, so the file is refused. With the pivots 1 and 2 the leaves
        // {0, 1} and {2} still hold: point 0 is nearer 1 than 2, and the other two lie on their
        // own pivots. So the rule is that the assignment fits the pivots, not that the pivots are
        // those of the build.
        expect_messages<HierFile>(INDEX_HIERARCHICAL, 3, 1, {
            {"branching 1", [](HierFile& f) { f.branching = 1; }, "Invalid index file: the branching factor is below 2"},
            {"negative trees", [](HierFile& f) { f.trees = -1; }, "Invalid index file: the number of trees is negative"},
            {"centre method", [](HierFile& f) { f.centers_init = 3; }, "Invalid index file: unknown method of choosing centres"},
            {"three children", [](HierFile& f) { f.branching = 3; },
             "Invalid index file: an inner node does not have as many children as the branching factor"},
            {"pivot beyond", [](HierFile& f) {
                 f.nodes = FileBytes();
                 f.nodes.u64(0).u64(2);
                 hier_leaf(f.nodes, 0, {0, 1});
                 // Three points have the positions 0 to 2, so 3 cannot be looked up. It must be
                 // refused before any distance to that pivot is computed.
                 hier_leaf(f.nodes, 3, {2});
             }, "Invalid index file: a pivot is beyond the points"},
            {"position twice", [](HierFile& f) {
                 f.nodes = FileBytes();
                 f.nodes.u64(0).u64(2);
                 hier_leaf(f.nodes, 0, {0, 1});
                 hier_leaf(f.nodes, 2, {1});
             }, "Invalid index file: a leaf holds a position twice or beyond the points"},
            {"a point in no leaf", [](HierFile& f) {
                 f.nodes = FileBytes();
                 f.nodes.u64(0).u64(2);
                 hier_leaf(f.nodes, 0, {0});
                 hier_leaf(f.nodes, 2, {2});
             }, "Invalid index file: the leaves do not hold every point"},
            {"a chain of splits", [](HierFile& f) {
                 f.nodes = FileBytes();
                 // Three inner nodes, each the first child of the one before, with four leaves to
                 // close them make seven nodes over three points. The last leaf is empty, so that
                 // each position still occurs exactly once and the number of nodes is what is
                 // wrong.
                 f.nodes.u64(0).u64(2).u64(0).u64(2).u64(0).u64(2);
                 hier_leaf(f.nodes, 0, {0});
                 hier_leaf(f.nodes, 1, {1});
                 hier_leaf(f.nodes, 2, {2});
                 hier_leaf(f.nodes, 2, {});
             }, "Invalid index file: the tree has more nodes than its points allow"},
            {"one leaf, huge branching", [](HierFile& f) {
                 // As in the k-means table, a lone leaf says nothing about branching, so the bound
                 // on the factor has to refuse this one, while the next case at 2^16 loads.
                 f.branching = 1 << 20;
                 f.nodes = FileBytes();
                 hier_leaf(f.nodes, 0, {0, 1, 2});
             }, "Invalid index file: the branching factor is too large"},
            {"one leaf, large branching", [](HierFile& f) {
                 f.branching = 1 << 16;
                 f.nodes = FileBytes();
                 hier_leaf(f.nodes, 0, {0, 1, 2});
             }, ""},
            {"children beyond the stream", [](HierFile& f) {
                 f.branching = 1 << 30;
                 f.nodes = FileBytes();
                 f.nodes.u64(0).u64(1 << 30);
             }, "Error loading from file"},
            {"trees beyond the stream", [](HierFile& f) { f.trees = 1 << 30; }, "Error loading from file"},
            {"pivots swapped", two_leaves(2, {0, 1}, 0, {2}), not_nearest},
            {"a pivot edited, its points still nearest", two_leaves(1, {0, 1}, 2, {2}), ""},
            {"a leaf's points swapped", two_leaves(0, {2, 1}, 2, {0}), not_nearest},
        });

        auto one_table = [](const FileBytes& table) {
            // The chain works on a local, and the lambda returns by value, so the finished bytes
            // are copied out before b is gone.
            FileBytes b;
            return b.u64(1).then(table);
        };
        // The limit on tables shows from both sides. 2^16 + 1 stored tables are refused by their
        // number, while exactly 2^16 pass that check and fail when the stream ends. In the
        // hand-written tables a storage kind comes first, then the key size and a list of 64-bit
        // words, and what follows depends on the kind.
        expect_messages<LshFile>(INDEX_LSH, kRows - 2, 1, {
            {"too many tables wanted", [](LshFile& f) { f.table_number = (1u << 16) + 1; },
             "Invalid index file: the LSH parameters are out of range"},
            {"wide keys", [](LshFile& f) { f.key_size = 33; }, "Invalid index file: the LSH parameters are out of range"},
            {"a mask changed", [](LshFile& f) { f.masks = {0, 1, 2}; },
             "Invalid index file: the probe masks do not match the key size and level"},
            {"a mask missing", [](LshFile& f) { f.masks = {0, 2}; },
             "Invalid index file: the probe masks do not match the key size and level"},
            {"too many tables", [](LshFile& f) { f.tables = FileBytes(); f.tables.u64((1u << 16) + 1); },
             "Invalid index file: there are too many tables"},
            {"tables beyond the stream", [](LshFile& f) { f.tables = FileBytes(); f.tables.u64(1u << 16); },
             "Error loading from file"},
            {"array position beyond", [&](LshFile& f) {
                 FileBytes t;
                 // Storage kind 0 holds its buckets in a row without keys: a count of 1 and then
                 // one bucket holding 22, a position beyond the kRows - 2 points given.
                 f.tables = one_table(t.i32(0).u32(4).list64({}).u64(1).list32({22}));
             }, "Invalid index file: a bucket holds a position beyond the points"},
            {"map position beyond", [&](LshFile& f) {
                 FileBytes t;
                 // Storage kind 2 writes a key before each bucket, here key 0. The position 2^31
                 // would turn negative as a signed 32-bit number, so a comparison made in that
                 // type would let it pass as small.
                 f.tables = one_table(t.i32(2).u32(4).list64({}).u64(1).u32(0).list32({1u << 31}));
             }, "Invalid index file: a bucket holds a position beyond the points"},
            {"keys repeat", [&](LshFile& f) {
                 FileBytes t;
                 // Key 5 comes twice. The keys have to increase strictly, which rules out a second
                 // bucket for the same key.
                 f.tables = one_table(t.i32(2).u32(4).list64({}).u64(2).u32(5).list32({1}).u32(5).list32({2}));
             }, "Invalid index file: the bucket keys are not increasing"},
            {"key bits", [&](LshFile& f) {
                 FileBytes t;
                 // Storage kind 1 adds a bit set after its buckets, of which there are none here.
                 // Its 64 bits fill one word exactly, the edge of the rule for the number of
                 // words, and the expected refusal says that one word is not the right number for
                 // them.
                 f.tables = one_table(t.i32(1).u32(4).list64({}).u64(0).u64(64).list64({0}));
             }, "Invalid index file: a bit set has the wrong number of words"},
            {"buckets beyond the stream", [&](LshFile& f) {
                 FileBytes t;
                 // Nothing follows the count of 2^40 buckets, so reading the first must fail
                 // before room for the rest is set aside.
                 f.tables = one_table(t.i32(0).u32(4).list64({}).u64(std::uint64_t(1) << 40));
             }, "Error loading from file"},
            {"another storage kind", [&](LshFile& f) {
                 FileBytes t;
                 // A kind that is none of the three has no buckets to read. The table ends after
                 // its list of words, and the file loads.
                 f.tables = one_table(t.i32(-7).u32(0).list64({1, 2, 3}));
             }, ""},
        });
    }

    test_that("the checks of the autotuned index's part and of the composite's two parts")
    {
        const char* no_dataset = "Saved index does not contain the dataset and no dataset was provided.";
        const char* not_chosen = "Invalid index file: the chosen index is of a kind the autotuned index does not choose";
        const char* own = "Invalid index file: the autotuned index holds points or removals of its own";
        const char* fraction = "Invalid index file: the sample fraction is not above 0 and at most 1";
        const char* checks = "Invalid index file: the tuned checks are out of range";
        // The file has an outer common part, then the tuning values and the chosen kind, then a
        // full stream of the chosen index. Damage to the inner stream is expected to raise the
        // same texts as in a file of its own.
        expect_messages<TunedFile>(INDEX_AUTOTUNED, 3, 2, {
            {"as written", [](TunedFile&) {}, ""},
            {"other weights, exact checks", [](TunedFile& f) {
                 // The first three weights may be any of these numbers, even -1. The fourth is the
                 // sample fraction, for which 1 is the greatest value allowed, and checks of -1
                 // pass where 0 and -2 are refused.
                 f.weights[0] = 2;
                 f.weights[1] = -1;
                 f.weights[2] = 5;
                 f.weights[3] = 1;
                 f.checks = -1;
             }, ""},
            {"its own points", [](TunedFile& f) {
                 // The stored point is described consistently, one row of two coordinates, so the
                 // common part is sound by itself and the refusal has to come from the rule that
                 // an autotuned index holds no points of its own.
                 f.common.flag = 1;
                 f.common.size = f.common.size_at_build = 1;
                 f.common.veclen = 2;
                 f.common.points = {0, 0};
             }, own},
            {"its own rows, not in the file", [](TunedFile& f) { f.common.size = 3; f.common.veclen = 2; }, no_dataset},
            {"its own removals", [](TunedFile& f) { f.common.removed = 1; f.common.words = {0}; }, own},
            {"sample fraction 0", [](TunedFile& f) { f.weights[3] = 0; }, fraction},
            {"sample fraction above 1", [](TunedFile& f) { f.weights[3] = 1.5f; }, fraction},
            {"sample fraction NaN", [](TunedFile& f) { f.weights[3] = std::nanf(""); }, fraction},
            {"a composite chosen", [](TunedFile& f) { f.kind = INDEX_COMPOSITE; }, not_chosen},
            {"an autotuned index chosen", [](TunedFile& f) { f.kind = INDEX_AUTOTUNED; }, not_chosen},
            {"a single k-d tree chosen", [](TunedFile& f) { f.kind = INDEX_KDTREE_SINGLE; }, not_chosen},
            {"a kind of no index", [](TunedFile& f) { f.kind = -7; }, not_chosen},
            {"checks 0", [](TunedFile& f) { f.checks = 0; }, checks},
            {"checks -2", [](TunedFile& f) { f.checks = CHECKS_AUTOTUNED; }, checks},
            {"another kind's stream", [](TunedFile& f) { f.kind = INDEX_KDTREE; },
             "Saved index type is different then the current index type."},
            {"no chosen stream", [](TunedFile& f) { f.chosen = FileBytes(); }, "Error loading from file"},
            {"the chosen stream cut", [](TunedFile& f) { f.chosen.v.resize(100); }, "Error loading from file"},
            {"the chosen stream damaged", [](TunedFile& f) {
                 CommonPart c;
                 // The flag byte is damaged in the inner header while the outer one stays as it
                 // was.
                 c.flag = 2;
                 f.chosen = c.bytes();
             }, "Invalid index file: a flag byte is neither 0 nor 1"},
            {"the chosen index has other rows", [](TunedFile& f) {
                 CommonPart c;
                 // The inner index is sound but describes four rows, and the caller gives three,
                 // so the caller's shape has to be passed on to the chosen index too.
                 c.size = c.size_at_build = 4;
                 f.chosen = c.bytes();
             }, no_dataset},
        });

        const char* disagree = "Invalid index file: the two parts of the composite index do not hold the same points";
        // Each part may be a sound index file alone, so agreement between them needs its own
        // comparison of ids, removals, built sizes and points. A part without stored points takes
        // the caller's, which are 0, 1 and 2 here.
        expect_messages<CompositeFile>(INDEX_COMPOSITE, 3, 1, {
            {"as written", [](CompositeFile&) {}, ""},
            {"both with the points", [](CompositeFile& f) {
                 // The third point is 10, not the caller's 2, in both parts. The file loads
                 // because the parts agree with each other and both bring their points.
                 f.kmeans.common.flag = f.forest.common.flag = 1;
                 f.kmeans.common.points = f.forest.common.points = {0, 1, 10};
             }, ""},
            {"one part with the caller's points", [](CompositeFile& f) {
                 // The forest has no points in the file and takes the caller's 0, 1 and 2. The
                 // k-means part has to store just those to agree.
                 f.kmeans.common.flag = 1;
                 f.kmeans.common.points = {0, 1, 2};
             }, ""},
            {"no forest", [](CompositeFile& f) { f.with_forest = false; }, "Error loading from file"},
            {"a k-means tree twice", [](CompositeFile& f) { f.forest.common.kind = INDEX_KMEANS; },
             "Saved index type is different then the current index type."},
            {"the forest's point removed", [](CompositeFile& f) {
                 // Set the way a real removal of position 1 would be: bit 1 of the words, a count
                 // of 1 and a next id above the last. The forest part therefore passes its own
                 // checks and fails on the comparison, since the k-means part has nothing removed.
                 CommonPart& c = f.forest.common;
                 c.removed = 1;
                 c.ids = {0, 1, 2};
                 c.last_id = 3;
                 c.bits = 3;
                 c.words = {2};
                 c.removed_count = 1;
             }, disagree},
            {"the forest's ids", [](CompositeFile& f) {
                 CommonPart& c = f.forest.common;
                 c.removed = 1;
                 // The ids increase and lie below the next id, 4, so they are valid alone. They
                 // differ from the k-means part, where the third point still has the id 2.
                 c.ids = {0, 1, 3};
                 c.last_id = 4;
                 c.bits = 3;
                 c.words = {0};
             }, disagree},
            {"the forest built over fewer", [](CompositeFile& f) { f.forest.common.size_at_build = 2; }, disagree},
            {"other points", [](CompositeFile& f) {
                 f.kmeans.common.flag = f.forest.common.flag = 1;
                 f.kmeans.common.points = {0, 1, 10};
                 f.forest.common.points = {0, 1, 11};
             }, disagree},
            {"the forest's rows are not the caller's", [](CompositeFile& f) {
                 // The forest stores 3 where the caller's third row is 2, and the k-means part
                 // uses the caller's rows.
                 f.forest.common.flag = 1;
                 f.forest.common.points = {0, 1, 3};
             }, disagree},
        });

        // A built composite whose load failed past its k-means tree holds
        // neither part any more, and refuses what needs both until rebuilt.
        std::vector<double> points = fixture_points();
        std::unique_ptr<AnyIndex> built(built_fixture(kind_named(file_kinds(), "composite"), points, 3));
        CompositeFile damaged;
        // Both parts carry their points and load, and they differ in the last one, 10 against 11.
        // The failure thus comes late, after the parts that the built index held have been given
        // up.
        damaged.kmeans.common.flag = damaged.forest.common.flag = 1;
        damaged.kmeans.common.points = {0, 1, 10};
        damaged.forest.common.points = {0, 1, 11};
        const std::vector<unsigned char> bytes = damaged.bytes().v;
        FILE* f = stream_of(bytes);
        expect_true(message_of([&] { built->loadIndex(f); }) == disagree);
        std::fclose(f);
        const char* incomplete = "The composite index is incomplete: its last build, load or addition did "
                                 "not finish; build it again";
        expect_true(message_of([&] { answers(*built, -1); }) == incomplete);
        expect_true(message_of([&] { built->clone(); }) == incomplete);
        // The accessors do not raise the message; they must report an empty index and a null point
        // and not reach into a part that is no longer held.
        expect_true((built->size() == 0 && built->getPoint(0) == nullptr));
        // The pointer is free for another stream since the damaged one was closed above. Saving
        // has to refuse as well, or half an index would be written.
        f = std::tmpfile();
        expect_true(message_of([&] { built->saveIndex(f); }) == incomplete);
        std::fclose(f);
        {
            // Rcpp's scope reads R's random state on entry and writes it back on leaving. The
            // build runs inside it, and the braces end it straight after.
            Rcpp::RNGScope scope;
            built->buildIndex();
        }
        expect_true(built->size() == 0);  // its parts were left no points
    }

    test_that("every cut and a few thousand corruptions of every kind's file are refused or sound")
    {
        const std::vector<FileKind> kinds = file_kinds();
        // Counts files across all kinds, not within one, so each file gets corruptions of its own
        // and the same ones on the next run.
        unsigned seed = 0;
        for (std::size_t c = 0; c < kinds.size(); ++c) {
            const FileKind& k = kinds[c];
            std::vector<double> points = fixture_points();
            std::unique_ptr<AnyIndex> built(built_fixture(k, points, 200 + static_cast<int>(c)));
            // The bytes saved by the built index come first, then the files derived from them.
            // They all go through the same cuts and corruptions below.
            std::vector<SavedFile> files(1, SavedFile{k.name, k.kind, saved_bytes(*built)});
            const std::vector<SavedFile> derived = derived_files(k, files[0].bytes);
            files.insert(files.end(), derived.begin(), derived.end());
            std::vector<double> kept = saved_points();
            // A Mat only points at its numbers, so kept has to live as long as given does. The
            // number of rows follows from the size of kept, and need not be taken from kRows.
            const Mat given(kept.data(), kept.size() / kCols, kCols);

            for (const SavedFile& file : files) {
                CATCH_INFO(file.name);
                const std::vector<unsigned char>& bytes = file.bytes;
                // The reordered copy's coordinates cannot be checked against the
                // caller's points: its corruptions change distances, not positions.
                std::size_t copy_begin = bytes.size(), copy_end = bytes.size();
                if (file.kind == INDEX_KDTREE_SINGLE && get_param<bool>(k.params, "reorder")) {
                    // A node takes 29 bytes: three 32-bit numbers, two doubles and a flag byte, 12
                    // + 16 + 1. The nodes end the file and the copy lies right before them, so
                    // both bounds are found by counting back from the end.
                    copy_end -= 29 * node_count(*static_cast<KDTreeSingleIndex<Dist>*>(built.get()));
                    copy_begin = copy_end - kept.size() * sizeof(double);
                }

                int bad_cuts = 0;
                // Takes each length short of the whole file, from 0 up. A sound file has no bytes
                // to spare, so a shorter one must end in the stream error, neither loading nor
                // being refused for some other reason.
                for (std::size_t len = 0; len < bytes.size(); ++len) {
                    FILE* f = stream_of(bytes.data(), len);
                    LoadResult r = load_and_search(file.kind, f, given, CHECK_DISTANCES);
                    std::fclose(f);
                    // Counted and tested once after the loop, which keeps thousands of lengths
                    // from adding an expectation each.
                    if (r.loaded || r.refusal != "Error loading from file") ++bad_cuts;
                }
                expect_true(bad_cuts == 0);

                // The standard fixes the numbers this generator yields for a seed, so a failing
                // trial can be repeated from the file's place in the sequence and the trial's
                // number.
                std::mt19937 rng(++seed);
                // Values at the edges of the integer types, or likely to wrap when sized: 2^62
                // times 8 bytes is 2^65, which is 0 in 64 bits. The file's own length, kRows and
                // kCols are there because they look plausible where a count is read.
                const std::uint64_t interesting[] = {0, 1, 2, 3, 0xff, 0x7fffffff, 0x80000000u, 0xffffffffu,
                                                     std::uint64_t(1) << 32, std::uint64_t(1) << 62,
                                                     ~std::uint64_t(0), bytes.size(), kRows, kCols};
                int loaded = 0;
                std::string first_fault;
                for (int trial = 0; trial < 1500; ++trial) {
                    // Each trial damages a new copy, so a fault found belongs to this one change
                    // and not to a pile of earlier ones.
                    std::vector<unsigned char> damaged = bytes;
                    // The width stays 1 for the two cases that touch a single byte. The test for
                    // the copy below relies on it describing the bytes that were changed.
                    std::size_t at = rng() % bytes.size(), width = 1;
                    // The four ways take turns, which gives each 375 of the 1500 trials.
                    switch (trial % 4) {
                    case 0:  // one byte, any value
                        damaged[at] = static_cast<unsigned char>(rng());
                        break;
                    case 1:  // one bit
                        // Flipping a bit is certain to change the byte, while a random value may
                        // happen to equal the old one.
                        damaged[at] ^= static_cast<unsigned char>(1u << (rng() % 8));
                        break;
                    case 2:  // a run of bytes
                        // From 2 to 8 bytes; the loop stops at the end of the file if the run
                        // would pass it.
                        width = 2 + rng() % 7;
                        for (std::size_t i = at; i < at + width && i < damaged.size(); ++i) {
                            damaged[i] = static_cast<unsigned char>(rng());
                        }
                        break;
                    default: {  // a count, position or flag that files hold
                        const std::uint64_t value = interesting[rng() % (sizeof(interesting) / sizeof(interesting[0]))];
                        width = 1 + rng() % 8;
                        for (std::size_t i = 0; i < width && at + i < damaged.size(); ++i) {
                            // Writes the low byte first and drops what does not fit the width. For
                            // instance 2^32 at a width of 4 writes four zero bytes, and at a width
                            // of 5 those and a 1.
                            damaged[at + i] = static_cast<unsigned char>(value >> (8 * i));
                        }
                    }
                    }
                    // The changed bytes run from at up to at + width, and they miss the copy if
                    // they end by its start or begin at or past its end.
                    const bool copy_intact = at + width <= copy_begin || at >= copy_end;
                    FILE* f = stream_of(damaged);
                    // Where the copy was touched, the distances are left out of the check but the
                    // rest of the search's answer is still looked at.
                    LoadResult r = load_and_search(file.kind, f, given, copy_intact ? CHECK_DISTANCES : SKIP_DISTANCES);
                    std::fclose(f);
                    if (r.loaded) ++loaded;
                    // A refusal is no fault. Only the first fault is kept, with the trial number
                    // needed to find it again.
                    if (!r.fault.empty() && first_fault.empty()) {
                        first_fault = "trial " + std::to_string(trial) + ": " + r.fault;
                    }
                }
                CATCH_INFO(first_fault);
                expect_true(first_fault.empty());
                // Without this a loader that refused everything would pass the whole loop.
                expect_true(loaded > 0);  // some corruptions (coordinates, radii) load
            }
        }
    }

    test_that("the k-means tree's centres, radii and variances are checked against the points")
    {
        // KMeansFile's nodes with other values: each a centre, a radius and
        // a variance, the root's, then those of the leaves {0, 1} and {2}.
        struct Values { double centre, radius, variance; };
        const Values root = {KMeansFile::kRootCentre, KMeansFile::kRootRadius, KMeansFile::kRootVariance};
        // Radii and variances are in squared distances. The points 0 and 1 each lie 0.5 from the
        // low centre, so both numbers are 0.25. The third point, 2, lies 4 from the centre 6,
        // which gives 16 for both; a point at 10 would give the same, so these values also fit the
        // composite cases that store 10.
        const Values low = {0.5, 0.25, 0.25}, high = {6, 16, 16};
        auto tree = [](KMeansFile& f, const Values& r, const Values& a, const Values& b) {
            // The sizes and positions are fixed, so whatever a case changes, the refusal has to
            // come from the three values.
            f.nodes = FileBytes();
            km_node(f.nodes, r.centre, r.radius, r.variance, 3, 2);
            km_leaf(f.nodes, a.centre, a.radius, a.variance, 2, {0, 1});
            km_leaf(f.nodes, b.centre, b.radius, b.variance, 1, {2});
        };
        // Takes the node by value, so the shared root and low stay as they are for the other
        // cases.
        auto with_radius = [](Values v, double radius) { v.radius = radius; return v; };
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // No points, and a dimension whose one centre the file cannot hold.
        auto no_points = [](KMeansFile& f, std::uint64_t veclen) {
            // The flag says that the file holds its points, of which there are none, so the
            // dimension is not compared with rows given by the caller.
            f.common.size = f.common.size_at_build = 0;
            f.common.veclen = veclen;
            f.common.flag = 1;
            f.nodes = FileBytes();
            // Eight bytes stand where the root's centre would start, fewer than a centre of two or
            // more coordinates needs.
            f.nodes.u64(0);
        };
        const char* radius = "Invalid index file: a node's radius does not cover its points";
        const char* variance = "Invalid index file: a node's variance is not the mean distance of its points";
        const char* dimension = "Invalid index file: the dimension is larger than the file can hold";
        // With its sign flipped the low centre is -0.5 and point 1 lies 2.25 away, beyond 0.25.
        // The two rounding cases enclose the tolerance: one step below 0.25 is a relative loss
        // near 1e-16 and passes, while 1e-12 is refused. A dimension of 2^27 would need 1 GiB for
        // one centre, which the file cannot hold; 2^61 times 8 bytes wraps to 0, so it has to fail
        // on the plain bound first.
        expect_messages<KMeansFile>(INDEX_KMEANS, 3, 1, {
            {"as written", [](KMeansFile&) {}, ""},
            {"the root's centre with its sign flipped", [&](KMeansFile& f) {
                 tree(f, Values{-root.centre, root.radius, root.variance}, low, high);
             }, radius},
            {"a leaf's centre with its sign flipped", [&](KMeansFile& f) {
                 tree(f, root, Values{-low.centre, low.radius, low.variance}, high);
             }, radius},
            {"a radius shrunk", [&](KMeansFile& f) { tree(f, root, with_radius(low, 0.2), high); }, radius},
            {"a radius short by a rounding", [&](KMeansFile& f) {
                 tree(f, root, with_radius(low, std::nextafter(0.25, 0.0)), high);
             }, ""},
            {"a radius short by more than rounding", [&](KMeansFile& f) {
                 tree(f, root, with_radius(low, 0.25 * (1 - 1e-12)), high);
             }, radius},
            {"a radius that is not a number", [&](KMeansFile& f) { tree(f, with_radius(root, nan), low, high); }, radius},
            {"a variance changed", [&](KMeansFile& f) {
                 tree(f, Values{root.centre, root.radius, 30}, low, high);
             }, variance},
            {"a variance that is not a number", [&](KMeansFile& f) {
                 tree(f, root, low, Values{high.centre, high.radius, nan});
             }, variance},
            // Such a centre is never pruned; a build makes one for a cluster
            // that was empty when the means were formed.
            {"a centre that is not a number", [&](KMeansFile& f) { tree(f, root, low, Values{nan, 0, nan}); }, ""},
            {"an empty leaf holds nothing to check", [&](KMeansFile& f) {
                 f.nodes = FileBytes();
                 km_node(f.nodes, root.centre, root.radius, root.variance, 3, 2);
                 km_leaf(f.nodes, root.centre, root.radius, root.variance, 3, {0, 1, 2});
                 // Centre, radius and variance are all absurd here, yet they describe no point, so
                 // there is nothing that they could get wrong and the file loads.
                 km_leaf(f.nodes, 1e300, -1, 5, 0, {});
             }, ""},
            // The leaf {2} as built over the point 10: the row given is 2.
            {"a live point's row is another", [&](KMeansFile& f) { tree(f, root, low, Values{10, 0, 0}); }, radius},
            // A removed point is never offered: its row may be any.
            {"a removed point's row is another", [&](KMeansFile& f) {
                 // The centre 10 with radius 0 does not cover the row given, 2, which lies 64 away
                 // squared. The same node was refused in the case before; taking position 2 out is
                 // what lets it through.
                 f.common.removeOne(2);
                 tree(f, root, low, Values{10, 0, 0});
             }, ""},
            {"no points and a huge dimension", [&](KMeansFile& f) { no_points(f, std::uint64_t(1) << 27); }, dimension},
            {"no points and a dimension beyond any size", [&](KMeansFile& f) { no_points(f, std::uint64_t(1) << 61); },
             "Invalid index file: the dimension is too large"},
            {"no points, cut in the root's centre", [&](KMeansFile& f) { no_points(f, 4); }, "Error loading from file"},
        });
    }
}

namespace {

// A k-d tree file of KDFile's shape whose root cuts at (low, high).
FileBytes kd_root(double low, double high)
{
    // The root has the two cut values, and the leaves take places 0 and 1. The low side must not
    // reach past low nor the high side start before high, so with the points 0 and 1 the sound
    // pair is anything like 0 <= low <= high <= 1.
    FileBytes b;
    kd_node(b, 0, 0, 0, low, high, 0);
    kd_node(b, 0, 1, 0, 0, 0, 1);
    return kd_node(b, 1, 2, 0, 0, 0, 1);
}

// A forest file of ForestFile's shape whose root splits at t, its low
// leaf holding position `low` and its high leaf the other point.
FileBytes forest_root(double t, int low = 0)
{
    FileBytes b;
    // The high leaf gets 1 - low, so with low = 1 the leaves change places and both positions are
    // still held exactly once.
    return b.i32(0).f64(t).u8(0).i32(low).f64(0).u8(1).i32(1 - low).f64(0).u8(1);
}

// Position 1 of the two points removed.
void remove_second(CommonPart& c)
{
    // The loader compares these fields with one another, so they must be set as a group: two ids
    // for two points, a next id above both, and bit 1 as the one counted removal.
    c.removed = 1;
    c.ids = {0, 1};
    c.last_id = 2;
    c.bits = 2;
    c.words = {2};
    c.removed_count = 1;
}

// The distances of the k nearest points to each query, as a search of
// `index` with `checks` finds them.
std::vector<double> knn_distances(AnyIndex& index, const Mat& queries, std::size_t k, int checks)
{
    // Row i of both tables belongs to query i, and the k results of a query lie side by side. The
    // Mats are views, so the search fills dist directly.
    std::vector<std::size_t> idx(queries.rows * k);
    std::vector<double> dist(queries.rows * k);
    nuvik::Matrix<std::size_t> im(idx.data(), queries.rows, k);
    Mat dm(dist.data(), queries.rows, k);
    index.knnSearch(queries, im, dm, k, nuvik::SearchParams(checks));
    // The positions are dropped. Two exact searches may pick different points among equally near
    // ones, whereas their distances agree.
    return dist;
}

}  // namespace

context("index files: the k-d kinds' boxes, cuts and splits against the points")
{
    test_that("a root box, cut or split that the points do not fit is refused")
    {
        // These strings have to outlive the tables below, because a case keeps just the pointer
        // from c_str().
        const std::string invalid = "Invalid index file: ";
        const std::string outside = invalid + "the points lie outside the root box";
        const std::string cut = invalid + "the points lie on the wrong side of a cut";
        const double nan = std::nan("");
        // The two points are 0 and 1. Cuts of 0 and 1.5 claim that the high side starts at 1.5
        // although it holds 1, and a search would then skip that side too early. Bounds that are
        // looser than the points, such as a box from -1 to 2 or cuts at 0.25 and 0.75, cost at
        // most some extra visits and load. Comparisons with NaN are false, so the check has to be
        // one that NaN fails.
        expect_messages<KDFile>(INDEX_KDTREE_SINGLE, 2, 1, {
            {"box above the low point", [](KDFile& f) { f.bounds = {0.5, 1}; }, outside.c_str()},
            {"box below the high point", [](KDFile& f) { f.bounds = {0, 0.5}; }, outside.c_str()},
            {"a looser box", [](KDFile& f) { f.bounds = {-1, 2}; }, ""},
            {"cut below the low side", [](KDFile& f) { f.nodes = kd_root(-0.5, 1); }, cut.c_str()},
            {"cut above the high side", [](KDFile& f) { f.nodes = kd_root(0, 1.5); }, cut.c_str()},
            {"cuts crossed", [](KDFile& f) { f.nodes = kd_root(1, 0); }, cut.c_str()},
            {"a cut not a number", [nan](KDFile& f) { f.nodes = kd_root(nan, 1); }, cut.c_str()},
            {"cuts inside the gap", [](KDFile& f) { f.nodes = kd_root(0.25, 0.75); }, ""},
            {"the copy's values", [](KDFile& f) { f.copy = {0, 1.5}; },
             "Invalid index file: the tree-ordered copy differs from the points"},
            {"a cut, without the copy", [](KDFile& f) { f.reorder = 0; f.nodes = kd_root(0, 1.5); }, cut.c_str()},
            {"a removed point's side", [](KDFile& f) { remove_second(f.common); f.nodes = kd_root(0, 1.5); }, ""},
        });

        const char* split = "Invalid index file: the points lie on the wrong side of a split";
        // The nearest double above 1, the least that a split can lie past a low side whose
        // greatest point is 1.
        const double just_above = std::nextafter(1.0, 2.0);
        // Splitting at 2 leaves point 1 on the high side though it is below the split; at 1 it
        // lies on the split, which the high side may do. In the cases with low = 1 the low leaf
        // holds 1 and the high leaf 0, so both are below the split. That is allowed if the split
        // is a rounding step past 1, and not at 1.5. A point added since the build gets no leave
        // to be on the wrong side, but a removed one is not looked at.
        expect_messages<ForestFile>(INDEX_KDTREE, 2, 1, {
            {"above both points", [](ForestFile& f) { f.nodes = forest_root(2); }, split},
            {"below both points", [](ForestFile& f) { f.nodes = forest_root(-1); }, split},
            {"at a point", [](ForestFile& f) { f.nodes = forest_root(1); }, ""},
            {"not a number", [nan](ForestFile& f) { f.nodes = forest_root(nan); }, split},
            // A build halves points that all fell below a mean that rounded past them.
            {"both below, just past the low side", [=](ForestFile& f) { f.nodes = forest_root(just_above, 1); }, ""},
            {"both below, far past the low side", [](ForestFile& f) { f.nodes = forest_root(1.5, 1); }, split},
            {"inserted since, far past the low side", [](ForestFile& f) {
                 f.common.size_at_build = 1;
                 f.nodes = forest_root(2);
             }, split},
            {"a removed point's side", [](ForestFile& f) { remove_second(f.common); f.nodes = forest_root(2); }, ""},
        });
    }

    test_that("a built index loaded over points of the right shape but other values is refused")
    {
        const IndexParams forest = {{"algorithm", INDEX_KDTREE}, {"trees", 3}};
        // Leaves of one point and of three, without the copy and with it, so the tree's checks are
        // met both where each point has its own cut and where a leaf mixes several. The forest
        // runs through the same loop.
        const IndexParams kinds[] = {KDTreeSingleIndexParams(1, false), KDTreeSingleIndexParams(3, false),
                                     with_dataset(KDTreeSingleIndexParams(1, true), true), forest};
        std::vector<double> points = fixture_points();
        // The same numbers in reverse, so the shape, the range and the number of coordinates match
        // and nothing but their places can tell the two tables apart.
        std::vector<double> others(points.rbegin(), points.rend());
        for (const IndexParams& params : kinds) {
            const nuvik_algorithm_t kind = get_param<nuvik_algorithm_t>(params, "algorithm");
            // The forest's parameters have no leaf_max_size, so the default of 1 stands in for it
            // in the note.
            CATCH_INFO(std::string(kind == INDEX_KDTREE ? "forest" : "k-d tree") + ", leaves of " +
                       std::to_string(get_param(params, "leaf_max_size", 1)));
            Rcpp::RNGScope scope;
            std::unique_ptr<AnyIndex> index(create_index_by_type<Dist>(kind, Mat(points.data(), kRows, kCols), params, Dist()));
            index->buildIndex();
            const std::vector<unsigned char> bytes = saved_bytes(*index);
            for (const std::vector<double>* given : {&points, &others}) {
                FILE* f = stream_of(bytes);
                // Mat takes a pointer to non-const numbers, while the loop goes over both vectors
                // through pointers to const.
                const LoadResult r = load_and_search(kind, f, Mat(const_cast<double*>(given->data()), kRows, kCols),
                                                     CHECK_DISTANCES);
                std::fclose(f);
                expect_true(r.fault.empty());
                // Tells the two tables apart by address: the points of the build must load, and
                // the reversed ones must not.
                if (given == &points) {
                    expect_true(r.loaded);
                } else {
                    CATCH_INFO(r.refusal);
                    // The prefix is 20 characters long with its final space. Which check refuses
                    // may differ from kind to kind, so the rest of the message is left open, but a
                    // stream error would not do.
                    expect_true((!r.loaded && r.refusal.compare(0, 20, "Invalid index file: ") == 0));
                }
            }
        }
    }

    test_that("a k-d tree whose box or cuts were changed is refused or still searches exactly")
    {
        std::vector<double> points = fixture_points();
        const Mat table(points.data(), kRows, kCols);
        std::vector<double> q(points);
        // Moves the coordinates by different amounts so that queries fall beside the points as
        // well as on them: i = 5 gives 0, i = 6 adds 0.3 and i = 7 takes away 0.4.
        for (std::size_t i = 0; i < q.size(); ++i) q[i] += (i % 3 == 0 ? 0.3 : -0.2) * (i % 5);
        const Mat queries(q.data(), kRows, kCols);
        const std::size_t k = 4;
        // The linear index compares a query with all the points and has no boxes or cuts that
        // could mislead it, so its distances are the measure for the tree.
        LinearIndex<Dist> linear(table);
        linear.buildIndex();
        const std::vector<double> truth = knn_distances(linear, queries, k, -1);

        std::mt19937 rng(7);
        for (bool reorder : {true, false}) {
            CATCH_INFO(std::string(reorder ? "with its copy" : "without"));
            KDTreeSingleIndex<Dist> tree(table, KDTreeSingleIndexParams(1, reorder));
            tree.buildIndex();
            const std::vector<unsigned char> bytes = saved_bytes(tree);
            // The common part of an index without removals and its points
            // is 106 bytes; the root box follows the flag, the leaf size
            // and the box's count; the nodes end the file, 29 bytes each.
            const std::size_t box = 106 + 1 + 4 + 8;
            std::vector<std::size_t> doubles;
            // The box has a low and a high number for each column.
            for (std::size_t i = 0; i < 2 * kCols; ++i) doubles.push_back(box + 8 * i);
            // With one point in a leaf the tree has kRows leaves and kRows - 1 inner nodes.
            const std::size_t nodes = bytes.size() - 29 * (2 * kRows - 1);
            for (std::size_t at = nodes; at < bytes.size(); at += 29) {
                // The last byte of a node is its leaf flag. Inner nodes alone are taken, since the
                // two doubles of a leaf are no cuts and changing them would test nothing.
                if (bytes[at + 28] == 0) {
                    // The cuts follow the node's three 32-bit numbers, the low one at 12 and the
                    // high one at 20.
                    doubles.push_back(at + 12);
                    doubles.push_back(at + 20);
                }
            }
            int loaded = 0, refused = 0;
            for (int trial = 0; trial < 600; ++trial) {
                std::vector<unsigned char> damaged = bytes;
                const std::size_t at = doubles[rng() % doubles.size()];
                double value;
                // The offset need not be a multiple of 8, so the double is copied out and not read
                // through a cast pointer.
                std::memcpy(&value, &damaged[at], 8);
                // All eight values are worked out in each trial, the random one included, so the
                // generator advances alike whichever is used. Small steps may stay within the gap
                // between two points and load; NaN and the infinities test the ends of the
                // comparisons.
                const double changes[] = {value + 0.01, value - 0.01, value + 1, value - 1,
                                          std::uniform_real_distribution<double>(-1, 5)(rng),
                                          std::nan(""), HUGE_VAL, -HUGE_VAL};
                value = changes[trial % 8];
                std::memcpy(&damaged[at], &value, 8);
                FILE* f = stream_of(damaged);
                // A new tree for each trial, so that nothing from an earlier load, sound or
                // failed, can carry over.
                KDTreeSingleIndex<Dist> loaded_tree(table, KDTreeSingleIndexParams(1, reorder));
                const std::string message = message_of([&] { loaded_tree.loadIndex(f); });
                std::fclose(f);
                if (!message.empty()) {
                    ++refused;
                    continue;
                }
                ++loaded;
                CATCH_INFO("trial " + std::to_string(trial));
                // Exact equality is meant. A bound that was accepted may make the search visit
                // more, but each distance is computed from the same coordinates, so a difference
                // would mean that a near point was skipped.
                expect_true(knn_distances(loaded_tree, queries, k, -1) == truth);
            }
            // Both outcomes have to occur, or the trials would show just one half of what the test
            // claims.
            expect_true((loaded > 0 && refused > 0));
        }
    }
}
