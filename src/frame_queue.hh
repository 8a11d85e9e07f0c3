// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Collects the RTP packets of one frame and sends them together, optionally paced to a frame rate.

#include "datagram_sender.hh"
#include "frame_times.hh"
#include "rtp_extensions.hh"

#include <quorix/util.hh>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quorix {

class rtp;

constexpr ssize_t MAX_QUEUED_MSGS = 5000;

typedef std::array<uint8_t, 12> rtp_header_bytes;

struct transaction {
    buf_vec buffers;
    pkt_vec packets;
    rtp_header_bytes rtp_common{};
    rtp_header_bytes *rtp_headers = nullptr; // max_mcount_ entries, owned by the queue
    uint8_t *media_headers = nullptr;        // sized by the stream's format, owned by the queue
    uint8_t *rtp_auth_tags = nullptr; // max_mcount_ tags of srtp_tag_size() bytes, only with RCE_SRTP_AUTHENTICATE_RTP
    size_t rtphdr_ptr = 0;
    size_t rtpauth_ptr = 0;
    std::unique_ptr<uint8_t[]> data_smart;
    uint8_t *data_raw = nullptr;
    // Set when the frame outgrew max_mcount_: nothing of it may be sent.
    bool refused = false;
    // Header extensions of the push: its sampling time (0: none) and the application's bytes.
    uint64_t sampling_ntp = 0;
    const extension_bytes *ext_app = nullptr;
    size_t ext_app_count = 0;
};

// Room for the payloads SRTP encrypts, which must not be the caller's bytes. Blocks stay from frame
// to frame, so only a frame bigger than every one before it allocates.
class payload_store {
public:
    // Null when memory runs out; valid until rewind.
    uint8_t *take(size_t len);
    void rewind();

private:
    static constexpr size_t BLOCK_SIZE = size_t(64) * 1024; // any UDP payload fits
    struct block {
        std::unique_ptr<uint8_t[]> bytes;
        size_t size;
    };
    std::vector<block> blocks_;
    size_t block_ = 0;
    size_t used_ = 0;
};

// Time source and sleeper of the pacing logic; tests substitute a simulated clock. Monotonic, so
// that a step of the wall clock neither stalls nor bursts the sender.
struct pacing_clock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::nanoseconds)> sleep_for;
};

class frame_queue {
public:
    frame_queue(std::shared_ptr<datagram_sender> sender, std::shared_ptr<rtp> rtp, int rce_flags);
    ~frame_queue();

    frame_queue(const frame_queue &) = delete;
    frame_queue &operator=(const frame_queue &) = delete;

    // times: the stamps the application gave with the frame, if any.
    rtp_error_t init_transaction(bool use_old_rtp_ts, const frame_times &times = frame_times());
    rtp_error_t init_transaction(uint8_t *data, bool use_old_rtp_ts, const frame_times &times = frame_times());
    rtp_error_t init_transaction(std::unique_ptr<uint8_t[]> data, bool use_old_rtp_ts,
                                 const frame_times &times = frame_times());

    rtp_error_t enqueue_message(uint8_t *message, size_t len, bool set_m_bit);
    rtp_error_t enqueue_message(uint8_t *message, size_t len);
    rtp_error_t enqueue_message(buf_vec &buffers);

    // Marks the last packet when the frame has more than one (the generic format's rule).
    rtp_error_t flush_queue(sockaddr_in &addr, sockaddr_in6 &addr6, uint32_t ssrc);
    // Marks the last packet exactly when `end_of_frame` (one transaction per unit of an access unit).
    rtp_error_t flush_queue(sockaddr_in &addr, sockaddr_in6 &addr6, uint32_t ssrc, bool end_of_frame);
    rtp_error_t deinit_transaction();

    void update_rtp_header();
    buf_vec *get_buffer_vector();
    void *get_media_headers();
    uint8_t *get_active_dataptr();

    void set_fps(ssize_t numerator, ssize_t denominator);

    // Inspection, mostly for tests and diagnostics.
    bool has_transaction() const { return active_ != nullptr; }
    size_t queued_packets() const { return active_ ? active_->packets.size() : 0; }
    bool fps_enabled() const { return fps_; }
    std::chrono::nanoseconds get_frame_interval() const { return frame_interval_; }
    // Spacing of fragment pacing: the packets are spread over the first 80 % of a frame interval.
    std::chrono::nanoseconds fragment_gap(size_t packet_count) const;
    void set_pacing_clock(pacing_clock clock) { clock_ = std::move(clock); }

private:
    rtp_error_t take_rtp_header(buf_vec::value_type &header);
    void prepare_extension_store();
    rtp_error_t add_extension_block(size_t index, buf_vec::value_type &header);
    void stamp_extensions(size_t index);
    buf_vec take_packet(size_t buffers);
    rtp_error_t enqueue_finalize(buf_vec &packet);
    bool encrypts_payload() const;
    rtp_error_t add_payload_copy(buf_vec &packet, const buf_vec::value_type *parts, size_t count);
    rtp_error_t refuse_oversized_frame();
    rtp_error_t flush_with_marker(sockaddr_in &addr, sockaddr_in6 &addr6, uint32_t ssrc, bool marker, bool frame_end);
    void pace_frame();
    rtp_error_t send_paced_fragments(sockaddr_in &addr, sockaddr_in6 &addr6, uint32_t ssrc);

    transaction *active_;
    ssize_t max_mcount_;
    std::shared_ptr<rtp> rtp_;
    std::shared_ptr<datagram_sender> sender_;
    int rce_flags_;
    bool fps_;
    std::chrono::nanoseconds frame_interval_;
    // Earliest time the next frame may leave; frames never leave closer than one interval apart.
    std::chrono::steady_clock::time_point next_frame_time_;
    std::chrono::steady_clock::time_point frame_start_; // when the frame being flushed left
    // No frame has left since set_fps: the next one sets the rhythm without waiting.
    bool force_sync_;
    bool frame_paced_ = false; // the frame of the open transaction has had its wait

    // Storage reused by every transaction so a frame does not allocate its header tables.
    std::unique_ptr<rtp_header_bytes[]> header_store_;
    std::unique_ptr<uint8_t[]> tag_store_;
    std::array<uint8_t, 8> media_header_store_{};
    payload_store payload_store_;
    std::vector<buf_vec> spare_packets_; // emptied buffer lists of earlier frames
    pkt_vec spare_packet_list_;
    pacing_clock clock_;
    // With header extensions: per packet the fixed header and block side by side (SRTP leaves one
    // leading buffer in the clear), and where the send-time fields sit in the block.
    struct ext_slot {
        uint8_t *block = nullptr;
        hdrext::ext_stamp_offsets offsets;
    };
    std::unique_ptr<uint8_t[]> ext_store_;
    std::unique_ptr<ext_slot[]> ext_slots_;
    size_t ext_stride_ = 0; // 0: the stream has no extensions
    // The frame's first packet is still to be written: the units of a frame take a transaction each.
    bool frame_first_pending_ = false;
};

} // namespace quorix
