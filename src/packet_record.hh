// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// One received RTP packet as the reception chain sees it. The record lives with the reception flow
// and is reused for every datagram: its payload and extension data point into the datagram, whose
// ring slot the processing thread owns until the chain returns, so parsing allocates nothing.
// A handler that keeps a packet beyond the chain, or hands it to the application, copies what it
// needs (frame_from_packet, or the reassembly window's own storage).

#include <quorix/frame.hh>

#include <cstddef>
#include <cstdint>

namespace quorix {

constexpr size_t MAX_CSRC_COUNT = 15;
// Registered elements of one packet handed on with it; a block with more is cut here.
constexpr size_t MAX_DELIVERED_EXT_ELEMENTS = 32;

struct packet_record {
    frame::rtp_frame frame; // csrc, ext and ext_elements point at the members below, or are null
    uint32_t csrc[MAX_CSRC_COUNT];
    frame::ext_header ext;
    frame::rtp_ext_element ext_elements[MAX_DELIVERED_EXT_ELEMENTS]; // point into ext's data
    int32_t transport_seq = -1;                                      // the packet's transport-wide number, -1 for none

    packet_record() = default;
    packet_record(const packet_record &) = delete;
    packet_record &operator=(const packet_record &) = delete;

    // Every field as a freshly allocated frame's, before the next datagram is parsed into it.
    void clear() { frame = frame::rtp_frame(); }
    // True when `f` is this record's frame rather than one allocated for the application.
    bool is(const frame::rtp_frame *f) const { return f == &frame; }
};

// A frame for the application: `pkt`'s header, CSRCs, extension and its elements, padding and
// datagram, and a payload of `front` bytes left for the caller to fill, then `pkt`'s payload. The
// payload is allocated once at its final size, or stays in the ring slot it was read into when a
// reception thread lends it (ring_lending.hh); the bytes in front are then the datagram's last
// header bytes, which the caller overwrites. Null when memory runs out.
frame::rtp_frame *frame_from_packet(const frame::rtp_frame &pkt, size_t front = 0);
// As frame_from_packet, but the payload of `payload_len` bytes is left for the caller to fill.
frame::rtp_frame *frame_like_packet(const frame::rtp_frame &pkt, size_t payload_len);

} // namespace quorix
