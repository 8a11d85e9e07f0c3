// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Opus payload format (RFC 7587): one Opus packet per RTP packet, never fragmented, on a 48 kHz
// clock. The marker goes on the first packet of a talkspurt (RFC 3551 section 4.1): the stream's
// first packet and the first after discontinuous transmission. A gap is known from a push of at
// most two bytes (what the encoder emits in DTX, and need not be sent: it is not) or from a pushed
// timestamp that runs ahead of the previous packet's duration.

#include "formats/media.hh"

namespace quorix {
namespace formats {

// The longest Opus packet, in 48 kHz samples (120 ms).
constexpr uint32_t OPUS_MAX_PACKET_SAMPLES = 5760;

class opus : public media {
public:
    opus(std::shared_ptr<datagram_sender> sender, std::shared_ptr<rtp> rtp_ctx, int rce_flags);

    // Duration of an Opus packet in 48 kHz samples from its TOC byte and frame count (RFC 6716
    // section 3.1), 0 when the packet is malformed.
    static uint32_t packet_samples(const uint8_t *data, size_t len);

    // Receive handler (type 5): a packet is a frame; empty ones are refused.
    rtp_error_t packet_handler(void *args, int rce_flags, uint8_t *read_ptr, size_t size, frame::rtp_frame **out);

protected:
    rtp_error_t push_media_frame(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *data, size_t data_len, int rtp_flags,
                                 uint32_t ssrc, const frame_times &times) override;

private:
    bool talkspurt_ = true; // the next packet sent begins one
    bool has_last_ = false;
    uint32_t last_ts_ = 0, last_samples_ = 0;
};

} // namespace formats
} // namespace quorix
