// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// SRTCP protection of one stream's RTCP compound packets (RFC 3711 section 3.4): the compound after
// its first 8 bytes encrypted, then the E flag with the 31-bit SRTCP index and an 80-bit tag. With
// AES-GCM (RFC 7714 section 9) the 128-bit tag comes before the index word.

#include "srtp/base.hh"

namespace quorix {

// Index word and tag that follow the compound (HMAC-SHA-1; srtcp_trailer_size() gives either).
constexpr size_t SRTCP_TRAILER_BYTES = 4 + SRTP_AUTH_TAG_SIZE;

class srtcp : public base_srtp {
public:
    srtcp();
    ~srtcp() override;

    // frame holds the compound of size bytes including its srtcp_trailer_size() trailing bytes,
    // which this fills.
    rtp_error_t handle_rtcp_encryption(int rce_flags, uint32_t packet_number, uint32_t ssrc, uint8_t *frame,
                                       uint32_t size);
    // Verifies and, with the E flag, decrypts the datagram in place.
    rtp_error_t handle_rtcp_decryption(int rce_flags, uint32_t ssrc, uint8_t *packet, size_t size);

private:
    rtp_error_t encrypt(uint32_t ssrc, uint64_t index, uint8_t *buffer, size_t len);
    rtp_error_t decrypt(uint32_t ssrc, uint32_t index, uint8_t *buffer, size_t len);
    rtp_error_t add_auth_tag(uint8_t *buffer, size_t len);
    rtp_error_t verify_auth_tag(uint8_t *buffer, size_t len);
    rtp_error_t seal(uint32_t ssrc, uint32_t index, uint8_t *frame, size_t size);
    // Verifies and, with the E flag, decrypts; RTP_AUTH_TAG_MISMATCH (counted and logged) otherwise.
    rtp_error_t open(uint32_t ssrc, uint32_t word, uint8_t *packet, size_t size);
    rtp_error_t protect_aead(uint32_t packet_number, uint32_t ssrc, uint8_t *frame, size_t size);
    rtp_error_t unprotect_aead(uint32_t ssrc, uint8_t *packet, size_t size);
};

} // namespace quorix
