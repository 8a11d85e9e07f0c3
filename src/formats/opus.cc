// SPDX-License-Identifier: BSD-2-Clause
#include "formats/opus.hh"

#include "debug.hh"

namespace quorix {
namespace formats {

namespace {

// A push this short carries no audio: the encoder's discontinuous transmission.
constexpr size_t DTX_MAX_BYTES = 2;

} // namespace

// The flags go to the base and its frame queue only; the push and the handler here do not consult
// them, so RCE_FRAGMENT_GENERIC changes nothing in either.
opus::opus(std::shared_ptr<datagram_sender> sender, std::shared_ptr<rtp> rtp_ctx, int rce_flags)
    : media(std::move(sender), std::move(rtp_ctx), rce_flags)
{
}

/*
 * RFC 6716 section 3.1, the TOC byte:
 *   0 1 2 3 4 5 6 7
 *  +-+-+-+-+-+-+-+-+
 *  | config  |s| c |
 *  +-+-+-+-+-+-+-+-+
 * config 0-11 (SILK): 10, 20, 40, 60 ms; 12-15 (hybrid): 10, 20 ms; 16-31 (CELT): 2.5, 5, 10,
 * 20 ms. c: one frame, two (1, 2), or the count in the next byte's low six bits (3).
 */
uint32_t opus::packet_samples(const uint8_t *data, size_t len)
{
    if (len < 1)
        return 0;
    static const uint32_t SILK[] = {480, 960, 1920, 2880};
    static const uint32_t CELT[] = {120, 240, 480, 960};
    const unsigned config = data[0] >> 3;
    // In 48 kHz samples: a TOC byte of 0x78 has config 15, hence 480 << 1 = 960 samples, or 20 ms.
    const uint32_t frame = config < 12 ? SILK[config & 3] : config < 16 ? 480u << (config & 1) : CELT[config & 3];
    uint32_t frames = 1;
    switch (data[0] & 0x03) {
    case 0:
        break;
    case 1:
    case 2:
        frames = 2;
        break;
    default:
        if (len < 2)
            return 0;
        frames = data[1] & 0x3f;
        break;
    }
    // At most 63 * 2880 = 181440, so the product cannot overflow. 48 frames of 120 make 5760 and
    // pass; 3 of 2880 make 8640 and give 0, as does a frame count of 0.
    const uint32_t samples = frames * frame;
    return samples <= OPUS_MAX_PACKET_SAMPLES ? samples : 0;
}

rtp_error_t opus::push_media_frame(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *data, size_t data_len,
                                   int rtp_flags, uint32_t ssrc, const frame_times &times)
{
    (void)rtp_flags;
    if (data_len <= DTX_MAX_BYTES) {
        talkspurt_ = true;
        return RTP_OK;
    }
    const uint32_t samples = packet_samples(data, data_len);
    if (!samples) {
        LOG_ERROR("Not an Opus packet of at most 120 ms (TOC byte 0x%02x, %zu bytes)", data[0], data_len);
        return RTP_INVALID_VALUE;
    }
    // Checked before the transaction is opened, so a refused packet leaves nothing to undo.
    if (data_len > rtp_ctx_->get_payload_size()) {
        LOG_ERROR("An Opus packet of %zu bytes does not fit a payload of %zu; Opus is never fragmented", data_len,
                  rtp_ctx_->get_payload_size());
        return RTP_INVALID_VALUE;
    }
    // After a 960-sample packet stamped 48000, a stamp of 48960 follows on directly, while 49920
    // is 1920 ahead and starts a talkspurt. A stamp that goes back gives a negative difference and
    // does not.
    if (times.has_ts && has_last_ && ext_diff(times.ts, last_ts_) > static_cast<int32_t>(last_samples_))
        talkspurt_ = true;

    rtp_error_t ret = fqueue_->init_transaction(data, false, times);
    if (ret != RTP_OK)
        return ret;
    ret = fqueue_->enqueue_message(data, data_len, false);
    if (ret != RTP_OK) {
        (void)fqueue_->deinit_transaction();
        return ret;
    }
    ret = fqueue_->flush_queue(addr, addr6, ssrc, talkspurt_);
    // State moves on only once the packet is flushed: after a failure talkspurt_ stays set, so the
    // next packet sent still begins the talkspurt. last_ts_ counts only while has_last_ is true.
    if (ret == RTP_OK) {
        talkspurt_ = false;
        has_last_ = times.has_ts;
        last_ts_ = times.ts;
        last_samples_ = samples;
    }
    return ret;
}

rtp_error_t opus::packet_handler(void *args, int rce_flags, uint8_t *read_ptr, size_t size, frame::rtp_frame **out)
{
    (void)args;
    (void)rce_flags;
    (void)read_ptr;
    (void)size;
    if (!out || !*out)
        return RTP_GENERIC_ERROR;
    if ((*out)->payload_len == 0) {
        LOG_WARN_LIMITED("Refusing an empty Opus packet");
        refused_.fetch_add(1, std::memory_order_relaxed);
        *out = nullptr;
        return RTP_GENERIC_ERROR;
    }
    return RTP_PKT_READY;
}

} // namespace formats
} // namespace quorix
