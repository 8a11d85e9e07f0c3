// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// VP9 payload format (RFC 9628): a payload descriptor in front of each piece of a picture, flexible
// or non-flexible mode, with the scalability structure when present. One received frame is one
// picture as the encoder gave it (a superframe stays one).

#include "formats/framed_video.hh"

namespace quorix {
namespace formats {

// The most spatial layers a scalability structure describes (N_S is three bits).
constexpr unsigned VP9_MAX_SPATIAL_LAYERS = 8;

class vp9 : public framed_video {
public:
    vp9(std::shared_ptr<datagram_sender> sender, std::shared_ptr<rtp> rtp_ctx, int rce_flags);

    // Whether a VP9 frame (the first of a superframe) is a key frame, from its uncompressed header.
    static bool is_key_frame(const uint8_t *data, size_t len);

protected:
    bool read_descriptor(uint8_t *payload, size_t len, packet_view &view) override;
    size_t max_descriptor() const override { return 4; }
    void begin_frame(const uint8_t *data, size_t len) override;
    size_t write_descriptor(piece_position pos, uint8_t *out) override;

private:
    uint16_t picture_id_ = 0; // 15 bits
    bool key_ = false;
    unsigned spatial_layers_ = 0; // from the last scalability structure received; 0: none yet
};

} // namespace formats
} // namespace quorix
