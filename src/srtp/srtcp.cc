// SPDX-License-Identifier: BSD-2-Clause
#include "srtp/srtcp.hh"
#include "byte_order.hh"

#include "debug.hh"

namespace quorix {

namespace {

constexpr size_t RTCP_CLEAR_PREFIX = 8; // first header and sender SSRC stay in clear
constexpr uint32_t E_FLAG = 0x80000000;

} // namespace

srtcp::srtcp() {}

srtcp::~srtcp() {}

rtp_error_t srtcp::encrypt(uint32_t ssrc, uint64_t index, uint8_t *buffer, size_t len)
{
    srtp_ctx &ctx = *local_srtp_ctx_;
    rtp_error_t ret = start_keystream(ctx, ssrc, index);
    return ret == RTP_OK ? ctx.cipher->encrypt(buffer, buffer, len) : ret;
}

rtp_error_t srtcp::decrypt(uint32_t ssrc, uint32_t index, uint8_t *buffer, size_t len)
{
    srtp_ctx &ctx = *remote_srtp_ctx_;
    rtp_error_t ret = start_keystream(ctx, ssrc, index);
    return ret == RTP_OK ? ctx.cipher->decrypt(buffer, buffer, len) : ret;
}

rtp_error_t srtcp::add_auth_tag(uint8_t *buffer, size_t len)
{
    srtp_ctx &ctx = *local_srtp_ctx_;
    ctx.mac->reset();
    ctx.mac->update(buffer, len - SRTP_AUTH_TAG_SIZE);
    if (!ctx.mac->final(buffer + len - SRTP_AUTH_TAG_SIZE, SRTP_AUTH_TAG_SIZE)) {
        LOG_ERROR("Failed to compute the SRTCP authentication tag");
        return RTP_GENERIC_ERROR;
    }
    return RTP_OK;
}

rtp_error_t srtcp::verify_auth_tag(uint8_t *buffer, size_t len)
{
    srtp_ctx &ctx = *remote_srtp_ctx_;
    uint8_t tag[SRTP_AUTH_TAG_SIZE];
    ctx.mac->reset();
    ctx.mac->update(buffer, len - SRTP_AUTH_TAG_SIZE);
    if (!ctx.mac->final(tag, SRTP_AUTH_TAG_SIZE) ||
        !crypto::equal_tags(tag, buffer + len - SRTP_AUTH_TAG_SIZE, SRTP_AUTH_TAG_SIZE)) {
        count_auth_failure();
        LOG_ERROR_LIMITED("STCP authentication tag mismatch!");
        return RTP_AUTH_TAG_MISMATCH;
    }
    return RTP_OK;
}

/* Protected compound of N bytes (RFC 3711 section 3.4):
 *
 *   0 .. 7         first RTCP header and sender SSRC (clear)
 *   8 .. N-15      rest of the compound (encrypted unless null cipher)
 *   N-14 .. N-11   E flag (top bit) | 31-bit SRTCP index
 *   N-10 .. N-1    tag = HMAC-SHA1(auth key, bytes 0 .. N-11)[0..9] */
rtp_error_t srtcp::handle_rtcp_encryption(int rce_flags, uint32_t packet_number, uint32_t ssrc, uint8_t *frame,
                                          uint32_t size)
{
    if (!(rce_flags & RCE_SRTP))
        return RTP_OK;
    if (!is_keyed()) {
        LOG_ERROR("SRTCP context has no keys, not sending");
        return RTP_GENERIC_ERROR;
    }
    if (!frame || size < RTCP_CLEAR_PREFIX + SRTCP_TRAILER_BYTES)
        return RTP_INVALID_VALUE;

    uint32_t index = packet_number & ~E_FLAG;
    rtp_error_t ret = RTP_OK;
    uint32_t word = index;
    if (!use_null_cipher_) {
        ret = encrypt(ssrc, index, frame + RTCP_CLEAR_PREFIX, size - RTCP_CLEAR_PREFIX - SRTCP_TRAILER_BYTES);
        word |= E_FLAG;
    }
    uint8_t *trailer = frame + size - SRTCP_TRAILER_BYTES;
    for (int i = 0; i < 4; ++i)
        trailer[i] = static_cast<uint8_t>(word >> (24 - 8 * i));
    if (ret == RTP_OK)
        ret = add_auth_tag(frame, size);
    return ret;
}

rtp_error_t srtcp::handle_rtcp_decryption(int rce_flags, uint32_t ssrc, uint8_t *packet, size_t size)
{
    if (!(rce_flags & RCE_SRTP))
        return RTP_OK;
    if (!is_keyed() || !packet || size < RTCP_CLEAR_PREFIX + SRTCP_TRAILER_BYTES) {
        LOG_ERROR_LIMITED("Received SRTCP packet that has too small size or no keys");
        return RTP_INVALID_VALUE;
    }
    if (is_own_ssrc(ssrc))
        return RTP_INVALID_VALUE;
    if (verify_auth_tag(packet, size) != RTP_OK) {
        LOG_ERROR_LIMITED("Failed to verify RTCP authentication tag!");
        return RTP_AUTH_TAG_MISMATCH;
    }
    // The SRTCP index needs no estimate: all 31 bits travel in the packet.
    uint32_t word = read_u32_be(packet + size - SRTCP_TRAILER_BYTES);
    uint32_t index = word & ~E_FLAG;
    source_state *source = sources_.find(ssrc);
    if (is_replay(source, index, packet + size - SRTP_AUTH_TAG_SIZE))
        return RTP_AUTH_TAG_MISMATCH;
    if ((word & E_FLAG) && !(rce_flags & RCE_SRTP_NULL_CIPHER)) {
        rtp_error_t ret =
            decrypt(ssrc, index, packet + RTCP_CLEAR_PREFIX, size - RTCP_CLEAR_PREFIX - SRTCP_TRAILER_BYTES);
        if (ret != RTP_OK) {
            LOG_ERROR_LIMITED("Failed to decrypt RTCP Sender Report");
            return ret;
        }
    }
    accept_index(source, ssrc, index);
    return RTP_OK;
}

} // namespace quorix
