// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Coalesced UDP reads (UDP_GRO): the kernel hands over several datagrams of one flow as one buffer
// of equal-size segments, the last possibly shorter. This unit checks such a read and tells how it
// splits back into the datagrams that were sent; it knows nothing of sockets or rings.

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorix {

// Bytes one coalesced read may carry: the kernel builds them up to the 64 KiB of an IP packet.
constexpr size_t GRO_STAGING_SIZE = 65536;

enum class gro_fault {
    none,
    zero_segment,      // a segment size of 0 says nothing about the boundaries
    segment_too_large, // a segment would not fit a ring slot
    truncated,         // the read was longer than its buffer: the cut part is no datagram
};

struct gro_split_plan {
    size_t segment_size = 0;
    size_t datagrams = 0; // the sound datagrams, the first at offset 0, each segment_size apart
    size_t last_size = 0; // bytes of the last of them; segment_size unless the read ends in a shorter tail
    size_t dropped = 0;   // datagrams of the read given up
    gro_fault fault = gro_fault::none;

    size_t size_of(size_t i) const { return i + 1 == datagrams ? last_size : segment_size; }
    size_t offset_of(size_t i) const { return i * segment_size; }
};

// total: the read's length as the kernel reports it; stored: the bytes of it that reached the
// buffer; slot_size: the largest datagram a ring slot takes.
gro_split_plan plan_gro_split(size_t total, size_t stored, size_t segment_size, size_t slot_size);

// The segment size of a read from its UDP_GRO control message; false when the read carries none
// (it was not coalesced).
bool gro_segment_size(const msghdr &hdr, size_t *segment_size);

const char *gro_fault_text(gro_fault fault);

// 64 KiB areas that coalesced reads spill into. A read's datagrams stay in its area and the ring
// slots point at them until the handlers are done, so splitting a read costs no copy; an area is
// free again once its last slot is released. Only some areas may be held at a time, so that the
// next batch always finds one per message; beyond that a read is copied out into the slots' own
// memory and its area is free at once. One mapping, made the first time coalesced reads are on and
// given back when reception stops; untouched pages cost nothing.
class gro_staging {
public:
    // areas: all of them; batch: the most one read batch takes.
    gro_staging(size_t areas, size_t batch);
    ~gro_staging();
    gro_staging(const gro_staging &) = delete;
    gro_staging &operator=(const gro_staging &) = delete;

    bool ensure();
    // Gives the memory back; ensure maps it again. No slot may point into it.
    void release();
    uint8_t *area(size_t i) const { return block_ + i * GRO_STAGING_SIZE; }

    // Picks up to want free areas for a batch's messages, in out; returns how many.
    size_t pick_free(size_t want, uint16_t *out);
    // Whether one more area may be held by slots.
    bool may_hold() const { return held_.load(std::memory_order_relaxed) + batch_ < areas_; }
    // Areas slots point into; none once every slot is released.
    size_t held() const { return held_.load(std::memory_order_relaxed); }
    // Area i is now pointed at by slots ring slots.
    void hold(size_t i, uint32_t slots);
    // A slot pointing at p is done with it; false when p is in no area.
    bool release_slot(const uint8_t *p);
    // The area p is in, or -1.
    long area_of(const uint8_t *p) const
    {
        return block_ && p >= block_ && p < block_ + areas_ * GRO_STAGING_SIZE ? (p - block_) / long{GRO_STAGING_SIZE}
                                                                               : -1;
    }
    // n slots pointing into area i are done with it.
    void release_slots(size_t i, uint32_t n);
    // Every slot let go at once (the ring was rebuilt).
    void forget_holds();

private:
    size_t areas_;
    size_t batch_;
    uint8_t *block_ = nullptr;
    size_t cursor_ = 0; // where pick_free looks first: areas come free in the order they were taken
    std::unique_ptr<std::atomic<uint32_t>[]> pending_;
    std::atomic<size_t> held_{0};
};

// Slot releases gathered over a chain turn, so that the datagrams of one coalesced read cost one
// atomic step for their area instead of one each. Owned by the thread running the chain; flushed
// before the turn ends.
class gro_release_batch {
public:
    explicit gro_release_batch(gro_staging &staging) : staging_(staging) {}
    ~gro_release_batch() { flush(); }
    gro_release_batch(const gro_release_batch &) = delete;
    gro_release_batch &operator=(const gro_release_batch &) = delete;

    // A slot pointing at p is done with it; false when p is in no area.
    bool add(const uint8_t *p)
    {
        long area = staging_.area_of(p);
        if (area < 0)
            return false;
        if (area != area_)
            flush();
        area_ = area;
        ++count_;
        return true;
    }
    void flush()
    {
        if (count_ > 0)
            staging_.release_slots(static_cast<size_t>(area_), count_);
        count_ = 0;
    }

private:
    gro_staging &staging_;
    long area_ = -1;
    uint32_t count_ = 0;
};

} // namespace quorix
