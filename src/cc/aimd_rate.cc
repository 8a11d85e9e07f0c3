// SPDX-License-Identifier: BSD-2-Clause
#include "cc/aimd_rate.hh"

#include <algorithm>
#include <cmath>

namespace quorix {
namespace cc {

namespace {

// Turns each detector signal into a new rate, starting from the stored one and ending in clamp().
// Overuse cuts the rate and feeds the acknowledged rate to learn_capacity(); a normal signal calls
// increase(), which uses that learned capacity to choose between linear and exponential growth.
// Both read the time of the last update, so update() moves that time only after the signal is
// handled.
constexpr double BETA = 0.85;
constexpr double MULTIPLICATIVE_PER_S = 1.08;
constexpr double PACKET_BITS = 1200 * 8;

} // namespace

aimd_rate::aimd_rate(uint64_t min_bps, uint64_t start_bps, uint64_t max_bps)
    : min_bps_(min_bps), max_bps_(std::max(min_bps, max_bps)), rate_(std::clamp(start_bps, min_bps_, max_bps_))
{
}

uint64_t aimd_rate::clamp(double bps) const
{
    // Written negated so that NaN also lands on the minimum; both bounds are tested before the
    // cast, which is undefined for values out of range.
    if (!(bps > static_cast<double>(min_bps_)))
        return min_bps_;
    if (bps > static_cast<double>(max_bps_))
        return max_bps_;
    return static_cast<uint64_t>(bps);
}

void aimd_rate::set_estimate(uint64_t bps, int64_t now_us)
{
    rate_ = clamp(static_cast<double>(bps));
    last_update_us_ = now_us;
}

void aimd_rate::learn_capacity(double acked_kbps)
{
    const double alpha = 0.05;
    const double norm = std::max(capacity_kbps_, 1.0);
    // With 1000 kbit/s known and variance 0.4 the deviation is 20, so a measurement more than 60
    // kbit/s away restarts the average.
    if (capacity_kbps_ >= 0 && std::fabs(acked_kbps - capacity_kbps_) > 3 * std::sqrt(capacity_var_ * norm))
        capacity_kbps_ = -1; // far from what we knew: the link changed, start over from this one
    if (capacity_kbps_ < 0) {
        capacity_kbps_ = acked_kbps;
        return;
    }
    capacity_kbps_ = (1 - alpha) * capacity_kbps_ + alpha * acked_kbps;
    const double err = capacity_kbps_ - acked_kbps;
    capacity_var_ = std::clamp((1 - alpha) * capacity_var_ + alpha * err * err / norm, 0.4, 2.5);
}

double aimd_rate::increase(double rate, uint64_t acked_bps, int64_t now_us)
{
    // After a long silence at most one second of growth is granted.
    const double dt_s = std::clamp(static_cast<double>(now_us - last_update_us_) / 1e6, 0.0, 1.0);
    const double kbps = rate / 1000.0;
    const double deviation = std::sqrt(capacity_var_ * std::max(capacity_kbps_, 1.0));
    if (capacity_kbps_ >= 0 && kbps > capacity_kbps_ + 3 * deviation)
        capacity_kbps_ = -1; // past the old capacity: it has grown, search again
    double next;
    if (capacity_kbps_ >= 0 && kbps > capacity_kbps_ - 3 * deviation) {
        const double response_s = static_cast<double>(rtt_us_ + 100000) / 1e6;
        // A 100 ms round trip gives a response time of 0.2 s, so 9600 bits become 48 kbit/s of
        // growth per second.
        next = rate + std::max(1000.0, PACKET_BITS / response_s) * dt_s;
    } else {
        next = rate * std::pow(MULTIPLICATIVE_PER_S, dt_s);
    }
    // Taking the larger of rate and the cap means this limit can stop growth but never lowers the
    // rate.
    if (acked_bps > 0)
        next = std::min(next, std::max(rate, 1.5 * static_cast<double>(acked_bps) + 10000.0));
    return next;
}

uint64_t aimd_rate::update(delay_signal signal, uint64_t acked_bps, int64_t now_us)
{
    if (last_update_us_ < 0 || now_us < last_update_us_)
        last_update_us_ = now_us;
    double rate = static_cast<double>(rate_);
    switch (signal) {
    case delay_signal::overusing: {
        const bool recently = last_decrease_us_ >= 0 && now_us - last_decrease_us_ < rtt_us_ + 100000;
        if (!recently) {
            const double base = acked_bps > 0 ? static_cast<double>(acked_bps) : rate;
            // The minimum matters when more is acknowledged than the current rate: 85 % of that
            // could otherwise raise it.
            rate = std::min(rate, BETA * base);
            if (acked_bps > 0)
                learn_capacity(static_cast<double>(acked_bps) / 1000.0);
            last_decrease_us_ = now_us;
        }
        phase_ = phase::hold;
        break;
    }
    case delay_signal::underusing:
        phase_ = phase::hold; // the queue drains; growing now would refill it
        break;
    case delay_signal::normal:
        // After a hold, the first normal signal only switches the phase; growth starts with the
        // second.
        if (phase_ == phase::increase)
            rate = increase(rate, acked_bps, now_us);
        phase_ = phase::increase;
        break;
    }
    last_update_us_ = now_us;
    rate_ = clamp(rate);
    return rate_;
}

} // namespace cc
} // namespace quorix
