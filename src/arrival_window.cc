// SPDX-License-Identifier: BSD-2-Clause
#include "arrival_window.hh"

namespace quorix {

// Keeps arrivals in two parallel rings indexed by the low bits of the extended number; add() moves
// the window without clearing old slots, so add() and arrival() accept a slot only when its tag
// equals the number asked for.
arrival_window::arrival_window(size_t capacity)
    : tags_(ring_size_for(capacity), -1), arrivals_(ring_size_for(capacity), 0)
{
}

arrival_window::added arrival_window::add(uint16_t seq, int64_t arrival_us)
{
    const bool first = !unwrap_.started();
    const int64_t ext = unwrap_.unwrap(seq);
    if (first)
        next_ = ext;
    if (ext < next_) // reported already: as received if its slot still holds it, else as lost
        return tags_[slot(ext)] == ext ? added::duplicate : added::already_reported;
    const auto capacity = static_cast<int64_t>(tags_.size());
    // Keeps the newest number in the last free place: with 8 slots, next_ 10 and ext 20, next_
    // becomes 13 and forgotten_ grows by 3.
    if (ext - next_ >= capacity) {
        forgotten_ += static_cast<uint64_t>(ext - capacity + 1 - next_);
        next_ = ext - capacity + 1;
    }
    const size_t s = slot(ext);
    if (tags_[s] == ext)
        return added::duplicate;
    tags_[s] = ext;
    arrivals_[s] = arrival_us;
    return added::fresh;
}

bool arrival_window::arrival(int64_t ext, int64_t &arrival_us) const
{
    const size_t s = slot(ext);
    if (tags_[s] != ext)
        return false;
    arrival_us = arrivals_[s];
    return true;
}

} // namespace quorix
