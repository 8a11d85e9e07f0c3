// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// A receiver's feedback generators: fed each packet's sequence number and arrival time (the
// receiver's clock, in microseconds), they write the feedback packets that report every packet
// once, when the stream asks (on its own timer). No threads, clocks or sockets of their own.
//
// twcc_generator: transport-wide sequence numbers, TWCC packets.
// ccfb_generator: RTP sequence numbers per SSRC, RFC 8888 packets.

#include "arrival_window.hh"
#include "ccfb_packets.hh"
#include "twcc_packets.hh"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix {

struct feedback_generator_config {
    uint32_t sender_ssrc = 0;
    uint32_t media_ssrc = 0;        // TWCC's media source field
    size_t max_packet_bytes = 1200; // one feedback packet, at least 64
    size_t max_statuses = 2048;     // sequence numbers one packet (RFC 8888: one block) covers at most
    size_t window = 8192;           // sequence numbers held unreported (per SSRC for RFC 8888)
    size_t max_sources = 16;        // RFC 8888: SSRCs followed at once; others are ignored
};

struct feedback_generator_counts {
    uint64_t duplicates = 0;      // a packet that had arrived already
    uint64_t late = 0;            // a packet that arrived after it was reported lost
    uint64_t forgotten = 0;       // sequence numbers dropped unreported by a jump ahead
    uint64_t unknown_sources = 0; // RFC 8888: packets of an SSRC beyond max_sources
};

class twcc_generator {
public:
    explicit twcc_generator(const feedback_generator_config &config);

    void on_packet(uint16_t seq, int64_t arrival_us);

    bool pending() const { return window_.pending(); }

    // Writes one feedback packet about the oldest unreported sequence numbers at frame + ptr, no
    // more than capacity - ptr bytes. False when nothing is pending or there is no room.
    bool write_next(uint8_t *frame, size_t &ptr, size_t capacity);

    feedback_generator_counts counts() const;

private:
    feedback_generator_config config_;
    arrival_window window_;
    twcc_feedback fb_;
    int32_t last_reference_ = 0;
    uint8_t fb_count_ = 0;
    feedback_generator_counts counts_;
};

class ccfb_generator {
public:
    explicit ccfb_generator(const feedback_generator_config &config);

    void on_packet(uint32_t ssrc, uint16_t seq, int64_t arrival_us);

    bool pending() const;

    // As twcc_generator::write_next; now_us (the clock of the arrivals) becomes the report
    // timestamp, and the arrivals offsets before it.
    bool write_next(uint8_t *frame, size_t &ptr, size_t capacity, int64_t now_us);

    feedback_generator_counts counts() const;

private:
    struct source {
        uint32_t ssrc;
        arrival_window window;
    };

    void add_block(source &src, size_t budget, int64_t now_us);

    feedback_generator_config config_;
    std::vector<source> sources_;
    size_t next_source_ = 0; // where the next packet starts, so no source starves the others
    ccfb_feedback fb_;
    feedback_generator_counts counts_;
};

// The middle 32 bits of the NTP form of a time in microseconds (16.16 seconds).
uint32_t ntp_short_from_us(int64_t us);

} // namespace quorix
