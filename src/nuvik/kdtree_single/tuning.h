#ifndef NUVIK_KDTREE_SINGLE_TUNING_H
#define NUVIK_KDTREE_SINGLE_TUNING_H

// The thresholds of the single k-d tree's build and walks, and its unroll
// pragma. Includes nothing of the engine; every file of the kind may use it.

#include <cstddef>

#if defined(__clang__)
#define NUVIK_KD_UNROLL _Pragma("unroll")
#elif defined(__GNUC__)
#define NUVIK_KD_UNROLL _Pragma("GCC unroll 8")
#else
#define NUVIK_KD_UNROLL
#endif

namespace nuvik {
namespace kdtree_single {

// Constants of namespace scope: they bind to references (std::min, std::max)
// with no definition elsewhere.

// Up to this dimension a search keeps its per-dimension cell terms on the stack.
constexpr std::size_t kStackDims = 64;
// Batches of fewer queries, or over trees of fewer bytes of nodes and
// rows, are taken as they come; in a smaller tree only batches of at
// least kOrderedSmallQueries are worth their order.
constexpr std::size_t kOrderedQueries = 256;
constexpr int kOrderedTreeBytes = 64 << 10;
constexpr std::size_t kOrderedSmallQueries = 1024;
constexpr int kLandingPoints = 32;
// Queries whose landing walks are taken together.
constexpr int kLandingGroup = 16;
// Levels a search descends by recursion; deeper ones through an explicit stack.
constexpr int kRecursionLevels = 128;
// Trees of leaves of one point at most this deep are searched in one loop.
constexpr int kOnesLevels = 128;
// A walk over leaves of one point fetches a subtree of at most this many
// points as it enters it.
constexpr int kPrefetchPoints = 64;
// The walk fetches ahead only in a tree of more than this many bytes of
// rows and nodes: a smaller one stays in a core's cache between queries.
constexpr std::size_t kPrefetchBytes = std::size_t(1) << 19;
// Up to this dimension its waiting children carry their cells' terms whole.
constexpr std::size_t kCarriedDims = 4;
// An exact walk over leaves of one point offers the points of a subtree
// of at most this many points from one pass of distances.
constexpr int kScanPoints = 16;
// ... or of at most this many where many points repeat the one beside
// them: copies of a point tie for every query, and the walk puts ties
// in order at less cost than a scan's sort.
constexpr int kRepeatScanPoints = 8;
// Rows looked at for repeats.
constexpr std::size_t kRepeatSample = 4096;
// Leaves sum the distances of points of at most this many dimensions whole.
constexpr std::size_t kWholeDistanceDims = 16;
// With kBucketDims to kWholeDistanceDims coordinates, subtrees of at
// most kBucketPoints points are first looked at as one bucket.
constexpr int kBucketPoints = 8;
constexpr std::size_t kBucketDims = 5;
// Builds of fewer points stay on the calling thread, and subtrees of
// fewer points than this are built by one thread each.
constexpr int kParallelPoints = 4096;
constexpr int kTaskPoints = 1024;
// Nodes of at least this many points and kWideCoords coordinates (and
// n / threads points) are split with every thread; smaller ones are split
// faster by one thread, beside the others.
constexpr int kWidePoints = 16384;
constexpr std::size_t kWideCoords = std::size_t(1) << 20;
// Pieces per thread of each pass over such a node: tasks that idle threads
// take, so that a thread a busy core holds back keeps only one of them.
constexpr int kWidePieces = 4;
constexpr int kTaskNesting = 48;
// Only nodes of many points are worth the look at the clock.
constexpr int kPollPoints = 4096;
// A pass over all points (a copy, the box) looks for an interrupt after
// each run of this many bytes of rows.
constexpr std::size_t kPassBytes = std::size_t(8) << 20;
// Places exchanged per round of a partition.
constexpr int kPairs = 256;
// Subtrees of leaves of one point up to this size are built by recursion.
constexpr int kFewPoints = 8;
// A node's exact ranges come from one pass over its rows (up to kStackDims
// dimensions), up to this dimension with every bound in a register.
constexpr std::size_t kFusedDims = 8;
// Independent running bounds of a pass over one coordinate: each waits
// only for its own last comparison.
constexpr int kRangeChains = 4;

}  // namespace kdtree_single
}  // namespace nuvik

#endif
