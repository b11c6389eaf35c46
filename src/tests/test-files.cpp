/*
 * Checks that nuvik indexes can be written to a stream and read back, and that malformed streams
 * are refused with an exact message. Small structs hold the fields of a hand-written file, and
 * their bytes() joins the common part and the kind's own part, so a test changes one member and
 * serialises again. Those bytes go through stream_of into load_and_search, whose result
 * load_message reduces to one string. Other tests save a built fixture, load it into a second
 * index and compare answers, parameters and bytes. The last test cuts and corrupts such saved
 * files with seeded random numbers.
 */
#include "test-files.h"

#include <testthat.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace nuvik;
using namespace files_fixture;

namespace {

// Appends one k-d node of 29 bytes: three 4-byte integers, two doubles and a flag byte. The length
// arithmetic in later tests depends on that size. A leaf uses first and last as a half-open range
// of places in the point order, so 0 and 1 mean place 0 alone; an inner node uses cut_dim, low and
// high. Nodes carry no links: children simply follow their parent in the stream, low side first.
FileBytes& kd_node(FileBytes& b, int first, int last, int cut_dim, double low, double high, unsigned leaf)
{
    return b.i32(first).i32(last).i32(cut_dim).f64(low).f64(high).u8(leaf);
}

// A k-d tree over the points 0 and 1 of dimension 1, leaves of one point,
// with its reordered copy: exactly what a build writes.
struct KDFile {
    // CommonPart's defaults describe a linear scan over 3 points of dimension 2, so the
    // constructors here override the kind, the dimension and, where it differs, the number of
    // points. These must agree with the kind's own part, or the load stops at the common checks
    // and never reaches the tree.
    CommonPart common;
    unsigned reorder = 1;
    int leaf_max_size = 1;
    // One low and high pair for each dimension. bytes() writes the number of pairs, so four values
    // here would announce two dimensions.
    std::vector<double> bounds = {0, 1};
    std::vector<int> order = {0, 1};
    // The shape written in front of the copy. It is held apart from the vector so that a test can
    // make the two disagree. The stride is in bytes: 1 column of 8-byte doubles gives 8.
    std::uint64_t rows = 2, cols = 1, stride = 8;
    int type_code = 9;
    std::vector<double> copy = {0, 1};
    FileBytes nodes;

    KDFile()
    {
        common.kind = INDEX_KDTREE_SINGLE;
        common.size = common.size_at_build = 2;
        common.veclen = 1;
        // The root's two values bound the gap between its sides: 0.0 is the last coordinate on the
        // low side and 1.0 the first on the high side. The leaves then cover places 0 to 1 and 1
        // to 2, end exclusive, so they follow each other without a gap and use up both points.
        kd_node(nodes, 0, 0, 0, 0.0, 1.0, 0);
        kd_node(nodes, 0, 1, 0, 0, 0, 1);
        kd_node(nodes, 1, 2, 0, 0, 0, 1);
    }

    FileBytes bytes() const
    {
        FileBytes b = common.bytes();
        b.u8(reorder).i32(leaf_max_size).u64(bounds.size() / 2);
        for (double x : bounds) b.f64(x);
        b.u64(order.size());
        for (int p : order) b.i32(p);
        // The copy is written for a flag of exactly 1. With a flag of 0 the nodes follow the order
        // directly. With 3, as in the damaged case, the copy is left out too, which does not
        // disturb that test because the flag itself is what gets refused.
        if (reorder == 1) {
            b.u64(rows).u64(cols).u64(stride).i32(type_code);
            for (double x : copy) b.f64(x);
        }
        return b.then(nodes);
    }
};

// Appends the 36 bytes that inner nodes and leaves share. The number of children comes last, and 0
// there marks a leaf, whose positions must then follow. The size is taken from the caller and not
// computed, so a test can write a node whose size contradicts what lies below it.
FileBytes& km_node(FileBytes& b, double center, double radius, double variance, int size, std::uint64_t children)
{
    return b.f64(center).f64(radius).f64(variance).i32(size).u64(children);
}

// Writes the shared part with no children, then the number of positions and the positions. These
// are row numbers, not coordinates: in the tree over 0, 1 and 10, the leaf of the point 10 holds
// position 2. The size and the number of positions are independent, which lets a test make them
// differ.
FileBytes& km_leaf(FileBytes& b, double center, double radius, double variance, int size,
               const std::vector<std::uint64_t>& positions)
{
    km_node(b, center, radius, variance, size, 0).u64(positions.size());
    for (std::uint64_t p : positions) b.u64(p);
    return b;
}

// A k-means tree of branching 2 over the points 0, 1 and 10 of dimension 1:
// a root and the leaves {0, 1} and {10}.
struct KMeansFile {
    CommonPart common;
    int branching = 2, iterations = 11, memory_counter = 24;
    float cb_index = 0.2f;
    int centers_init = CENTERS_RANDOM;
    FileBytes nodes;

    KMeansFile()
    {
        common.kind = INDEX_KMEANS;
        common.veclen = 1;
        // The mean of 0, 1 and 10 is 11 / 3, about 3.67. The root's radius is the squared distance
        // to its farthest point, (10 - 3.67)^2, about 40.1. The leaf of 0 and 1 follows the same
        // rule, with centre 0.5 and radius 0.5^2 = 0.25. The root's size of 3 has to be the sum of
        // the leaf sizes 2 and 1.
        const double mean = 11.0 / 3;
        km_node(nodes, mean, (10 - mean) * (10 - mean), 30.0, 3, 2);
        km_leaf(nodes, 0.5, 0.25, 0.25, 2, {0, 1});
        km_leaf(nodes, 10, 0, 0, 1, {2});
    }

    FileBytes bytes() const
    {
        FileBytes b = common.bytes();
        b.i32(branching).i32(iterations).i32(memory_counter).f32(cb_index).i32(centers_init);
        return b.then(nodes);
    }
};

// A forest of one tree over the points 0 and 1 of dimension 1: a cut at
// 0.5 and the two leaves.
struct ForestFile {
    CommonPart common;
    int trees = 1;
    FileBytes nodes;

    ForestFile()
    {
        common.kind = INDEX_KDTREE;
        common.size = common.size_at_build = 2;
        common.veclen = 1;
        // Three nodes of 13 bytes: a 4-byte integer, a double and a flag byte. With flag 0 the
        // integer is the cut dimension and the double the cut value. With flag 1 the integer is
        // the position of the leaf's one point. The line therefore reads: cut dimension 0 at 0.5,
        // leaf of point 0, leaf of point 1.
        nodes.i32(0).f64(0.5).u8(0).i32(0).f64(0).u8(1).i32(1).f64(0).u8(1);
    }

    FileBytes bytes() const
    {
        FileBytes b = common.bytes();
        return b.i32(trees).then(nodes);
    }
};

// A composite over the points 0, 1 and 2 of dimension 1: the k-means tree
// of KMeansFile, then a forest of one tree cutting at 0.5 and 1.5.
struct CompositeFile {
    KMeansFile kmeans;
    ForestFile forest;
    bool with_forest = true;

    CompositeFile()
    {
        forest.common.size = forest.common.size_at_build = 3;
        // ForestFile's constructor has already filled in the nodes for two points, so they are
        // dropped before the tree for three points is written.
        forest.nodes = FileBytes();
        forest.nodes.i32(0).f64(0.5).u8(0).i32(0).f64(0).u8(1);
        // The high side of the first cut is itself a cut, which sends point 1 low and point 2
        // high. That makes 5 nodes, or 2 * 3 - 1 for 3 points with one point in each leaf.
        forest.nodes.i32(0).f64(1.5).u8(0).i32(1).f64(0).u8(1).i32(2).f64(0).u8(1);
    }

    // Each part brings its own header and common part, so flags, ids and points can be set on one
    // part alone. Without the forest the result is a complete k-means file, which a composite must
    // still refuse.
    FileBytes bytes() const
    {
        FileBytes b = kmeans.bytes();
        return with_forest ? b.then(forest.bytes()) : b;
    }
};

// A leaf is a pivot, a child count of 0 and the list of its positions. An inner node has just the
// pivot and a count above 0, so the tests write inner nodes as two plain u64 calls.
FileBytes& hier_leaf(FileBytes& b, std::uint64_t pivot, const std::vector<std::uint64_t>& positions)
{
    b.u64(pivot).u64(0);
    return b.list64(positions);
}

// A hierarchical tree of branching 2 over the points 0, 1 and 2 of
// dimension 1: a root and the leaves {0, 1} (pivot 0) and {2} (pivot 2).
struct HierFile {
    CommonPart common;
    int branching = 2, trees = 1, centers_init = CENTERS_RANDOM, leaf_size = 2;
    FileBytes nodes;

    HierFile()
    {
        common.kind = INDEX_HIERARCHICAL;
        common.veclen = 1;
        // The root has pivot 0 and 2 children. That count has to equal branching, so changing
        // branching alone is enough to make the file invalid.
        nodes.u64(0).u64(2);
        hier_leaf(nodes, 0, {0, 1});
        hier_leaf(nodes, 2, {2});
    }

    FileBytes bytes() const
    {
        FileBytes b = common.bytes();
        return b.i32(branching).i32(trees).i32(centers_init).i32(leaf_size).then(nodes);
    }
};

// An LSH index over 22 points of dimension 1 (as many as the tables of
// lsh_tables() need) with keys of 2 bits probed at level 1: masks 0, 2, 1.
struct LshFile {
    CommonPart common;
    // table_number is a setting of its own and need not match the number of tables stored in
    // `tables`. Here it is 0 although tables follow, and the file still loads and reports 0
    // afterwards.
    std::uint32_t table_number = 0, key_size = 2, level = 1;
    // Level 1 on keys of 2 bits allows masks with at most one bit set: 0, then 2 (binary 10), then
    // 1 (binary 01). The order is part of the format, since {0, 1, 2} is refused.
    std::vector<std::uint32_t> masks = {0, 2, 1};
    FileBytes tables = lsh_tables();

    LshFile()
    {
        common.kind = INDEX_LSH;
        common.size = common.size_at_build = kRows - 2;
        common.veclen = 1;
    }

    FileBytes bytes() const
    {
        FileBytes b = common.bytes();
        return b.u32(table_number).u32(key_size).u32(level).list32(masks).then(tables);
    }
};

// The message of the NUVIKException that loading `bytes` into a new index of
// `kind` over rows x cols points raises; "" when it loads.
std::string load_message(nuvik_algorithm_t kind, const std::vector<unsigned char>& bytes,
                         std::size_t rows, std::size_t cols)
{
    // The extra element keeps the vector from being empty, so points.data() can be used even for 0
    // rows. The coordinates count up from 0: 3 rows of 1 column are the points 0, 1 and 2, not the
    // 0, 1 and 10 that KMeansFile was written for. The composite cases below depend on this.
    std::vector<double> points(rows * cols + 1);
    for (std::size_t i = 0; i < rows * cols; ++i) points[i] = static_cast<double>(i);
    FILE* f = stream_of(bytes);
    LoadResult r = load_and_search(kind, f, Mat(points.data(), rows, cols), CHECK_DISTANCES);
    std::fclose(f);
    // The prefix keeps an index that loaded but misbehaved from being taken for a load without
    // trouble, because no expected message begins with it. A fault is looked at before the loaded
    // flag, so it takes precedence.
    if (!r.fault.empty()) return "fault: " + r.fault;
    return r.loaded ? std::string() : r.refusal;
}

// Runs f and returns the text of the NUVIKException it throws, or "" when it returns normally.
// Exceptions of other types are not caught and end the test, so an error raised by some other
// route cannot pass for a refusal.
template <typename F>
std::string message_of(F f)
{
    try {
        f();
    } catch (NUVIKException& e) {
        return e.what();
    }
    return std::string();
}

// A damage done to a fresh hand-written file, and the message loading it
// raises ("" when it loads and answers soundly).
template <typename File>
struct DamageCase {
    const char* why;
    // Edits the struct and not the serialised bytes, so lengths and counts that bytes() derives
    // from vectors follow the edit. A count that should be wrong needs a member of its own or
    // hand-written nodes.
    std::function<void(File&)> damage;
    const char* message;
};

template <typename File>
void expect_messages(nuvik_algorithm_t kind, std::size_t rows, std::size_t cols,
                     const std::vector<DamageCase<File> >& cases)
{
    for (const DamageCase<File>& c : cases) {
        CATCH_INFO(c.why);
        // Each case starts from an undamaged file, so damages do not add up and the order of the
        // cases does not matter. The comparison is with a std::string and so compares text, not
        // pointers.
        File file;
        c.damage(file);
        expect_true(load_message(kind, file.bytes().v, rows, cols) == c.message);
    }
}

struct Answers {
    std::vector<std::size_t> idx;
    std::vector<double> dist;
    std::vector<std::vector<std::size_t> > ridx;
    std::vector<std::vector<double> > rdist;
    // Distances are compared exactly, without a tolerance. That fits because a loaded index has to
    // perform the same arithmetic on the same coordinates as the one that was saved.
    bool operator==(const Answers& o) const
    {
        return idx == o.idx && dist == o.dist && ridx == o.ridx && rdist == o.rdist;
    }
    // Leaves out the radius results. An autotuned index has none, so it can be compared with the
    // plain tree it holds by its k-NN answers alone.
    bool sameKnn(const Answers& o) const { return idx == o.idx && dist == o.dist; }
};

// The two overloads let answers() accept an index as well as the facade around one. For the facade
// the kind comes from the index inside it, which is known only after its file was read.
nuvik_algorithm_t kind_of(const AnyIndex& index) { return index.getType(); }
nuvik_algorithm_t kind_of(const nuvik::Index<Dist>& index) { return index.getIndex()->getType(); }

// k-NN and radius answers to queries near every fixture point; only k-NN
// for an autotuned index, which refuses radius searches.
template <typename I>
Answers answers(const I& index, int checks)
{
    std::vector<double> q = fixture_points();
    for (double& x : q) x += 0.01;
    Mat queries(q.data(), kRows, kCols);
    const std::size_t k = 4;
    Answers a;
    // The result matrices below are views into these vectors, so the vectors get their full size
    // first and must not be resized during the search. Zero filling gives both sides of a
    // comparison the same starting content.
    a.idx.assign(kRows * k, 0);
    a.dist.assign(kRows * k, 0);
    Matrix<std::size_t> im(a.idx.data(), kRows, k);
    Mat dm(a.dist.data(), kRows, k);
    index.knnSearch(queries, im, dm, k, SearchParams(checks));
    if (kind_of(index) != INDEX_AUTOTUNED) {
        index.radiusSearch(queries, a.ridx, a.rdist, 0.6f, SearchParams(checks));
    }
    return a;
}

// R's tempfile() returns an unused name in the session's temporary directory and does not create
// the file. Each caller writes the file and removes it when done.
std::string temp_path()
{
    return Rcpp::as<std::string>(Rcpp::Function("tempfile")());
}

void write_file(const std::string& path, const std::vector<unsigned char>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// The caller owns the returned index and keeps `points` alive next to it. The tests declare the
// points before the smart pointer, so the index is destroyed first.
AnyIndex* built_fixture(const FileKind& k, std::vector<double>& points, int seed)
{
    // Seeding comes first, and the scope is opened before the index is made, because C++ code must
    // use R's generator inside an RNGScope. The same seed gives the same random choices in the
    // build, so a failing fixture can be reproduced.
    Rcpp::Function("set.seed")(seed);
    Rcpp::RNGScope scope;
    return make_fixture(k, points);
}

// Returns a reference into `kinds`, so the result must not be used after that vector is gone.
// Passing a temporary works if the reference is consumed within the same expression. A name that
// is not in the list throws, so renaming a fixture makes the test fail and not silently skip it.
const FileKind& kind_named(const std::vector<FileKind>& kinds, const std::string& name)
{
    for (const FileKind& k : kinds) {
        if (k.name == name) return k;
    }
    throw std::runtime_error("no fixture " + name);
}

// The index of `kind` over `points` loaded from `bytes`.
AnyIndex* loaded_from(nuvik_algorithm_t kind, const std::vector<unsigned char>& bytes, const Mat& points)
{
    IndexParams only_kind;
    // Nothing but the kind is given, so settings such as the branching factor or the number of
    // trees have to come from the stream.
    only_kind["algorithm"] = kind;
    std::unique_ptr<AnyIndex> index(create_index_by_type<Dist>(kind, points, only_kind, Dist()));
    FILE* f = stream_of(bytes);
    try {
        index->loadIndex(f);
    } catch (...) {
        // The stream is closed on the way out and the exception passes on with its message, while
        // the smart pointer deletes the half-loaded index. On success release() hands the index to
        // the caller.
        std::fclose(f);
        throw;
    }
    std::fclose(f);
    return index.release();
}

// The nodes a k-d tree writes, leaves included.
std::size_t node_count(const KDTreeSingleIndex<Dist>& tree)
{
    typedef KDTreeSingleIndex<Dist>::NodeRef NodeRef;
    std::size_t n = 0;
    std::vector<NodeRef> todo(1, tree.rootNode());
    while (!todo.empty()) {
        const NodeRef x = todo.back();
        todo.pop_back();
        ++n;
        if (!x.leaf()) {
            todo.push_back(tree.lowChild(x));
            todo.push_back(tree.highChild(x));
        }
    }
    return n;
}

}  // namespace

context("index files: the format")
{
    // The points (0, 0), (1, 0) and (0, 2), stored row by row. `three` is a view of this array,
    // and testthat runs the body of a context anew for each test, so tests do not see each other's
    // changes.
    double pts[] = {0, 0, 1, 0, 0, 2};
    Mat three(pts, 3, 2);

    test_that("a linear scan over 3 points of dimension 2 is 106 bytes, 154 with its points")
    {
        LinearIndex<Dist> index(three, LinearIndexParams());
        index.buildIndex();
        std::vector<unsigned char> bare = saved_bytes(index);
        // The sum is 56 for the header, 24 for three 8-byte fields, 1 for the dataset flag, then
        // 8, 8, 1 and 8, which gives 106. The flag therefore sits at byte 80, where a later test
        // reads it.
        expect_true(bare.size() == 106);
        expect_true(bare == CommonPart().bytes().v);

        IndexParams keep = LinearIndexParams();
        keep["save_dataset"] = true;
        LinearIndex<Dist> with_points(three, keep);
        with_points.buildIndex();
        std::vector<unsigned char> full = saved_bytes(with_points);
        CommonPart expected;
        expected.flag = 1;
        expected.points.assign(pts, pts + 6);
        // The six coordinates add 6 * 8 = 48 bytes to the 106. Comparing all the bytes as well
        // shows that they lie where CommonPart puts them.
        expect_true(full.size() == 154);
        expect_true(full == expected.bytes().v);
    }

    test_that("hand-written k-d and k-means files load, and a build writes the same k-d file")
    {
        double line[] = {0, 1};
        KDTreeSingleIndex<Dist> kd(Mat(line, 2, 1), KDTreeSingleIndexParams(1, true));
        kd.buildIndex();
        // A leaf size of 1 forces the split of the two points and `true` asks for the reordered
        // copy, as in KDFile. The equality ties the hand-written layout to the real writer, so the
        // damaged variants further down start from a realistic file.
        expect_true(saved_bytes(kd) == KDFile().bytes().v);
        expect_true(load_message(INDEX_KDTREE_SINGLE, KDFile().bytes().v, 2, 1) == "");
        expect_true(load_message(INDEX_KMEANS, KMeansFile().bytes().v, 3, 1) == "");

        double three_on_a_line[] = {0, 1, 10};
        // Constructed with default parameters and never built. The values checked at the end, such
        // as branching 2 and 11 iterations, are those of the file.
        KMeansIndex<Dist> km(Mat(three_on_a_line, 3, 1), KMeansIndexParams());
        // The bytes are held in a named vector until the stream is closed, so this works whether
        // or not stream_of copies them.
        const std::vector<unsigned char> km_file = KMeansFile().bytes().v;
        FILE* f = stream_of(km_file);
        km.loadIndex(f);
        std::fclose(f);
        LinearIndex<Dist> oracle(Mat(three_on_a_line, 3, 1), LinearIndexParams());
        // No query lies equally far from two points, so the order of the results is fixed: 0.8
        // finds positions 1 and 0, 6 finds 2 and 1, and 12 finds 2 and 1. Checks of -1 ask for an
        // exact search, which is why the tree must agree with the linear scan.
        double q[] = {0.8, 6, 12};
        std::vector<std::size_t> got(6), want(6);
        std::vector<double> gd(6), wd(6);
        Matrix<std::size_t> gi(got.data(), 3, 2), wi(want.data(), 3, 2);
        Mat gm(gd.data(), 3, 2), wm(wd.data(), 3, 2);
        km.knnSearch(Mat(q, 3, 1), gi, gm, 2, SearchParams(-1));
        oracle.knnSearch(Mat(q, 3, 1), wi, wm, 2, SearchParams(-1));
        expect_true((got == want && gd == wd));
        // The file's memory counter of 24 is a lower bound here; the exact total is compared
        // between built and loaded indexes in the next test.
        expect_true(km.usedMemory() >= 24);
        IndexParams p = km.getParameters();
        expect_true(get_param<int>(p, "branching") == 2);
        expect_true(get_param<int>(p, "iterations") == 11);
        expect_true(get_param<nuvik_centers_init_t>(p, "centers_init") == CENTERS_RANDOM);
        expect_true(get_param<float>(p, "cb_index") == 0.2f);
        expect_true(get_param<nuvik_algorithm_t>(p, "algorithm") == INDEX_KMEANS);
    }

    test_that("every kind loads back to the same answers, ids, memory and bytes")
    {
        const std::vector<FileKind> kinds = file_kinds();
        for (std::size_t c = 0; c < kinds.size(); ++c) {
            const FileKind& k = kinds[c];
            CATCH_INFO(k.name);
            std::vector<double> points = fixture_points();
            // The position in the list is part of the seed, so inserting a kind in the middle of
            // the list changes the random numbers of those after it.
            std::unique_ptr<AnyIndex> built(built_fixture(k, points, 100 + static_cast<int>(c)));
            const std::vector<unsigned char> bytes = saved_bytes(*built);

            // A file with its points needs none from the caller.
            const bool carries = get_param(k.params, "save_dataset", false) &&
                                 !(k.kind == INDEX_KDTREE_SINGLE && get_param<bool>(k.params, "reorder"));
            // Byte 80 is the dataset flag, after the 56 header bytes and three 8-byte fields. A
            // reordered k-d tree is the exception: it writes 0 even when save_dataset was asked
            // for, because it stores its own copy.
            expect_true(bytes[80] == (carries ? 1 : 0));
            std::vector<double> kept = saved_points();
            // When the file carries the points the index is created over an empty matrix, so right
            // answers can come only from the stream. Otherwise it gets the points as they stood
            // when the fixture was saved, not the original rows.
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
            // Checks of -1 compare exact searches. Checks of 8 limit the work, so equal answers
            // there also need the same tree shape and visiting order, not just the same points.
            expect_true(answers(*loaded, -1) == answers(*built, -1));
            expect_true(answers(*loaded, 8) == answers(*built, 8));
            // The range goes past the fixture's rows, so the two indexes must also agree on which
            // ids name no point. Coordinates are compared only where both return one.
            for (std::size_t id = 0; id < kRows + 2; ++id) {
                const double* a = loaded->getPoint(id);
                const double* b = built->getPoint(id);
                expect_true((a == nullptr) == (b == nullptr));
                if (a != nullptr && b != nullptr) expect_true(std::equal(a, a + kCols, b));
            }
            // Saving again must give the same bytes. This has to come before the additions and
            // removals at the end of the loop, which change the index.
            expect_true(saved_bytes(*loaded) == bytes);

            // The refreshed maps hold what was loaded: those of the kinds
            // that read a stream, the composite's parts and the chosen index.
            std::vector<std::pair<const AnyIndex*, const AnyIndex*> > readers(1, std::make_pair(loaded.get(), built.get()));
            if (k.kind == INDEX_COMPOSITE) {
                const CompositeIndex<Dist>& a = static_cast<CompositeIndex<Dist>&>(*loaded);
                const CompositeIndex<Dist>& b = static_cast<CompositeIndex<Dist>&>(*built);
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
                    return q.count(key) > 0 && (k.kind != INDEX_COMPOSITE || p.count(key) > 0);
                };
                expect_true(get_param<nuvik_algorithm_t>(p, "algorithm") == r.first->getType());
                const char* int_keys[] = {"leaf_max_size", "branching", "iterations", "trees"};
                for (const char* key : int_keys) {
                    if (reads(key)) expect_true(get_param<int>(p, key) == get_param<int>(q, key));
                }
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
            // If this reached the index, the loaded setting of 2 or whatever the file holds would
            // be at stake; the answers compared below have to be those of the file.
            saved["branching"] = 7;  // not passed on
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
            // Both indexes get the same seed just before the same changes, so any random choice
            // made while inserting comes out alike. Equal answers afterwards show that the loaded
            // state is complete enough to go on from, not just enough to search.
            AnyIndex* both[] = {built.get(), loaded.get()};
            for (AnyIndex* x : both) {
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
        // The vector is named because kind_named returns a reference into it.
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
        own.weights[0] = 0.9f;
        own.weights[3] = 0.5f;
        own.checks = tuned.searchParams().checks;
        // Everything from the offset on is taken from the saved file itself, so the comparison
        // below tests the autotuned part in front and where it ends. The chosen index's stream is
        // examined separately after that.
        own.chosen.v.assign(bytes.begin() + at, bytes.end());
        expect_true(own.bytes().v == bytes);
        CommonPart chosen;
        chosen.size = kRows - 2;
        chosen.veclen = kCols;
        const std::vector<unsigned char> chosen_header = chosen.bytes().v;
        // Compares just the 56 header bytes, which depend on the kind and the shape. What follows
        // them depends on the points and removals, which `chosen` was not given.
        expect_true(std::equal(chosen_header.begin(), chosen_header.begin() + 56, bytes.begin() + at));
        // With 0 rows from the caller, this load succeeds only if the chosen index's stream holds
        // its own points.
        expect_true(load_message(INDEX_LINEAR, own.chosen.v, 0, kCols) == "");

        std::unique_ptr<AnyIndex> loaded(loaded_from(INDEX_AUTOTUNED, bytes, Mat()));
        AutotunedIndex<Dist>& again = static_cast<AutotunedIndex<Dist>&>(*loaded);
        expect_true(again.searchParams().checks == tuned.searchParams().checks);
        expect_true(answers(*loaded, CHECKS_AUTOTUNED) == answers(*built, CHECKS_AUTOTUNED));
        expect_true(get_param<nuvik_algorithm_t>(loaded->getParameters(), "algorithm") == INDEX_LINEAR);
        // Two of the weights were set for this fixture, 0.9 and 0.5. The other two, 0.01 and 0,
        // are what TunedFile writes when a test leaves them alone.
        IndexParams weights = again.tuningParameters();
        expect_true((get_param<float>(weights, "target_precision") == 0.9f &&
                     get_param<float>(weights, "sample_fraction") == 0.5f &&
                     get_param<float>(weights, "build_weight") == 0.01f &&
                     get_param<float>(weights, "memory_weight") == 0.0f));
        // Its points are the chosen index's: there is nothing to tune over.
        expect_true(message_of([&] { loaded->buildIndex(); }) ==
                    "The autotuned index was loaded with its points and has no dataset to tune over: "
                    "build it over a dataset");
        // Repeats the search after the refused build, to show that the refusal left the loaded
        // index usable.
        expect_true(answers(*loaded, 8) == answers(*built, 8));

        // A load that fails part-way leaves no chosen index, and searches
        // are refused.
        TunedFile wrong;
        // Only the kind recorded in the autotuned part changes, so that part is read without
        // trouble and the load fails at the header of the chosen stream. The index tested had a
        // chosen index before, so this also shows that the old one is not kept.
        wrong.kind = INDEX_KMEANS;
        const std::vector<unsigned char> wrong_bytes = wrong.bytes().v;
        FILE* f = stream_of(wrong_bytes);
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
            // as_tuned puts an autotuned part in front of a plain tree's file, so the choice is
            // fixed by the test and does not depend on what tuning would pick. The checks that
            // this part records are the 16 expected below.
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
            // The loaded index is told to use its tuned checks and the plain tree is given 16
            // directly. Equal answers show that the stored number takes effect in the search.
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
        // The composite adds no memory of its own to the sum of its parts.
        expect_true(loaded->usedMemory() ==
                    composite.kmeansIndex().usedMemory() + composite.kdtreeIndex().usedMemory());
        // A point that both parts find is listed twice.
        double q[] = {0.1};
        std::vector<std::size_t> idx(2);
        std::vector<double> dst(2);
        Matrix<std::size_t> im(idx.data(), 1, 2);
        Mat dm(dst.data(), 1, 2);
        loaded->knnSearch(Mat(q, 1, 1), im, dm, 2, SearchParams(-1));
        // Both parts find position 0 as the nearest to 0.1, and the composite does not merge the
        // two finds. With k = 2 they fill both places, and position 1 does not appear.
        expect_true((idx[0] == 0 && idx[1] == 0));

        // The facade reads the k-means tree and stops there.
        const std::string path = temp_path();
        write_file(path, bytes);
        IndexParams saved;
        saved["algorithm"] = INDEX_SAVED;
        saved["filename"] = path;
        nuvik::Index<Dist> facade(Mat(line, 3, 1), saved);
        expect_true(facade.getIndex()->getType() == INDEX_KMEANS);
        // Saving what the facade loaded gives exactly the first part of the composite's file, so
        // the forest behind it has left no trace.
        expect_true(saved_bytes(*facade.getIndex()) == KMeansFile().bytes().v);
        std::remove(path.c_str());
    }

    test_that("a reordered k-d tree stores its copy and never the caller's points")
    {
        std::vector<double> points = fixture_points();
        // Picks the fixture by its place in file_kinds(), so reordering that list would make this
        // test run on another kind. The cast to a single k-d tree further down relies on the same
        // place.
        std::unique_ptr<AnyIndex> built(built_fixture(file_kinds()[2], points, 1));
        expect_true(get_param<bool>(built->getParameters(), "save_dataset"));
        const std::vector<unsigned char> bytes = saved_bytes(*built);
        // Saving is what switches the setting off, so the check before it and the check after it
        // cannot be moved to the same side of saved_bytes.
        expect_false(get_param<bool>(built->getParameters(), "save_dataset"));
        expect_true(bytes[80] == 0);
        const std::size_t n = 22, d = kCols, words = 1;
        // The fixture has had removals, so there are 22 ids of 8 bytes and a removed set, whose 22
        // bits fit in one 64-bit word. The sum is 56 + 24 + 1 + 8 + 184 + 1 + 24 + 8 = 306.
        const std::size_t common = 56 + 24 + 1 + 8 + (8 + 8 * n) + 1 + (8 + 8 + 8 * words) + 8;
        const std::size_t nodes = node_count(*static_cast<KDTreeSingleIndex<Dist>*>(built.get()));
        // In order: the reorder flag, the leaf size, the root box, the point order, the copy with
        // its shape and stride, and the nodes. For a dimension of 3 that is 1 + 4 + 56 + 96 + 556
        // = 713 bytes and 29 for each node. The node count comes from walking the tree, since it
        // depends on how the points were split.
        const std::size_t part = 1 + 4 + (8 + 16 * d) + (8 + 4 * n) + (8 + 8 + 8 + 4 + n * d * 8) + 29 * nodes;
        expect_true(bytes.size() == common + part);
    }

    test_that("hand-written forest, hierarchical and LSH files load, and a forest build writes the same")
    {
        double line[] = {0, 1};
        IndexParams one_tree = {{"algorithm", INDEX_KDTREE}, {"trees", 1}};
        KDTreeIndex<Dist> forest(Mat(line, 2, 1), one_tree);
        {
            // The build draws from R's generator and so needs the scope. No seed is set, because
            // the bytes expected next must not depend on the draws.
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
        // 99 lies beyond the 3 points and is still accepted for the root, while the same kind of
        // value in a leaf is refused as "a pivot is beyond the points" in the damage test.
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
        // The leaf size is reported under two names, leaf_size and leaf_max_size, and both must
        // show the loaded value.
        expect_true((get_param<int>(p, "leaf_size") == 2 && get_param<int>(p, "leaf_max_size") == 2));
        expect_true((get_param<int>(p, "branching") == 2 && get_param<int>(p, "trees") == 1));
        expect_true(get_param<nuvik_centers_init_t>(p, "centers_init") == CENTERS_RANDOM);
        expect_true(get_param<nuvik_algorithm_t>(p, "algorithm") == INDEX_HIERARCHICAL);

        // Tables of every storage kind are kept and written back as read;
        // searching them is refused as for a build's tables.
        const std::vector<unsigned char> lsh_file = LshFile().bytes().v;
        expect_true(load_message(INDEX_LSH, lsh_file, kRows - 2, 1) == "");
        // The coordinates do not matter here: the tables come from the file and searching them is
        // refused. Just the number of rows has to fit the 22 points that the file announces.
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
        std::unique_ptr<AnyIndex> built(built_fixture(file_kinds()[7], points, 3));
        const std::size_t n = 22, words = 1, trees = 3;
        const std::size_t common = 56 + 24 + 1 + 8 + (8 + 8 * n) + 1 + (8 + 8 + 8 * words) + 8;
        // A tree that splits 22 points down to one in each leaf has 2 * 22 - 1 = 43 nodes. Three
        // trees have 129 nodes, or 1677 bytes. With 306 bytes of common part and 4 for the number
        // of trees the file has 1987.
        expect_true(saved_bytes(*built).size() == common + 4 + 13 * trees * (2 * n - 1));

        std::vector<double> more = fixture_points();
        // A matrix of 0 rows over a real buffer. It has a dimension and a usable pointer, unlike a
        // default Mat, and the same buffer supplies the rows that are added later.
        const Mat no_points(more.data(), 0, kCols);
        const IndexParams forest = {{"algorithm", INDEX_KDTREE}, {"trees", 2}};
        KDTreeIndex<Dist> unbuilt(no_points, forest);
        HierarchicalClusteringIndex<Dist> unbuilt_hier(no_points, IndexParams());
        FILE* f = std::tmpfile();
        // Being over no points is not the same as being unbuilt: these two are refused, while the
        // same kinds save once buildIndex has run.
        expect_true(message_of([&] { unbuilt.saveIndex(f); }) == "An index must be built before it is saved");
        expect_true(message_of([&] { unbuilt_hier.saveIndex(f); }) == "An index must be built before it is saved");
        std::fclose(f);

        KDTreeIndex<Dist> empty(no_points, forest);
        HierarchicalClusteringIndex<Dist> empty_hier(no_points, IndexParams());
        empty.buildIndex();
        empty_hier.buildIndex();
        const std::vector<unsigned char> bytes = saved_bytes(empty);
        // The common part has its smallest size, 106 bytes, since there are no ids, removals or
        // points. The number of trees adds 4, and each of the 2 trees still writes one node of 13
        // bytes, which gives 136.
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
        // The version text starts at byte 16 and ends with a zero byte, so it can be read as a C
        // string.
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
        FILE* f = std::tmpfile();
        kd.saveIndex(f);
        lin.saveIndex(f);
        std::rewind(f);
        // Created with default parameters, so the reorder flag of false and the leaf size of 1
        // checked at the end must have come from the stream.
        KDTreeSingleIndex<Dist> kd2(Mat(line, 2, 1), KDTreeSingleIndexParams());
        LinearIndex<Dist> lin2(three, LinearIndexParams());
        kd2.loadIndex(f);
        lin2.loadIndex(f);
        // Reaching the end exactly here shows that each load consumed its own bytes and no more. A
        // load that read ahead would have spoiled the start of the second index.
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
        write_file(path, std::vector<unsigned char>(1, 0));
        // A stream opened for reading makes the writes fail at once. The linear index was not
        // built and still gets as far as writing, unlike the trees below.
        FILE* readonly = std::fopen(path.c_str(), "rb");
        expect_true(message_of([&] { lin.saveIndex(readonly); }) == "Error writing to file");
        std::fclose(readonly);
        std::remove(path.c_str());
        // On Linux this device accepts an open but fails with "no space left" when data reaches
        // it. The file is small enough to sit in the stdio buffer, so the error appears only if
        // saving flushes before it reports success. Where the device does not exist the check is
        // skipped.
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
        // Here both rows and columns are 0, so the load below is given a matrix of the same shape.
        KDTreeSingleIndex<Dist> empty(no_points, KDTreeSingleIndexParams());
        empty.buildIndex();
        const std::vector<unsigned char> bytes = saved_bytes(empty);
        expect_true(load_message(INDEX_KDTREE_SINGLE, bytes, 0, 0) == "");
    }
}

context("index files: damaged files are refused")
{
    test_that("the checks of the header and the common part")
    {
        struct Case {
            const char* why;
            std::function<void(CommonPart&)> damage;
            // The shape of the matrix the caller supplies. It varies because some refusals come
            // from a mismatch with an otherwise valid file, and the cases with stored points pass
            // 0 by 0 to supply none.
            std::size_t rows, cols;
            const char* message;
        };
        const char* no_dataset = "Saved index does not contain the dataset and no dataset was provided.";
        // The large counts are chosen for what they do to size arithmetic: 2^33 times 2^33 is
        // 2^66, which wraps to 0 in 64 bits, and 2^40 points of dimension 0 need no bytes at all.
        // In the removal cases the word 2 is binary 10, so position 1 is removed and the count
        // must be 1. The last case has all these fields consistent and loads, which shows that the
        // others fail for the one field they change.
        const Case cases[] = {
            {"signature", [](CommonPart& c) { c.signature = "NUVIK_INDEY"; }, 3, 2,
             "Invalid index file, wrong signature"},
            {"data type", [](CommonPart& c) { c.data_type = 7; }, 3, 2,
             "Datatype of saved index is different than of the one to be created."},
            {"kind", [](CommonPart& c) { c.kind = INDEX_KMEANS; }, 3, 2,
             "Saved index type is different then the current index type."},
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
        };
        for (const Case& c : cases) {
            CATCH_INFO(c.why);
            CommonPart file;
            c.damage(file);
            expect_true(load_message(INDEX_LINEAR, file.bytes().v, c.rows, c.cols) == c.message);
        }
        std::vector<unsigned char> cut = CommonPart().bytes().v;
        // The full file has 106 bytes, so this cuts into its last 8-byte field.
        cut.resize(100);
        expect_true(load_message(INDEX_LINEAR, cut, 3, 2) == "Error loading from file");
    }

    test_that("the checks of the k-d tree's part")
    {
        struct Case {
            const char* why;
            std::function<void(KDFile&)> damage;
            const char* message;
        };
        // Builds a node list from rows of six numbers in the order first, last, cut dimension,
        // low, high, leaf flag. They are passed as doubles because a row mixes integers and
        // coordinates; the small whole numbers used here convert back exactly.
        auto nodes = [](std::initializer_list<std::vector<double> > list) {
            FileBytes b;
            for (const std::vector<double>& n : list) {
                kd_node(b, static_cast<int>(n[0]), static_cast<int>(n[1]), static_cast<int>(n[2]), n[3], n[4],
                        static_cast<unsigned>(n[5]));
            }
            return b;
        };
        // Two points allow 2 * 2 - 1 = 3 nodes, so the list of four is one too many. In "leaves
        // overlap" the first leaf ends at 2 and the next starts at 1. In "leaf beyond" the range
        // ends at 3 where 2 is the limit. The common prefix of the messages is added in the loop
        // below.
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
            expect_true(load_message(INDEX_KDTREE_SINGLE, file.bytes().v, 2, 1) ==
                        std::string("Invalid index file: ") + c.message);
        }

        // The facade refuses it the same way, releasing the index it made.
        KDFile damaged;
        // Position 1 is listed twice and position 0 is missing, although the number of entries is
        // right.
        damaged.order = {1, 1};
        const std::string path = temp_path();
        write_file(path, damaged.bytes().v);
        IndexParams saved;
        saved["algorithm"] = INDEX_SAVED;
        saved["filename"] = path;
        double line[] = {0, 1};
        expect_true(message_of([&] { nuvik::Index<Dist> facade(Mat(line, 2, 1), saved); }) ==
                    "Invalid index file: the point order is not a permutation of the positions");
        std::remove(path.c_str());

        // A chain that peels one point per level, far deeper than a recursive
        // search could go: sound, so it loads and answers.
        const int n = 20000;
        KDFile deep;
        deep.common.size = deep.common.size_at_build = n;
        // Without the reordered copy the file needs no second set of 20000 coordinates, and the
        // index uses the points load_message creates, which are the values 0 to 19999 that the
        // cuts assume.
        deep.reorder = 0;
        deep.bounds = {0, n - 1.0};
        deep.order.resize(n);
        deep.nodes = FileBytes();
        for (int i = 0; i < n; ++i) deep.order[i] = i;
        for (int i = 0; i + 1 < n; ++i) {
            // Each round writes a cut between i and i + 1 and then its low child, a leaf holding
            // place i. The next round's cut becomes the high child, and the final leaf closes the
            // chain. That gives 2 * 20000 - 1 = 39999 nodes, exactly as many as the points allow.
            kd_node(deep.nodes, 0, 0, 0, i, i + 1, 0);
            kd_node(deep.nodes, i, i + 1, 0, 0, 0, 1);
        }
        kd_node(deep.nodes, n - 1, n, 0, 0, 0, 1);
        expect_true(load_message(INDEX_KDTREE_SINGLE, deep.bytes().v, n, 1) == "");
    }

    test_that("the checks of the k-means tree's part")
    {
        struct Case {
            const char* why;
            std::function<void(KMeansFile&)> damage;
            const char* message;
        };
        const double mean = 11.0 / 3;
        const double r = (10 - mean) * (10 - mean);
        // The cases that replace the nodes keep the rest of the tree consistent, so one rule is
        // broken at a time. The order in which the loader checks matters too, since each case
        // expects one exact message.
        const Case cases[] = {
            {"branching 1", [](KMeansFile& f) { f.branching = 1; }, "Invalid index file: the branching factor is below 2"},
            {"centre method", [](KMeansFile& f) { f.centers_init = 5; }, "Invalid index file: unknown method of choosing centres"},
            {"memory count", [](KMeansFile& f) { f.memory_counter = 2147483647; }, "Invalid index file: the memory count is out of range"},
            {"negative memory count", [](KMeansFile& f) { f.memory_counter = -1; }, "Invalid index file: the memory count is out of range"},
            {"three children", [&](KMeansFile& f) { f.branching = 3; }, "Invalid index file: an inner node does not have as many children as the branching factor"},
            {"inner node too small", [&](KMeansFile& f) {
                 f.nodes = FileBytes();
                 // A size of 1 cannot be shared among 2 children.
                 km_node(f.nodes, mean, r, 30, 1, 2);
                 km_leaf(f.nodes, 0.5, 0.25, 0.25, 2, {0, 1});
                 km_leaf(f.nodes, 10, 0, 0, 1, {2});
             }, "Invalid index file: an inner node holds too few points"},
            {"leaf size", [&](KMeansFile& f) {
                 f.nodes = FileBytes();
                 km_node(f.nodes, mean, r, 30, 3, 2);
                 km_leaf(f.nodes, 0.5, 0.25, 0.25, 3, {0, 1});
                 km_leaf(f.nodes, 10, 0, 0, 1, {2});
             }, "Invalid index file: a leaf's size is not its number of points"},
            {"position beyond", [&](KMeansFile& f) {
                 f.nodes = FileBytes();
                 km_node(f.nodes, mean, r, 30, 3, 2);
                 km_leaf(f.nodes, 0.5, 0.25, 0.25, 2, {0, 3});
                 km_leaf(f.nodes, 10, 0, 0, 1, {2});
             }, "Invalid index file: a leaf holds a position twice or beyond the points"},
            {"position twice", [&](KMeansFile& f) {
                 f.nodes = FileBytes();
                 km_node(f.nodes, mean, r, 30, 3, 2);
                 km_leaf(f.nodes, 0.5, 0.25, 0.25, 2, {0, 1});
                 km_leaf(f.nodes, 10, 0, 0, 1, {1});
             }, "Invalid index file: a leaf holds a position twice or beyond the points"},
            {"sizes do not add up", [&](KMeansFile& f) {
                 f.nodes = FileBytes();
                 // The root claims 4 points while its leaves hold 2 + 1 = 3.
                 km_node(f.nodes, mean, r, 30, 4, 2);
                 km_leaf(f.nodes, 0.5, 0.25, 0.25, 2, {0, 1});
                 km_leaf(f.nodes, 10, 0, 0, 1, {2});
             }, "Invalid index file: a node's size is not the sum of its children's"},
            {"a point in no leaf", [&](KMeansFile& f) {
                 f.nodes = FileBytes();
                 // The sizes do add up here, 1 + 1 = 2, and no position repeats. What is wrong
                 // shows only when the whole tree is compared with the 3 points: position 1 is
                 // nowhere.
                 km_node(f.nodes, mean, r, 30, 2, 2);
                 km_leaf(f.nodes, 0, 0, 0, 1, {0});
                 km_leaf(f.nodes, 10, 0, 0, 1, {2});
             }, "Invalid index file: the leaves do not hold every point"},
            {"one leaf, huge branching", [&](KMeansFile& f) {
                 // A single leaf never uses the branching factor, so the tree itself is consistent
                 // and the limit on the factor is what refuses it. The next case, with 1 << 16, is
                 // accepted.
                 f.branching = 1 << 20;
                 f.nodes = FileBytes();
                 km_leaf(f.nodes, mean, r, 30, 3, {0, 1, 2});
             }, "Invalid index file: the branching factor is too large"},
            {"one leaf, large branching", [&](KMeansFile& f) {
                 f.branching = 1 << 16;
                 f.nodes = FileBytes();
                 km_leaf(f.nodes, mean, r, 30, 3, {0, 1, 2});
             }, ""},
            {"children beyond the stream", [&](KMeansFile& f) {
                 f.branching = 1 << 30;
                 f.nodes = FileBytes();
                 // The size and the child count both equal the branching factor, so the node
                 // passes the checks on its own numbers, and then no children follow. The expected
                 // message is the stream's, not the one about a large factor, so the missing data
                 // is noticed first. Memory must not be reserved for a billion children on the
                 // word of the count.
                 km_node(f.nodes, mean, r, 30, 1 << 30, 1 << 30);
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
        // Takes pairs of the integer and the flag and gives each node the value 0.5, since the
        // checks tested here do not concern it. The same integer is a cut dimension with flag 0
        // and a position with flag 1, so {1, 0} cuts a dimension that does not exist while {1, 1}
        // is a leaf of point 1.
        auto forest_nodes = [](std::initializer_list<std::pair<int, unsigned> > list) {
            FileBytes b;
            for (const std::pair<int, unsigned>& n : list) b.i32(n.first).f64(0.5).u8(n.second);
            return b;
        };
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
                 // Position 2 is fine, but pivot 3 is one past the last of the 3 points.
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
                 // Three splits in a row need four leaves, which makes 7 nodes. Three points with
                 // one in each leaf need 5, so some leaf has to be empty, as the last one is.
                 f.nodes.u64(0).u64(2).u64(0).u64(2).u64(0).u64(2);
                 hier_leaf(f.nodes, 0, {0});
                 hier_leaf(f.nodes, 1, {1});
                 hier_leaf(f.nodes, 2, {2});
                 hier_leaf(f.nodes, 2, {});
             }, "Invalid index file: the tree has more nodes than its points allow"},
            {"one leaf, huge branching", [](HierFile& f) {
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
                 // Like the k-means case, the count agrees with the branching factor, but the
                 // stream ends right after it.
                 f.nodes.u64(0).u64(1 << 30);
             }, "Error loading from file"},
            {"trees beyond the stream", [](HierFile& f) { f.trees = 1 << 30; }, "Error loading from file"},
        });

        // Puts the number of tables, 1, in front of the bytes of one table. The lambdas below
        // therefore describe a single table each and replace those from lsh_tables().
        auto one_table = [](const FileBytes& table) {
            FileBytes b;
            return b.u64(1).then(table);
        };
        // The limits are tested from both sides: (1u << 16) + 1 tables are refused for their
        // number, while 1u << 16 pass that check and fail because no tables follow. A key of 33
        // bits is too wide. Position 22 is the first one beyond the 22 points.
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
                 f.tables = one_table(t.i32(0).u32(4).list64({}).u64(1).list32({22}));
             }, "Invalid index file: a bucket holds a position beyond the points"},
            {"map position beyond", [&](LshFile& f) {
                 FileBytes t;
                 f.tables = one_table(t.i32(2).u32(4).list64({}).u64(1).u32(0).list32({1u << 31}));
             }, "Invalid index file: a bucket holds a position beyond the points"},
            {"keys repeat", [&](LshFile& f) {
                 FileBytes t;
                 // Two buckets are stored under the key 5. Keys must strictly increase, so an
                 // equal neighbour is refused just like a smaller one, and the positions 1 and 2
                 // are valid in themselves.
                 f.tables = one_table(t.i32(2).u32(4).list64({}).u64(2).u32(5).list32({1}).u32(5).list32({2}));
             }, "Invalid index file: the bucket keys are not increasing"},
            {"key bits", [&](LshFile& f) {
                 FileBytes t;
                 f.tables = one_table(t.i32(1).u32(4).list64({}).u64(0).u64(64).list64({0}));
             }, "Invalid index file: a bit set has the wrong number of words"},
            {"buckets beyond the stream", [&](LshFile& f) {
                 FileBytes t;
                 f.tables = one_table(t.i32(0).u32(4).list64({}).u64(std::uint64_t(1) << 40));
             }, "Error loading from file"},
            {"another storage kind", [&](LshFile& f) {
                 FileBytes t;
                 // A table of a kind that is neither 0, 1 nor 2 is accepted with its contents
                 // unexamined here, as the empty expected message shows.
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
        // The autotuned part itself describes no points, and the 3 by 2 matrix belongs to the
        // chosen index. That is why a part that announces 3 rows of its own gets the message about
        // a missing dataset even though the caller supplied a matrix of that shape.
        expect_messages<TunedFile>(INDEX_AUTOTUNED, 3, 2, {
            {"as written", [](TunedFile&) {}, ""},
            {"other weights, exact checks", [](TunedFile& f) {
                 // The first three weights have no range to obey when loaded. The sample fraction
                 // must lie above 0 and at most 1, so 1 is the largest accepted value, and the NaN
                 // case needs a test that fails for values which compare false with everything.
                 // Checks of -1 are accepted, while 0 and -2 are refused.
                 f.weights[0] = 2;
                 f.weights[1] = -1;
                 f.weights[2] = 5;
                 f.weights[3] = 1;
                 f.checks = -1;
             }, ""},
            {"its own points", [](TunedFile& f) {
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
                 c.flag = 2;
                 f.chosen = c.bytes();
             }, "Invalid index file: a flag byte is neither 0 nor 1"},
            {"the chosen index has other rows", [](TunedFile& f) {
                 CommonPart c;
                 c.size = c.size_at_build = 4;
                 f.chosen = c.bytes();
             }, no_dataset},
        });

        const char* disagree = "Invalid index file: the two parts of the composite index do not hold the same points";
        // Each part is valid by itself in the cases that expect `disagree`; the two simply
        // describe different points, ids, removals or build sizes. Where a part stores no points
        // it uses the caller's 0, 1 and 2, so a part that stores {0, 1, 2} agrees with one that
        // stores none, and {0, 1, 3} does not.
        expect_messages<CompositeFile>(INDEX_COMPOSITE, 3, 1, {
            {"as written", [](CompositeFile&) {}, ""},
            {"both with the points", [](CompositeFile& f) {
                 f.kmeans.common.flag = f.forest.common.flag = 1;
                 f.kmeans.common.points = f.forest.common.points = {0, 1, 10};
             }, ""},
            {"one part with the caller's points", [](CompositeFile& f) {
                 f.kmeans.common.flag = 1;
                 f.kmeans.common.points = {0, 1, 2};
             }, ""},
            {"no forest", [](CompositeFile& f) { f.with_forest = false; }, "Error loading from file"},
            {"a k-means tree twice", [](CompositeFile& f) { f.forest.common.kind = INDEX_KMEANS; },
             "Saved index type is different then the current index type."},
            {"the forest's point removed", [](CompositeFile& f) {
                 CommonPart& c = f.forest.common;
                 c.removed = 1;
                 c.ids = {0, 1, 2};
                 c.last_id = 3;
                 c.bits = 3;
                 // The word is binary 10, so position 1 is removed in the forest and still present
                 // in the k-means tree.
                 c.words = {2};
                 c.removed_count = 1;
             }, disagree},
            {"the forest's ids", [](CompositeFile& f) {
                 CommonPart& c = f.forest.common;
                 c.removed = 1;
                 // Nothing is marked as removed, but the last point goes by id 3 here and by id 2
                 // in the other part.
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
                 f.forest.common.flag = 1;
                 f.forest.common.points = {0, 1, 3};
             }, disagree},
        });

        // A built composite whose load failed past its k-means tree holds
        // neither part any more, and refuses what needs both until rebuilt.
        std::vector<double> points = fixture_points();
        // The temporary list lives until the end of this statement, long enough for built_fixture
        // to use the reference that kind_named returns.
        std::unique_ptr<AnyIndex> built(built_fixture(kind_named(file_kinds(), "composite"), points, 3));
        CompositeFile damaged;
        // Both parts store their points and differ in the last one, 10 against 11. Each loads on
        // its own, so the failure comes at the comparison, after both parts of the old index were
        // replaced.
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
        expect_true((built->size() == 0 && built->getPoint(0) == nullptr));
        f = std::tmpfile();
        expect_true(message_of([&] { built->saveIndex(f); }) == incomplete);
        std::fclose(f);
        {
            Rcpp::RNGScope scope;
            // Building again clears the incomplete state, but the points of the fixture were given
            // up when the load began, so there is nothing left to build over.
            built->buildIndex();
        }
        expect_true(built->size() == 0);  // its parts were left no points
    }

    test_that("every cut and a few thousand corruptions of every kind's file are refused or sound")
    {
        const std::vector<FileKind> kinds = file_kinds();
        unsigned seed = 0;
        for (std::size_t c = 0; c < kinds.size(); ++c) {
            const FileKind& k = kinds[c];
            std::vector<double> points = fixture_points();
            std::unique_ptr<AnyIndex> built(built_fixture(k, points, 200 + static_cast<int>(c)));
            // The saved file of the fixture comes first, followed by those derived from it, and
            // all go through the same cuts and corruptions.
            std::vector<SavedFile> files(1, SavedFile{k.name, k.kind, saved_bytes(*built)});
            const std::vector<SavedFile> derived = derived_files(k, files[0].bytes);
            files.insert(files.end(), derived.begin(), derived.end());
            std::vector<double> kept = saved_points();
            const Mat given(kept.data(), kept.size() / kCols, kCols);

            for (const SavedFile& file : files) {
                CATCH_INFO(file.name);
                const std::vector<unsigned char>& bytes = file.bytes;
                // The reordered copy's coordinates cannot be checked against the
                // caller's points: its corruptions change distances, not positions.
                std::size_t copy_begin = bytes.size(), copy_end = bytes.size();
                if (file.kind == INDEX_KDTREE_SINGLE && get_param<bool>(k.params, "reorder")) {
                    // Counts back from the end of the file: the nodes come last with 29 bytes
                    // each, and the copy's coordinates lie directly before them. For the other
                    // files both bounds stay at the end of the file, which makes the range empty.
                    copy_end -= 29 * node_count(*static_cast<KDTreeSingleIndex<Dist>*>(built.get()));
                    copy_begin = copy_end - kept.size() * sizeof(double);
                }

                int bad_cuts = 0;
                // Tries each length from 0 up to one byte short of the whole file. A cut file must
                // give the plain read error, so another message counts as bad just as a successful
                // load does. Counting first leaves one assertion for thousands of loads.
                for (std::size_t len = 0; len < bytes.size(); ++len) {
                    FILE* f = stream_of(bytes.data(), len);
                    LoadResult r = load_and_search(file.kind, f, given, CHECK_DISTANCES);
                    std::fclose(f);
                    if (r.loaded || r.refusal != "Error loading from file") ++bad_cuts;
                }
                expect_true(bad_cuts == 0);

                // Each file gets its own fixed seed, so the trial number reported on a fault is
                // enough to repeat the same damage as long as the fixtures and their order stay
                // the same.
                std::mt19937 rng(++seed);
                const std::uint64_t interesting[] = {0, 1, 2, 3, 0xff, 0x7fffffff, 0x80000000u, 0xffffffffu,
                                                     std::uint64_t(1) << 32, std::uint64_t(1) << 62,
                                                     ~std::uint64_t(0), bytes.size(), kRows, kCols};
                int loaded = 0;
                std::string first_fault;
                for (int trial = 0; trial < 1500; ++trial) {
                    std::vector<unsigned char> damaged = bytes;
                    std::size_t at = rng() % bytes.size(), width = 1;
                    // The four kinds of damage take turns, 375 trials each. Flipping one bit
                    // always changes the file; the others may write back what was there, and such
                    // a file has to load as before.
                    switch (trial % 4) {
                    case 0:  // one byte, any value
                        damaged[at] = static_cast<unsigned char>(rng());
                        break;
                    case 1:  // one bit
                        damaged[at] ^= static_cast<unsigned char>(1u << (rng() % 8));
                        break;
                    case 2:  // a run of bytes
                        width = 2 + rng() % 7;
                        for (std::size_t i = at; i < at + width && i < damaged.size(); ++i) {
                            damaged[i] = static_cast<unsigned char>(rng());
                        }
                        break;
                    default: {  // a count, position or flag that files hold
                        const std::uint64_t value = interesting[rng() % (sizeof(interesting) / sizeof(interesting[0]))];
                        width = 1 + rng() % 8;
                        for (std::size_t i = 0; i < width && at + i < damaged.size(); ++i) {
                            // Writes the low bytes of the value first. For example 0x7fffffff with
                            // width 4 gives ff ff ff 7f, and with width 2 just ff ff. The width is
                            // at most 8, so the shift stays below 64.
                            damaged[at + i] = static_cast<unsigned char>(value >> (8 * i));
                        }
                    }
                    }
                    // True when the written span ends before the copy or starts after it. A
                    // changed coordinate in the copy is still a valid number to the loader, so in
                    // that case the distances are left out of the check and the rest is still
                    // tested.
                    const bool copy_intact = at + width <= copy_begin || at >= copy_end;
                    FILE* f = stream_of(damaged);
                    LoadResult r = load_and_search(file.kind, f, given, copy_intact ? CHECK_DISTANCES : SKIP_DISTANCES);
                    std::fclose(f);
                    if (r.loaded) ++loaded;
                    // A refusal is an acceptable outcome of a trial and is not recorded. Just a
                    // fault counts, and the first one is kept as the example to report.
                    if (!r.fault.empty() && first_fault.empty()) {
                        first_fault = "trial " + std::to_string(trial) + ": " + r.fault;
                    }
                }
                CATCH_INFO(first_fault);
                expect_true(first_fault.empty());
                expect_true(loaded > 0);  // some corruptions (coordinates, radii) load
            }
        }
    }
}
