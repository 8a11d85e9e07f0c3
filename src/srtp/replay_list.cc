// SPDX-License-Identifier: BSD-2-Clause
#include <memory>

#include "srtp/replay_list.hh"

namespace quorix {

namespace {

size_t home_slot(uint64_t tag, size_t slots)
{
    // Tags are MAC output and already uniform; fold the halves so every bit matters.
    return static_cast<size_t>(tag ^ (tag >> 32)) & (slots - 1);
}

} // namespace

void replay_list::allocate()
{
    keys_ = std::make_unique<uint64_t[]>(SLOTS);
    used_ = std::make_unique<bool[]>(SLOTS);
    order_ = std::make_unique<uint64_t[]>(CAPACITY);
    oldest_ = 0;
    count_ = 0;
}

size_t replay_list::find_slot(uint64_t tag) const
{
    size_t i = home_slot(tag, SLOTS);
    while (used_[i] && keys_[i] != tag)
        i = (i + 1) & (SLOTS - 1);
    return i;
}

bool replay_list::contains(uint64_t tag) const
{
    return used_ && used_[find_slot(tag)];
}

void replay_list::insert(uint64_t tag)
{
    if (!used_)
        return;
    size_t slot = find_slot(tag);
    if (used_[slot])
        return;
    if (count_ == CAPACITY) {
        erase(order_[oldest_]);
        oldest_ = (oldest_ + 1) % CAPACITY;
        --count_;
        slot = find_slot(tag);
    }
    used_[slot] = true;
    keys_[slot] = tag;
    order_[(oldest_ + count_) % CAPACITY] = tag;
    ++count_;
}

void replay_list::erase(uint64_t tag)
{
    size_t hole = find_slot(tag);
    if (!used_[hole])
        return;
    used_[hole] = false;
    // Backward-shift deletion: move up every later entry of the run whose home slot does not lie
    // cyclically in (hole, entry].
    size_t i = (hole + 1) & (SLOTS - 1);
    while (used_[i]) {
        size_t home = home_slot(keys_[i], SLOTS);
        bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
        if (!stays) {
            keys_[hole] = keys_[i];
            used_[hole] = true;
            used_[i] = false;
            hole = i;
        }
        i = (i + 1) & (SLOTS - 1);
    }
}

} // namespace quorix
