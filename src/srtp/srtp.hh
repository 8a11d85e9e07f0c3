// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// SRTP protection of one stream's RTP packets (RFC 3711): AES counter mode over the payload, an
// optional 80-bit HMAC-SHA-1 tag over header, payload and roll-over counter; or AES-GCM (RFC 7714):
// the payload encrypted and a 128-bit tag over header and payload, the counter in the IV.

#include <quorix/frame.hh>

#include "buffers.hh"
#include "srtp/base.hh"

namespace quorix {

class srtp : public base_srtp {
public:
    explicit srtp(int rce_flags);
    ~srtp() override;

    // Send-side handler of the socket; arg is the srtp object. buffers: RTP header first, then the
    // payload buffers, then (with RTP authentication) the tag buffer (10 bytes, 16 with AES-GCM).
    static rtp_error_t send_packet_handler(void *arg, buf_vec &buffers);
    // Receive handler (slot 4): verifies and decrypts the frame the RTP handler parsed.
    static rtp_error_t recv_packet_handler(void *arg, int rce_flags, uint8_t *ptr, size_t size, frame::rtp_frame **out);

    // The 48-bit index of a sequence number (RFC 3711 section 3.3.1) next to the highest index seen so
    // far: the roll-over counter of that index, one less or one more, whichever lies closest.
    static uint64_t estimate_index(const replay_window &seen, uint16_t seq);

private:
    rtp_error_t protect(buf_vec &buffers);
    rtp_error_t unprotect(frame::rtp_frame *frame);
    rtp_error_t encrypt(uint32_t ssrc, uint64_t index, buf_vec &buffers, size_t first, size_t end);
    bool add_tag(buf_vec &buffers, size_t end, uint32_t roc);
    rtp_error_t seal(uint32_t ssrc, uint64_t index, buf_vec &buffers, size_t end);
    // Decrypts the payload and checks its tag; false (counted and logged) for a wrong tag.
    bool open(frame::rtp_frame *frame, uint64_t index);
    bool verify_tag(frame::rtp_frame *frame, uint32_t roc, uint8_t *tag_out);
    rtp_error_t decrypt(frame::rtp_frame *frame, uint64_t index);
    bool strip_padding(frame::rtp_frame *frame);
    // The roll-over counter that the tag covers and the counters show for an index.
    uint32_t counter_of(uint64_t index) const { return counter_in_tag_ ? static_cast<uint32_t>(index >> 16) : 0; }
    bool authenticate_rtp() const { return authenticate_rtp_; }

    bool authenticate_rtp_;
    size_t tag_size_;
    // This system's own mode keeps the null cipher's counter at 0 (its peers expect that); RFC 3711's
    // (with the 160-bit key) and every cipher advance it.
    bool counter_in_tag_;
    // Sending side: the highest index protected under the SSRC of the latest packet, which the
    // counter follows whatever became of the packets between (a refused frame still used its
    // sequence numbers).
    replay_window sent_;
    uint32_t sent_ssrc_ = 0;
};

} // namespace quorix
