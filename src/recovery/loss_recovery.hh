// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Loss recovery of one stream (RCE_NACK): the retransmitter answers the NACKs RTCP hands over, the
// gap tracker watches the packets that pass the receive chain, and a small thread of its own sends
// the NACKs when they fall due.
//
// Why a thread of its own: a reorder wait of a few milliseconds has to end even when no packet
// follows the gap (the end of a frame), and neither the RTCP report timer (seconds apart) nor the
// reception threads (asleep while nothing arrives) wake that often. The thread sleeps until the
// earliest deadline; a packet wakes it only when it opens a gap (or starts the wait for its frame's
// tail) due sooner.

#include "recovery/nack_tracker.hh"
#include "recovery/retransmitter.hh"
#include "rtcp_feedback.hh"

#include <quorix/frame.hh>
#include <quorix/stats.hh>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quorix {

class loss_recovery : public feedback_sink {
public:
    // Reads what other components measure or hold: the round trip to the source (-1 while unknown)
    // the payload format's frame lifetime and the playout delay in force (0: none) in milliseconds.
    struct inputs {
        std::function<int64_t(uint32_t ssrc)> rtt_ms;
        std::function<int64_t()> frame_lifetime_ms;
        std::function<int64_t()> playout_delay_ms;
    };

    // `send` is null for a stream that only receives: nothing is kept then.
    loss_recovery(feedback_sender *sender, retransmitter::send_fn send, size_t slot_bytes, inputs in);
    ~loss_recovery() override;

    loss_recovery(const loss_recovery &) = delete;
    loss_recovery &operator=(const loss_recovery &) = delete;

    // Starts the NACK thread of a stream that receives.
    rtp_error_t start();
    void stop();

    // The socket's send-side handler and its argument; null for a stream that only receives.
    retransmitter *sending_side() { return retransmitter_.get(); }
    // Receive handler (after SRTP verification, before the payload format); args is the object.
    // A packet that arrived before ends the chain (RTP_GENERIC_ERROR); others go on.
    static rtp_error_t observe_handler(void *args, int rce_flags, uint8_t *datagram, size_t size,
                                       frame::rtp_frame **out);
    // False for a repeat; `ends_frame` is the packet's marker bit.
    bool observe(uint32_t ssrc, uint16_t seq, bool ends_frame);

    // feedback_sink
    void on_nack(uint32_t sender_ssrc, uint32_t media_ssrc, const uint16_t *seqs, size_t count) override;
    void on_key_picture_request(uint32_t sender_ssrc, uint32_t media_ssrc, bool full_intra) override;

    rtp_error_t set_history_packets(size_t packets);
    rtp_error_t set_history_ms(int64_t ms);
    void set_reorder_wait_ms(int64_t ms);
    int history_packets() const;
    int history_ms() const;
    int reorder_wait_ms() const;

    // Fills the fields that are loss recovery's own; RTCP fills the feedback counts.
    void fill_stats(recovery_stats &stats) const;

private:
    void run();
    void refresh_timing(std::unique_lock<std::mutex> &lock);

    feedback_sender *sender_;
    std::unique_ptr<retransmitter> retransmitter_;
    inputs inputs_;
    int64_t history_ms_ = DEFAULT_NACK_HISTORY_MS;
    size_t history_packets_ = DEFAULT_NACK_HISTORY_PACKETS;

    mutable std::mutex mutex_; // the tracker: the processing thread notes, the NACK thread collects
    std::condition_variable wake_;
    nack_tracker tracker_;
    bool stop_ = false;
    std::thread thread_;
    // When the NACK path next reads the round trip to the receiver asking (its repeat window).
    std::atomic<int64_t> next_rtt_read_ms_{0};
};

} // namespace quorix
