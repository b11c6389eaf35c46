#ifndef NUVIK_KDTREE_SINGLE_PARALLEL_BUILD_H
#define NUVIK_KDTREE_SINGLE_PARALLEL_BUILD_H

// The build of a single k-d tree: a Tree written from the point table, on
// one thread or on all of them. The top build file: includes
// subtree_builder.h below it, never a walk file or the kind's header.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "../core/Matrix.h"
#include "../core/allocator.h"
#include "../core/general.h"
#include "../exec/interrupt.h"
#include "../exec/parallel.h"
#include "build_state.h"
#include "subtree_builder.h"
#include "tree_layout.h"
#include "tuning.h"

namespace nuvik {
namespace kdtree_single {

// Writes `tree` (its settings and dimension set) over n points of the point
// table, with the threads of `cores`; the points end up referring to the
// reordered rows where the build puts them there.
template <typename Distance>
class Builder {
public:
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;
    typedef typename Tree<Distance>::Interval Interval;
    typedef typename Tree<Distance>::Node Node;
    typedef typename Tree<Distance>::NodeVector NodeVector;
    typedef typename Tree<Distance>::IntVector IntVector;

    Builder(Tree<Distance>& tree, ElementType** points, std::size_t n, int cores)
        : tree_(tree), n_(n), veclen_(tree.veclen_), cores_(cores),
          pass_threads_(passThreads(n, cores)), passes_(points, n, tree.veclen_, pass_threads_) {}

    // Builds the tree over the points, in the adopted block `own_rows` (of
    // `own_count` rows, or null) where it holds them in position order.
    // `keep_rows`: the points end up referring to the block the build put
    // in tree order, and it is returned for the index to own (own_rows
    // itself when the build was made there; otherwise the caller frees
    // own_rows, which nothing refers to then). Otherwise null is returned.
    ElementType* build(ElementType* own_rows, std::size_t own_count, bool keep_rows)
    {
        const std::size_t n = n_;
        const std::size_t veclen = veclen_;
        NUVIK_CHECK(n <= static_cast<std::size_t>(INT_MAX));
        const int threads = pass_threads_;
        const long long count = static_cast<long long>(n);
        reserve_large(tree_.point_order_, n);
        tree_.point_order_.resize(n);
        int* order = tree_.point_order_.data();
        parallel_for(count, threads, [order](long long i) { order[i] = static_cast<int>(i); });

        // An empty dataset gives an empty tree: nothing is read and every
        // search returns at once.
        if (n == 0) {
            tree_.root_bounds_.clear();
            return nullptr;
        }

        // The rows in the order of point_order_: every swap there is made
        // here too, so that the scans of a node read contiguous rows and the
        // finished block is the reordered copy. An adopted block in position
        // order is used where it is; otherwise the rows are copied.
        const bool in_place = own_rows != nullptr && own_count == n && passes_.pointsInBlock(own_rows);
        const bool keep = in_place || keep_rows;
        ElementType* rows = in_place ? own_rows : new ElementType[n * veclen];
        if (!in_place) advise_huge_pages(rows, n * veclen * sizeof(ElementType));
        try {
            if (!in_place) passes_.copyRows(rows);
            const bool has_nan = passes_.computeBoundingBox(rows, tree_.root_bounds_);
            const std::size_t slots = static_cast<std::size_t>(tree_.reservedSlots(static_cast<int>(n)));
            reserve_large(tree_.nodes_, slots);
            tree_.nodes_.resize(slots);
            tree_.high_child_.clear();
            BuildState<Distance> state(rows, tree_.point_order_.data(), tree_.nodes_.data(), veclen, tree_.leafLimit(), has_nan);
            tree_.max_depth_ = buildTree(state, static_cast<int>(n));
            if (tree_.leaf_max_size_ != 1) compactNodes();
        } catch (...) {
            // Rows and places moved together, so the points stay where they are found.
            if (in_place) {
                passes_.pointIntoRows(rows, tree_.point_order_.data());
            } else {
                delete[] rows;
            }
            tree_.nodes_ = NodeVector();
            tree_.high_child_ = IntVector();
            tree_.max_depth_ = 0;
            throw;
        }
        if (keep) passes_.pointIntoRows(rows, tree_.point_order_.data());
        if (tree_.reorder_) tree_.reordered_data_ = Matrix<ElementType>(rows, n, veclen);
        tree_.has_tree_ = true;
        if (keep) return rows;
        if (!tree_.reorder_) delete[] rows;
        return nullptr;
    }

private:
    // Builds the tree over all n places; returns its depth. On several
    // threads the largest nodes are split first, each with every thread on
    // each pass over its rows; then the subtrees below them are split as
    // tasks, and every subtree of at most task_points points is built by one
    // worker. The same splits in the same places: the same tree as on one
    // thread.
    int buildTree(BuildState<Distance>& state, int n)
    {
        const int threads = thread_request(cores_);
        if (threads <= 1 || n < kParallelPoints) {
            SubtreeBuilder<Distance> builder(tree_, state);
            builder.build(0, n, 0, tree_.root_bounds_.data(), 0);
            return builder.maxDepth();
        }
        state.parallel = true;
        state.threads = threads;
        state.task_points = std::max(kTaskPoints, n / (8 * threads));
        Workers workers;
        for (int t = 0; t < threads; ++t) workers.emplace_back(new SubtreeBuilder<Distance>(tree_, state, t == 0));

        // The calling thread splits the largest nodes, the threads sharing
        // the pieces of each pass; then the subtrees below them are shared
        // out as tasks. All in one job, so the threads wake once.
        std::vector<WideNode> wide;
        std::vector<Subtree> roots;
        Team team;
        buildSubtrees(state, workers, roots, threads, team, [&]() {
            state.team = &team;
            try {
                splitWide(state, *workers[0], n, threads, wide, roots);
            } catch (Interrupted&) {
                state.interrupted = true;
                state.stop = true;
            } catch (...) {
                stopBuild(state);
            }
            state.team = nullptr;
        });
        if (state.failed) std::rethrow_exception(state.failure);
        if (state.interrupted) throw_interrupted();

        // The nodes split first are finished last, children before parents.
        for (std::size_t i = wide.size(); i-- > 0;) {
            const WideNode& w = wide[i];
            workers[0]->finishNode(state.nodes[w.slot], w.cut_dim, w.children.data(),
                                   w.children.data() + state.veclen, w.box);
        }
        int depth = 0;
        for (std::size_t t = 0; t < workers.size(); ++t) depth = std::max(depth, workers[t]->maxDepth());
        return depth;
    }

    // A subtree still to build: places [first, last), its root's slot and
    // depth, and its box (in, then out).
    struct Subtree {
        int first, last, slot, depth;
        Interval* box;
    };

    // A node split with every thread; children holds its children's boxes.
    struct WideNode {
        int slot, cut_dim;
        Interval* box;
        std::vector<Interval> children;
    };

    // Splits, on the calling thread with a task per piece of every pass,
    // each node of at least n / threads points and kWideCoords coordinates
    // (and not on NaN); the subtrees below them go to `roots`.
    void splitWide(BuildState<Distance>& state, SubtreeBuilder<Distance>& builder, int n, int threads,
                   std::vector<WideNode>& wide, std::vector<Subtree>& roots)
    {
        const std::size_t veclen = state.veclen;
        const int wide_points = std::max({kWidePoints, n / threads,
                                          static_cast<int>(kWideCoords / std::max<std::size_t>(veclen, 1))});
        Subtree root = {0, n, 0, 0, tree_.root_bounds_.data()};
        std::vector<Subtree> todo(1, root);
        while (!todo.empty()) {
            const Subtree t = todo.back();
            todo.pop_back();
            const int count = t.last - t.first;
            if (state.has_nan || count < wide_points || count <= state.leaf_limit) {
                roots.push_back(t);
                continue;
            }
            check_interrupt();
            int m, cut_dim;
            DistanceType cut_val;
            builder.middleSplit(t.first, count, t.box, m, cut_dim, cut_val, kWidePieces * threads);
            state.nodes[t.slot].cut_dim_ = cut_dim;
            state.nodes[t.slot].split_ = t.first + m;
            WideNode w;
            w.slot = t.slot;
            w.cut_dim = cut_dim;
            w.box = t.box;
            w.children.resize(2 * veclen);
            std::copy(t.box, t.box + veclen, w.children.begin());
            std::copy(t.box, t.box + veclen, w.children.begin() + veclen);
            w.children[cut_dim].high_ = cut_val;
            w.children[veclen + cut_dim].low_ = cut_val;
            wide.push_back(std::move(w));
            Interval* low = wide.back().children.data();
            Subtree high_child = {t.first + m, t.last, t.slot + 1 + tree_.reservedSlots(m), t.depth + 1, low + veclen};
            Subtree low_child = {t.first, t.first + m, t.slot + 1, t.depth + 1, low};
            todo.push_back(high_child);
            todo.push_back(low_child);
        }
    }

    typedef std::vector<std::unique_ptr<SubtreeBuilder<Distance> > > Workers;

    // A node split by a task whose children are still being built: their
    // boxes, and how many of them are left; the last to finish finishes it.
    struct Pending {
        Pending(int s, int d, std::size_t veclen, Interval* b, Pending* p, int nest)
            : slot(s), cut_dim(d), children(2 * veclen), box(b), parent(p), nesting(nest), left(2) {}
        int slot, cut_dim;
        std::vector<Interval> children;
        Interval* box;
        Pending* parent;
        int nesting;
        std::atomic<int> left;
    };

    // A subtree for a task: places [first, last), its root's slot and
    // depth, its box (in, then out), the node waiting for it (or null).
    struct Task {
        int first, last, slot, depth, nesting;
        Interval* box;
        Pending* parent;
    };

    // The subtrees below the wide nodes, as tasks the threads take from a
    // shared stack, once the calling thread has run `opening` (which
    // finds them, with the others serving `team`): a task splits its subtree, leaves the high child on the
    // stack and goes on with the low one, until the subtree is small (or
    // kTaskNesting such splits lie above it: a chain of lopsided splits
    // keeps no more than that waiting), and builds that whole. A thread
    // that a busy core holds back keeps only the task it has. Failures are
    // kept for the calling thread, which also looks for interrupts.
    template <typename Opening>
    void buildSubtrees(BuildState<Distance>& state, Workers& workers, const std::vector<Subtree>& roots,
                       int threads, Team& team, Opening opening)
    {
        std::mutex mutex;
        std::condition_variable more;
        std::vector<Task> stack;
        std::deque<Pending> pending;
        long long outstanding = 0;
        // Worker 0, within the job.
        const auto start = [&]() {
            opening();
            if (state.stop.load()) return;
            try {
                std::lock_guard<std::mutex> lock(mutex);
                for (std::size_t r = roots.size(); r-- > 0;) {
                    const Subtree& t = roots[r];
                    const Task task = {t.first, t.last, t.slot, t.depth, 0, t.box, nullptr};
                    stack.push_back(task);
                }
                outstanding = static_cast<long long>(roots.size());
            } catch (...) {
                stopBuild(state);
            }
        };
        const auto take = [&](int worker, Task& task) {
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                if (state.stop.load()) return false;
                if (!stack.empty()) {
                    task = stack.back();
                    stack.pop_back();
                    return true;
                }
                if (outstanding == 0) return false;
                more.wait_for(lock, std::chrono::milliseconds(10));
                if (worker == 0) {
                    lock.unlock();
                    if (interrupt_requested()) {
                        state.interrupted = true;
                        state.stop = true;
                    }
                    lock.lock();
                }
            }
        };
        run_shared(threads, [&](int worker) {
            if (worker == 0) {
                start();
                team.finish();
            } else {
                team.serve();
            }
            SubtreeBuilder<Distance>& builder = *workers[worker];
            Task task;
            while (take(worker, task)) {
                try {
                    runTask(state, builder, task, mutex, more, stack, pending, outstanding);
                } catch (BuildStopped&) {
                    return;
                } catch (...) {
                    stopBuild(state);
                    std::lock_guard<std::mutex> lock(mutex);
                    more.notify_all();
                    return;
                }
                std::lock_guard<std::mutex> lock(mutex);
                if (--outstanding == 0) more.notify_all();
            }
        }, std::function<void()>());
    }

    // One task: its chain of splits, the subtree left at its end built
    // whole, and the waiting nodes that this completes finished.
    void runTask(BuildState<Distance>& state, SubtreeBuilder<Distance>& builder, Task task, std::mutex& mutex,
                 std::condition_variable& more, std::vector<Task>& stack, std::deque<Pending>& pending,
                 long long& outstanding)
    {
        const std::size_t veclen = state.veclen;
        while (task.last - task.first > state.task_points && task.last - task.first > state.leaf_limit &&
               task.nesting < kTaskNesting) {
            builder.poll(task.last - task.first);
            int m = 0, cut_dim = 0;
            DistanceType cut_val;
            builder.middleSplit(task.first, task.last - task.first, task.box, m, cut_dim, cut_val);
            state.nodes[task.slot].cut_dim_ = cut_dim;
            state.nodes[task.slot].split_ = task.first + m;
            Pending* node;
            {
                std::lock_guard<std::mutex> lock(mutex);
                pending.emplace_back(task.slot, cut_dim, veclen, task.box, task.parent, task.nesting);
                node = &pending.back();
            }
            Interval* low = node->children.data();
            Interval* high = low + veclen;
            std::copy(task.box, task.box + veclen, low);
            std::copy(task.box, task.box + veclen, high);
            low[cut_dim].high_ = cut_val;
            high[cut_dim].low_ = cut_val;
            const int split = task.first + m;
            const Task high_task = {split, task.last, task.slot + 1 + tree_.reservedSlots(m), task.depth + 1,
                                    task.nesting + 1, high, node};
            {
                std::lock_guard<std::mutex> lock(mutex);
                stack.push_back(high_task);
                ++outstanding;
            }
            more.notify_one();
            const Task low_task = {task.first, split, task.slot + 1, task.depth + 1, task.nesting + 1, low, node};
            task = low_task;
        }
        builder.build(task.first, task.last, task.slot, task.box, task.depth);
        for (Pending* p = task.parent; p != nullptr && p->left.fetch_sub(1, std::memory_order_acq_rel) == 1;
             p = p->parent) {
            builder.finishNode(state.nodes[p->slot], p->cut_dim, p->children.data(),
                               p->children.data() + veclen, p->box);
        }
    }

    static void stopBuild(BuildState<Distance>& state)
    {
        {
            std::lock_guard<std::mutex> lock(failure_mutex_);
            if (!state.failed) {
                state.failed = true;
                state.failure = std::current_exception();
            }
        }
        state.stop = true;
    }

    // With leaves of more than one point the build leaves unused slots
    // behind smaller subtrees: the nodes move to consecutive slots, in the
    // same pre-order, and each records where its high child went.
    void compactNodes()
    {
        struct Pending {
            int slot, first, last, parent;
        };
        const int n = static_cast<int>(tree_.point_order_.size());
        const int limit = tree_.leafLimit();
        IntVector high(0);
        std::vector<Pending> todo;
        if (n > limit) {
            Pending root = {0, 0, n, -1};
            todo.push_back(root);
        }
        int next = 0;
        while (!todo.empty()) {
            const Pending p = todo.back();
            todo.pop_back();
            const Node node = tree_.nodes_[p.slot];
            const int at = next++;
            tree_.nodes_[at] = node;  // at <= p.slot: pre-order follows the slots
            high.push_back(-1);
            if (p.parent >= 0) high[p.parent] = at;
            const int split = node.split_;
            if (p.last - split > limit) {
                Pending h = {p.slot + 1 + tree_.reservedSlots(split - p.first), split, p.last, at};
                todo.push_back(h);
            }
            if (split - p.first > limit) {
                Pending l = {p.slot + 1, p.first, split, -1};
                todo.push_back(l);
            }
        }
        tree_.nodes_.resize(static_cast<std::size_t>(next));
        NodeVector(tree_.nodes_).swap(tree_.nodes_);
        tree_.high_child_.swap(high);
    }

    Tree<Distance>& tree_;
    std::size_t n_;
    std::size_t veclen_;
    int cores_;
    int pass_threads_;
    RowPasses<Distance> passes_;
    static std::mutex failure_mutex_;
};

template <typename Distance>
std::mutex Builder<Distance>::failure_mutex_;

}  // namespace kdtree_single
}  // namespace nuvik

#endif
