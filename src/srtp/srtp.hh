// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// SRTP protection of one stream's RTP packets (RFC 3711): AES counter mode over the payload, an
// optional 80-bit HMAC-SHA-1 tag over header, payload and roll-over counter.

#include <quorix/frame.hh>

#include "socket.hh"
#include "srtp/base.hh"

namespace quorix {

class srtp : public base_srtp {
public:
    explicit srtp(int rce_flags);
    ~srtp() override;

    // Send-side handler of the socket; arg is the srtp object. buffers: RTP header first, then the
    // payload buffers, then (with RTP authentication) the 10-byte tag buffer.
    static rtp_error_t send_packet_handler(void *arg, buf_vec &buffers);
    // Receive handler (slot 4): verifies and decrypts the frame the RTP handler parsed.
    static rtp_error_t recv_packet_handler(void *arg, int rce_flags, uint8_t *ptr, size_t size, frame::rtp_frame **out);

    // Receiving index of a sequence number (RFC 3711 section 3.3.1) from the highest accepted packet;
    // false for a packet that would lie before the first roll-over counter.
    bool estimate_index(uint16_t seq, uint64_t &index) const;

private:
    rtp_error_t protect(buf_vec &buffers);
    rtp_error_t unprotect(frame::rtp_frame *frame);
    rtp_error_t encrypt(uint32_t ssrc, uint16_t seq, buf_vec &buffers, size_t first, size_t end);
    bool verify_tag(frame::rtp_frame *frame, uint32_t roc, uint8_t *tag_out);
    rtp_error_t decrypt(frame::rtp_frame *frame, uint64_t index);
    bool strip_padding(frame::rtp_frame *frame);
    void accept_index(uint64_t index);
    bool authenticate_rtp() const { return authenticate_rtp_; }

    bool authenticate_rtp_;
};

} // namespace quorix
