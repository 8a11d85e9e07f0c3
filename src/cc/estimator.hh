// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The sender's bandwidth estimate, fed the per-packet results of transport-wide feedback: the
// lower of a delay-based rate (delay_detector, aimd_rate) and a loss-based bound (loss_bound),
// lifted by probe results (probing), always within the configured minimum and maximum.
//
// What was chosen, and why (the constants of the delay-based and loss-based parts are the usual
// ones for this design, where they exist; each part's header says more):
// - A trendline over 5 ms send-time groups rather than a Kalman filter: as quick to see a queue,
//   and fewer constants to tune. Adaptive threshold 6..600.
// - AIMD: 8 %/s far from the last known capacity, about a packet per response time near it;
//   a cut to 85 % of the acknowledged rate, at most once per response time.
// - Loss: grow below 2 %, hold from 2 % to 10 %, cut by half the fraction above.
// - Probing at start (3x the start rate, then doubling while the path takes it) and every 5 s
//   at 2x the estimate: 8 %/s growth alone takes about 45 s from 300 kbit/s to 10 Mbit/s.
// - target_bitrate: the estimate less the share of per-packet headers (packet_overhead of
//   typical_packet) and less the extra rate the caller declares (retransmissions, FEC, probes);
//   never below half the minimum, never 0. pacing_bitrate: pacing_factor x the estimate (the
//   pacer only uses it while a backlog exists).
//
// No clock of its own: its time is the newest send time among the packets a feedback settled
// (our own clock, which a peer cannot move), or a later time handed to process(). Arrival times
// are the peer's word: they only ever feed differences, are checked for plausibility, and
// whatever they claim the rates stay within [min, max] and the unit keeps answering.
//
// The acknowledged rate (what actually got through) is measured over each 50 ms of send time
// from the arrival span of the packets reported received, smoothed, and never taken above twice the rate they
// were sent at (a receiver cannot take in faster than we sent, beyond a queue's drain).

#include "cc/aimd_rate.hh"
#include "cc/delay_detector.hh"
#include "cc/loss_bound.hh"
#include "cc/probing.hh"
#include "twcc_send_log.hh"

#include <quorix/stats.hh>

#include <cstdint>

namespace quorix {
namespace cc {

struct estimator_settings {
    uint64_t min_bitrate = 100000;
    uint64_t start_bitrate = 300000;
    uint64_t max_bitrate = 20000000;
    // Headers below the payload on each packet (IPv4 20 + UDP 8 + RTP 12 + extensions 8) and the
    // typical packet they ride on, to turn the estimate into the payload rate of target_bitrate.
    uint32_t packet_overhead = 48;
    uint32_t typical_packet = 1200;
    double pacing_factor = 2.5;
    bool probing = true;
};

class estimator : public feedback_observer {
public:
    explicit estimator(const estimator_settings &settings = {});

    void on_packet_results(const packet_result *results, size_t count) override;

    // Time passing without feedback; returns the probe the pacer should send now (id 0: none).
    probe_cluster process(int64_t now_us);
    // The pacer's report of a burst's first and last packet send times.
    void on_probe_started(int id, uint64_t bitrate, int64_t first_send_us);
    void on_probe_finished(int id, int64_t last_send_us);
    void set_rtt(int64_t rtt_us) { delay_rate_.set_rtt(rtt_us); }
    // Bits a second of retransmissions, FEC or probes to subtract from the target.
    void set_extra_rate(uint64_t bps) { extra_bps_ = bps; }

    uint64_t estimate() const;
    uint64_t target_bitrate() const;
    uint64_t pacing_bitrate() const;
    uint64_t delay_based_bitrate() const { return delay_rate_.rate(); }
    uint64_t loss_based_bitrate() const { return loss_.bound(); }
    uint64_t acked_bitrate() const { return static_cast<uint64_t>(acked_bps_); }
    const delay_detector &detector() const { return detector_; }

    // Fills the estimate's fields; the pacer fills its own.
    void fill(congestion_stats &stats) const;

private:
    void update_acked(const packet_result *results, size_t count);
    void finish_probe(int64_t newest_send_us);

    estimator_settings settings_;
    delay_detector detector_;
    aimd_rate delay_rate_;
    loss_bound loss_;
    probe_controller probes_;
    probe_result probe_;
    struct acked_window {
        uint64_t bytes = 0;
        size_t packets = 0;
        int64_t first_arrival = 0, last_arrival = 0, first_send = 0, last_send = 0;
    };
    acked_window acked_window_;
    double acked_bps_ = 0;
    double latest_acked_bps_ = 0;
    uint64_t extra_bps_ = 0;
    int64_t now_us_ = 0;
    bool have_time_ = false;
};

} // namespace cc
} // namespace quorix
