// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Delay-based overuse detection: packets grouped by send-time bursts, the variation of the delay
// between consecutive groups, a trendline over those variations and a threshold that adapts to
// them. A rising one-way delay is the first sign of a queue building at the bottleneck, long
// before it overflows and loses packets.
//
// Choices: groups of 5 ms of send time (a paced burst); a trendline (least-squares slope over the
// last 20 groups of the smoothed accumulated delay) in place of a Kalman filter, as it reacts to a
// queue as fast and has fewer constants to tune; overuse declared after the signal stays above the
// threshold for 10 ms and does not fall; the threshold follows the signal (up slowly, down fast)
// between 6 and 600 so that a competing TCP flow does not starve us.

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorix {
namespace cc {

enum class delay_signal { normal, overusing, underusing };

class delay_detector {
public:
    // One received packet, in send order; returns the detector's state after it.
    delay_signal on_packet(int64_t send_us, int64_t arrival_us, int64_t now_us);

    delay_signal state() const { return state_; }
    double threshold() const { return threshold_; }
    uint64_t clock_jumps() const { return clock_jumps_; }

private:
    struct group {
        int64_t first_send_us = 0;
        int64_t last_send_us = 0;
        int64_t last_arrival_us = 0;
        bool valid = false;
    };

    void on_group_delta(double delay_delta_ms, double arrival_ms, int64_t now_us);
    double slope() const;
    void detect(double trend, int64_t now_us);
    void reset();

    group current_;
    group previous_;

    // The trendline's window: (arrival time, smoothed accumulated delay) in milliseconds.
    static constexpr size_t WINDOW = 20;
    std::array<double, WINDOW> xs_{};
    std::array<double, WINDOW> ys_{};
    size_t samples_ = 0;
    double first_arrival_ms_ = 0;
    double accumulated_ms_ = 0;
    double smoothed_ms_ = 0;
    size_t deltas_ = 0;

    double threshold_ = 12.5;
    int64_t last_threshold_us_ = -1;
    double previous_trend_ = 0;
    int64_t overuse_since_us_ = -1;
    uint64_t overuse_count_ = 0;
    delay_signal state_ = delay_signal::normal;
    uint64_t clock_jumps_ = 0;
};

} // namespace cc
} // namespace quorix
