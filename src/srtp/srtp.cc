// SPDX-License-Identifier: BSD-2-Clause
#include "srtp/srtp.hh"
#include "byte_order.hh"

#include "debug.hh"

namespace quorix {

namespace {

constexpr size_t RTP_HEADER_SIZE = 12;
constexpr int32_t HALF_SEQ_SPACE = 0x8000;

} // namespace

srtp::srtp(int rce_flags)
    : authenticate_rtp_((rce_flags & RCE_SRTP_AUTHENTICATE_RTP) || (rce_flags & RCE_SRTP_AES_GCM)),
      tag_size_(srtp_tag_size(rce_flags | RCE_SRTP)),
      counter_in_tag_(!(rce_flags & RCE_SRTP_NULL_CIPHER) || (rce_flags & RCE_SRTP_AUTH_KEY_160))
{
}

srtp::~srtp() {}

rtp_error_t srtp::send_packet_handler(void *arg, buf_vec &buffers)
{
    if (!arg)
        return RTP_INVALID_VALUE;
    return static_cast<srtp *>(arg)->protect(buffers);
}

rtp_error_t srtp::recv_packet_handler(void *arg, int rce_flags, uint8_t *ptr, size_t size, frame::rtp_frame **out)
{
    (void)rce_flags;
    (void)ptr;
    (void)size;
    if (!arg || !out || !*out)
        return RTP_INVALID_VALUE;
    return static_cast<srtp *>(arg)->unprotect(*out);
}

/* RFC 3711 section 3.3.1, with s_l the sequence number of the highest index seen:
 *
 *   seq within 2^15 ahead of s_l (exactly 2^15 counts as ahead)  -> ROC, or ROC + 1 across the wrap
 *   seq less than 2^15 behind s_l                                -> ROC, or ROC - 1 across the wrap
 *
 * Nothing lies before the first roll-over: at ROC 0 a guess of ROC - 1 means 0, so a receiver that
 * lost more than 2^15 packets there still follows the sender. */
uint64_t srtp::estimate_index(const replay_window &seen, uint16_t seq)
{
    if (!seen.started())
        return seq;
    uint32_t roc = static_cast<uint32_t>(seen.highest() >> 16);
    int32_t ahead = int32_t(seq) - int32_t(static_cast<uint16_t>(seen.highest()));
    if (ahead > HALF_SEQ_SPACE && roc > 0)
        --roc;
    else if (ahead <= -HALF_SEQ_SPACE)
        ++roc;
    return (uint64_t(roc) << 16) | seq;
}

rtp_error_t srtp::encrypt(uint32_t ssrc, uint64_t index, buf_vec &buffers, size_t first, size_t end)
{
    srtp_ctx &ctx = *local_srtp_ctx_;
    rtp_error_t ret = start_keystream(ctx, ssrc, index);
    for (size_t i = first; i < end && ret == RTP_OK; ++i)
        ret = ctx.cipher->encrypt(buffers[i].second, buffers[i].second, buffers[i].first);
    return ret;
}

bool srtp::add_tag(buf_vec &buffers, size_t end, uint32_t roc)
{
    srtp_ctx &ctx = *local_srtp_ctx_;
    uint8_t roc_bytes[4];
    write_tag_roc(roc_bytes, roc);
    ctx.mac->reset();
    for (size_t i = 0; i < end; ++i)
        ctx.mac->update(buffers[i].second, buffers[i].first);
    ctx.mac->update(roc_bytes, sizeof(roc_bytes));
    return ctx.mac->final(buffers.back().second, SRTP_AUTH_TAG_SIZE);
}

/* AES-GCM packet (RFC 7714 section 8):
 *
 *   RTP header (clear, the AAD) | payload (encrypted) | tag: 16 bytes
 *   IV = 00 00 | SSRC | ROC | SEQ, XOR session salt */
rtp_error_t srtp::seal(uint32_t ssrc, uint64_t index, buf_vec &buffers, size_t end)
{
    rtp_error_t ret = start_aead(*local_srtp_ctx_, ssrc, index);
    if (ret != RTP_OK)
        return ret;
    crypto::aes::gcm &gcm = *local_srtp_ctx_->aead;
    ret = gcm.add_aad(buffers[0].second, buffers[0].first);
    for (size_t i = 1; i < end && ret == RTP_OK; ++i)
        ret = gcm.update(buffers[i].second, buffers[i].second, buffers[i].first);
    return ret == RTP_OK ? gcm.seal(buffers.back().second) : ret;
}

/* Outgoing packet (RFC 3711 section 3.1):
 *
 *   RTP header (clear) | payload (encrypted unless null cipher) | [tag: 10 bytes]
 *   tag = HMAC-SHA1(auth key, header | payload | ROC as 4 bytes)[0..9] */
rtp_error_t srtp::protect(buf_vec &buffers)
{
    if (!is_keyed()) {
        LOG_ERROR("SRTP context has no keys, not sending");
        return RTP_GENERIC_ERROR;
    }
    size_t tag_buffers = authenticate_rtp_ ? 1 : 0;
    if (buffers.size() < 1 + tag_buffers || buffers[0].first < RTP_HEADER_SIZE || !buffers[0].second ||
        (tag_buffers && buffers.back().first < tag_size_))
        return RTP_INVALID_VALUE;

    srtp_ctx &ctx = *local_srtp_ctx_;
    const uint8_t *header = buffers[0].second;
    uint32_t ssrc = read_u32_be(header + 8);
    // A new SSRC is a new source to the receiver, whose counter starts at 0 (RFC 3711 section 3.3.1).
    if (ssrc != sent_ssrc_) {
        sent_.reset();
        sent_ssrc_ = ssrc;
    }
    uint64_t index = estimate_index(sent_, read_u16_be(header + 2));
    sent_.accept(index);
    // The counter of this packet's own index, also for sequence number 65535.
    uint32_t roc = counter_of(index);
    if (roc > ctx.roc)
        LOG_DEBUG("SRTP encryption rollover, rollovers so far: %lu", static_cast<unsigned long>(roc));
    ctx.roc = roc;
    size_t end = buffers.size() - tag_buffers;
    if (uses_aead()) {
        if (seal(ssrc, index, buffers, end) == RTP_OK)
            return RTP_OK;
        LOG_ERROR("Failed to encrypt RTP packet!");
        return RTP_GENERIC_ERROR;
    }
    if (!use_null_cipher_ && encrypt(ssrc, index, buffers, 1, end) != RTP_OK) {
        LOG_ERROR("Failed to encrypt RTP packet!");
        return RTP_GENERIC_ERROR;
    }
    if (authenticate_rtp_ && !add_tag(buffers, end, roc)) {
        LOG_ERROR("Failed to compute the SRTP authentication tag");
        return RTP_GENERIC_ERROR;
    }
    return RTP_OK;
}

bool srtp::verify_tag(frame::rtp_frame *frame, uint32_t roc, uint8_t *tag_out)
{
    srtp_ctx &ctx = *remote_srtp_ctx_;
    uint8_t roc_bytes[4];
    write_tag_roc(roc_bytes, roc);
    size_t covered = frame->dgram_size - SRTP_AUTH_TAG_SIZE;
    ctx.mac->reset();
    ctx.mac->update(frame->dgram, covered);
    ctx.mac->update(roc_bytes, sizeof(roc_bytes));
    return ctx.mac->final(tag_out, SRTP_AUTH_TAG_SIZE) &&
           crypto::equal_tags(tag_out, frame->dgram + covered, SRTP_AUTH_TAG_SIZE);
}

rtp_error_t srtp::unprotect(frame::rtp_frame *frame)
{
    if (!is_keyed())
        return RTP_GENERIC_ERROR; // unkeyed: every packet is dropped, nothing is read
    if (!frame->dgram || frame->dgram_size < RTP_HEADER_SIZE ||
        (authenticate_rtp_ && frame->dgram_size < RTP_HEADER_SIZE + tag_size_) ||
        (authenticate_rtp_ && frame->payload_len < tag_size_)) {
        LOG_ERROR_LIMITED("Received SRTP packet that has too small size");
        return RTP_GENERIC_ERROR;
    }
    uint32_t ssrc = frame->header.ssrc;
    if (is_own_ssrc(ssrc))
        return RTP_GENERIC_ERROR;

    // A source's state is created only once its first packet passed every check below.
    source_state *source = sources_.find(ssrc);
    uint64_t index = source ? estimate_index(source->window, frame->header.seq) : frame->header.seq;
    if (uses_aead()) {
        if (!open(frame, index) || is_replay(source, index, frame->payload + frame->payload_len))
            return RTP_GENERIC_ERROR;
    } else if (authenticate_rtp_) {
        uint8_t tag[SRTP_AUTH_TAG_SIZE];
        if (!verify_tag(frame, counter_of(index), tag)) {
            count_auth_failure();
            LOG_ERROR_LIMITED("Authentication tag mismatch!");
            return RTP_GENERIC_ERROR;
        }
        if (is_replay(source, index, tag))
            return RTP_GENERIC_ERROR;
        frame->payload_len -= SRTP_AUTH_TAG_SIZE;
    }

    if (!use_null_cipher_ && !uses_aead() && decrypt(frame, index) != RTP_OK)
        return RTP_GENERIC_ERROR;
    if (!strip_padding(frame))
        return RTP_GENERIC_ERROR;
    source_state &accepted = accept_index(source, ssrc, index);
    uint32_t roc = counter_of(accepted.window.highest());
    if (roc != accepted.roc) {
        accepted.roc = roc;
        LOG_DEBUG_LIMITED("SRTP decryption rollover, rollovers so far: %lu", static_cast<unsigned long>(roc));
    }
    return use_null_cipher_ ? RTP_PKT_NOT_HANDLED : RTP_PKT_MODIFIED;
}

// Decrypts in place ahead of the tag check: a packet whose tag fails is dropped with its bytes.
bool srtp::open(frame::rtp_frame *frame, uint64_t index)
{
    frame->payload_len -= SRTP_GCM_TAG_SIZE;
    rtp_error_t ret = start_aead(*remote_srtp_ctx_, frame->header.ssrc, index);
    if (ret == RTP_OK) {
        crypto::aes::gcm &gcm = *remote_srtp_ctx_->aead;
        ret = gcm.add_aad(frame->dgram, static_cast<size_t>(frame->payload - frame->dgram));
        if (ret == RTP_OK)
            ret = gcm.update(frame->payload, frame->payload, frame->payload_len);
        if (ret == RTP_OK)
            ret = gcm.open(frame->payload + frame->payload_len);
    }
    if (ret == RTP_OK)
        return true;
    count_auth_failure();
    LOG_ERROR_LIMITED("Authentication tag mismatch!");
    return false;
}

rtp_error_t srtp::decrypt(frame::rtp_frame *frame, uint64_t index)
{
    srtp_ctx &ctx = *remote_srtp_ctx_;
    rtp_error_t ret = start_keystream(ctx, frame->header.ssrc, index);
    if (ret == RTP_OK)
        ret = ctx.cipher->decrypt(frame->payload, frame->payload, frame->payload_len);
    return ret;
}

// Padding is part of the encrypted portion, so its count is read only from the clear payload. The
// same counts are refused as for plain RTP: none, or as many as the payload holds.
bool srtp::strip_padding(frame::rtp_frame *frame)
{
    if (!frame->header.padding)
        return true;
    if (frame->payload_len == 0) {
        LOG_ERROR_LIMITED("Padded SRTP packet without payload, discarding");
        return false;
    }
    uint8_t padding = frame->payload[frame->payload_len - 1];
    if (padding == 0 || padding >= frame->payload_len) {
        LOG_ERROR_LIMITED("SRTP packet with an invalid padding count, discarding");
        return false;
    }
    frame->payload_len -= padding;
    frame->padding_len = padding;
    return true;
}

} // namespace quorix
