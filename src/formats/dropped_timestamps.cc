#include "formats/dropped_timestamps.hh"

namespace quorix {
namespace formats {

static_assert(dropped_timestamps::CAPACITY < 0xffff, "ring positions are 16-bit");

size_t dropped_timestamps::find_slot(uint32_t ts) const
{
    size_t slot = home(ts);
    while (index_[slot] != EMPTY && ring_[index_[slot]] != ts)
        slot = (slot + 1) & (SLOTS - 1);
    return slot;
}

bool dropped_timestamps::contains(uint32_t ts) const
{
    return count_ && index_[find_slot(ts)] != EMPTY;
}

// Moves later entries of the probe run back into the hole, so no lookup stops early at it.
void dropped_timestamps::erase_slot(size_t hole)
{
    index_[hole] = EMPTY;
    for (size_t j = (hole + 1) & (SLOTS - 1); index_[j] != EMPTY; j = (j + 1) & (SLOTS - 1)) {
        size_t h = home(ring_[index_[j]]);
        // The entry may stay when its home lies cyclically in (hole, j].
        bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
        if (stays)
            continue;
        index_[hole] = index_[j];
        index_[j] = EMPTY;
        hole = j;
    }
}

void dropped_timestamps::remember(uint32_t ts)
{
    if (ring_.empty()) {
        ring_.assign(CAPACITY, 0);
        index_.assign(SLOTS, EMPTY);
    }
    if (contains(ts))
        return;
    if (count_ == CAPACITY)
        erase_slot(find_slot(ring_[next_]));
    else
        ++count_;
    ring_[next_] = ts;
    index_[find_slot(ts)] = static_cast<uint16_t>(next_);
    next_ = (next_ + 1) % CAPACITY;
}

} // namespace formats
} // namespace quorix
