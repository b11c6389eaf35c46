// Coverage-guided fuzzing of the index file loader (`make fuzz`). Each input
// is loaded as a saved index of the kind its header names, over the points
// of the engine tests' fixtures, as the facade would (and one that starts as
// a k-means tree's also as a composite), by a squared Euclidean reader and
// by one of the distance its header records; an input must either be refused
// with a NUVIKException or give an index whose searches answer soundly. Anything else aborts, and so does every fault the sanitizers see.

#include "tests/test-files.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace files_fixture;

template <typename D = Dist>
static void expect_sound(nuvik::nuvik_algorithm_t kind, const std::uint8_t* data, std::size_t size,
                         const Mat& given, D distance = D())
{
    FILE* f = stream_of(data, size);
    LoadResult r = load_and_search(kind, f, given, CHECK_UNLESS_COPY, distance);
    std::fclose(f);
    if (!r.fault.empty()) {
        std::fprintf(stderr, "unsound index: %s\n", r.fault.c_str());
        std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static std::vector<double> kept = saved_points();
    static const Mat given(kept.data(), kept.size() / kCols, kCols);
    std::int32_t kind = nuvik::INDEX_LINEAR;
    if (size >= 40) std::memcpy(&kind, data + 36, sizeof(kind));
    expect_sound(static_cast<nuvik::nuvik_algorithm_t>(kind), data, size, given);
    // A composite's file starts as its k-means tree's: such a file is
    // loaded as a composite as well.
    if (kind == nuvik::INDEX_KMEANS) expect_sound(nuvik::INDEX_COMPOSITE, data, size, given);
    // The reader of the distance the header records, when it is one.
    std::int32_t distance = nuvik::DISTANCE_L2;
    if (size >= 32) std::memcpy(&distance, data + 28, sizeof(distance));
    if (distance == nuvik::DISTANCE_MANHATTAN) {
        expect_sound(static_cast<nuvik::nuvik_algorithm_t>(kind), data, size, given, nuvik::L1<double>());
    } else if (distance != nuvik::DISTANCE_L2 && nuvik::distance_name(distance) != nullptr) {
        const nuvik::L2<double> tagged(static_cast<nuvik::nuvik_distance_t>(distance));
        expect_sound(static_cast<nuvik::nuvik_algorithm_t>(kind), data, size, given, tagged);
    }
    return 0;
}
