#ifndef KELVOR_TEST_FILES_H
#define KELVOR_TEST_FILES_H

// Saved and hand-written index files of every kind, and the check that a loaded
// index answers soundly. Shared by test-files*.cpp and the fuzz target of the
// loader (tools/fuzz/), so it uses the engine and R only, never testthat.

#include "nuvik/instances.h"

#include <Rcpp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace files_fixture {

typedef nuvik::L2<double> Dist;
typedef nuvik::Matrix<double> Mat;
typedef nuvik::NNIndex<Dist> AnyIndex;

// The fixture points: kRows rows of kCols coordinates, fixed values (no
// random source) so that the fuzz target can rebuild them; rows 3 and 17
// coincide.
const std::size_t kRows = 24;
const std::size_t kCols = 3;
const std::size_t kFirstRows = 20;  // the build's rows; the others are added

inline std::vector<double> fixture_points()
{
    std::vector<double> v(kRows * kCols);
    unsigned int state = 12345;
    for (std::size_t i = 0; i < v.size(); ++i) {
        state = state * 1103515245u + 12345u;
        v[i] = static_cast<double>((state >> 8) % 1000) / 250.0;
    }
    for (std::size_t k = 0; k < kCols; ++k) v[17 * kCols + k] = v[3 * kCols + k];
    return v;
}

// The rows a fixture index holds after make_fixture, in position order:
// every fixture row but 1 and 6, which a rebuild dropped.
inline std::vector<double> saved_points()
{
    const std::vector<double> all = fixture_points();
    std::vector<double> kept;
    for (std::size_t i = 0; i < kRows; ++i) {
        if (i == 1 || i == 6) continue;
        kept.insert(kept.end(), all.begin() + i * kCols, all.begin() + (i + 1) * kCols);
    }
    return kept;
}

struct FileKind {
    const char* name;
    nuvik::nuvik_algorithm_t kind;
    nuvik::IndexParams params;  // the build's, "save_dataset" included
};

inline nuvik::IndexParams with_dataset(nuvik::IndexParams params, bool save_dataset)
{
    params["save_dataset"] = save_dataset;
    return params;
}

// One row per saved file: every kind, with and without its points. A new
// kind joins the file tests and the fuzz target by a row here.
inline std::vector<FileKind> file_kinds()
{
    using namespace nuvik;
    const IndexParams kmeans = KMeansIndexParams(3, 5, CENTERS_KMEANSPP, 0.2f);
    const IndexParams forest = {{"algorithm", INDEX_KDTREE}, {"trees", 3}};
    const IndexParams hierarchical = {{"algorithm", INDEX_HIERARCHICAL}, {"branching", 3}, {"trees", 2},
                                      {"centers_init", CENTERS_GONZALES}, {"leaf_max_size", 4}};
    const IndexParams one_tree = {{"algorithm", INDEX_HIERARCHICAL}, {"branching", 2}, {"trees", 1},
                                  {"centers_init", CENTERS_KMEANSPP}, {"leaf_max_size", 3}};
    // LSH builds only without tables.
    const IndexParams lsh = {{"algorithm", INDEX_LSH}, {"table_number", 0u}, {"key_size", 4u},
                             {"multi_probe_level", 2u}};
    const IndexParams composite = {{"algorithm", INDEX_COMPOSITE}, {"trees", 2}, {"branching", 3},
                                   {"iterations", 5}, {"centers_init", CENTERS_KMEANSPP}};
    const IndexParams graph = {{"algorithm", INDEX_GRAPH}, {"degree", 4}, {"candidates", 5},
                               {"entries", 3}};
    const IndexParams tuned = {{"algorithm", INDEX_AUTOTUNED}, {"target_precision", 0.9f},
                               {"sample_fraction", 0.5f}};
    std::vector<FileKind> kinds;
    kinds.push_back(FileKind{"linear", INDEX_LINEAR, with_dataset(LinearIndexParams(), false)});
    kinds.push_back(FileKind{"linear with points", INDEX_LINEAR, with_dataset(LinearIndexParams(), true)});
    kinds.push_back(FileKind{"k-d tree, reordered", INDEX_KDTREE_SINGLE,
                             with_dataset(KDTreeSingleIndexParams(2, true), true)});
    kinds.push_back(FileKind{"k-d tree", INDEX_KDTREE_SINGLE,
                             with_dataset(KDTreeSingleIndexParams(1, false), false)});
    kinds.push_back(FileKind{"k-d tree with points", INDEX_KDTREE_SINGLE,
                             with_dataset(KDTreeSingleIndexParams(3, false), true)});
    kinds.push_back(FileKind{"k-means tree", INDEX_KMEANS, with_dataset(kmeans, false)});
    kinds.push_back(FileKind{"k-means tree with points", INDEX_KMEANS, with_dataset(kmeans, true)});
    kinds.push_back(FileKind{"k-d forest", INDEX_KDTREE, with_dataset(forest, false)});
    kinds.push_back(FileKind{"k-d forest with points", INDEX_KDTREE, with_dataset(forest, true)});
    kinds.push_back(FileKind{"hierarchical", INDEX_HIERARCHICAL, with_dataset(hierarchical, false)});
    kinds.push_back(FileKind{"hierarchical with points", INDEX_HIERARCHICAL, with_dataset(one_tree, true)});
    kinds.push_back(FileKind{"lsh", INDEX_LSH, with_dataset(lsh, false)});
    kinds.push_back(FileKind{"lsh with points", INDEX_LSH, with_dataset(lsh, true)});
    kinds.push_back(FileKind{"composite", INDEX_COMPOSITE, with_dataset(composite, false)});
    kinds.push_back(FileKind{"composite with points", INDEX_COMPOSITE, with_dataset(composite, true)});
    kinds.push_back(FileKind{"graph", INDEX_GRAPH, with_dataset(graph, false)});
    kinds.push_back(FileKind{"graph with points", INDEX_GRAPH, with_dataset(graph, true)});
    // The fixture's few points are too few to measure: the tuning chooses
    // the linear scan (as_tuned() makes files of the other choices).
    kinds.push_back(FileKind{"autotuned", INDEX_AUTOTUNED, with_dataset(tuned, false)});
    kinds.push_back(FileKind{"autotuned with points", INDEX_AUTOTUNED, with_dataset(tuned, true)});
    return kinds;
}

// The row of `kinds` called `name`.
inline const FileKind& kind_named(const std::vector<FileKind>& kinds, const std::string& name)
{
    for (const FileKind& k : kinds) {
        if (k.name == name) return k;
    }
    throw std::runtime_error("no fixture " + name);
}

// Little-endian bytes of a hand-written index file, or of a part of one.
struct FileBytes {
    std::vector<unsigned char> v;

    FileBytes& uint(std::uint64_t x, int width)
    {
        for (int i = 0; i < width; ++i) v.push_back(static_cast<unsigned char>((x >> (8 * i)) & 0xff));
        return *this;
    }
    FileBytes& u8(unsigned x) { return uint(x, 1); }
    FileBytes& i32(std::int32_t x) { return uint(static_cast<std::uint32_t>(x), 4); }
    FileBytes& u32(std::uint32_t x) { return uint(x, 4); }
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
    // A count and then 4-byte values, or 8-byte words.
    FileBytes& list32(const std::vector<std::uint32_t>& xs)
    {
        u64(xs.size());
        for (std::uint32_t x : xs) u32(x);
        return *this;
    }
    FileBytes& list64(const std::vector<std::uint64_t>& xs)
    {
        u64(xs.size());
        for (std::uint64_t x : xs) u64(x);
        return *this;
    }
};

const std::uint64_t kSameCount = ~std::uint64_t(0);

// The header and the common part, field by field; by default a linear scan
// over 3 points of dimension 2 without its points.
struct CommonPart {
    int kind = nuvik::INDEX_LINEAR;
    const char* signature = "NUVIK_INDEX";
    const char* version = "1.8.4";
    int distance = nuvik::DISTANCE_L2;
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

    // The point at `position` removed, as removePoint leaves an index that
    // had none removed.
    void removeOne(std::uint64_t position)
    {
        removed = 1;
        ids.clear();
        for (std::uint64_t i = 0; i < size; ++i) ids.push_back(i);
        last_id = bits = size;
        words.assign(size / 64 + 1, 0);
        words[position / 64] |= std::uint64_t(1) << (position % 64);
        removed_count = 1;
    }

    FileBytes bytes() const
    {
        FileBytes b;
        b.text(signature, 16).text(version, 12).i32(distance).i32(data_type).i32(kind).u64(size).u64(veclen);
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


// An autotuned index's file: its header and common part over no points,
// its weights, the chosen kind and the tuned checks, then the chosen
// index's file; by default a linear scan over 3 points of dimension 2.
struct TunedFile {
    CommonPart common;
    float weights[4] = {0.8f, 0.01f, 0, 0.1f};
    int kind = nuvik::INDEX_LINEAR, checks = 32;
    FileBytes chosen = CommonPart().bytes();

    TunedFile()
    {
        common.kind = nuvik::INDEX_AUTOTUNED;
        common.size = common.veclen = common.size_at_build = 0;
    }

    FileBytes bytes() const
    {
        FileBytes b = common.bytes();
        for (float w : weights) b.f32(w);
        return b.i32(kind).i32(checks).then(chosen);
    }
};

// The file of an autotuned index that chose the index saved in `chosen`
// (its points in the file or not, as there). No tuning over the fixture's
// few points chooses a tree, but a file may hold one.
inline std::vector<unsigned char> as_tuned(const std::vector<unsigned char>& chosen)
{
    TunedFile f;
    f.common.flag = chosen[80];
    f.kind = static_cast<int>(chosen[36] | chosen[37] << 8 | chosen[38] << 16 |
                              static_cast<unsigned>(chosen[39]) << 24);
    f.checks = 16;
    f.chosen.v = chosen;
    return f.bytes().v;
}

// LSH tables as a file holds them: one of each storage kind (a bucket
// array; a map with its key bits; a map alone) and one of a kind that
// keeps nothing after its mask words. No build makes them, since double
// coordinates cannot be hashed, but a file may carry them. Positions are
// below kRows - 2, the points of a saved fixture.
inline FileBytes lsh_tables()
{
    FileBytes b;
    b.u64(4);
    b.i32(0).u32(4).list64({0x5}).u64(3).list32({0, 3}).list32({}).list32({21});
    b.i32(1).u32(4).list64({}).u64(2).u32(1).list32({2}).u32(7).list32({5, 6}).u64(16).list64({0x82});
    b.i32(2).u32(4).list64({1, 2}).u64(1).u32(3).list32({4});
    b.i32(3).u32(9).list64({7});
    return b;
}

// A saved LSH fixture without tables (it ends with the count 0 of its
// tables) with lsh_tables() in their place.
inline std::vector<unsigned char> with_lsh_tables(std::vector<unsigned char> bytes)
{
    bytes.resize(bytes.size() - 8);
    const FileBytes tables = lsh_tables();
    bytes.insert(bytes.end(), tables.v.begin(), tables.v.end());
    return bytes;
}

// Hand-written files of each kind over a few points of dimension 1, one
// member a field, so that a check can change any field of a sound file.

inline FileBytes& kd_node(FileBytes& b, int first, int last, int cut_dim, double low, double high,
                          unsigned leaf)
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
        common.kind = nuvik::INDEX_KDTREE_SINGLE;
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

inline FileBytes& km_node(FileBytes& b, double center, double radius, double variance, int size,
                          std::uint64_t children)
{
    return b.f64(center).f64(radius).f64(variance).i32(size).u64(children);
}

inline FileBytes& km_leaf(FileBytes& b, double center, double radius, double variance, int size,
                          const std::vector<std::uint64_t>& positions)
{
    km_node(b, center, radius, variance, size, 0).u64(positions.size());
    for (std::uint64_t p : positions) b.u64(p);
    return b;
}

// A k-means tree of branching 2 over the points 0, 1 and 10 of dimension 1:
// a root and the leaves {0, 1} and {10}. Its centres, radii and variances
// hold for the points 0, 1 and 2 as well (the third point lies 4 from the
// centre 6 either way), so that it loads over either.
struct KMeansFile {
    CommonPart common;
    int branching = 2, iterations = 11, memory_counter = 24;
    float cb_index = 0.2f;
    int centers_init = nuvik::CENTERS_RANDOM;
    FileBytes nodes;

    static constexpr double kRootCentre = 6, kRootRadius = 36, kRootVariance = 77.0 / 3;

    KMeansFile()
    {
        common.kind = nuvik::INDEX_KMEANS;
        common.veclen = 1;
        km_node(nodes, kRootCentre, kRootRadius, kRootVariance, 3, 2);
        km_leaf(nodes, 0.5, 0.25, 0.25, 2, {0, 1});
        km_leaf(nodes, 6, 16, 16, 1, {2});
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
        common.kind = nuvik::INDEX_KDTREE;
        common.size = common.size_at_build = 2;
        common.veclen = 1;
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
        forest.nodes = FileBytes();
        forest.nodes.i32(0).f64(0.5).u8(0).i32(0).f64(0).u8(1);
        forest.nodes.i32(0).f64(1.5).u8(0).i32(1).f64(0).u8(1).i32(2).f64(0).u8(1);
    }

    FileBytes bytes() const
    {
        FileBytes b = kmeans.bytes();
        return with_forest ? b.then(forest.bytes()) : b;
    }
};

inline FileBytes& hier_leaf(FileBytes& b, std::uint64_t pivot, const std::vector<std::uint64_t>& positions)
{
    b.u64(pivot).u64(0);
    return b.list64(positions);
}

// A hierarchical tree of branching 2 over the points 0, 1 and 2 of
// dimension 1: a root and the leaves {0, 1} (pivot 0) and {2} (pivot 2).
struct HierFile {
    CommonPart common;
    int branching = 2, trees = 1, centers_init = nuvik::CENTERS_RANDOM, leaf_size = 2;
    FileBytes nodes;

    HierFile()
    {
        common.kind = nuvik::INDEX_HIERARCHICAL;
        common.veclen = 1;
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
    std::uint32_t table_number = 0, key_size = 2, level = 1;
    std::vector<std::uint32_t> masks = {0, 2, 1};
    FileBytes tables = lsh_tables();

    LshFile()
    {
        common.kind = nuvik::INDEX_LSH;
        common.size = common.size_at_build = kRows - 2;
        common.veclen = 1;
    }

    FileBytes bytes() const
    {
        FileBytes b = common.bytes();
        return b.u32(table_number).u32(key_size).u32(level).list32(masks).then(tables);
    }
};

// A fixture index over `points` (fixture_points): built over the first
// rows, ids 1 and 6 removed and dropped by a rebuild, the last rows added,
// id 9 removed. Ids and positions then differ. Rebuilt, an autotuned index
// would tune again over every row of its dataset, the removed ones too: it
// is built over the rows the others keep (`points` becomes saved_points()),
// then takes the last rows and loses id 9. Kinds whose build draws random
// numbers draw on R's generator: callers hold an RNGScope.
inline AnyIndex* make_fixture(const FileKind& k, std::vector<double>& points)
{
    const bool tuned = k.kind == nuvik::INDEX_AUTOTUNED;
    if (tuned) points = saved_points();
    const std::size_t first_rows = tuned ? kFirstRows - 2 : kFirstRows;
    Mat first(points.data(), first_rows, kCols);
    Mat rest(points.data() + first_rows * kCols, kRows - kFirstRows, kCols);
    std::unique_ptr<AnyIndex> index(nuvik::create_index_by_type<Dist>(k.kind, first, k.params, Dist()));
    if (tuned) static_cast<nuvik::AutotunedIndex<Dist>&>(*index).setMeasureSeconds(0);  // one run each
    index->buildIndex();
    if (!tuned) {
        index->removePoint(1);
        index->removePoint(6);
        index->buildIndex();
    }
    index->addPoints(rest, 0);  // threshold 0: a kind that can insert does
    index->removePoint(9);
    return index.release();
}

// make_fixture after set.seed(seed), drawing on R's generator.
inline AnyIndex* built_fixture(const FileKind& k, std::vector<double>& points, int seed)
{
    Rcpp::Function("set.seed")(seed);
    Rcpp::RNGScope scope;
    return make_fixture(k, points);
}

// A saved fixture file, and the kind that loads it.
struct SavedFile {
    std::string name;
    nuvik::nuvik_algorithm_t kind;
    std::vector<unsigned char> bytes;
};

// The files made from the saved file of fixture `k` that no build of the
// fixtures writes: LSH tables of every storage kind, and an autotuned index
// that chose the k-means tree or the forest.
inline std::vector<SavedFile> derived_files(const FileKind& k, const std::vector<unsigned char>& bytes)
{
    std::vector<SavedFile> files;
    if (nuvik::get_param<bool>(k.params, "save_dataset")) return files;
    if (k.kind == nuvik::INDEX_LSH) {
        files.push_back(SavedFile{"lsh with tables", nuvik::INDEX_LSH, with_lsh_tables(bytes)});
    }
    if (k.kind == nuvik::INDEX_KMEANS || k.kind == nuvik::INDEX_KDTREE) {
        files.push_back(SavedFile{std::string("autotuned, chose the ") + k.name,
                                  nuvik::INDEX_AUTOTUNED, as_tuned(bytes)});
    }
    return files;
}

inline std::vector<unsigned char> stream_bytes(FILE* f)
{
    std::vector<unsigned char> bytes;
    std::rewind(f);
    unsigned char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
}

inline std::vector<unsigned char> saved_bytes(nuvik::IndexBase& index)
{
    FILE* f = std::tmpfile();
    index.saveIndex(f);
    std::vector<unsigned char> bytes = stream_bytes(f);
    std::fclose(f);
    return bytes;
}

// A stream reading the `size` bytes at `data`, which must outlive it; the
// caller closes it. In memory where the system can (many thousand loads).
inline FILE* stream_of(const unsigned char* data, std::size_t size)
{
#ifndef _WIN32
    if (size > 0) return fmemopen(const_cast<unsigned char*>(data), size, "rb");
#endif
    FILE* f = std::tmpfile();
    if (size > 0) std::fwrite(data, 1, size, f);
    std::rewind(f);
    return f;
}

inline FILE* stream_of(const std::vector<unsigned char>& bytes)
{
    return stream_of(bytes.data(), bytes.size());
}

// What is wrong with the answers of a loaded index, or "": every neighbour
// is a point the index holds, rows are filled from the front, counts add up
// and, with check_distances, every distance is the true distance from the
// query to the point getPoint returns.
template <typename D = Dist>
std::string search_fault(nuvik::NNIndex<D>& index, bool check_distances)
{
    const std::size_t d = index.veclen();
    if (d > 4096) return "";  // an index of no points may claim any dimension
    const std::size_t nq = 4, k = 5, none = static_cast<std::size_t>(-1);
    std::vector<double> q(nq * d + 1);
    const std::vector<double> base = fixture_points();
    for (std::size_t i = 0; i < nq * d; ++i) {
        q[i] = i % d < kCols ? base[(5 * (i / d) + 2) * kCols + i % d] + 0.05 * (i / d) : 0.5;
    }
    Mat queries(q.data(), nq, d);
    std::ostringstream fault;
    // A composite's two parts may both find a point.
    const bool twice_allowed = index.getType() == nuvik::INDEX_COMPOSITE;

    auto check = [&](std::size_t qi, std::size_t id, double dist, const char* what) {
        const double* p = index.getPoint(id);
        if (p == nullptr) {
            fault << what << ": id " << id << " names no point; ";
            return;
        }
        const double want = D()(queries[qi], p, d);
        if (!(dist >= 0 || std::isnan(dist))) fault << what << ": negative distance; ";
        if (check_distances && !(dist == want || (std::isnan(dist) && std::isnan(want)))) {
            fault << what << ": distance " << dist << " to id " << id << " is " << want << "; ";
        }
    };

    const int budgets[] = {-1, 4};
    for (int budget : budgets) {
        std::vector<std::size_t> idx(nq * k, none);
        std::vector<double> dst(nq * k, -1);
        nuvik::Matrix<std::size_t> im(idx.data(), nq, k);
        Mat dm(dst.data(), nq, k);
        const int found = index.knnSearch(queries, im, dm, k, nuvik::SearchParams(budget));
        int filled = 0;
        for (std::size_t i = 0; i < nq; ++i) {
            std::size_t m = 0;
            while (m < k && idx[i * k + m] != none) ++m;
            for (std::size_t j = m; j < k; ++j) {
                if (idx[i * k + j] != none) fault << "knn: a gap in row " << i << "; ";
            }
            for (std::size_t j = 0; j < m; ++j) {
                check(i, idx[i * k + j], dst[i * k + j], "knn");
                for (std::size_t l = 0; l < j && !twice_allowed; ++l) {
                    if (idx[i * k + l] == idx[i * k + j]) fault << "knn: an id twice in row " << i << "; ";
                }
            }
            filled += static_cast<int>(m);
        }
        if (found != filled) fault << "knn: " << found << " found but " << filled << " written; ";
    }

    index.usedMemory();
    // The autotuned index refuses radius searches.
    if (index.getType() == nuvik::INDEX_AUTOTUNED) return fault.str();
    std::vector<std::vector<std::size_t> > ri;
    std::vector<std::vector<double> > rd;
    const float radius = 0.5f;
    const int found = index.radiusSearch(queries, ri, rd, radius, nuvik::SearchParams(-1));
    int listed = 0;
    for (std::size_t i = 0; i < nq; ++i) {
        for (std::size_t j = 0; j < ri[i].size(); ++j) {
            check(i, ri[i][j], rd[i][j], "radius");
            if (!(rd[i][j] < radius)) fault << "radius: a distance beyond the radius; ";
        }
        listed += static_cast<int>(ri[i].size());
    }
    if (found != listed) fault << "radius: " << found << " found but " << listed << " listed; ";
    index.usedMemory();
    return fault.str();
}

// Which distances search_fault compares with the true ones. A reordered
// k-d tree measures from its own copy of the points, which a damaged file
// may have changed without making it unsound.
enum DistanceCheck { CHECK_DISTANCES, SKIP_DISTANCES, CHECK_UNLESS_COPY };

struct LoadResult {
    bool loaded;
    std::string refusal;  // the NUVIKException's message when not loaded
    std::string fault;    // empty when the file was refused cleanly or answered soundly
};

// Loads `stream` into a new index of `kind` over `points` for the distance
// functor `distance`, as the facade does, then searches it. A
// NUVIKException is a clean refusal; any other exception is a fault.
template <typename D = Dist>
LoadResult load_and_search(nuvik::nuvik_algorithm_t kind, FILE* stream, const Mat& points,
                           DistanceCheck distances, D distance = D())
{
    LoadResult result = {false, std::string(), std::string()};
    std::unique_ptr<nuvik::NNIndex<D> > index;
    try {
        nuvik::IndexParams params;
        params["algorithm"] = kind;
        index.reset(nuvik::create_index_by_type<D>(kind, points, params, distance));
        index->loadIndex(stream);
    } catch (nuvik::NUVIKException& e) {
        result.refusal = e.what();
        return result;
    } catch (std::exception& e) {
        result.fault = std::string("loading raised ") + e.what();
        return result;
    }
    result.loaded = true;
    try {
        const bool copy = kind == nuvik::INDEX_KDTREE_SINGLE &&
                          nuvik::get_param(index->getParameters(), "reorder", false);
        result.fault = search_fault(*index, distances == CHECK_DISTANCES ||
                                                (distances == CHECK_UNLESS_COPY && !copy));
    } catch (nuvik::NUVIKException& e) {
        // LSH tables over double coordinates refuse every search.
        if (kind != nuvik::INDEX_LSH) result.fault = std::string("searching raised ") + e.what();
    } catch (std::exception& e) {
        result.fault = std::string("searching raised ") + e.what();
    }
    return result;
}

// The message of the NUVIKException that loading `bytes` into a new index of
// `kind` over rows x cols points raises; "" when it loads.
inline std::string load_message(nuvik::nuvik_algorithm_t kind,
                                const std::vector<unsigned char>& bytes, std::size_t rows,
                                std::size_t cols)
{
    std::vector<double> points(rows * cols + 1);
    for (std::size_t i = 0; i < rows * cols; ++i) points[i] = static_cast<double>(i);
    FILE* f = stream_of(bytes);
    LoadResult r = load_and_search(kind, f, Mat(points.data(), rows, cols), CHECK_DISTANCES);
    std::fclose(f);
    if (!r.fault.empty()) return "fault: " + r.fault;
    return r.loaded ? std::string() : r.refusal;
}

// The message of the NUVIKException f() raises, "" when none; any other
// exception goes through.
template <typename F>
std::string message_of(F f)
{
    try {
        f();
    } catch (nuvik::NUVIKException& e) {
        return e.what();
    }
    return std::string();
}

// What answers() finds: the k-NN rows, then the radius rows.
struct Answers {
    std::vector<std::size_t> idx;
    std::vector<double> dist;
    std::vector<std::vector<std::size_t> > ridx;
    std::vector<std::vector<double> > rdist;
    bool operator==(const Answers& o) const
    {
        return idx == o.idx && dist == o.dist && ridx == o.ridx && rdist == o.rdist;
    }
    bool sameKnn(const Answers& o) const { return idx == o.idx && dist == o.dist; }
};

inline nuvik::nuvik_algorithm_t kind_of(const AnyIndex& index) { return index.getType(); }
inline nuvik::nuvik_algorithm_t kind_of(const nuvik::Index<Dist>& index)
{
    return index.getIndex()->getType();
}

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
    a.idx.assign(kRows * k, 0);
    a.dist.assign(kRows * k, 0);
    nuvik::Matrix<std::size_t> im(a.idx.data(), kRows, k);
    Mat dm(a.dist.data(), kRows, k);
    index.knnSearch(queries, im, dm, k, nuvik::SearchParams(checks));
    if (kind_of(index) != nuvik::INDEX_AUTOTUNED) {
        index.radiusSearch(queries, a.ridx, a.rdist, 0.6f, nuvik::SearchParams(checks));
    }
    return a;
}

// The nodes a k-d tree writes, leaves included.
inline std::size_t node_count(const nuvik::KDTreeSingleIndex<Dist>& tree)
{
    typedef nuvik::KDTreeSingleIndex<Dist>::NodeRef NodeRef;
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

}  // namespace files_fixture

#endif
