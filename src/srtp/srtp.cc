// SPDX-License-Identifier: BSD-2-Clause
#include "srtp/srtp.hh"
#include "byte_order.hh"

#include "debug.hh"

namespace quorix {

namespace {

constexpr size_t RTP_HEADER_SIZE = 12;

} // namespace

srtp::srtp(int rce_flags) : authenticate_rtp_(rce_flags & RCE_SRTP_AUTHENTICATE_RTP) {}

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

rtp_error_t srtp::encrypt(uint32_t ssrc, uint16_t seq, buf_vec &buffers, size_t first, size_t end)
{
    srtp_ctx &ctx = *local_srtp_ctx_;
    uint64_t index = (uint64_t(ctx.roc) << 16) | seq;
    if (seq == 0xFFFF) {
        ++ctx.roc;
        LOG_DEBUG("SRTP encryption rollover, rollovers so far: %lu", static_cast<unsigned long>(ctx.roc));
    }
    rtp_error_t ret = start_keystream(ctx, ssrc, index);
    for (size_t i = first; i < end && ret == RTP_OK; ++i)
        ret = ctx.cipher->encrypt(buffers[i].second, buffers[i].second, buffers[i].first);
    return ret;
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
        (tag_buffers && buffers.back().first < SRTP_AUTH_TAG_SIZE))
        return RTP_INVALID_VALUE;

    srtp_ctx &ctx = *local_srtp_ctx_;
    const uint8_t *header = buffers[0].second;
    size_t end = buffers.size() - tag_buffers;
    // The tag covers the counter of this packet's own index, also for sequence number 65535.
    uint32_t roc = ctx.roc;
    if (!use_null_cipher_ && encrypt(read_u32_be(header + 8), read_u16_be(header + 2), buffers, 1, end) != RTP_OK) {
        LOG_ERROR("Failed to encrypt RTP packet!");
        return RTP_GENERIC_ERROR;
    }
    if (!authenticate_rtp_)
        return RTP_OK;

    uint8_t roc_bytes[4];
    write_tag_roc(roc_bytes, roc);
    ctx.mac->reset();
    for (size_t i = 0; i < end; ++i)
        ctx.mac->update(buffers[i].second, buffers[i].first);
    ctx.mac->update(roc_bytes, sizeof(roc_bytes));
    ctx.mac->final(buffers.back().second, SRTP_AUTH_TAG_SIZE);
    return RTP_OK;
}

/* RFC 3711 section 3.3.1: the index is that of the roll-over counter - 1, the same counter or + 1,
 * whichever puts the sequence number closest to the highest one accepted (s_l). */
bool srtp::estimate_index(uint16_t seq, uint64_t &index) const
{
    const srtp_ctx &ctx = *remote_srtp_ctx_;
    // The counter of the highest accepted index: under the null cipher ctx.roc stays 0 but the
    // index still follows the wrap.
    uint32_t roc = static_cast<uint32_t>(ctx.highest_index >> 16);
    if (ctx.have_highest) {
        uint16_t s_l = ctx.highest_seq;
        if (s_l < 0x8000) {
            if (seq > s_l && seq - s_l > 0x8000) {
                if (roc == 0)
                    return false;
                --roc;
            }
        } else if (seq < s_l - 0x8000) {
            ++roc;
        }
    }
    index = (uint64_t(roc) << 16) | seq;
    return true;
}

void srtp::accept_index(uint64_t index)
{
    srtp_ctx &ctx = *remote_srtp_ctx_;
    if (ctx.have_highest && index <= ctx.highest_index)
        return;
    ctx.have_highest = true;
    ctx.highest_index = index;
    ctx.highest_seq = static_cast<uint16_t>(index);
    uint32_t roc = static_cast<uint32_t>(index >> 16);
    // The null cipher keeps the counter at 0 on both sides (the sender never advances it), but the
    // index above still tracks the wrap for the replay window.
    if (!use_null_cipher_ && roc != ctx.roc) {
        ctx.roc = roc;
        LOG_DEBUG("SRTP decryption rollover, rollovers so far: %lu", static_cast<unsigned long>(ctx.roc));
    }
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
    ctx.mac->final(tag_out, SRTP_AUTH_TAG_SIZE);
    return crypto::equal_tags(tag_out, frame->dgram + covered, SRTP_AUTH_TAG_SIZE);
}

rtp_error_t srtp::unprotect(frame::rtp_frame *frame)
{
    if (!is_keyed())
        return RTP_GENERIC_ERROR; // unkeyed: every packet is dropped, nothing is read
    if (!frame->dgram || frame->dgram_size < RTP_HEADER_SIZE ||
        (authenticate_rtp_ && frame->dgram_size <= RTP_HEADER_SIZE + SRTP_AUTH_TAG_SIZE - 1) ||
        (authenticate_rtp_ && frame->payload_len < SRTP_AUTH_TAG_SIZE)) {
        LOG_ERROR("Received SRTP packet that has too small size");
        return RTP_GENERIC_ERROR;
    }

    uint64_t index = 0;
    if (!estimate_index(frame->header.seq, index)) {
        LOG_ERROR("SRTP packet from before the first roll-over, discarding");
        return RTP_GENERIC_ERROR;
    }
    if (authenticate_rtp_) {
        uint8_t tag[SRTP_AUTH_TAG_SIZE];
        uint32_t roc = use_null_cipher_ ? 0 : static_cast<uint32_t>(index >> 16);
        if (!verify_tag(frame, roc, tag)) {
            LOG_ERROR("Authentication tag mismatch!");
            return RTP_GENERIC_ERROR;
        }
        if (outside_replay_window(*remote_srtp_ctx_, index)) {
            LOG_ERROR("Replayed packet received, discarding!");
            return RTP_GENERIC_ERROR;
        }
        if (is_replayed_packet(tag))
            return RTP_GENERIC_ERROR;
        frame->payload_len -= SRTP_AUTH_TAG_SIZE;
    }

    if (!use_null_cipher_ && decrypt(frame, index) != RTP_OK)
        return RTP_GENERIC_ERROR;
    if (!strip_padding(frame))
        return RTP_GENERIC_ERROR;
    accept_index(index);
    return use_null_cipher_ ? RTP_PKT_NOT_HANDLED : RTP_PKT_MODIFIED;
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
        LOG_ERROR("Padded SRTP packet without payload, discarding");
        return false;
    }
    uint8_t padding = frame->payload[frame->payload_len - 1];
    if (padding == 0 || padding >= frame->payload_len) {
        LOG_ERROR("SRTP packet with an invalid padding count, discarding");
        return false;
    }
    frame->payload_len -= padding;
    frame->padding_len = padding;
    return true;
}

} // namespace quorix
