// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Transport-wide congestion control feedback (RTPFB, FMT 15; draft-holmer-rmcat-transport-wide-cc-
// extensions-01): the arrival time, or the loss, of every packet in a range of transport-wide
// sequence numbers.
//
// The writer follows rtcp_fb_packets.hh (writes at frame + ptr, advances ptr, the caller sizes the
// buffer with get_twcc_packet_size first). The parser checks everything against the packet end.

#include <quorix/frame.hh>
#include <quorix/util.hh>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix {

constexpr uint8_t RTCP_RTPFB_TWCC = 15;
// Common feedback part, base sequence number, status count, reference time, feedback packet count.
constexpr uint16_t TWCC_HEADER_SIZE = 20;
constexpr int64_t TWCC_DELTA_US = 250;
constexpr int64_t TWCC_REFERENCE_US = 64000;
// Statuses one packet may carry. A receiver reporting every 100 ms stays far below it; more is a
// packet meant to make us walk (and store) what no link carries.
constexpr size_t TWCC_MAX_STATUSES = 16384;
// How far from its reference time a packet's arrivals may lie: deltas summing past this are lying.
constexpr int64_t TWCC_MAX_SPAN_US = 60000000;

struct twcc_status {
    uint16_t seq = 0;
    bool received = false;
    // Arrival on the receiver's clock, counted from the zero of the reference time; a multiple of
    // 250 us on the wire.
    int64_t arrival_us = 0;
};

struct twcc_feedback {
    uint32_t sender_ssrc = 0;
    uint32_t media_ssrc = 0;
    uint16_t base_seq = 0;
    int32_t reference_time = 0; // 64 ms units, signed 24 bits on the wire
    uint8_t fb_count = 0;       // feedback packets sent before this one, modulo 256
    // One entry per status from base_seq on, in sequence order.
    std::vector<twcc_status> packets;
};

// Bytes of the packet for fb, padding included; 0 when fb cannot be written (no statuses, too
// many, sequence numbers that do not follow base_seq, or a delta beyond 16 bits).
size_t get_twcc_packet_size(const twcc_feedback &fb);

// How many of fb.packets, from the first, one packet of at most max_bytes can carry: it stops
// before a delta that does not fit 16 bits and at TWCC_MAX_STATUSES.
size_t twcc_statuses_that_fit(const twcc_feedback &fb, size_t max_bytes);

bool construct_twcc_packet(uint8_t *frame, size_t &ptr, const twcc_feedback &fb);

// Parses a TWCC packet whose common header was read and checked by the compound walk: read_ptr is
// just past that header, packet_end the end of the packet. RTP_OK: out holds the feedback.
// RTP_INVALID_VALUE: malformed or hostile (too short, no statuses or more than TWCC_MAX_STATUSES,
// chunks or deltas past the end, a reserved symbol, deltas summing past TWCC_MAX_SPAN_US, more than
// padding behind the deltas). RTP_NOT_SUPPORTED: another feedback message.
rtp_error_t parse_twcc_packet(const uint8_t *buffer, size_t read_ptr, size_t packet_end,
                              const frame::rtcp_header &header, twcc_feedback &out);

} // namespace quorix
