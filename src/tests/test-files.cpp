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

// Little-endian bytes of a hand-written index file.
struct FileBytes {
    std::vector<unsigned char> v;

    FileBytes& uint(std::uint64_t x, int width)
    {
        for (int i = 0; i < width; ++i) v.push_back(static_cast<unsigned char>((x >> (8 * i)) & 0xff));
        return *this;
    }
    FileBytes& u8(unsigned x) { return uint(x, 1); }
    FileBytes& i32(std::int32_t x) { return uint(static_cast<std::uint32_t>(x), 4); }
    FileBytes& u64(std::uint64_t x) { return uint(x, 8); }
    FileBytes& f32(float x)
    {
        std::uint32_t b;
        std::memcpy(&b, &x, 4);
        return uint(b, 4);
    }
    FileBytes& f64(double x)
    {
        std::uint64_t b;
        std::memcpy(&b, &x, 8);
        return uint(b, 8);
    }
    FileBytes& text(const char* s, std::size_t width)
    {
        const std::size_t n = std::strlen(s);
        for (std::size_t i = 0; i < width; ++i) v.push_back(i < n ? s[i] : 0);
        return *this;
    }
    FileBytes& then(const FileBytes& more)
    {
        v.insert(v.end(), more.v.begin(), more.v.end());
        return *this;
    }
};

const std::uint64_t kSameCount = ~std::uint64_t(0);

// The header and the common part, field by field; by default a linear scan
// over 3 points of dimension 2 without its points.
struct CommonPart {
    int kind = INDEX_LINEAR;
    const char* signature = "NUVIK_INDEX";
    const char* version = "1.8.4";
    int data_type = 9;
    std::uint64_t size = 3, veclen = 2, size_at_build = 3;
    unsigned flag = 0;
    std::vector<double> points;
    std::uint64_t last_id = 0;
    std::uint64_t ids_count = kSameCount;  // written instead of ids.size() when set
    std::vector<std::uint64_t> ids;
    unsigned removed = 0;
    std::uint64_t bits = 0;
    std::vector<std::uint64_t> words;
    std::uint64_t removed_count = 0;

    FileBytes bytes() const
    {
        FileBytes b;
        b.text(signature, 16).text(version, 16).i32(data_type).i32(kind).u64(size).u64(veclen);
        b.u64(size).u64(veclen).u64(size_at_build).u8(flag);
        for (double p : points) b.f64(p);
        b.u64(last_id).u64(ids_count == kSameCount ? ids.size() : ids_count);
        for (std::uint64_t id : ids) b.u64(id);
        b.u8(removed);
        if (removed == 1) {
            b.u64(bits).u64(words.size());
            for (std::uint64_t w : words) b.u64(w);
        }
        return b.u64(removed_count);
    }
};

FileBytes& kd_node(FileBytes& b, int first, int last, int cut_dim, double low, double high, unsigned leaf)
{
    return b.i32(first).i32(last).i32(cut_dim).f64(low).f64(high).u8(leaf);
}

// A k-d tree over the points 0 and 1 of dimension 1, leaves of one point,
// with its reordered copy: exactly what a build writes.
struct KDFile {
    CommonPart common;
    unsigned reorder = 1;
    int leaf_max_size = 1;
    std::vector<double> bounds = {0, 1};
    std::vector<int> order = {0, 1};
    std::uint64_t rows = 2, cols = 1, stride = 8;
    int type_code = 9;
    std::vector<double> copy = {0, 1};
    FileBytes nodes;

    KDFile()
    {
        common.kind = INDEX_KDTREE_SINGLE;
        common.size = common.size_at_build = 2;
        common.veclen = 1;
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
        if (reorder == 1) {
            b.u64(rows).u64(cols).u64(stride).i32(type_code);
            for (double x : copy) b.f64(x);
        }
        return b.then(nodes);
    }
};

FileBytes& km_node(FileBytes& b, double center, double radius, double variance, int size, std::uint64_t children)
{
    return b.f64(center).f64(radius).f64(variance).i32(size).u64(children);
}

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

// The message of the NUVIKException that loading `bytes` into a new index of
// `kind` over rows x cols points raises; "" when it loads.
std::string load_message(nuvik_algorithm_t kind, const std::vector<unsigned char>& bytes,
                         std::size_t rows, std::size_t cols)
{
    std::vector<double> points(rows * cols + 1);
    for (std::size_t i = 0; i < rows * cols; ++i) points[i] = static_cast<double>(i);
    FILE* f = stream_of(bytes);
    LoadResult r = load_and_search(kind, f, Mat(points.data(), rows, cols), CHECK_DISTANCES);
    std::fclose(f);
    if (!r.fault.empty()) return "fault: " + r.fault;
    return r.loaded ? std::string() : r.refusal;
}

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

struct Answers {
    std::vector<std::size_t> idx;
    std::vector<double> dist;
    std::vector<std::vector<std::size_t> > ridx;
    std::vector<std::vector<double> > rdist;
    bool operator==(const Answers& o) const
    {
        return idx == o.idx && dist == o.dist && ridx == o.ridx && rdist == o.rdist;
    }
};

template <typename I>
Answers answers(const I& index, int checks)
{
    std::vector<double> q = fixture_points();
    for (double& x : q) x += 0.01;
    Mat queries(q.data(), kRows, kCols);
    const std::size_t k = 4;
    Answers a;
    a.idx.assign(kRows * k, 0);
    a.dist.assign(kRows * k, 0);
    Matrix<std::size_t> im(a.idx.data(), kRows, k);
    Mat dm(a.dist.data(), kRows, k);
    index.knnSearch(queries, im, dm, k, SearchParams(checks));
    index.radiusSearch(queries, a.ridx, a.rdist, 0.6f, SearchParams(checks));
    return a;
}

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

AnyIndex* built_fixture(const FileKind& k, std::vector<double>& points, int seed)
{
    Rcpp::Function("set.seed")(seed);
    Rcpp::RNGScope scope;
    return make_fixture(k, points);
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
    double pts[] = {0, 0, 1, 0, 0, 2};
    Mat three(pts, 3, 2);

    test_that("a linear scan over 3 points of dimension 2 is 106 bytes, 154 with its points")
    {
        LinearIndex<Dist> index(three, LinearIndexParams());
        index.buildIndex();
        std::vector<unsigned char> bare = saved_bytes(index);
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
        expect_true(full.size() == 154);
        expect_true(full == expected.bytes().v);
    }

    test_that("hand-written k-d and k-means files load, and a build writes the same k-d file")
    {
        double line[] = {0, 1};
        KDTreeSingleIndex<Dist> kd(Mat(line, 2, 1), KDTreeSingleIndexParams(1, true));
        kd.buildIndex();
        expect_true(saved_bytes(kd) == KDFile().bytes().v);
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
        std::vector<std::size_t> got(6), want(6);
        std::vector<double> gd(6), wd(6);
        Matrix<std::size_t> gi(got.data(), 3, 2), wi(want.data(), 3, 2);
        Mat gm(gd.data(), 3, 2), wm(wd.data(), 3, 2);
        km.knnSearch(Mat(q, 3, 1), gi, gm, 2, SearchParams(-1));
        oracle.knnSearch(Mat(q, 3, 1), wi, wm, 2, SearchParams(-1));
        expect_true((got == want && gd == wd));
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
            std::unique_ptr<AnyIndex> built(built_fixture(k, points, 100 + static_cast<int>(c)));
            const std::vector<unsigned char> bytes = saved_bytes(*built);

            // A file with its points needs none from the caller.
            const bool carries = get_param(k.params, "save_dataset", false) &&
                                 !(k.kind == INDEX_KDTREE_SINGLE && get_param<bool>(k.params, "reorder"));
            expect_true(bytes[80] == (carries ? 1 : 0));
            std::vector<double> kept = saved_points();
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
            expect_true(answers(*loaded, -1) == answers(*built, -1));
            expect_true(answers(*loaded, 8) == answers(*built, 8));
            for (std::size_t id = 0; id < kRows + 2; ++id) {
                const double* a = loaded->getPoint(id);
                const double* b = built->getPoint(id);
                expect_true((a == nullptr) == (b == nullptr));
                if (a != nullptr && b != nullptr) expect_true(std::equal(a, a + kCols, b));
            }
            expect_true(saved_bytes(*loaded) == bytes);

            // The refreshed map holds what was loaded.
            IndexParams p = loaded->getParameters();
            IndexParams q = built->getParameters();
            expect_true(get_param<nuvik_algorithm_t>(p, "algorithm") == k.kind);
            const char* int_keys[] = {"leaf_max_size", "branching", "iterations"};
            for (const char* key : int_keys) {
                if (q.count(key)) expect_true(get_param<int>(p, key) == get_param<int>(q, key));
            }
            if (q.count("reorder")) expect_true(get_param<bool>(p, "reorder") == get_param<bool>(q, "reorder"));
            if (q.count("cb_index")) expect_true(get_param<float>(p, "cb_index") == get_param<float>(q, "cb_index"));

            // The same through the facade, which takes the kind from the header.
            const std::string path = temp_path();
            write_file(path, bytes);
            IndexParams saved;
            saved["algorithm"] = INDEX_SAVED;
            saved["filename"] = path;
            saved["branching"] = 7;  // not passed on
            nuvik::Index<Dist> facade(given, saved);
            facade.buildIndex();  // leaves a loaded index as it is
            expect_true(facade.loaded());
            expect_true(facade.getIndex()->getType() == k.kind);
            expect_true(answers(facade, -1) == answers(*built, -1));
            std::remove(path.c_str());

            // A loaded index goes on changing as the built one does.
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
            expect_true(answers(*loaded, 8) == answers(*built, 8));
        }
    }

    test_that("a reordered k-d tree stores its copy and never the caller's points")
    {
        std::vector<double> points = fixture_points();
        std::unique_ptr<AnyIndex> built(built_fixture(file_kinds()[2], points, 1));
        expect_true(get_param<bool>(built->getParameters(), "save_dataset"));
        const std::vector<unsigned char> bytes = saved_bytes(*built);
        expect_false(get_param<bool>(built->getParameters(), "save_dataset"));
        expect_true(bytes[80] == 0);
        const std::size_t n = 22, d = kCols, words = 1;
        const std::size_t common = 56 + 24 + 1 + 8 + (8 + 8 * n) + 1 + (8 + 8 + 8 * words) + 8;
        const std::size_t nodes = node_count(*static_cast<KDTreeSingleIndex<Dist>*>(built.get()));
        const std::size_t part = 1 + 4 + (8 + 16 * d) + (8 + 4 * n) + (8 + 8 + 8 + 4 + n * d * 8) + 29 * nodes;
        expect_true(bytes.size() == common + part);
    }

    test_that("the version bytes are written but never compared")
    {
        std::vector<unsigned char> bytes = CommonPart().bytes().v;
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
        KDTreeSingleIndex<Dist> kd2(Mat(line, 2, 1), KDTreeSingleIndexParams());
        LinearIndex<Dist> lin2(three, LinearIndexParams());
        kd2.loadIndex(f);
        lin2.loadIndex(f);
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
        FILE* readonly = std::fopen(path.c_str(), "rb");
        expect_true(message_of([&] { lin.saveIndex(readonly); }) == "Error writing to file");
        std::fclose(readonly);
        std::remove(path.c_str());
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
            std::size_t rows, cols;
            const char* message;
        };
        const char* no_dataset = "Saved index does not contain the dataset and no dataset was provided.";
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
             "Invalid index file: the removed set has the wrong number of words"},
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
        auto nodes = [](std::initializer_list<std::vector<double> > list) {
            FileBytes b;
            for (const std::vector<double>& n : list) {
                kd_node(b, static_cast<int>(n[0]), static_cast<int>(n[1]), static_cast<int>(n[2]), n[3], n[4],
                        static_cast<unsigned>(n[5]));
            }
            return b;
        };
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
        deep.reorder = 0;
        deep.bounds = {0, n - 1.0};
        deep.order.resize(n);
        deep.nodes = FileBytes();
        for (int i = 0; i < n; ++i) deep.order[i] = i;
        for (int i = 0; i + 1 < n; ++i) {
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
        const Case cases[] = {
            {"branching 1", [](KMeansFile& f) { f.branching = 1; }, "Invalid index file: the branching factor is below 2"},
            {"centre method", [](KMeansFile& f) { f.centers_init = 5; }, "Invalid index file: unknown method of choosing centres"},
            {"memory count", [](KMeansFile& f) { f.memory_counter = 2147483647; }, "Invalid index file: the memory count is out of range"},
            {"negative memory count", [](KMeansFile& f) { f.memory_counter = -1; }, "Invalid index file: the memory count is out of range"},
            {"three children", [&](KMeansFile& f) { f.branching = 3; }, "Invalid index file: an inner node does not have as many children as the branching factor"},
            {"inner node too small", [&](KMeansFile& f) {
                 f.nodes = FileBytes();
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
                 km_node(f.nodes, mean, r, 30, 4, 2);
                 km_leaf(f.nodes, 0.5, 0.25, 0.25, 2, {0, 1});
                 km_leaf(f.nodes, 10, 0, 0, 1, {2});
             }, "Invalid index file: a node's size is not the sum of its children's"},
            {"a point in no leaf", [&](KMeansFile& f) {
                 f.nodes = FileBytes();
                 km_node(f.nodes, mean, r, 30, 2, 2);
                 km_leaf(f.nodes, 0, 0, 0, 1, {0});
                 km_leaf(f.nodes, 10, 0, 0, 1, {2});
             }, "Invalid index file: the leaves do not hold every point"},
            {"one leaf, huge branching", [&](KMeansFile& f) {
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

    test_that("every cut and a few thousand corruptions of every kind's file are refused or sound")
    {
        const std::vector<FileKind> kinds = file_kinds();
        for (std::size_t c = 0; c < kinds.size(); ++c) {
            const FileKind& k = kinds[c];
            CATCH_INFO(k.name);
            std::vector<double> points = fixture_points();
            std::unique_ptr<AnyIndex> built(built_fixture(k, points, 200 + static_cast<int>(c)));
            const std::vector<unsigned char> bytes = saved_bytes(*built);
            std::vector<double> kept = saved_points();
            const Mat given(kept.data(), kept.size() / kCols, kCols);

            // The reordered copy's coordinates cannot be checked against the
            // caller's points: its corruptions change distances, not positions.
            std::size_t copy_begin = bytes.size(), copy_end = bytes.size();
            if (k.kind == INDEX_KDTREE_SINGLE && get_param<bool>(k.params, "reorder")) {
                copy_end -= 29 * node_count(*static_cast<KDTreeSingleIndex<Dist>*>(built.get()));
                copy_begin = copy_end - kept.size() * sizeof(double);
            }

            int bad_cuts = 0;
            for (std::size_t len = 0; len < bytes.size(); ++len) {
                FILE* f = stream_of(bytes.data(), len);
                LoadResult r = load_and_search(k.kind, f, given, CHECK_DISTANCES);
                std::fclose(f);
                if (r.loaded || r.refusal != "Error loading from file") ++bad_cuts;
            }
            expect_true(bad_cuts == 0);

            std::mt19937 rng(static_cast<unsigned>(c) + 1);
            const std::uint64_t interesting[] = {0, 1, 2, 3, 0xff, 0x7fffffff, 0x80000000u, 0xffffffffu,
                                                 std::uint64_t(1) << 32, std::uint64_t(1) << 62,
                                                 ~std::uint64_t(0), bytes.size(), kRows, kCols};
            int loaded = 0;
            std::string first_fault;
            for (int trial = 0; trial < 1500; ++trial) {
                std::vector<unsigned char> damaged = bytes;
                std::size_t at = rng() % bytes.size(), width = 1;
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
                        damaged[at + i] = static_cast<unsigned char>(value >> (8 * i));
                    }
                }
                }
                const bool copy_intact = at + width <= copy_begin || at >= copy_end;
                FILE* f = stream_of(damaged);
                LoadResult r = load_and_search(k.kind, f, given, copy_intact ? CHECK_DISTANCES : SKIP_DISTANCES);
                std::fclose(f);
                if (r.loaded) ++loaded;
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
