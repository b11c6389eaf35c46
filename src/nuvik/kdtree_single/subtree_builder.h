#ifndef NUVIK_KDTREE_SINGLE_SUBTREE_BUILDER_H
#define NUVIK_KDTREE_SINGLE_SUBTREE_BUILDER_H

// One worker of a single k-d tree's build: the cut of a node and the build
// of whole subtrees. A build file: includes partition.h below it, never a
// walk file or the kind's header.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "../core/general.h"
#include "../exec/interrupt.h"
#include "../exec/parallel.h"
#include "../exec/progress.h"
#include "partition.h"
#include "tree_layout.h"
#include "tuning.h"

namespace nuvik {
namespace kdtree_single {

// Builds subtrees on one thread, depth-first through an explicit stack,
// so that no point set can exhaust the call stack.
template <typename Distance>
class SubtreeBuilder : public Partition<Distance> {
public:
    typedef Partition<Distance> Base;
    typedef typename Distance::ElementType ElementType;
    typedef typename Distance::ResultType DistanceType;
    typedef typename Tree<Distance>::Interval Interval;
    typedef typename Tree<Distance>::Node Node;

    // caller: the builder of the calling thread, the one that looks for
    // interrupts.
    SubtreeBuilder(const Tree<Distance>& tree, BuildState<Distance>& state, bool caller = true)
        : Base(state), tree_(tree), max_depth_(0), caller_(caller) {}

    int maxDepth() const { return max_depth_; }

    // Fills the subtree over places [first, last) whose root takes `slot`
    // and lies `depth` inner nodes below the tree's root. box holds the
    // root's (approximate) box on entry and its points' exact box on return.
    void build(int first, int last, int slot, Interval* box, int depth)
    {
        const std::size_t veclen = s_.veclen;
        boxes_.resize(veclen);
        few_.resize(2 * veclen * kFewPoints);
        std::copy(box, box + veclen, boxes_.begin());
        frames_.clear();
        // Below the node whose frame is frames_[same_height] every row is
        // same_ (rows that compare equal in every coordinate, none 0, are
        // the same bits).
        const std::size_t none = std::numeric_limits<std::size_t>::max();
        std::size_t same_height = none;
        same_.resize(veclen);
        int f = first, l = last, s = slot;
        std::size_t off = 0;  // the current node's box
        for (;;) {
            int finished = 0;  // the levels of inner nodes of the current node, finished at once
            while (l - f > s_.leaf_limit) {
                if (l - f <= kFewPoints && s_.leaf_limit == 1) {
                    finished = splitFew(f, l - f, s, boxes_.data() + off, 0);
                    break;
                }
                poll(l - f);
                int m, cut_dim;
                DistanceType cut_val;
                if (same_height == none) {
                    bool found = false;
                    middleSplit(f, l - f, boxes_.data() + off, m, cut_dim, cut_val, 1, nullptr, &found);
                    if (found) {
                        same_height = frames_.size();
                        std::copy(row(f), row(f) + veclen, same_.begin());
                    }
                } else {
                    middleSplit(f, l - f, boxes_.data() + off, m, cut_dim, cut_val, 1, same_.data());
                }
                s_.nodes[s].cut_dim_ = cut_dim;
                s_.nodes[s].split_ = f + m;
                // The children's boxes of a node at stack height h.
                const std::size_t child_off = veclen + 2 * veclen * frames_.size();
                if (boxes_.size() < child_off + 2 * veclen) boxes_.resize(child_off + 2 * veclen);
                std::copy(boxes_.data() + off, boxes_.data() + off + veclen, boxes_.data() + child_off);
                boxes_[child_off + cut_dim].high_ = cut_val;
                Frame frame = {f, l, s, cut_dim, cut_val, off, child_off, false};
                frames_.push_back(frame);
                l = f + m;
                s = s + 1;
                off = child_off;
            }
            if (finished == 0) leafBox(f, l, boxes_.data() + off);
            placed_.add(l - f);
            max_depth_ = std::max(max_depth_, depth + static_cast<int>(frames_.size()) + finished);
            for (;;) {
                if (frames_.empty()) {
                    std::copy(boxes_.begin(), boxes_.begin() + veclen, box);
                    placed_.flush();
                    return;
                }
                Frame& fr = frames_.back();
                Interval* low = boxes_.data() + fr.child_off;
                Interval* high = low + veclen;
                const int split = s_.nodes[fr.slot].split_;
                if (!fr.high_done) {
                    // The low child is done; the high one starts from the node's box.
                    fr.high_done = true;
                    std::copy(boxes_.data() + fr.off, boxes_.data() + fr.off + veclen, high);
                    high[fr.cut_dim].low_ = fr.cut_val;
                    f = split;
                    l = fr.last;
                    s = fr.slot + 1 + tree_.reservedSlots(split - fr.first);
                    off = fr.child_off + veclen;
                    break;
                }
                finishNode(s_.nodes[fr.slot], fr.cut_dim, low, high, boxes_.data() + fr.off);
                frames_.pop_back();
                if (frames_.size() <= same_height) same_height = none;
            }
        }
    }

    // The extreme coordinates of the children along the cut and the
    // node's exact box, the union of theirs.
    void finishNode(Node& node, int cut_dim, const Interval* low, const Interval* high,
                    Interval* box) const
    {
        node.cut_low_ = low[cut_dim].high_;
        node.cut_high_ = high[cut_dim].low_;
        for (std::size_t i = 0; i < s_.veclen; ++i) {
            box[i].low_ = std::min(low[i].low_, high[i].low_);
            box[i].high_ = std::max(low[i].high_, high[i].high_);
        }
    }

    // Interrupts are asked for on the calling thread only; the other
    // workers of a parallel build stop once the build is stopping.
    void poll(int count)
    {
        if (count < kPollPoints) return;
        if (!s_.parallel) {
            check_interrupt();
            return;
        }
        if (caller_ && interrupt_requested()) {
            s_.interrupted = true;
            s_.stop = true;
        }
        if (s_.stop.load(std::memory_order_relaxed)) throw BuildStopped();
    }

    // The widest dimension of the (approximate) box, corrected by exact
    // ranges where a box span could still beat the best exact span; cut
    // at the middle of that range, split offset kept between the two
    // partition limits.
    // With pieces > 1 (NaN-free rows only, in a parallel region) every
    // pass over the rows is cut into that many tasks, with the same outcome.
    //
    // same: where not null, every row of the node is this point (no
    // pass over the rows is needed: every range is the point, and
    // nothing lies on either side of the cut). same_found: where not
    // null, set to whether the pass over the rows found them all one
    // point (no coordinate 0, whose two signs compare equal).
    void middleSplit(int first, int count, const Interval* bbox, int& index, int& cutfeat,
                     DistanceType& cutval, int pieces = 1, const ElementType* same = nullptr,
                     bool* same_found = nullptr)
    {
        chooseCut(first, count, bbox, cutfeat, cutval, pieces, same, same_found);
        if (same_found != nullptr && *same_found) same = row(first);
        int lim1, lim2;
        if (same != nullptr && cutval == same[cutfeat]) {
            lim1 = 0;
            lim2 = count;
        } else {
            partitionByCut(first, count, cutfeat, cutval, lim1, lim2, pieces);
        }

        // By selections: which case holds is a toss-up.
        const int half = count / 2;
        index = lim1 > half ? lim1 : (lim2 < half ? lim2 : half);

        NUVIK_CHECK_MSG(index > 0 && index < count, "2");
    }

private:
    const Tree<Distance>& tree_;  // for the slots of subtrees

    // The cut of middleSplit: its dimension and value.
    void chooseCut(int first, int count, const Interval* bbox, int& cutfeat,
                   DistanceType& cutval, int pieces, const ElementType* same = nullptr,
                   bool* same_found = nullptr)
    {
        const int veclen = static_cast<int>(s_.veclen);
        // Selections, not branches: the widest dimension is a toss-up.
        DistanceType max_span = bbox[0].high_ - bbox[0].low_;
        cutfeat = 0;
        for (int i = 1; i < veclen; ++i) {
            const DistanceType span = bbox[i].high_ - bbox[i].low_;
            const bool wider = span > max_span;
            max_span = wider ? span : max_span;
            cutfeat = wider ? i : cutfeat;
        }
        const int box_choice = cutfeat;

        // Few dimensions: every exact range from one pass over the rows
        // (a range nobody asks for changes nothing). The box's choice
        // never beats its own exact span, so every dimension takes the
        // same test, in order.
        // So do up to kStackDims dimensions: each pass of a row's
        // coordinates reads all its cache lines anyway.
        DistanceType lows[kStackDims], highs[kStackDims];
        const bool fused = s_.veclen <= kStackDims;
        if (fused) {
            if (same != nullptr) {
                for (int i = 0; i < veclen; ++i) lows[i] = highs[i] = same[i];
            } else if (s_.veclen <= kFusedDims) {
                allRanges(first, count, lows, highs, pieces);
            } else if (pieces > 1) {
                sharedRanges(first, count, s_.veclen, lows, highs, pieces,
                             [this](int f, int c, DistanceType* lo, DistanceType* hi) {
                                 rowRanges(f, c, lo, hi);
                             });
            } else {
                rowRanges(first, count, lows, highs);
            }
            if (same_found != nullptr) {
                bool one = !s_.has_nan;
                for (int i = 0; i < veclen; ++i) one = one && lows[i] == highs[i] && lows[i] != 0;
                *same_found = one;
            }
            DistanceType low = lows[box_choice], high = highs[box_choice];
            max_span = high - low;
            for (int i = 0; i < veclen; ++i) {
                const DistanceType span = highs[i] - lows[i];
                const bool wider = bbox[i].high_ - bbox[i].low_ > max_span && span > max_span;
                max_span = wider ? span : max_span;
                cutfeat = wider ? i : cutfeat;
                low = wider ? lows[i] : low;
                high = wider ? highs[i] : high;
            }
            cutval = middle(low, high);
            return;
        }

        DistanceType min_elem, max_elem;
        exactRange(first, count, cutfeat, fused, lows, highs, min_elem, max_elem, pieces);
        cutval = middle(min_elem, max_elem);
        max_span = max_elem - min_elem;

        for (int i = 0; i < veclen; ++i) {
            if (i == box_choice) continue;
            DistanceType span = bbox[i].high_ - bbox[i].low_;
            if (span > max_span) {
                exactRange(first, count, i, fused, lows, highs, min_elem, max_elem, pieces);
                span = max_elem - min_elem;
                if (span > max_span) {
                    max_span = span;
                    cutfeat = i;
                    cutval = middle(min_elem, max_elem);
                }
            }
        }
    }

    // A node of two points over leaves of one point, split and finished
    // at once: middleSplit then puts the point with the larger cut
    // coordinate second (no NaN about), and the leaves' boxes are their
    // points. box is the node's approximate box on entry and its exact
    // box on return. False, with nothing changed, where that does not hold.
    bool splitPair(int first, int slot, Interval* box)
    {
        if (s_.has_nan || s_.leaf_limit != 1) return false;
        int cut_dim;
        DistanceType cut_val;
        chooseCut(first, 2, box, cut_dim, cut_val, 1);
        if (cut_val != cut_val) return false;
        orderPair(first, cut_dim);
        const ElementType* low = row(first);
        const ElementType* high = row(first + 1);
        Node& node = s_.nodes[slot];
        node.cut_dim_ = cut_dim;
        node.split_ = first + 1;
        node.cut_low_ = low[cut_dim];
        node.cut_high_ = high[cut_dim];
        for (std::size_t i = 0; i < s_.veclen; ++i) {
            box[i].low_ = std::min<DistanceType>(low[i], high[i]);
            box[i].high_ = std::max<DistanceType>(low[i], high[i]);
        }
        return true;
    }

    // A subtree of at most kFewPoints points (at least two) over leaves
    // of one point, split and finished by recursion, as deep as it has
    // points at most: the same splits, low child first, and the same
    // boxes as the general path. box as for splitPair; returns the
    // subtree's levels of inner nodes. `level` picks the children's
    // boxes in few_.
    int splitFew(int first, int count, int slot, Interval* box, int level)
    {
        if (count == 2 && splitPair(first, slot, box)) return 1;
        const std::size_t veclen = s_.veclen;
        int m, cut_dim;
        DistanceType cut_val;
        middleSplit(first, count, box, m, cut_dim, cut_val);
        Node& node = s_.nodes[slot];
        node.cut_dim_ = cut_dim;
        node.split_ = first + m;
        Interval* low = few_.data() + 2 * veclen * static_cast<std::size_t>(level);
        Interval* high = low + veclen;
        std::copy(box, box + veclen, low);
        low[cut_dim].high_ = cut_val;
        int height = 0;
        if (m == 1) leafBox(first, first + 1, low);
        else height = splitFew(first, m, slot + 1, low, level + 1);
        std::copy(box, box + veclen, high);
        high[cut_dim].low_ = cut_val;
        if (count - m == 1) leafBox(first + m, first + count, high);
        else height = std::max(height, splitFew(first + m, count - m, slot + 1 + tree_.reservedSlots(m), high, level + 1));
        finishNode(node, cut_dim, low, high, box);
        return height + 1;
    }

    struct Frame {
        int first, last, slot, cut_dim;
        DistanceType cut_val;
        std::size_t off, child_off;  // the node's box, its children's boxes
        bool high_done;
    };

    // Exact minimum and maximum of dimension dim over count rows (count >= 1),
    // as one scan in order that replaces a bound only by a strictly smaller
    // (larger) coordinate gives them: the first row's coordinate where it is
    // NaN, otherwise the first coordinate equal to the bound. The scan runs
    // kRangeChains bounds side by side, each from the first row; values
    // that compare equal have the same bits except the two zeros, so only a
    // bound of zero is looked up again in order.
    void coordinateRange(int first, int count, int dim, DistanceType& min_elem,
                         DistanceType& max_elem) const
    {
        const std::size_t stride = s_.veclen;
        const ElementType* x = row(first) + dim;
        DistanceType lo[kRangeChains], hi[kRangeChains];
        for (int c = 0; c < kRangeChains; ++c) lo[c] = hi[c] = x[0];
        int i = 1;
        for (; i + kRangeChains <= count; i += kRangeChains) {
            const ElementType* p = x + static_cast<std::size_t>(i) * stride;
            NUVIK_KD_UNROLL
            for (int c = 0; c < kRangeChains; ++c) {
                const DistanceType val = p[static_cast<std::size_t>(c) * stride];
                lo[c] = val < lo[c] ? val : lo[c];
                hi[c] = val > hi[c] ? val : hi[c];
            }
        }
        for (; i < count; ++i) {
            const DistanceType val = x[static_cast<std::size_t>(i) * stride];
            lo[0] = val < lo[0] ? val : lo[0];
            hi[0] = val > hi[0] ? val : hi[0];
        }
        min_elem = lo[0];
        max_elem = hi[0];
        for (int c = 1; c < kRangeChains; ++c) {
            if (lo[c] < min_elem) min_elem = lo[c];
            if (hi[c] > max_elem) max_elem = hi[c];
        }
        if (min_elem == 0) min_elem = firstZero(x, stride);
        if (max_elem == 0) max_elem = firstZero(x, stride);
    }

    // The first of coordinates `stride` apart that is a zero (one is).
    static DistanceType firstZero(const ElementType* x, std::size_t stride)
    {
        while (*x != 0) x += stride;
        return *x;
    }

    // The ranges of count rows from `first` in pieces: a run of rows
    // each, joined in order, so that each bound is again the first row's
    // to reach it (no NaN about).
    template <typename Range>
    void sharedRanges(int first, int count, std::size_t dims, DistanceType* lows,
                      DistanceType* highs, int pieces, Range range) const
    {
        std::vector<DistanceType> lo(static_cast<std::size_t>(pieces) * dims);
        std::vector<DistanceType> hi(lo.size());
        eachPiece(pieces, [&](int t) {
            const int a = piece(count, t, pieces), b = piece(count, t + 1, pieces);
            range(first + a, b - a, &lo[t * dims], &hi[t * dims]);
        });
        std::copy(lo.begin(), lo.begin() + dims, lows);
        std::copy(hi.begin(), hi.begin() + dims, highs);
        for (int t = 1; t < pieces; ++t) {
            for (std::size_t j = 0; j < dims; ++j) {
                if (lo[t * dims + j] < lows[j]) lows[j] = lo[t * dims + j];
                if (hi[t * dims + j] > highs[j]) highs[j] = hi[t * dims + j];
            }
        }
    }

    // coordinateRange of every dimension at once (veclen <= kFusedDims).
    void allRanges(int first, int count, DistanceType* lows, DistanceType* highs,
                   int pieces = 1) const
    {
        if (pieces > 1) {
            sharedRanges(first, count, s_.veclen, lows, highs, pieces,
                         [this](int f, int c, DistanceType* lo, DistanceType* hi) {
                             allRanges(f, c, lo, hi);
                         });
            return;
        }
        const ElementType* p = row(first);
        switch (s_.veclen) {
        case 1: rangesOf<1>(p, count, lows, highs); break;
        case 2: rangesOf<2>(p, count, lows, highs); break;
        case 3: rangesOf<3>(p, count, lows, highs); break;
        case 4: rangesOf<4>(p, count, lows, highs); break;
        case 5: rangesOf<5>(p, count, lows, highs); break;
        case 6: rangesOf<6>(p, count, lows, highs); break;
        case 7: rangesOf<7>(p, count, lows, highs); break;
        default: rangesOf<kFusedDims>(p, count, lows, highs); break;
        }
    }

    // coordinateRange of every dimension at once, row by row (veclen <=
    // kStackDims).
    void rowRanges(int first, int count, DistanceType* lows, DistanceType* highs) const
    {
        const std::size_t veclen = s_.veclen;
        const ElementType* p = row(first);
        for (std::size_t j = 0; j < veclen; ++j) lows[j] = highs[j] = p[j];
        for (int i = 1; i < count; ++i) {
            p += veclen;
            for (std::size_t j = 0; j < veclen; ++j) {
                const DistanceType val = p[j];
                lows[j] = val < lows[j] ? val : lows[j];
                highs[j] = val > highs[j] ? val : highs[j];
            }
        }
    }

    // The ranges of D-dimensional rows, each kept in a register; the
    // selections are those of coordinateRange.
    template <std::size_t D>
    static void rangesOf(const ElementType* p, int count, DistanceType* lows, DistanceType* highs)
    {
        DistanceType lo[D], hi[D];
        for (std::size_t j = 0; j < D; ++j) lo[j] = hi[j] = p[j];
        for (int i = 1; i < count; ++i) {
            p += D;
            // Unrolled, so that the bounds stay in registers.
            NUVIK_KD_UNROLL
            for (std::size_t j = 0; j < D; ++j) {
                const DistanceType val = p[j];
                lo[j] = val < lo[j] ? val : lo[j];
                hi[j] = val > hi[j] ? val : hi[j];
            }
        }
        for (std::size_t j = 0; j < D; ++j) {
            lows[j] = lo[j];
            highs[j] = hi[j];
        }
    }

    void exactRange(int first, int count, int dim, bool fused, const DistanceType* lows,
                    const DistanceType* highs, DistanceType& min_elem,
                    DistanceType& max_elem, int pieces) const
    {
        if (fused) {
            min_elem = lows[dim];
            max_elem = highs[dim];
        } else if (pieces > 1) {
            sharedRanges(first, count, 1, &min_elem, &max_elem, pieces,
                         [this, dim](int f, int c, DistanceType* lo, DistanceType* hi) {
                             coordinateRange(f, c, dim, *lo, *hi);
                         });
        } else {
            coordinateRange(first, count, dim, min_elem, max_elem);
        }
    }

    // A leaf's exact box.
    void leafBox(int first, int last, Interval* box) const
    {
        if (last <= first) return;
        const std::size_t veclen = s_.veclen;
        if (last - first == 1) {
            const ElementType* p = row(first);
            for (std::size_t i = 0; i < veclen; ++i) box[i].low_ = box[i].high_ = p[i];
            return;
        }
        for (std::size_t i = 0; i < veclen; ++i) {
            coordinateRange(first, last - first, static_cast<int>(i), box[i].low_, box[i].high_);
        }
    }

    // The middle of [a, b]; halved first only when the plain sum overflows,
    // so that huge finite coordinates still split.
    static DistanceType middle(DistanceType a, DistanceType b)
    {
        DistanceType mid = (a + b) * 0.5;
        if (!std::isfinite(mid) && std::isfinite(a) && std::isfinite(b)) mid = a * 0.5 + b * 0.5;
        return mid;
    }

    int max_depth_;
    bool caller_;
    ProgressTally placed_;  // points of the leaves made, for the progress count
    std::vector<Frame> frames_;
    std::vector<Interval> boxes_;
    std::vector<Interval> few_;  // the children's boxes of splitFew, per level
    std::vector<ElementType> same_;  // the one point of a node's rows, where found

    using Base::s_;
    using Base::row;
    using Base::orderPair;
    using Base::partitionByCut;
    using Base::piece;
    using Base::eachPiece;
};

}  // namespace kdtree_single
}  // namespace nuvik

#endif
