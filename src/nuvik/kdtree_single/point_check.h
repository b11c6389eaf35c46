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
// log2(n) + 1 boxes are held at once. With reordering, the walks read the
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
        : tree_(tree), points_(points), removed_(removed), veclen_(tree.veclen_),
          rows_(tree.reorder_ ? tree.reordered_data_.data : nullptr), nonfinite_(false),
          copy_differs_(false), fault_(nullptr), polled_(0) {}

    void run()
    {
        using serialization::require_valid;
        const std::size_t n = tree_.point_order_.size();
        if (n == 0 || veclen_ == 0 || (rows_ == nullptr && points_ == nullptr)) return;
        walk();
        require_valid(!copy_differs_, "the tree-ordered copy differs from the points");
        if (nonfinite_) return;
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

    // An inner node whose subtrees are being walked: whether the first one
    // (the larger) is done and its box held on boxes_.
    struct Frame {
        NodeRef ref;
        bool second;
    };

    bool lowFirst(const NodeRef& ref) const
    {
        const int split = tree_.node(ref).split_;
        return split - ref.first >= ref.last - split;
    }

    void walk()
    {
        std::vector<Frame> frames;
        NodeRef ref = tree_.rootNode();
        for (;;) {
            while (!ref.leaf()) {
                Frame f = {ref, false};
                frames.push_back(f);
                ref = lowFirst(ref) ? tree_.lowChild(ref) : tree_.highChild(ref);
            }
            leafBox(ref.first, ref.last);
            for (;;) {
                if (frames.empty()) return;
                Frame& f = frames.back();
                if (!f.second) {
                    f.second = true;
                    ref = lowFirst(f.ref) ? tree_.highChild(f.ref) : tree_.lowChild(f.ref);
                    break;
                }
                joinChildren(f.ref);
                frames.pop_back();
            }
        }
    }

    // The row the walks read at `place`.
    const ElementType* row(int place) const
    {
        if (rows_ != nullptr) return rows_ + static_cast<std::size_t>(place) * veclen_;
        return points_[tree_.point_order_[place]];
    }

    // Pushes the box of the live points at places [first, last).
    void leafBox(int first, int last)
    {
        const std::size_t veclen = veclen_;
        const std::size_t at = boxes_.size();
        Interval empty = {inf(), -inf()};
        boxes_.resize(at + veclen, empty);
        Interval* box = &boxes_[at];
        bool nan = false;
        for (int i = first; i < last; ++i) {
            const int p = tree_.point_order_[i];
            if (removed_ != nullptr && removed_->test(p)) continue;
            const ElementType* x = row(i);
            if (rows_ != nullptr && points_ != nullptr &&
                std::memcmp(x, points_[p], veclen * sizeof(ElementType)) != 0) {
                copy_differs_ = true;
            }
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

    // The two boxes on top of boxes_ are the children's of the inner node
    // `ref`, in the order walked: its cut is checked against them and they
    // become its box.
    void joinChildren(const NodeRef& ref)
    {
        const std::size_t veclen = veclen_;
        Interval* first = &boxes_[boxes_.size() - 2 * veclen];
        Interval* second = first + veclen;
        const bool low_first = lowFirst(ref);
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
        boxes_.resize(boxes_.size() - veclen);
    }

    // Interrupts are asked for once per many points read.
    void poll(int points)
    {
        polled_ += points;
        if (polled_ < kPollEvery) return;
        polled_ = 0;
        check_interrupt();
    }

    static const int kPollEvery = 1 << 16;

    const Tree<Distance>& tree_;
    ElementType* const* points_;
    const DynamicBitset* removed_;
    std::size_t veclen_;
    const ElementType* rows_;    // the tree-ordered copy the walks read, or null
    std::vector<Interval> boxes_;  // a stack of boxes of veclen_ intervals
    bool nonfinite_;
    bool copy_differs_;
    const char* fault_;          // the first bound that fails, if any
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
