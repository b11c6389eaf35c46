#ifndef KELVOR_LIVE_IDS_H
#define KELVOR_LIVE_IDS_H

// LiveIds, the record of which ids of an index object are live: sparse, so
// that its memory follows the live points, not the largest id ever issued.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "../nuvik/instances.h"

namespace kelvor {

// Segments of consecutive ids, each mapped onto a run of positions (slots)
// of one bit set, where a set bit is a live id. Ids only ever join at the
// top (a build, an addition, a load in id order) and only ever leave by
// removal, which clears a bit: so segments are only appended, and a
// removal never allocates. A gap between live ids of at most kGapSlots is
// kept inside a segment as clear bits (cheaper than a new segment); a
// larger one starts a new segment. Memory: at most about twice a dense bit
// set over the ids, and at most about 16 bytes a live id.
class LiveIds {
public:
    LiveIds() : live_(0) {}

    std::size_t count() const { return live_; }

    // Makes room for ids first .. first+n-1, which must lie above every id
    // recorded, so that add(first, n) cannot fail.
    void reserve(std::size_t first, std::size_t n)
    {
        // Growing as push_back would, so that repeated additions stay linear.
        bits_.reserve(std::max(slots_after(first, n), 2 * bits_.size()));
        if (segments_.size() == segments_.capacity()) segments_.reserve(2 * segments_.size() + 1);
    }

    // Records ids first .. first+n-1 as live; they must lie above every id
    // recorded. After reserve(first, n), it allocates nothing.
    void add(std::size_t first, std::size_t n)
    {
        if (n == 0) return;
        const std::size_t end_slot = bits_.size();
        if (segments_.empty() || first - end_id() > kGapSlots) {
            segments_.push_back(Segment{first, end_slot});
        }
        const std::size_t from = slot_in_last(first);
        bits_.resize(from + n);
        bits_.set(from, from + n);
        live_ += n;
    }

    bool live(std::size_t id) const
    {
        const std::size_t slot = slot_of(id);
        return slot != kNone && bits_.test(slot);
    }

    // Records a live id as removed.
    void remove(std::size_t id)
    {
        bits_.reset(slot_of(id));
        --live_;
    }

    // f(id) for each live id, in increasing order.
    template <typename F>
    void for_each(F f) const
    {
        for (std::size_t s = 0; s < segments_.size(); ++s) {
            const std::size_t end = s + 1 < segments_.size() ? segments_[s + 1].first_slot
                                                             : bits_.size();
            for (std::size_t slot = segments_[s].first_slot; slot < end; ++slot) {
                if (bits_.test(slot)) f(segments_[s].first_id + (slot - segments_[s].first_slot));
            }
        }
    }

    // Positions 0 .. slots()-1 stand for distinct ids: slot_of(id) of a live
    // id is one of them (a set of live ids can be kept over them).
    std::size_t slots() const { return bits_.size(); }
    std::size_t slot_of(std::size_t id) const
    {
        // The last segment that starts at or below id.
        std::vector<Segment>::const_iterator it = std::upper_bound(
            segments_.begin(), segments_.end(), id,
            [](std::size_t value, const Segment& s) { return value < s.first_id; });
        if (it == segments_.begin()) return kNone;
        --it;
        const std::size_t end = it + 1 != segments_.end() ? (it + 1)->first_slot : bits_.size();
        const std::size_t slot = it->first_slot + (id - it->first_id);
        return slot < end ? slot : kNone;
    }

    // Bytes of the record (room made ahead for an addition not counted).
    std::size_t memory() const
    {
        return segments_.size() * sizeof(Segment) + bits_.word_count() * sizeof(std::uint64_t);
    }

    static const std::size_t kNone = static_cast<std::size_t>(-1);

private:
    struct Segment {
        std::size_t first_id;
        std::size_t first_slot;
    };

    // 128 clear bits take the 16 bytes of a segment.
    static const std::size_t kGapSlots = 128;

    // One past the last id the segments cover.
    std::size_t end_id() const
    {
        return segments_.back().first_id + (bits_.size() - segments_.back().first_slot);
    }

    // The slot of an id at or above end_id(), once the last segment covers it.
    std::size_t slot_in_last(std::size_t id) const
    {
        return segments_.back().first_slot + (id - segments_.back().first_id);
    }

    // Slots once ids first .. first+n-1 are added.
    std::size_t slots_after(std::size_t first, std::size_t n) const
    {
        if (segments_.empty() || first - end_id() > kGapSlots) return bits_.size() + n;
        return slot_in_last(first) + n;
    }

    std::vector<Segment> segments_;
    nuvik::DynamicBitset bits_;
    std::size_t live_;
};

}  // namespace kelvor

#endif
