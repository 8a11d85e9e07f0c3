// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// A stream's transport-wide feedback (RCE_TRANSPORT_CC), both roles:
// - as a receiver it notes each packet's arrival and sends feedback on its own timer (TWCC, or
//   RFC 8888 with RCC_TRANSPORT_CC_RFC8888) while media arrives;
// - as a sender it logs each packet when its transport-wide number is stamped, matches received
//   feedback against that log and hands the per-packet results to an observer (the congestion
//   controller).
// The stream wires it to its RTP send and receive paths and to RTCP; this class has no socket.

#include <quorix/frame.hh>
#include <quorix/stats.hh>
#include <quorix/util.hh>

#include "ccfb_packets.hh"
#include "twcc_generator.hh"
#include "twcc_packets.hh"
#include "twcc_send_log.hh"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorix {

constexpr uint32_t DEFAULT_TRANSPORT_CC_INTERVAL_MS = 50;
constexpr uint32_t MIN_TRANSPORT_CC_INTERVAL_MS = 10;
constexpr uint32_t MAX_TRANSPORT_CC_INTERVAL_MS = 1000;
constexpr uint8_t DEFAULT_TRANSPORT_CC_EXT_ID = 5;

class transport_cc {
public:
    // Sends one run of feedback packets (already built, back to back) in a minimal compound.
    using send_fn = std::function<rtp_error_t(const uint8_t *packets, size_t size)>;

    explicit transport_cc(std::shared_ptr<std::atomic<uint32_t>> ssrc);
    ~transport_cc();

    transport_cc(const transport_cc &) = delete;
    transport_cc &operator=(const transport_cc &) = delete;

    // Set during set-up, before RTCP runs, and never changed after: the observer is called on the
    // RTCP thread with the results of each feedback packet, under the send side's lock (it must not
    // call on_packet_sent or on_feedback itself).
    void set_observer(feedback_observer *observer) { observer_ = observer; }

    void set_interval_ms(uint32_t ms) { interval_ms_.store(ms, std::memory_order_relaxed); }
    uint32_t interval_ms() const { return interval_ms_.load(std::memory_order_relaxed); }
    // RFC 8888 instead of TWCC; what was logged or noted in the other format is forgotten.
    void set_rfc8888(bool on);
    bool rfc8888() const { return rfc8888_.load(std::memory_order_relaxed); }

    // Sender: seq is the transport-wide number (TWCC) or the RTP sequence number (RFC 8888).
    rtp_error_t on_packet_sent(uint16_t seq, int64_t send_us, uint32_t size);
    // Sender, from the send path: a packet whose transport-wide number was just stamped; header is
    // its RTP header (RFC 8888 logs the RTP sequence number of the stream's own SSRC).
    void on_transport_packet(const uint8_t *header, uint16_t transport_seq, uint32_t size);
    // Sender, on the RTCP thread: an RTPFB packet of FMT 15 or 11 whose common header was checked.
    // Malformed or hostile feedback is counted and refused with RTP_INVALID_VALUE.
    rtp_error_t on_feedback(const uint8_t *buffer, size_t read_ptr, size_t packet_end,
                            const frame::rtcp_header &header);

    // Receiver: a packet arrived (seq as in on_packet_sent).
    void on_packet_received(uint32_t ssrc, uint16_t seq, int64_t arrival_us);

    // Where built feedback goes; set before start().
    void set_sender(send_fn send) { send_ = std::move(send); }
    // The timer sending feedback every interval while there is something to report.
    rtp_error_t start();
    void stop();
    // One turn of the timer: builds and sends what is pending.
    rtp_error_t send_pending(int64_t now_us);

    void fill_stats(transport_feedback_stats &out) const;

    // The clock of send and arrival times, microseconds.
    static int64_t now_us();

private:
    void run();
    size_t build_feedback(int64_t now_us);
    rtp_error_t match_ccfb(const ccfb_feedback &fb);
    void refuse(const char *why);

    std::shared_ptr<std::atomic<uint32_t>> ssrc_;
    feedback_observer *observer_ = nullptr;
    std::atomic<uint32_t> interval_ms_{DEFAULT_TRANSPORT_CC_INTERVAL_MS};
    std::atomic<bool> rfc8888_{false};

    // Sender side: the send path against the RTCP thread.
    mutable std::mutex send_mutex_;
    std::unique_ptr<twcc_send_log> log_;
    twcc_feedback parsed_;
    ccfb_feedback parsed_ccfb_;
    twcc_feedback matched_; // RFC 8888 statuses of our SSRC, in the log's terms
    std::atomic<uint64_t> reports_received_{0};
    std::atomic<uint64_t> rejected_{0};

    // Receiver side: the receive path against the timer, which alone (turn_mutex_) uses out_.
    mutable std::mutex receive_mutex_;
    std::mutex turn_mutex_;
    std::unique_ptr<twcc_generator> twcc_;
    std::unique_ptr<ccfb_generator> ccfb_;
    std::vector<uint8_t> out_;
    size_t built_ = 0; // packets in out_
    std::atomic<uint64_t> reports_sent_{0};

    send_fn send_;
    std::thread timer_;
    std::mutex timer_mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
};

} // namespace quorix
