// SPDX-License-Identifier: BSD-2-Clause
#include "srtp/srtcp.hh"
#include "byte_order.hh"

#include "debug.hh"

namespace quorix {

namespace {

constexpr size_t RTCP_CLEAR_PREFIX = 8; // first header and sender SSRC stay in clear
constexpr uint32_t E_FLAG = 0x80000000;
constexpr size_t INDEX_WORD = 4;
constexpr size_t GCM_TRAILER = SRTP_GCM_TAG_SIZE + INDEX_WORD;

void write_word(uint8_t *out, uint32_t word)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(word >> (24 - 8 * i));
}

} // namespace

srtcp::srtcp() {}

srtcp::~srtcp() {}

// Works in place, as counter mode keeps the length. An index must not repeat for the same key and
// SSRC, or two packets would share a keystream.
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

    if (uses_aead())
        return protect_aead(packet_number, ssrc, frame, size);

    uint32_t index = packet_number & ~E_FLAG;
    rtp_error_t ret = RTP_OK;
    uint32_t word = index;
    if (!use_null_cipher_) {
        ret = encrypt(ssrc, index, frame + RTCP_CLEAR_PREFIX, size - RTCP_CLEAR_PREFIX - SRTCP_TRAILER_BYTES);
        word |= E_FLAG;
    }
    write_word(frame + size - SRTCP_TRAILER_BYTES, word);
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
    if (uses_aead())
        return unprotect_aead(ssrc, packet, size);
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

/* AES-GCM compound of N bytes (RFC 7714 section 9), always sent encrypted:
 *
 *   0 .. 7         first RTCP header and sender SSRC (clear)
 *   8 .. N-21      rest of the compound (encrypted)
 *   N-20 .. N-5    tag over AAD = bytes 0 .. 7 | index word, and the encrypted bytes
 *   N-4 .. N-1     E flag (top bit) | 31-bit SRTCP index
 *   IV = 00 00 | SSRC | 00 00 | index, XOR session salt */
rtp_error_t srtcp::seal(uint32_t ssrc, uint32_t index, uint8_t *frame, size_t size)
{
    uint8_t *word = frame + size - INDEX_WORD;
    write_word(word, index | E_FLAG);
    rtp_error_t ret = start_aead(*local_srtp_ctx_, ssrc, index);
    if (ret != RTP_OK)
        return ret;
    crypto::aes::gcm &gcm = *local_srtp_ctx_->aead;
    ret = gcm.add_aad(frame, RTCP_CLEAR_PREFIX);
    if (ret == RTP_OK)
        ret = gcm.add_aad(word, INDEX_WORD);
    uint8_t *text = frame + RTCP_CLEAR_PREFIX;
    if (ret == RTP_OK)
        ret = gcm.update(text, text, size - RTCP_CLEAR_PREFIX - GCM_TRAILER);
    return ret == RTP_OK ? gcm.seal(frame + size - GCM_TRAILER) : ret;
}

rtp_error_t srtcp::protect_aead(uint32_t packet_number, uint32_t ssrc, uint8_t *frame, size_t size)
{
    if (!frame || size < RTCP_CLEAR_PREFIX + GCM_TRAILER)
        return RTP_INVALID_VALUE;
    rtp_error_t ret = seal(ssrc, packet_number & ~E_FLAG, frame, size);
    if (ret != RTP_OK)
        LOG_ERROR("Failed to encrypt RTCP packet");
    return ret;
}

// An E = 0 packet, as a sender that does not encrypt its RTCP makes it, is verified with all of it
// as the AAD (RFC 7714 section 9.2): its text is authentic, and nothing needs decrypting.
rtp_error_t srtcp::open(uint32_t ssrc, uint32_t word, uint8_t *packet, size_t size)
{
    const bool encrypted = word & E_FLAG;
    const size_t clear = encrypted ? RTCP_CLEAR_PREFIX : size - GCM_TRAILER;
    rtp_error_t ret = start_aead(*remote_srtp_ctx_, ssrc, word & ~E_FLAG);
    if (ret == RTP_OK) {
        crypto::aes::gcm &gcm = *remote_srtp_ctx_->aead;
        ret = gcm.add_aad(packet, clear);
        if (ret == RTP_OK)
            ret = gcm.add_aad(packet + size - INDEX_WORD, INDEX_WORD);
        if (ret == RTP_OK && encrypted)
            ret = gcm.update(packet + clear, packet + clear, size - clear - GCM_TRAILER);
        if (ret == RTP_OK)
            ret = gcm.open(packet + size - GCM_TRAILER);
    }
    if (ret == RTP_OK)
        return RTP_OK;
    count_auth_failure();
    LOG_ERROR_LIMITED("STCP authentication tag mismatch!");
    return RTP_AUTH_TAG_MISMATCH;
}

rtp_error_t srtcp::unprotect_aead(uint32_t ssrc, uint8_t *packet, size_t size)
{
    if (size < RTCP_CLEAR_PREFIX + GCM_TRAILER) {
        LOG_ERROR_LIMITED("Received SRTCP packet that has too small size or no keys");
        return RTP_INVALID_VALUE;
    }
    uint32_t word = read_u32_be(packet + size - INDEX_WORD);
    if (open(ssrc, word, packet, size) != RTP_OK) {
        LOG_ERROR_LIMITED("Failed to verify RTCP authentication tag!");
        return RTP_AUTH_TAG_MISMATCH;
    }
    uint32_t index = word & ~E_FLAG;
    source_state *source = sources_.find(ssrc);
    if (is_replay(source, index, packet + size - GCM_TRAILER))
        return RTP_AUTH_TAG_MISMATCH;
    accept_index(source, ssrc, index);
    return RTP_OK;
}

} // namespace quorix
