#ifndef NUVIK_KDTREE_SINGLE_POINT_CHECK_H
#define NUVIK_KDTREE_SINGLE_POINT_CHECK_H

// A loaded single k-d tree checked against the points it is loaded over:
// the bounds the walks take on trust from the root box and the cuts, and
// the tree-ordered copy. Never includes the kind's header.

#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "../core/DynamicBitset.h"
#include "../core/dist.h"
#include "../exec/interrupt.h"
#include "../io/serialization.h"
#include "tree_layout.h"

namespace nuvik {
namespace kdtree_single {

// The walks' pruning is exact only if every point lies in the root box,
// every point of an inner node's low child at or below cut_low_ along
// cut_dim_, every point of its high child at or above cut_high_, and
// cut_low_ <= cut_high_ (the walk takes the side nearer the middle as the
// near one). These are checked over the live points (removed ones are
// never offered, and their rows need not be given): a post-order walk
// computes each subtree's box, the larger child first, so that at most
// log2(n) + kSmall boxes are held at once. With reordering, the walks read the
// copy: that is what is checked, and the copy must equal the points where
// the points can be read. One pass over the points, linear in the tree.
//
// A point with a coordinate that is not a number or infinite leaves the
// build's boxes and cuts without meaning (the walks are then not exact
// either): the bounds are not checked over such points.
template <typename Distance>
class PointCheck {
public:
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;
    typedef typename Tree<Distance>::Interval Interval;
    typedef typename Tree<Distance>::NodeRef NodeRef;

    // points: the index's point table, or null when the points cannot be
    // read; removed: the removed positions, or null when none is.
    PointCheck(const Tree<Distance>& tree, ElementType* const* points, const DynamicBitset* removed)
        : tree_(tree), points_(points), removed_(removed), order_(tree.point_order_.data()),
          veclen_(tree.veclen_), rows_(tree.reorder_ ? tree.reordered_data_.data : nullptr),
          top_(0), nonfinite_(false), fault_(nullptr), polled_(0) {}

    void run()
    {
        using serialization::require_valid;
        const std::size_t n = tree_.point_order_.size();
        if (n == 0 || veclen_ == 0 || (rows_ == nullptr && points_ == nullptr)) return;
        if (rows_ != nullptr && points_ != nullptr) {
            require_valid(copyMatches(), "the tree-ordered copy differs from the points");
        }
        walk();
        const Interval* box = boxes_.data();
        for (std::size_t i = 0; i < veclen_; ++i) {
            nonfinite_ = nonfinite_ || box[i].low_ == -inf() || box[i].high_ == inf();
        }
        if (nonfinite_) return;
        for (std::size_t i = 0; i < veclen_ && fault_ == nullptr; ++i) {
            // An empty box (every point removed) asks nothing.
            if (!(tree_.root_bounds_[i].low_ <= box[i].low_ && box[i].high_ <= tree_.root_bounds_[i].high_)) {
                fault_ = "the points lie outside the root box";
            }
        }
        if (fault_ != nullptr) require_valid(false, fault_);
    }

private:
    static DistanceType inf() { return std::numeric_limits<DistanceType>::infinity(); }

    // Subtrees walked in place order (see subtreeBox); rows of the copy's
    // comparison fetched ahead of the one compared.
    static const int kSmall = 64;
    static const int kAhead = 16;
    static const int kPollEvery = 1 << 16;

    // The point table's row at `place`. (Rows are fetched ahead where
    // they are used: a function that only prefetches may be dropped as
    // doing nothing.)
    const ElementType* pointRow(int place) const { return points_[order_[place]]; }

    bool live(int place) const { return removed_ == nullptr || !removed_->test(order_[place]); }

    // Whether every live row of the copy is the point at its place, bit for bit.
    bool copyMatches()
    {
        const int n = static_cast<int>(tree_.point_order_.size());
        const std::size_t bytes = veclen_ * sizeof(ElementType);
        for (int i = 0; i < n; ++i) {
            if (i + kAhead < n) {
                prefetch_row(pointRow(i + kAhead), veclen_);
            }
            if (live(i) && std::memcmp(rows_ + static_cast<std::size_t>(i) * veclen_, points_[order_[i]], bytes) != 0) {
                return false;
            }
            poll(1);
        }
        return true;
    }

    // An inner node whose subtrees are being walked: which is walked first,
    // and whether it is done and its box held on the stack.
    struct Frame {
        NodeRef ref;
        bool low_first;
        bool second;
    };

    bool lowFirst(const NodeRef& ref, bool larger_first) const
    {
        const int split = tree_.node(ref).split_;
        return !larger_first || split - ref.first >= ref.last - split;
    }

    // Pushes the box of the subtree at `root`. Larger child first, so that
    // at most log2(n) + 1 boxes are held; a subtree of at most kSmall
    // points is walked low child first, all its rows and nodes asked for
    // as it is entered: scattered rows then arrive together, which a walk
    // that jumps between subtrees cannot arrange for rows ahead.
    void subtreeBox(const NodeRef& root, bool larger_first, std::vector<Frame>& frames)
    {
        frames.clear();
        NodeRef ref = root;
        for (;;) {
            while (!ref.leaf()) {
                if (larger_first && ref.last - ref.first <= kSmall) break;
                Frame f = {ref, lowFirst(ref, larger_first), false};
                frames.push_back(f);
                ref = f.low_first ? tree_.lowChild(ref) : tree_.highChild(ref);
            }
            if (ref.leaf()) {
                leafBox(ref.first, ref.last);
            } else {
                // Its nodes (side by side with leaves of one point) and its
                // rows, asked for here (see pointRow).
                const int count = ref.last - ref.first;
                if (tree_.leaf_max_size_ == 1) prefetch_row(&tree_.node(ref), static_cast<std::size_t>(count - 1));
                if (rows_ != nullptr) {
                    const ElementType* first = rows_ + static_cast<std::size_t>(ref.first) * veclen_;
                    const std::size_t values = static_cast<std::size_t>(count) * veclen_;
                    prefetch_row(first, values);
                } else {
                    for (int i = ref.first; i < ref.last; ++i) {
                        prefetch_row(pointRow(i), veclen_);
                    }
                }
                subtreeBox(ref, false, small_frames_);
            }
            for (;;) {
                if (frames.empty()) return;
                Frame& f = frames.back();
                if (!f.second) {
                    f.second = true;
                    ref = f.low_first ? tree_.highChild(f.ref) : tree_.lowChild(f.ref);
                    break;
                }
                joinChildren(f.ref, f.low_first);
                frames.pop_back();
            }
        }
    }

    // Pushes the box of the whole tree.
    void walk()
    {
        std::vector<Frame> frames;
        subtreeBox(tree_.rootNode(), true, frames);
    }

    // The row the walks read at `place`.
    const ElementType* row(int place) const
    {
        if (rows_ != nullptr) return rows_ + static_cast<std::size_t>(place) * veclen_;
        return pointRow(place);
    }

    // A new box on top of the stack, empty.
    Interval* pushBox()
    {
        const std::size_t at = top_ * veclen_;
        if (boxes_.size() < at + veclen_) boxes_.resize(2 * (at + veclen_));
        ++top_;
        Interval* box = &boxes_[at];
        for (std::size_t j = 0; j < veclen_; ++j) {
            box[j].low_ = inf();
            box[j].high_ = -inf();
        }
        return box;
    }

    // Pushes the box of the live points at places [first, last).
    void leafBox(int first, int last)
    {
        const std::size_t veclen = veclen_;
        Interval* box = pushBox();
        bool nan = false;
        for (int i = first; i < last; ++i) {
            if (!live(i)) continue;
            const ElementType* x = row(i);
            for (std::size_t j = 0; j < veclen; ++j) {
                const DistanceType v = x[j];
                box[j].low_ = v < box[j].low_ ? v : box[j].low_;
                box[j].high_ = v > box[j].high_ ? v : box[j].high_;
                nan = nan || v != v;
            }
        }
        nonfinite_ = nonfinite_ || nan;
        poll(last - first);
    }

    // The two boxes on top of the stack are the children's of the inner
    // node `ref`, in the order walked: its cut is checked against them and
    // they become its box.
    void joinChildren(const NodeRef& ref, bool low_first)
    {
        const std::size_t veclen = veclen_;
        Interval* first = &boxes_[(top_ - 2) * veclen];
        Interval* second = first + veclen;
        const Interval* low = low_first ? first : second;
        const Interval* high = low_first ? second : first;
        const typename Tree<Distance>::Node& node = tree_.node(ref);
        const int d = node.cut_dim_;
        if (fault_ == nullptr &&
            !(low[d].high_ <= node.cut_low_ && node.cut_high_ <= high[d].low_ && node.cut_low_ <= node.cut_high_)) {
            fault_ = "the points lie on the wrong side of a cut";
        }
        for (std::size_t j = 0; j < veclen; ++j) {
            first[j].low_ = second[j].low_ < first[j].low_ ? second[j].low_ : first[j].low_;
            first[j].high_ = second[j].high_ > first[j].high_ ? second[j].high_ : first[j].high_;
        }
        --top_;
    }

    // Interrupts are asked for once per many points read.
    void poll(int points)
    {
        polled_ += points;
        if (polled_ < kPollEvery) return;
        polled_ = 0;
        check_interrupt();
    }

    const Tree<Distance>& tree_;
    ElementType* const* points_;
    const DynamicBitset* removed_;
    const int* order_;
    std::size_t veclen_;
    const ElementType* rows_;      // the tree-ordered copy the walks read, or null
    std::vector<Frame> small_frames_;
    std::vector<Interval> boxes_;  // a stack of top_ boxes of veclen_ intervals
    std::size_t top_;
    bool nonfinite_;
    const char* fault_;            // the first bound that fails, if any
    int polled_;
};

// Checks the loaded `tree` against the points; `points` null when they
// cannot be read, `removed` null when no point is removed.
template <typename Distance>
void checkAgainstPoints(const Tree<Distance>& tree, typename Distance::ElementType* const* points,
                        const DynamicBitset* removed)
{
    PointCheck<Distance>(tree, points, removed).run();
}

}  // namespace kdtree_single
}  // namespace nuvik

#endif
