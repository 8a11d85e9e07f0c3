// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Coalesced UDP reads (UDP_GRO): the kernel hands over several datagrams of one flow as one buffer
// of equal-size segments, the last possibly shorter. This unit checks such a read and tells how it
// splits back into the datagrams that were sent; it knows nothing of sockets or rings.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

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

// Per receive batch, one 64 KiB buffer per message that a coalesced read can spill into. One
// mapping, made the first time coalesced reads are on and given back when reception stops;
// untouched pages cost nothing, so a flow whose reads are never coalesced pays no memory for it.
class gro_staging {
public:
    explicit gro_staging(size_t areas) : areas_(areas) {}
    ~gro_staging();
    gro_staging(const gro_staging &) = delete;
    gro_staging &operator=(const gro_staging &) = delete;

    bool ensure();
    // Gives the memory back; ensure maps it again.
    void release();
    uint8_t *area(size_t i) const { return block_ + i * GRO_STAGING_SIZE; }

private:
    size_t areas_;
    uint8_t *block_ = nullptr;
};

} // namespace quorix
