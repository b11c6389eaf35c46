#ifndef NUVIK_FOREST_PARALLEL_H
#define NUVIK_FOREST_PARALLEL_H

// The randomized k-d forest's build on several threads: the same trees as
// on one, their nodes and draws prepared on R's thread. Included at the end
// of KDTreeIndex.h, whose members these define; it includes nothing of the
// kind itself.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace nuvik {

// The same tree on several threads. Its 2 count - 1 nodes are taken
// from the pool and its count - 1 draws made first, in pre-order, as
// the one-thread build takes them; then large subtrees are split a
// level at a time, their nodes side by side, and the small subtrees
// left are built whole, each by one worker. Every subtree works on its
// own run of ind, so the order it leaves there is the one-thread order.
//
// `next()` runs on the calling thread while the others build the small
// subtrees: the draws and nodes of the next tree, which come after all
// of this tree's and depend on nothing it does.
template <typename Distance>
template <typename Next>
typename KDTreeIndex<Distance>::NodePtr KDTreeIndex<Distance>::divideTreeParallel(
    int* ind, int count, int threads, const Prepared& source, Next next)
{
    const std::size_t veclen = this->veclen_;
    const std::size_t block = worker_block<DistanceType>(2 * veclen);
    std::vector<DistanceType> stats(block * threads);
    NodePtr root = nullptr;
    std::vector<Pending> large(1, Pending{&root, ind, count, 0, 0});
    std::vector<Pending> split, small;
    while (!large.empty()) {
        split.resize(2 * large.size());
        if (2 * large.size() <= static_cast<std::size_t>(threads)) {
            // Too few to share: one after the other, each scan shared.
            SplitThreads shared(*this, threads);
            for (std::size_t i = 0; i < large.size(); ++i) {
                makeNode(large[i], source, &stats[0], &stats[veclen], split[2 * i],
                         split[2 * i + 1]);
            }
        } else {
            for_each_item(static_cast<int>(large.size()), threads, [&](int i, int worker) {
                DistanceType* mean = &stats[block * worker];
                makeNode(large[i], source, mean, mean + veclen, split[2 * i], split[2 * i + 1]);
            });
        }
        large.clear();
        for (std::size_t i = 0; i < split.size(); ++i) {
            (split[i].count >= kSplitPoints ? large : small).push_back(split[i]);
        }
    }
    std::vector<std::vector<Pending> > stacks(threads);
    for_each_item_after(static_cast<int>(small.size()), threads, next, [&](int i, int worker) {
        DistanceType* mean = &stats[block * worker];
        buildSubtree(small[i], source, mean, mean + veclen, stacks[worker]);
    });
    return root;
}

// The 2 count - 1 nodes of a tree built on several threads, taken from
// the pool, and its count - 1 draws, in pre-order as the one-thread
// build takes them.
template <typename Distance>
void KDTreeIndex<Distance>::prepareTree(int count, Prepared& source)
{
    source.nodes.resize(2 * static_cast<std::size_t>(count) - 1);
    for (std::size_t i = 0; i < source.nodes.size(); ++i) source.nodes[i] = new (pool_) Node();
    source.draws.clear();
    if (this->veclen_ > 0) {
        OnTheFly draws = {*this};
        const int dims = static_cast<int>(this->veclen_);
        const int num = dims < RAND_DIM ? dims : RAND_DIM;
        source.draws.resize(count - 1);
        for (int i = 0; i < count - 1; ++i) source.draws[i] = draws.draw(i, num);
    }
}

// Trees on several threads: the next tree's shuffle and preparation
// are drawn while this one is built, and the shuffle is applied to the
// order this one leaves.
template <typename Distance>
void KDTreeIndex<Distance>::buildTreesParallel(std::vector<int>& ind, int threads)
{
    const int n = static_cast<int>(ind.size());
    Prepared current, following;
    std::vector<int> swaps;
    shuffle(ind);
    prepareTree(n, current);
    for (std::size_t t = 0; t < roots_.size(); ++t) {
        const bool more = t + 1 < roots_.size();
        roots_[t] = divideTreeParallel(ind.data(), n, threads, current, [&] {
            if (!more) return;
            shuffleDraws(n, swaps);
            prepareTree(n, following);
        });
        if (!more) break;
        for (int i = 1; i < n; ++i) std::swap(ind[i], ind[swaps[i]]);
        std::swap(current, following);
    }
}

}  // namespace nuvik

#endif
