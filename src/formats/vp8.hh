// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// VP8 payload format (RFC 7741): a payload descriptor in front of each piece of a frame; one
// received frame is one VP8 frame.

#include "formats/framed_video.hh"

namespace quorix {
namespace formats {

class vp8 : public framed_video {
public:
    vp8(std::shared_ptr<datagram_sender> sender, std::shared_ptr<rtp> rtp_ctx, int rce_flags);

protected:
    bool read_descriptor(uint8_t *payload, size_t len, packet_view &view) override;
    size_t max_descriptor() const override { return 4; }
    void begin_frame(const uint8_t *data, size_t len) override;
    size_t write_descriptor(piece_position pos, uint8_t *out) override;

private:
    uint16_t picture_id_ = 0; // 15 bits
};

} // namespace formats
} // namespace quorix
