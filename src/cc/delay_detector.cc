// SPDX-License-Identifier: BSD-2-Clause
#include "cc/delay_detector.hh"

#include <algorithm>
#include <cmath>

namespace quorix {
namespace cc {

namespace {

// Judges the path one send group at a time: on_packet() collects packets until one is sent too
// late for the open group, then compares the closed group with the one before it. The difference
// goes through on_group_delta() into the trendline window, and once that is full detect() sets the
// state from its slope. The returned state therefore reflects closed groups only, and stays
// unchanged while a group is filling.
constexpr int64_t GROUP_SPAN_US = 5000;
// Delay variations or arrival gaps beyond this are a clock jump or a hostile peer, not a queue.
constexpr double IMPLAUSIBLE_MS = 3000.0;
constexpr double SMOOTHING = 0.9;
constexpr double TREND_GAIN = 4.0;
constexpr size_t MAX_DELTAS = 60;
constexpr double K_UP = 0.0087;
constexpr double K_DOWN = 0.039;
constexpr double MIN_THRESHOLD = 6.0;
constexpr double MAX_THRESHOLD = 600.0;
constexpr int64_t OVERUSE_TIME_US = 10000;

} // namespace

delay_signal delay_detector::on_packet(int64_t send_us, int64_t arrival_us, int64_t now_us)
{
    if (!current_.valid) {
        current_ = {send_us, send_us, arrival_us, true};
        return state_;
    }
    if (send_us < current_.first_send_us)
        return state_; // sent before the open group: reordered, its delay says nothing new
    // Measured from the group's first packet, not its latest: sends at 0, 3 and 6 ms put the third
    // in a new group.
    if (send_us - current_.first_send_us <= GROUP_SPAN_US) {
        current_.last_send_us = std::max(current_.last_send_us, send_us);
        current_.last_arrival_us = std::max(current_.last_arrival_us, arrival_us);
        return state_;
    }
    if (previous_.valid) {
        const double send_delta = static_cast<double>(current_.last_send_us - previous_.last_send_us) / 1000.0;
        const double arrival_delta = static_cast<double>(current_.last_arrival_us - previous_.last_arrival_us) / 1000.0;
        // A sender's pause alone passes, since both deltas grow: 4000 ms sent and 4010 ms arrived
        // differ by 10. The second test catches arrival times that run far backwards.
        if (std::fabs(arrival_delta - send_delta) > IMPLAUSIBLE_MS || arrival_delta < -IMPLAUSIBLE_MS) {
            ++clock_jumps_;
            reset();
            current_ = {send_us, send_us, arrival_us, true};
            return state_;
        }
        on_group_delta(arrival_delta - send_delta, static_cast<double>(current_.last_arrival_us) / 1000.0, now_us);
    }
    previous_ = current_;
    current_ = {send_us, send_us, arrival_us, true};
    return state_;
}

// Leaves the adapted threshold and the jump counter alone. The window arrays need no clearing,
// because samples_ at 0 means all 20 slots are rewritten before slope() reads them again.
void delay_detector::reset()
{
    current_ = group{};
    previous_ = group{};
    samples_ = 0;
    accumulated_ms_ = 0;
    smoothed_ms_ = 0;
    deltas_ = 0;
    previous_trend_ = 0;
    overuse_since_us_ = -1;
    overuse_count_ = 0;
    state_ = delay_signal::normal;
}

void delay_detector::on_group_delta(double delay_delta_ms, double arrival_ms, int64_t now_us)
{
    if (samples_ == 0)
        first_arrival_ms_ = arrival_ms;
    deltas_ = std::min(deltas_ + 1, MAX_DELTAS);
    accumulated_ms_ += delay_delta_ms;
    smoothed_ms_ = SMOOTHING * smoothed_ms_ + (1 - SMOOTHING) * accumulated_ms_;
    // Overwrites the oldest point once the window is full; the slots then are out of time order,
    // which a least-squares sum does not mind.
    const size_t slot = samples_ % WINDOW;
    xs_[slot] = arrival_ms - first_arrival_ms_;
    ys_[slot] = smoothed_ms_;
    ++samples_;
    if (samples_ < WINDOW)
        return;
    detect(slope(), now_us);
}

double delay_detector::slope() const
{
    double mx = 0, my = 0;
    for (size_t i = 0; i < WINDOW; ++i) {
        mx += xs_[i];
        my += ys_[i];
    }
    mx /= WINDOW;
    my /= WINDOW;
    double num = 0, den = 0;
    for (size_t i = 0; i < WINDOW; ++i) {
        num += (xs_[i] - mx) * (ys_[i] - my);
        den += (xs_[i] - mx) * (xs_[i] - mx);
    }
    // The denominator is zero when all arrival times in the window are equal; that counts as a
    // flat trend.
    return den > 0 ? num / den : 0.0;
}

void delay_detector::detect(double trend, int64_t now_us)
{
    // Scaling by the group count mutes early trends: a slope of 0.06 gives 4.8 after 20 groups but
    // 14.4 from 60 on.
    const double modified = static_cast<double>(deltas_) * trend * TREND_GAIN;
    if (modified > threshold_) {
        if (overuse_since_us_ < 0)
            overuse_since_us_ = now_us;
        ++overuse_count_;
        // The first crossing only starts the timer, so at least two groups are needed. If a
        // condition fails while still above the threshold, the previous state stands.
        if (now_us - overuse_since_us_ >= OVERUSE_TIME_US && overuse_count_ > 1 && trend >= previous_trend_)
            state_ = delay_signal::overusing;
    } else if (modified < -threshold_) {
        overuse_since_us_ = -1;
        overuse_count_ = 0;
        state_ = delay_signal::underusing;
    } else {
        overuse_since_us_ = -1;
        overuse_count_ = 0;
        state_ = delay_signal::normal;
    }
    previous_trend_ = trend;

    // The threshold chases the signal, except for spikes far above it (a one-off burst).
    const double magnitude = std::fabs(modified);
    if (last_threshold_us_ < 0)
        last_threshold_us_ = now_us;
    if (magnitude < threshold_ + 15.0) {
        const double k = magnitude < threshold_ ? K_DOWN : K_UP;
        const double dt_ms = std::clamp(static_cast<double>(now_us - last_threshold_us_) / 1000.0, 0.0, 100.0);
        // From 12.5, a magnitude of 20 over 10 ms raises the threshold to about 13.15, while 2.5
        // lowers it to 8.6.
        threshold_ = std::clamp(threshold_ + k * (magnitude - threshold_) * dt_ms, MIN_THRESHOLD, MAX_THRESHOLD);
    }
    // Advances even when a spike was skipped, so the time it lasted is not charged to the next
    // adjustment.
    last_threshold_us_ = now_us;
}

} // namespace cc
} // namespace quorix
