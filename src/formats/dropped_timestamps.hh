#pragma once

// The RTP timestamps of access units given up lately, so that their late packets are refused. Holds
// the last CAPACITY of them in the order they were dropped, in one block allocated with the first:
// a stream that drops an access unit every frame neither allocates nor grows once that block
// exists. Lookup is one probe of an open-addressing index (linear probing, backward-shift erase);
// a hand-written table because the standard containers allocate a node per entry.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix {
namespace formats {

class dropped_timestamps {
public:
    static constexpr size_t CAPACITY = 600;

    bool contains(uint32_t ts) const;
    // Remembers `ts`; once CAPACITY are held, the one dropped earliest is forgotten.
    void remember(uint32_t ts);
    size_t size() const { return count_; }

private:
    static constexpr size_t SLOTS = 1024; // a power of two above CAPACITY / 0.6
    static constexpr uint16_t EMPTY = 0xffff;

    static size_t home(uint32_t ts) { return (ts * 2654435761u) >> 22; } // top 10 bits: 0 .. SLOTS-1
    size_t find_slot(uint32_t ts) const; // the slot holding ts, or the empty slot where probing stops
    void erase_slot(size_t slot);

    std::vector<uint32_t> ring_;  // drop order; ring_[next_] is the oldest once full
    std::vector<uint16_t> index_; // slot -> position in ring_, or EMPTY
    size_t next_ = 0;
    size_t count_ = 0;
};

} // namespace formats
} // namespace quorix
