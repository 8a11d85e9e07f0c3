// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The delay-based rate: additive-increase, multiplicative-decrease driven by the delay detector.
// Far from the last known link capacity it grows by 8 % a second; within three deviations of it,
// by about one packet per response time (round trip + 100 ms), so it settles without pushing a
// queue. On overuse it drops to 85 % of the rate the receiver acknowledged, at most once per
// response time (the queue one cut drains takes that long to show), and holds while the delay
// falls. It never grows past 1.5 x the acknowledged rate: an application sending less than the
// estimate must not inflate it.

#include "cc/delay_detector.hh"

#include <cstdint>

namespace quorix {
namespace cc {

class aimd_rate {
public:
    aimd_rate(uint64_t min_bps, uint64_t start_bps, uint64_t max_bps);

    // acked_bps: 0 while unknown.
    uint64_t update(delay_signal signal, uint64_t acked_bps, int64_t now_us);
    // A measured capacity (a probe's result) replaces the estimate, within the bounds.
    void set_estimate(uint64_t bps, int64_t now_us);
    void set_rtt(int64_t rtt_us) { rtt_us_ = rtt_us > 0 ? rtt_us : rtt_us_; }

    uint64_t rate() const { return rate_; }

private:
    enum class phase { hold, increase };

    uint64_t clamp(double bps) const;
    double increase(double rate, uint64_t acked_bps, int64_t now_us);
    void learn_capacity(double acked_kbps);

    uint64_t min_bps_;
    uint64_t max_bps_;
    uint64_t rate_;
    phase phase_ = phase::increase;
    int64_t last_update_us_ = -1;
    int64_t last_decrease_us_ = -1;
    int64_t rtt_us_ = 100000;
    // The rate at past decreases (the link's capacity), in kbit/s, and its normalised variance.
    double capacity_kbps_ = -1;
    double capacity_var_ = 0.4;
};

} // namespace cc
} // namespace quorix
