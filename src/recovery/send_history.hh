// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The datagrams a stream sent lately, kept so that a NACK can be answered with exactly the bytes
// that first left (after SRTP: same SSRC, sequence number, timestamp and SRTP index).
//
// One block of equal slots, filled in sending order, is allocated when the history is made; storing
// copies the datagram once and allocates nothing. Lookup is by sequence number: the stream numbers
// its packets consecutively, so the distance from the newest sequence number gives the slot, and the
// slot's own sequence number confirms it (a packet that was not kept is not found, never mistaken).

#include "buffers.hh"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorix {

constexpr size_t DEFAULT_NACK_HISTORY_PACKETS = 4096;
constexpr size_t MAX_NACK_HISTORY_PACKETS = 32768; // half the sequence space: a number names one packet
constexpr int64_t DEFAULT_NACK_HISTORY_MS = 1000;
constexpr int64_t MAX_NACK_HISTORY_MS = 60000;

// When a kept datagram has not gone out again.
constexpr int64_t NEVER_RESENT_MS = INT64_MIN;

struct packet_view {
    const uint8_t *data = nullptr;
    size_t size = 0;
    int64_t resent_ms = NEVER_RESENT_MS; // the last time it went out again
    explicit operator bool() const { return data != nullptr; }
};

class send_history {
public:
    // `slot_bytes` is the largest datagram expected; a larger one regrows every slot once.
    send_history(size_t packets, int64_t max_age_ms, size_t slot_bytes);

    // Keeps a copy of an RTP datagram given as its buffers; anything shorter than an RTP header is
    // not kept. False when the datagram could not be kept (and nothing older was lost either).
    bool store(const buf_vec &datagram, int64_t now_ms);
    // The datagram with this sequence number if it is kept and not older than the age bound. The
    // view is valid until the next store or resize; the owner serialises the two.
    packet_view find(uint16_t seq, int64_t now_ms) const;
    // Notes that the kept datagram with this number went out again.
    void note_resent(uint16_t seq, int64_t now_ms);

    // Changes the bounds; a new count drops what is kept.
    bool resize(size_t packets);
    void set_max_age_ms(int64_t ms) { max_age_ms_ = ms; }
    size_t capacity() const { return capacity_; }
    int64_t max_age_ms() const { return max_age_ms_; }
    size_t size() const { return count_; }

private:
    struct slot {
        uint16_t seq = 0;
        uint32_t size = 0;
        int64_t sent_ms = 0;
        int64_t resent_ms = NEVER_RESENT_MS;
    };

    bool allocate(size_t packets, size_t slot_bytes);
    // The slot holding this number, if it is still kept (whatever its age); null otherwise.
    const slot *locate(uint16_t seq, size_t *index) const;
    uint8_t *bytes_of(size_t index) const { return block_.get() + index * slot_bytes_; }

    std::unique_ptr<uint8_t[]> block_;
    std::unique_ptr<slot[]> slots_;
    size_t capacity_ = 0;
    size_t slot_bytes_ = 0;
    int64_t max_age_ms_;
    size_t newest_ = 0; // slot of the last datagram kept
    size_t count_ = 0;  // slots holding a datagram, newest and the ones before it
};

} // namespace quorix
