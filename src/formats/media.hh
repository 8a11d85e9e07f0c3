// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Payload format of every RTP format without specific packetization (audio, generic) and the
// base class of the video formats: one frame is one packet, or with RCE_FRAGMENT_GENERIC a run of
// packets of at most the stream's payload size sharing one timestamp, the last with the marker.

#include "formats/reassembly.hh"
#include "frame_queue.hh"
#include "rtp.hh"

#include <quorix/frame.hh>
#include <quorix/util.hh>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorix {
namespace formats {

constexpr int MAX_MSG_COUNT = 5000;
constexpr int MAX_CHUNK_COUNT = 4;

// Frames waiting to be handed out, first in first out: a ring that grows by doubling and is reused,
// so queueing a frame allocates nothing once it has held the most at once.
class frame_fifo {
public:
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    frame::rtp_frame *front() const { return ring_[head_]; }
    void pop_front()
    {
        head_ = (head_ + 1) & (ring_.size() - 1);
        --count_;
    }
    // False when memory runs out.
    bool push_back(frame::rtp_frame *f);

private:
    std::vector<frame::rtp_frame *> ring_;
    size_t head_ = 0, count_ = 0;
};

// What a format adds to the shared frame reassembly; all null for the generic format.
struct frame_hooks {
    void *owner = nullptr;
    // Checks, and may rewrite, a joined frame before it is handed out; false drops it.
    bool (*completed)(void *owner, frame::rtp_frame *f) = nullptr;
    // A frame given up with packets missing.
    void (*given_up)(void *owner, uint32_t ts) = nullptr;
    // Consumes a whole frame's run into one new[] block of *len bytes, in place of the window's
    // join (which loses where each packet ended); null refuses the frame, its run consumed or not.
    uint8_t *(*join)(void *owner, reassembly_window &w, reassembly_window::run r, size_t *len) = nullptr;
    // Builds the frame of a packet that is a whole frame, in place of a plain copy of its payload;
    // null refuses it.
    frame::rtp_frame *(*whole)(void *owner, const frame::rtp_frame &pkt) = nullptr;
};

// Whether a packet begins a frame, as far as its payload tells.
enum class frame_start : uint8_t { unknown, yes, no };

// Reassembly state of the generic format's receive side. Packets of one timestamp form a unit in
// the window; a marker ends a run, so a run that ends in a marker and starts right after a known
// frame boundary is a whole frame.
struct media_frame_info {
    reassembly_window window;
    seq_extender seqs;
    frame_fifo ready; // frames completed by one packet, beyond the first
    // Incomplete frames older than this are dropped (RCC_PKT_MAX_DELAY).
    size_t max_delay_ms = 500;
    std::chrono::steady_clock::time_point (*now)() = &std::chrono::steady_clock::now;
    int64_t last_expiry_check_ms = -1; // on the coarse clock, while `now` is the steady clock
    frame_hooks hooks;
    // Whether packets are written straight into the block they are handed out in; off where the
    // format's own join reads them packet by packet.
    bool in_place = true;
    // Whether the first packet received may begin a frame when the packet tells nothing of it;
    // false where reordering at the stream's start would cut a frame.
    bool first_packet_starts = true;

    // Timestamps with packets still held.
    size_t open_frames() const { return window.open_units(); }
};

class media {
public:
    media(std::shared_ptr<datagram_sender> sender, std::shared_ptr<rtp> rtp_ctx, int rce_flags);
    virtual ~media();

    media(const media &) = delete;
    media &operator=(const media &) = delete;

    // times: the stamps the application gave with the frame, if any.
    rtp_error_t push_frame(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *data, size_t data_len, int rtp_flags,
                           uint32_t ssrc, const frame_times &times = frame_times());
    rtp_error_t push_frame(sockaddr_in &addr, sockaddr_in6 &addr6, std::unique_ptr<uint8_t[]> data, size_t data_len,
                           int rtp_flags, uint32_t ssrc, const frame_times &times = frame_times());

    // Reception handler of type 5; arg is this object's media_frame_info.
    rtp_error_t packet_handler(void *arg, int rce_flags, uint8_t *read_ptr, size_t size, frame::rtp_frame **out);

    // Frames beyond the first that one packet completed (RTP_MULTIPLE_PKTS_READY).
    rtp_error_t frame_getter(frame::rtp_frame **frame);

    media_frame_info *get_media_frame_info();
    void set_fps(ssize_t numerator, ssize_t denominator);

    frame_queue *get_frame_queue() { return fqueue_.get(); }
    // Received packets whose payload the format refused as malformed.
    uint64_t refused_packets() const { return refused_.load(std::memory_order_relaxed); }

protected:
    virtual rtp_error_t push_media_frame(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *data, size_t data_len,
                                         int rtp_flags, uint32_t ssrc, const frame_times &times);
    // Joins the borrowed packet *out, its payload stripped of what the format carries in front, into
    // frames that end at a marker; what the packet says of its start decides where a frame begins.
    rtp_error_t reassemble(media_frame_info *minfo, frame::rtp_frame **out, frame_start start);

    std::shared_ptr<datagram_sender> sender_;
    std::shared_ptr<rtp> rtp_ctx_;
    int rce_flags_;
    std::unique_ptr<frame_queue> fqueue_;
    media_frame_info minfo_;
    std::atomic<uint64_t> refused_{0}; // written by the receiving thread only

private:
    static void collect_stale(media_frame_info *minfo);
    static void drop_unit(media_frame_info *minfo, reassembly_unit &u);
    static bool make_room(media_frame_info *minfo, uint32_t ext);
    static reassembly_unit *unit_for(media_frame_info *minfo, uint32_t ts);
    static bool start_known(media_frame_info *minfo, uint32_t first, uint32_t ts);
    static void try_complete(media_frame_info *minfo, uint32_t first, const frame::rtp_header *header);
    static void queue_ready(media_frame_info *minfo, frame::rtp_frame *f);
    static rtp_error_t deliver_whole(media_frame_info *minfo, const frame::rtp_frame &pkt, uint32_t ext, uint8_t flags,
                                     frame::rtp_frame **out);
    static rtp_error_t hand_out(media_frame_info *minfo, frame::rtp_frame **out);
};

} // namespace formats
} // namespace quorix
