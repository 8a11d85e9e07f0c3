// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The tags of the most recently accepted packets, for refusing replays. Bounded: once full, the tag
// accepted longest ago leaves as a new one comes in. Fixed storage allocated once, so the receive path
// allocates nothing per packet (an unordered_set would allocate a node per tag and grow forever).

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorix {

class replay_list {
public:
    // Number of tags remembered.
    static constexpr size_t CAPACITY = 65536;

    // Storage (about 1.7 MB) is taken here, not at construction: only streams with replay protection
    // pay for it. Until then the list is empty and insert() does nothing.
    void allocate();

    bool contains(uint64_t tag) const;
    // Adds a tag not yet in the list, dropping the oldest one when the list is full.
    void insert(uint64_t tag);
    size_t size() const { return count_; }

private:
    // Open addressing with linear probing at half load; removal shifts the following run back so
    // lookups never need tombstones.
    static constexpr size_t SLOTS = CAPACITY * 2;

    size_t find_slot(uint64_t tag) const;
    void erase(uint64_t tag);

    std::unique_ptr<uint64_t[]> keys_;
    std::unique_ptr<bool[]> used_;
    std::unique_ptr<uint64_t[]> order_; // ring of tags in arrival order
    size_t oldest_ = 0;
    size_t count_ = 0;
};

} // namespace quorix
