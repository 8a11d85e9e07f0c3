// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Shared driver of the video formats whose packets each begin with a payload descriptor and whose
// frame ends at the marker (VP8, VP9, AV1). Sending cuts a frame into pieces that fit beside the
// codec's descriptor; receiving reads the descriptor, strips it and joins the rest in the generic
// format's reassembly window (duplicates, order, bounds, expiry); a packet that is a whole frame is
// handed out without being held. Key frames gate the frames after a loss under
// RCE_H26X_DEPENDENCY_ENFORCEMENT.

#include "formats/media.hh"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorix {
namespace formats {

// What a codec reads from one received packet's descriptor.
struct packet_view {
    uint8_t *data = nullptr; // the payload to join, after the descriptor
    size_t len = 0;
    frame_start start = frame_start::unknown;
    bool key = false; // with start == yes: the frame is a key frame
};

// Piece i of n of a frame being sent, for the codec's descriptor.
struct piece_position {
    bool first, last;
};

class framed_video : public media {
public:
    framed_video(std::shared_ptr<datagram_sender> sender, std::shared_ptr<rtp> rtp_ctx, int rce_flags);

    // Receive handler of the stream (type 5); `args`, `read_ptr` and `size` are unused.
    rtp_error_t packet_handler(void *args, int rce_flags, uint8_t *read_ptr, size_t size, frame::rtp_frame **out);

    // Called on the receiving thread with the RTP timestamp of every frame given up: incomplete, or
    // waiting for a key frame. Set before reception starts.
    void on_unit_given_up(void *arg, void (*callback)(void *arg, uint32_t ts))
    {
        given_up_arg_ = arg;
        given_up_ = callback;
    }

protected:
    rtp_error_t push_media_frame(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *data, size_t data_len, int rtp_flags,
                                 uint32_t ssrc, const frame_times &times) override;

    // Reads the descriptor at the start of a received payload; false refuses the packet.
    virtual bool read_descriptor(uint8_t *payload, size_t len, packet_view &view) = 0;

    // Sending: the most descriptor bytes a packet takes, the frame about to be cut, and the
    // descriptor of each piece.
    virtual size_t max_descriptor() const = 0;
    virtual void begin_frame(const uint8_t *data, size_t len) = 0;
    virtual size_t write_descriptor(piece_position pos, uint8_t *out) = 0;

    // The frame's pieces, each behind its descriptor, as one transaction of the frame queue; the
    // last with the marker.
    rtp_error_t send_pieces(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *data, size_t data_len, uint32_t ssrc,
                            const frame_times &times);

    bool refuse(const char *why, size_t len);

private:
    static bool frame_completed(void *owner, frame::rtp_frame *f);
    static void frame_given_up(void *owner, uint32_t ts);
    bool passes_dependency_check(const frame::rtp_frame &f);
    void note_start(uint32_t ts, bool key);
    bool started_as_key(uint32_t ts) const;

    // First packets seen lately: whether their frame is a key frame.
    struct frame_start_record {
        uint32_t ts = 0;
        bool valid = false, key = false;
    };
    std::array<frame_start_record, 16> starts_{};
    size_t next_start_ = 0;
    bool discard_until_key_frame_ = true;
    void *given_up_arg_ = nullptr;
    void (*given_up_)(void *arg, uint32_t ts) = nullptr;

    std::vector<uint8_t> descriptors_; // of the frame being sent, grown to the largest frame
};

} // namespace formats
} // namespace quorix
