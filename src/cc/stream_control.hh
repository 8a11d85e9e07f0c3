// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Congestion control of one sending stream: the formats send through it as through a socket, but
// the packets of a push are copied into a ring and leave later on the pacer thread, at the pace of
// the estimate, in batches the pacing budget sizes. The estimator hears the transport-wide
// feedback (on the RTCP thread), and a third thread tells the application the target bit rate, so
// that a slow hook delays only its own later calls.
//
// Packets are copied part by part, so the socket's send-side handlers (SRTP, the NACK history,
// the sender report's counters) see the same buffers at the real send time. The transport-wide
// number and send-time fields are stamped then too, so the feedback describes the pacer's sending.
//
// Diagnostics: with QUORIX_CC_TRACE=path every feedback's per-packet results, as the estimator
// hears them, go to that file ("feedback N", then "seq send_us size received arrival_us" lines):
// the tables the estimator's tests replay.

#include "cc/estimator.hh"
#include "cc/pacer.hh"
#include "datagram_sender.hh"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorix {
namespace cc {

struct stream_control_settings {
    estimator_settings estimate;
    int64_t max_queue_delay_us = 300000;
    size_t slots = 2048;      // packets the ring holds (queued and being sent)
    size_t slot_bytes = 1600; // room for one datagram's parts
    // Send-time stamping of one packet's leading buffer (header and extension block) of a
    // datagram of packet_size bytes.
    std::function<void(uint8_t *header, size_t len, size_t packet_size)> stamp;
    // Padding packets for probes that outrun the media (false with SRTP: they would need
    // protecting, and a receiver strips SRTP padding only after decrypting).
    bool probe_padding = true;
};

class stream_control : public datagram_sender, public feedback_observer {
public:
    using clock_fn = std::function<int64_t()>;

    stream_control(std::shared_ptr<datagram_sender> out, stream_control_settings settings);
    ~stream_control() override;

    stream_control(const stream_control &) = delete;
    stream_control &operator=(const stream_control &) = delete;

    rtp_error_t start();
    // Joins both threads; what is still queued is discarded.
    void stop();

    // The packets sent between these two calls make one frame; end_frame queues it (or drops it
    // whole, counted, when the ring cannot take it). abort_frame forgets them.
    void begin_frame();
    void end_frame();
    void abort_frame();

    rtp_error_t sendto(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *buf, size_t len, int flags) override;
    rtp_error_t sendto(uint32_t ssrc, sockaddr_in &addr, sockaddr_in6 &addr6, buf_vec &packet, int flags) override;
    rtp_error_t sendto(uint32_t ssrc, sockaddr_in &addr, sockaddr_in6 &addr6, pkt_vec &packets, int flags,
                       int *bytes_sent, send_coalescing coalescing) override;
    std::string destination_text(const sockaddr_in &addr, const sockaddr_in6 &addr6) const override;

    void on_packet_results(const packet_result *results, size_t count) override;

    // A packet sent past the pacer (a retransmission): charged to the budget and the overhead.
    void on_extra_sent(size_t bytes);
    // FEC's share of the sending, subtracted from the target with the retransmissions and probes.
    void set_fec_rate(uint64_t bps);

    void install_target_hook(void *arg, void (*hook)(void *arg, uint64_t bps));
    void fill(congestion_stats &stats) const;
    uint64_t target_bitrate() const;

    // RCC_MIN_BITRATE, RCC_START_BITRATE, RCC_MAX_BITRATE (bit/s) and RCC_PACER_MAX_DELAY (ms).
    rtp_error_t set_bounds(uint64_t min_bps, uint64_t start_bps, uint64_t max_bps);
    void set_max_queue_delay_ms(int64_t ms);
    estimator_settings bounds() const;
    int64_t max_queue_delay_us() const;

    // Tests replace the clock (microseconds, monotonic).
    void set_clock(clock_fn now) { now_ = std::move(now); }

private:
    struct slot {
        buf_vec parts;
        uint32_t ssrc = 0;
        uint32_t bytes = 0;
        uint16_t refused_before = 0; // refused_packets_ when it was staged
    };

    bool stage(uint32_t ssrc, const buf_vec &packet);
    void pacer_loop();
    void hook_loop();
    void drive_probe(int64_t now);
    size_t take_batch(int64_t now);
    void send_batch(sockaddr_in &addr, sockaddr_in6 &addr6);
    void close_sequence_gap(buf_vec &packet, uint16_t refused_before) const;
    void send_padding(std::unique_lock<std::mutex> &lock, int64_t now);
    void keep_for_padding(const buf_vec &packet);
    void update_overhead(int64_t now);
    uint64_t overhead_rate() const;

    std::shared_ptr<datagram_sender> out_;
    stream_control_settings settings_;
    clock_fn now_;

    mutable std::mutex mutex_;          // everything below up to the threads
    std::condition_variable wake_;      // the pacer thread: a frame was queued, or stop
    std::condition_variable hook_wake_; // the hook thread: stop
    estimator estimator_;
    pacer pacer_;
    std::unique_ptr<uint8_t[]> store_;
    std::vector<slot> ring_;
    size_t head_ = 0;      // oldest queued packet
    size_t queued_ = 0;    // packets the pacer holds
    size_t in_flight_ = 0; // packets taken for the batch being sent
    size_t staged_ = 0;    // packets of the frame being pushed
    size_t offered_ = 0;   // and those it has offered, staged or not
    bool staging_ = false;
    bool staging_failed_ = false;
    std::vector<uint32_t> staged_sizes_;
    uint64_t frames_refused_ = 0; // frames the ring could not take
    // Sequence numbers of packets that will never leave: frames the ring refused, counted at their
    // place in the order, and frames dropped from the head, which all later packets follow. A
    // receiver sees no gap, so the frame after a drop is not lost with it.
    uint16_t refused_packets_ = 0;
    uint16_t dropped_packets_ = 0;
    sockaddr_in *addr_ = nullptr;
    sockaddr_in6 *addr6_ = nullptr;
    // Extra sending in the current second, the rate of the last one, and FEC's declared rate.
    uint64_t extra_bytes_ = 0;
    int64_t extra_since_us_ = 0;
    uint64_t extra_bps_ = 0;
    uint64_t fec_bps_ = 0;
    bool running_ = false;

    pkt_vec batch_; // the pacer thread's own: the packets being sent
    pkt_vec spare_; // emptied part lists, so a batch allocates nothing
    std::vector<uint8_t> padding_;
    uint32_t padding_ssrc_ = 0;

    std::mutex hook_mutex_;
    void *hook_arg_ = nullptr;
    void (*hook_)(void *, uint64_t) = nullptr;

    FILE *trace_ = nullptr; // QUORIX_CC_TRACE, written under mutex_

    std::thread pacer_thread_;
    std::thread hook_thread_;
};

} // namespace cc
} // namespace quorix
