// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The seam between RTCP feedback (RFC 4585 Generic NACK, PLI; RFC 5104 FIR) and a stream's loss
// recovery. RTCP parses and builds the packets; the recovery side decides what to ask for and what
// to send again. Both sides are objects so each is tested without the other.

#include <quorix/util.hh>

#include <cstddef>
#include <cstdint>

namespace quorix {

// Where received feedback about our own media goes. Called on the thread that reads RTCP, one call
// per feedback packet, after the packet was checked; the sequence numbers of a NACK are its PID/BLP
// pairs expanded, in the order they appear.
class feedback_sink {
public:
    virtual ~feedback_sink() = default;
    virtual void on_nack(uint32_t sender_ssrc, uint32_t media_ssrc, const uint16_t *seqs, size_t count) = 0;
    virtual void on_key_picture_request(uint32_t sender_ssrc, uint32_t media_ssrc, bool full_intra) = 0;
};

// What the recovery side asks RTCP to send about a remote source. Sent at once as early feedback
// where RFC 4585 allows it, otherwise with the next regular report.
class feedback_sender {
public:
    virtual ~feedback_sender() = default;
    virtual rtp_error_t send_nack(uint32_t media_ssrc, const uint16_t *seqs, size_t count) = 0;
    virtual rtp_error_t send_pli(uint32_t media_ssrc) = 0;
    virtual rtp_error_t send_fir(uint32_t media_ssrc) = 0;
};

} // namespace quorix
