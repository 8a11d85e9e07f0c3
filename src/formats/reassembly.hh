// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Shared reception core of the generic and H.26x formats: received packets are kept in a ring
// indexed by extended sequence number, so finding a packet's neighbours, detecting a repeat and
// joining a run of packets cost O(1) per packet whatever the size of the frame. Held packets of one
// RTP timestamp form a unit; adjacent packets of one unit that no boundary separates form a run,
// whose two ends point at each other. A format decides which flags are boundaries and when a run is
// a whole frame or NAL unit.

#include "ext_element_block.hh"
#include "formats/unit_blocks.hh"
#include "global.hh"

#include <quorix/frame.hh>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorix {
namespace formats {

constexpr uint32_t NO_INDEX = UINT32_MAX;

// Sequence numbers unwrapped against the highest one seen: 16-bit numbers that reuse the value of a
// packet 65536 earlier get another extended number, so they never meet the old packet's state.
class seq_extender {
public:
    uint32_t extend(uint16_t seq);
    uint32_t highest() const { return highest_; }
    // Lowest extended number received so far: nothing before it was ever seen.
    uint32_t lowest() const { return lowest_; }

private:
    bool started_ = false;
    uint32_t highest_ = 0;
    uint32_t lowest_ = 0;
};

inline int32_t ext_diff(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b);
}

// Open-addressing map from RTP timestamp to a value, found by one probe on average. Erasing moves the
// entries after the hole back (no tombstones); the table doubles when half full, its only allocation.
class timestamp_index {
public:
    // The value of `ts`, or NO_INDEX.
    uint32_t find(uint32_t ts) const;
    // Sets the value of `ts`; `value` is not NO_INDEX.
    void insert(uint32_t ts, uint32_t value);
    void erase(uint32_t ts);
    void reserve(size_t entries);
    size_t size() const { return count_; }

private:
    struct entry {
        uint32_t ts = 0;
        uint32_t value = NO_INDEX; // NO_INDEX: empty
    };
    size_t home(uint32_t ts) const { return static_cast<uint32_t>(ts * 2654435761u) & (table_.size() - 1); }

    std::vector<entry> table_;
    size_t count_ = 0;
};

// Timestamps of access units given up, so that their late packets are refused: the last `capacity`
// in order of dropping. Two blocks allocated once.
class dropped_timestamps {
public:
    explicit dropped_timestamps(size_t capacity) : capacity_(capacity) {}
    bool contains(uint32_t ts) const { return index_.find(ts) != NO_INDEX; }
    void insert(uint32_t ts);
    size_t size() const { return count_; }

private:
    size_t capacity_;
    std::vector<uint32_t> order_; // ring in order of dropping
    size_t oldest_ = 0, count_ = 0;
    timestamp_index index_;
};

// Payload bytes of held packets. Blocks of one stride come from chunks allocated as the number of
// packets held at once grows and are reused, so holding a packet allocates nothing once a stream has
// reached its largest unit; a payload longer than a block (jumbo datagrams) gets its own array.
class fragment_store {
public:
    static constexpr size_t BLOCK_BYTES = 1536; // a 1500-byte MTU's payload, rounded to cache lines
    static constexpr size_t BLOCKS_PER_CHUNK = 64;

    // A copy of the bytes, or null when memory runs out.
    uint8_t *put(const uint8_t *bytes, size_t len);
    // Gives back what put() returned for `len` bytes.
    void release(uint8_t *block, size_t len);
    size_t chunk_count() const { return chunks_.size(); }

private:
    bool add_chunk();

    std::vector<std::unique_ptr<uint8_t[]>> chunks_;
    std::vector<uint8_t *> free_; // capacity kept at the block count, so release never allocates
};

enum slot_flags : uint8_t {
    SLOT_SEEN = 1,            // the slot describes packet `ext` (held or already consumed)
    SLOT_BOUNDARY_BEFORE = 2, // no run continues into this packet from the one before (FU start)
    SLOT_BOUNDARY_AFTER = 4,  // no run continues from this packet to the next (FU end, marker)
    SLOT_IN_PLACE = 8,        // data lies in an assembly, already stripped of what the join skips
    SLOT_NOT_START = 16,      // the packet says it does not begin a frame
};

struct packet_slot {
    uint8_t *data = nullptr; // payload of the held packet, in the window's store; null once joined,
                             // dropped or never held
    uint32_t len = 0;
    frame::rtp_header header; // of the held packet
    uint32_t ext = 0;
    uint32_t ts = 0;
    uint32_t run_end = 0; // valid at the ends of a run: the other end
    uint32_t unit = NO_INDEX;
    uint32_t prev = NO_INDEX, next = NO_INDEX; // held packets of the same unit
    uint8_t flags = 0;
    uint8_t assembly = 0; // with SLOT_IN_PLACE: the assembly data lies in
};

// A run written straight into the block it is handed out in: fragments that arrive in order are
// appended, so joining them copies nothing more. The size is a guess from the stream's last joined
// unit, grown by half when a fragment overruns it; the whole capacity counts against the byte bound.
struct unit_assembly {
    uint8_t *buf = nullptr; // null once handed out
    size_t len = 0, cap = 0;
    size_t prefix = 0;            // bytes the format put in front of the first fragment's data
    uint32_t first = 0, next = 0; // extended numbers of its first slot and the one it waits for
    uint32_t users = 0;           // held slots pointing into buf; 0: the record is free
};

// Packets of one RTP timestamp, from the first one's arrival until the format closes the unit.
struct reassembly_unit {
    uint32_t ts = 0;
    std::chrono::steady_clock::time_point first_seen;
    uint32_t lo = 0, hi = 0; // lowest and highest extended number received for it
    uint32_t received = 0;
    uint32_t held = 0;
    uint32_t head = NO_INDEX;                    // first held slot
    uint32_t older = NO_INDEX, newer = NO_INDEX; // units in order of creation
    uint32_t index = NO_INDEX;                   // in the window's pool
    bool open = false;
    first_packet_elements first_elements; // the header extension elements of its first packet
};

class reassembly_window {
public:
    reassembly_window(uint32_t window = REASSEMBLY_WINDOW_PACKETS, size_t max_bytes = REASSEMBLY_BYTES);
    ~reassembly_window();

    reassembly_window(const reassembly_window &) = delete;
    reassembly_window &operator=(const reassembly_window &) = delete;

    // The window takes effect while no unit is open and is rounded up to a power of two.
    void set_bounds(uint32_t window, size_t max_bytes);
    uint32_t window() const { return mask_ + 1; }

    // Allocates the ring; the first packet to be held does it, most streams never fragment.
    void allocate();
    // Valid once allocated.
    packet_slot &slot_of(uint32_t ext) { return slots_[ext & mask_]; }
    // The slot if it describes `ext`, else null. Inline: looked up several times per packet.
    packet_slot *find(uint32_t ext)
    {
        if (slots_.empty())
            return nullptr;
        packet_slot &s = slot_of(ext);
        return (s.flags & SLOT_SEEN) && s.ext == ext ? &s : nullptr;
    }
    packet_slot *held(uint32_t ext)
    {
        packet_slot *s = find(ext);
        return s && s->data ? s : nullptr;
    }

    reassembly_unit *unit(uint32_t ts);
    reassembly_unit *unit_at(uint32_t index) { return index == NO_INDEX ? nullptr : &units_[index]; }
    reassembly_unit *oldest() { return unit_at(oldest_); }
    // Null when every unit record is in use; the caller closes the oldest and tries again.
    reassembly_unit *open_unit(uint32_t ts, std::chrono::steady_clock::time_point now);
    // Releases the unit's held packets; returns their payload bytes and count.
    size_t close_unit(reassembly_unit &u, size_t *packets = nullptr);
    size_t open_units() const { return by_ts_.size(); }

    struct run {
        uint32_t first, last;
    };
    // Stores a copy of `pkt`'s header and payload as packet `ext` of `u` (its slot must hold nothing)
    // and merges it with the runs next to it into *joined. False, with nothing held, when memory runs out.
    bool hold(reassembly_unit &u, uint32_t ext, const frame::rtp_frame &pkt, uint8_t flags, run *joined);
    // As hold(), but the payload after its first `skip` bytes goes straight into an assembly: the one
    // the run on the left is being written into when `ext` is the packet it waits for, else, when
    // `may_start` and nothing held links into `ext`, a new one beginning with `prefix`. Held
    // packets that this one links to on the right move in too. False, with nothing changed, when no
    // assembly takes it (none to append to, none free, the byte bound, memory): hold() it instead.
    bool hold_in_place(reassembly_unit &u, uint32_t ext, const frame::rtp_frame &pkt, size_t skip,
                       const uint8_t *prefix, size_t prefix_len, bool may_start, uint8_t flags, run *joined);
    // The bytes in front of a run's first packet when it begins an assembly, else null.
    const uint8_t *assembly_prefix(const packet_slot &first, size_t *len) const;
    // Consumes the run into one new[] block of *len bytes, `prefix` and then each packet's payload
    // after `skip` bytes: the run's assembly itself when the run is exactly that (the assembly's
    // own prefix then), else a copy. Null, with the run still held, when memory runs out.
    uint8_t *join(run r, size_t skip, const uint8_t *prefix, size_t prefix_len, size_t *len);
    // For the frame a block from join() goes out in (its payload_lender): the block's way back to the
    // window's kept blocks, or null (the frame frees it as any payload).
    void *owner_of(const uint8_t *block);
    // Marks `ext` as seen without holding it (packets consumed at once still tell their neighbours
    // where frames end).
    void remember(uint32_t ext, uint32_t ts, uint8_t flags);
    // Drops the packet of a held slot and splits its run (walks the run when the slot lies inside
    // it: only for packets evicted out of turn). The slot stays seen.
    void take(packet_slot &s);
    // Releases the packet of a slot whose whole run is being consumed (read its bytes first): no
    // run to repair.
    void consume(packet_slot &s);
    // The other end of the run that the held end `ext` belongs to.
    uint32_t other_end(uint32_t ext) { return slot_of(ext).run_end; }
    bool linked_to_next(uint32_t ext);

    size_t held_bytes() const { return held_bytes_; }
    bool over_byte_bound() const { return held_bytes_ > max_bytes_; }

private:
    bool linked(const packet_slot &a, const packet_slot &b) const
    {
        return a.data && b.data && a.unit == b.unit && !(a.flags & SLOT_BOUNDARY_AFTER) &&
               !(b.flags & SLOT_BOUNDARY_BEFORE);
    }
    void release_all();
    void place(reassembly_unit &u, uint32_t ext, const frame::rtp_header &header, uint8_t *data, size_t len,
               uint8_t flags, run *joined);
    int appendable(const reassembly_unit &u, uint32_t ext, uint8_t flags);
    int start_assembly(size_t need, const uint8_t *prefix, size_t prefix_len);
    bool reserve(uint8_t index, size_t n);
    void append(uint8_t index, packet_slot &s, const uint8_t *bytes, size_t n);
    void absorb(uint8_t index, size_t skip);
    void release_user(uint8_t index);
    bool is_whole_assembly(run r) const;

    std::vector<packet_slot> slots_;
    fragment_store store_;
    uint32_t mask_ = 0;
    size_t max_bytes_ = REASSEMBLY_BYTES;
    uint32_t requested_window_ = 0;
    size_t held_bytes_ = 0;

    static constexpr size_t ASSEMBLIES = 8; // runs written in place at once; more go to the store
    unit_assembly assemblies_[ASSEMBLIES];
    size_t last_joined_ = 0; // the size hint of the next assembly
    // Blocks kept for the next assemblies, and the last one join() handed out of an assembly.
    unit_blocks *blocks_ = nullptr;
    uint8_t *handed_ = nullptr;
    size_t handed_cap_ = 0;
    uint8_t *new_block(size_t size, size_t least, size_t most, size_t *cap);
    void free_block(uint8_t *block, size_t cap);
    size_t keep_limit() const { return max_bytes_ / 4; }

    // Unit records are pooled, at most one per window slot; reserved for that many, the records stay
    // in place as the pool grows, so a unit found stays valid while others are opened.
    std::vector<reassembly_unit> units_;
    std::vector<uint32_t> free_units_;
    timestamp_index by_ts_;
    uint32_t last_found_ = NO_INDEX; // the unit unit() or open_unit() gave last
    uint32_t oldest_ = NO_INDEX, newest_ = NO_INDEX;
};

} // namespace formats
} // namespace quorix
