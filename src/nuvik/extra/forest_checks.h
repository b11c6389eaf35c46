#ifndef NUVIK_FOREST_CHECKS_H
#define NUVIK_FOREST_CHECKS_H

// The randomized k-d forest's load checks: its trees' nodes, and their
// splits against the points. Included at the end of KDTreeIndex.h, whose
// nested classes these define; it includes nothing of the kind itself.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace nuvik {

// What the nodes of one loaded tree must satisfy, as a build and
// insertions leave them: every leaf holds a different position, all
// positions are in the tree (removed ones too), so a tree over n points
// has n - 1 inner nodes; an inner node cuts a dimension the points have
// (dimension 0 of points without coordinates, which the search reads as
// the origin's). A tree over no points is the placeholder leaf alone.
template <typename Distance>
struct KDTreeIndex<Distance>::TreeCheck {
    std::size_t points, leaves, inner;
    std::vector<bool> seen;
    explicit TreeCheck(std::size_t n) : points(n), leaves(0), inner(0), seen(n, false) {}

    void node(const Node& node, bool leaf, std::size_t veclen)
    {
        using serialization::require_valid;
        if (!leaf) {
            ++inner;
            require_valid(inner < std::max<std::size_t>(points, 1),
                          "the tree has more nodes than its points allow");
            require_valid(node.cut_dim_ >= 0 &&
                              (static_cast<std::size_t>(node.cut_dim_) < veclen ||
                               (veclen == 0 && node.cut_dim_ == 0)),
                          "a node cuts a dimension the points do not have");
            return;
        }
        ++leaves;
        if (points == 0) return;
        const int p = node.cut_dim_;
        require_valid(p >= 0 && static_cast<std::size_t>(p) < points && !seen[p],
                      "a leaf holds a position twice or beyond the points");
        seen[p] = true;
    }

    void finish() const
    {
        serialization::require_valid(leaves == std::max<std::size_t>(points, 1),
                                     "the leaves do not hold every point");
    }
};

// The splits of a tree as a build and insertions leave them, over the
// live points (removed ones are never offered, and their rows need not
// be given). Of an inner node splitting dimension d at t, with low
// side L and high side H:
// - as a partition leaves it: L <= t <= H along d;
// - or every point fell on one side of the mean, which happens where
//   the sampled coordinates are (nearly) all equal and the mean rounds
//   past them, and the build then halves: both sides below t (or
//   above), L, which holds the first sampled point, within rounding
//   of t. Insertions after the build keep L below t (or H above it)
//   but may add anything to the other side; removals may take the
//   sampled points away.
// A post-order walk computes each subtree's box, in pre-order but for
// the high child walked first where the low one holds less than a
// third of the leaves, so that at most log1.5(n) + 1 boxes are held at
// once; one pass over the points per tree. Points with a coordinate
// that is not finite leave the means without meaning: the splits are
// then not checked.
template <typename Distance>
class KDTreeIndex<Distance>::CutCheck {
public:
    explicit CutCheck(const KDTreeIndex& index)
        : index_(index), veclen_(index.veclen_),
          inserted_(index.size_ > index.size_at_build_),
          sampled_kept_(index.removed_count_ == 0), top_(0), nonfinite_(false),
          fault_(nullptr), polled_(0)
    {
        leaves_.resize(2 * index.size_ - 1);
        rows_.resize(index.size_);
    }

    void tree(NodePtr root)
    {
        if (root == nullptr) return;
        countLeaves(root);
        top_ = 0;
        Part whole = {root, 0, 0, static_cast<int>(index_.size_)};
        walk(whole);
    }

    void finish()
    {
        for (std::size_t j = 0; j < veclen_ && top_ > 0; ++j) {
            nonfinite_ = nonfinite_ || std::isinf(boxes_[j].low) || std::isinf(boxes_[j].high);
        }
        if (!nonfinite_ && fault_ != nullptr) serialization::require_valid(false, fault_);
    }

private:
    struct Range {
        DistanceType low, high;
    };

    // A subtree: its root, the root's place in the tree's pre-order,
    // and its leaves, [first, last) of the leaves in pre-order.
    struct Part {
        NodePtr node;
        std::size_t place;
        int first, last;
    };

    // leaves_[i]: the leaves under the node at place i of the tree's
    // pre-order (the low child of the node at i is at i + 1, its high
    // child at i + 2 * leaves_[i + 1]); rows_[k]: the point of the k-th
    // leaf in pre-order, so that the walk finds rows ahead without
    // reading the point table.
    void countLeaves(NodePtr root)
    {
        struct Open {
            NodePtr node;
            std::size_t place;
            int leaves;
            bool high;
        };
        std::vector<Open> open;
        std::size_t next = 0;
        int leaf = 0;
        NodePtr node = root;
        for (;;) {
            while (!isLeaf(node)) {
                Open o = {node, next++, 0, false};
                open.push_back(o);
                node = node->low_child_;
            }
            leaves_[next++] = 1;
            rows_[leaf++] = node->point_;
            int done = 1;
            for (;;) {
                if (open.empty()) return;
                Open& o = open.back();
                o.leaves += done;
                if (!o.high) {
                    o.high = true;
                    node = o.node->high_child_;
                    break;
                }
                leaves_[o.place] = o.leaves;
                done = o.leaves;
                open.pop_back();
            }
        }
    }

    Part lowPart(const Part& p) const
    {
        Part low = {p.node->low_child_, p.place + 1, p.first, p.first + leaves_[p.place + 1]};
        return low;
    }

    Part highPart(const Part& p) const
    {
        const int low_leaves = leaves_[p.place + 1];
        Part high = {p.node->high_child_, p.place + 2 * static_cast<std::size_t>(low_leaves),
                     p.first + low_leaves, p.last};
        return high;
    }

    struct Frame {
        Part part;
        bool low_first;
        bool second;  // the child walked first is done, its box held
    };

    // The low child first, so that the leaves come in pre-order and
    // their rows are fetched ahead; but the high child first where the
    // low one holds less than a third of the leaves (see above).
    bool lowFirst(const Part& p) const
    {
        return 3 * static_cast<long long>(leaves_[p.place + 1]) >= p.last - p.first;
    }

    // Pushes the box of the tree at `root`.
    void walk(const Part& root)
    {
        frames_.clear();
        Part part = root;
        for (;;) {
            while (!isLeaf(part.node)) {
                Frame f = {part, lowFirst(part), false};
                frames_.push_back(f);
                part = f.low_first ? lowPart(part) : highPart(part);
            }
            leafBox(part);
            for (;;) {
                if (frames_.empty()) return;
                Frame& f = frames_.back();
                if (!f.second) {
                    f.second = true;
                    part = f.low_first ? highPart(f.part) : lowPart(f.part);
                    break;
                }
                joinChildren(*f.part.node, f.low_first);
                frames_.pop_back();
            }
        }
    }

    // A new box on top of the stack, left as it is.
    Range* pushBox()
    {
        const std::size_t at = top_ * veclen_;
        if (boxes_.size() < at + veclen_) boxes_.resize(2 * (at + veclen_));
        ++top_;
        return &boxes_[at];
    }

    // Pushes the box of the leaf of `part`: its point, or empty when the
    // point is removed.
    void leafBox(const Part& part)
    {
        // The row of a leaf ahead, scattered in memory.
        const int ahead = part.first + kAhead;
        if (ahead < static_cast<int>(index_.size_)) prefetch_row(rows_[ahead], veclen_);
        const Node& leaf = *part.node;
        Range* box = pushBox();
        if (index_.removed_ && index_.removed_points_.test(leaf.cut_dim_)) {
            const DistanceType inf = std::numeric_limits<DistanceType>::infinity();
            for (std::size_t j = 0; j < veclen_; ++j) {
                box[j].low = inf;
                box[j].high = -inf;
            }
            return;
        }
        bool nan = false;
        for (std::size_t j = 0; j < veclen_; ++j) {
            const DistanceType v = leaf.point_[j];
            box[j].low = box[j].high = v;
            nan = nan || v != v;
        }
        nonfinite_ = nonfinite_ || nan;
        if (++polled_ >= kPollEvery) {
            polled_ = 0;
            check_interrupt();
        }
    }

    // The two boxes on top of the stack are the children's of `node`,
    // in the order walked: its split is checked against them and they
    // become its box.
    void joinChildren(const Node& node, bool low_first)
    {
        Range* first = &boxes_[(top_ - 2) * veclen_];
        Range* second = first + veclen_;
        const Range& low = (low_first ? first : second)[node.cut_dim_];
        const Range& high = (low_first ? second : first)[node.cut_dim_];
        if (fault_ == nullptr && !splitFits(node.cut_value_, low, high)) {
            fault_ = "the points lie on the wrong side of a split";
        }
        for (std::size_t j = 0; j < veclen_; ++j) {
            first[j].low = std::min(first[j].low, second[j].low);
            first[j].high = std::max(first[j].high, second[j].high);
        }
        --top_;
    }

    // The split at t between the coordinates `low` and `high` of its two
    // sides (as described above the class).
    bool splitFits(DistanceType t, const Range& low, const Range& high) const
    {
        if (low.high <= t && t <= high.low) return true;
        const bool below = low.high <= t && (inserted_ || high.high <= t) &&
                           (!sampled_kept_ || t - low.high <= rounding(t, low.high));
        const bool above = t <= high.low && (inserted_ || t <= low.low) &&
                           (!sampled_kept_ || low.low - t <= rounding(t, low.low));
        return below || above;
    }

    // How far a mean of at most SAMPLE_MEAN nearly equal coordinates
    // near x may fall from them, with room to spare.
    static DistanceType rounding(DistanceType t, DistanceType x)
    {
        return 1e-9 * std::max(std::abs(t), std::abs(x)) + std::numeric_limits<DistanceType>::min();
    }

    static const int kAhead = 48;  // leaves whose rows are fetched ahead
    static const int kPollEvery = 1 << 16;

    const KDTreeIndex& index_;
    std::size_t veclen_;
    bool inserted_;       // points were inserted since the build
    bool sampled_kept_;   // no point is removed: every sampled point is live
    std::vector<int> leaves_;
    std::vector<const ElementType*> rows_;
    std::vector<Frame> frames_;
    std::vector<Range> boxes_;  // a stack of top_ boxes of veclen_ ranges
    std::size_t top_;
    bool nonfinite_;
    const char* fault_;   // the first split that fails, if any
    int polled_;
};

}  // namespace nuvik

#endif
