#pragma once

// Payload format of every RTP format without specific packetization (audio, generic) and the
// base class of the video formats: one frame is one packet, or with RCE_FRAGMENT_GENERIC a run of
// packets of at most the stream's payload size sharing one timestamp, the last with the marker.

#include "frame_queue.hh"
#include "rtp.hh"
#include "socket.hh"

#include <quorix/frame.hh>
#include <quorix/util.hh>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace quorix {
namespace formats {

constexpr int MAX_MSG_COUNT = 5000;
constexpr int MAX_CHUNK_COUNT = 4;

// One generic frame being reassembled.
struct media_info {
    uint32_t s_seq = 0;          // earliest packet known so far
    uint32_t e_seq = UINT32_MAX; // packet with the marker bit; all ones until it arrives
    size_t npkts = 0;
    size_t size = 0;
    // Keyed by the packet's signed sequence distance from the frame's first-arrived packet, so
    // reordered packets and a wrap from 65535 to 0 sort in sending order.
    std::map<int32_t, frame::rtp_frame *> fragments;
    std::chrono::steady_clock::time_point first_seen;
};

struct media_frame_info {
    std::unordered_map<uint32_t, media_info> frames;
    std::unordered_set<uint32_t> dropped;
    // Incomplete frames older than this are dropped (RCC_PKT_MAX_DELAY).
    size_t max_delay_ms = 500;
    std::chrono::steady_clock::time_point (*now)() = &std::chrono::steady_clock::now;
};

class media {
public:
    media(std::shared_ptr<socket> socket, std::shared_ptr<rtp> rtp_ctx, int rce_flags);
    virtual ~media();

    media(const media &) = delete;
    media &operator=(const media &) = delete;

    rtp_error_t push_frame(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *data, size_t data_len, int rtp_flags,
                           uint32_t ssrc);
    rtp_error_t push_frame(sockaddr_in &addr, sockaddr_in6 &addr6, std::unique_ptr<uint8_t[]> data, size_t data_len,
                           int rtp_flags, uint32_t ssrc);

    // Reception handler of type 5; arg is this object's media_frame_info.
    rtp_error_t packet_handler(void *arg, int rce_flags, uint8_t *read_ptr, size_t size, frame::rtp_frame **out);

    media_frame_info *get_media_frame_info();
    void set_fps(ssize_t numerator, ssize_t denominator);

    frame_queue *get_frame_queue() { return fqueue_.get(); }

protected:
    virtual rtp_error_t push_media_frame(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *data, size_t data_len,
                                         int rtp_flags, uint32_t ssrc);

    std::shared_ptr<socket> socket_;
    std::shared_ptr<rtp> rtp_ctx_;
    int rce_flags_;
    std::unique_ptr<frame_queue> fqueue_;
    media_frame_info minfo_;

private:
    static void drop_frame(media_info &info);
    static void collect_stale(media_frame_info *minfo);
};

} // namespace formats
} // namespace quorix
