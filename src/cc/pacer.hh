// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The pacer: spreads the packets of pushed frames over time at the pacing rate, in bursts of at
// most a few milliseconds of sending, so a frame does not hit the bottleneck's queue all at once.
// It holds only sizes; the caller keeps the packets in the same order and, for each batch, first
// discards the dropped ones from its head, then sends the ones the batch lets go.
//
// A byte budget refills at the pacing rate (a probe's rate while one runs) up to burst_us of
// sending; a packet may leave while the budget is positive, and may take it below zero, so large
// packets at low rates are not stuck. Retransmissions and probe padding leave outside the queue
// but are charged to the same budget. A frame whose first packet has not left max_queue_delay_us
// after its push is dropped whole; once its first packet left, the rest follows, so a frame is
// never half sent.

#include "cc/probing.hh"

#include <quorix/stats.hh>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix {
namespace cc {

struct pacer_settings {
    int64_t burst_us = 5000;
    int64_t max_queue_delay_us = 300000;
    size_t packet_capacity = 8192;
    size_t frame_capacity = 512;
};

struct pacer_batch {
    size_t dropped_packets = 0; // discard these from the head first (whole frames)
    size_t packets = 0;         // then send these
    uint64_t bytes = 0;
};

class pacer {
public:
    explicit pacer(const pacer_settings &settings = {});

    void set_pacing_rate(uint64_t bps) { rate_bps_ = bps > 0 ? bps : 1; }
    void set_max_queue_delay_us(int64_t us) { settings_.max_queue_delay_us = us; }

    // Queues a frame of count packets; false (the frame dropped and counted) when it does not fit.
    bool push_frame(int64_t now_us, const uint32_t *sizes, size_t count);
    // What may leave now: at most max_packets (a sendmmsg or GSO batch's room).
    pacer_batch take_batch(int64_t now_us, size_t max_packets);
    // A retransmission or padding packet sent outside the queue.
    void on_extra_sent(int64_t now_us, uint32_t bytes);

    // Runs a probe burst: the budget refills at its rate until its bytes and packets have left.
    void start_probe(const probe_cluster &cluster, int64_t now_us);
    // Padding a running probe wants now because the queue has nothing to send (0: none).
    uint32_t probe_padding_wanted(int64_t now_us, uint32_t packet_size);
    // Once per finished probe: its id and the send time of its last packet.
    bool take_finished_probe(int *id, int64_t *last_send_us);

    // When the next packet may leave (now when the budget is positive).
    int64_t next_send_us(int64_t now_us);

    bool probing() const { return probe_.id != 0; }
    size_t queued_packets() const { return packets_; }
    uint64_t queued_bytes() const { return queued_bytes_; }
    double queue_delay_ms() const;
    uint64_t frames_dropped() const { return frames_dropped_; }
    void fill(congestion_stats &stats) const;

private:
    struct frame {
        int64_t push_us = 0;
        size_t packets = 0;
        size_t sent = 0;
    };

    uint64_t current_rate() const;
    void refill(int64_t now_us);
    void charge(int64_t now_us, uint64_t bytes, size_t packets);
    size_t drop_expired(int64_t now_us);
    uint32_t pop_packet();

    pacer_settings settings_;
    uint64_t rate_bps_ = 1;
    double budget_ = 0;
    int64_t last_refill_us_ = -1;

    std::vector<uint32_t> sizes_; // ring of queued packet sizes
    size_t head_ = 0;
    size_t packets_ = 0;
    uint64_t queued_bytes_ = 0;
    std::vector<frame> frames_; // ring of queued frames
    size_t frame_head_ = 0;
    size_t frame_count_ = 0;
    uint64_t frames_dropped_ = 0;

    probe_cluster probe_;
    uint64_t probe_bytes_ = 0;
    uint32_t probe_packets_ = 0;
    int64_t probe_last_send_us_ = 0;
    int finished_probe_ = 0;
};

} // namespace cc
} // namespace quorix
