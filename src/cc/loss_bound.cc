// SPDX-License-Identifier: BSD-2-Clause
#include "cc/loss_bound.hh"

#include <algorithm>
#include <cmath>

namespace quorix {
namespace cc {

namespace {

// Turns counts of received and lost packets into an upper limit on the send rate. on_packets adds
// up counts across calls and moves the bound only when a window closes, after which counting
// starts afresh. That window's loss fraction stays behind and decides whether lift may raise the
// bound in between.
constexpr uint64_t MIN_PACKETS = 50;
constexpr int64_t MIN_WINDOW_US = 200000;
// At low rates a window closes on time with fewer packets, so the bound does not freeze.
constexpr uint64_t FEW_PACKETS = 10;
constexpr int64_t LONG_WINDOW_US = 1000000;
constexpr double LOW_LOSS = 0.02;
constexpr double HIGH_LOSS = 0.10;

} // namespace

loss_bound::loss_bound(uint64_t min_bps, uint64_t start_bps, uint64_t max_bps)
    : min_bps_(min_bps), max_bps_(std::max(min_bps, max_bps)), bound_(std::clamp(start_bps, min_bps_, max_bps_))
{
}

void loss_bound::on_packets(uint64_t received, uint64_t lost, int64_t now_us, uint64_t current_bps)
{
    // Time going backwards restarts the span but keeps the counts gathered so far.
    if (window_start_us_ < 0 || now_us < window_start_us_)
        window_start_us_ = now_us;
    received_ += received;
    lost_ += lost;
    const uint64_t total = received_ + lost_;
    const int64_t span = now_us - window_start_us_;
    const bool full = total >= MIN_PACKETS && span >= MIN_WINDOW_US;
    if (!full && !(total >= FEW_PACKETS && span >= LONG_WINDOW_US))
        return;
    const double fraction = static_cast<double>(lost_) / static_cast<double>(total);
    double next = static_cast<double>(bound_);
    // A 200 ms window at 1 % loss multiplies the bound by 1.05 squared, so 1000000 becomes
    // 1102500; a window over 1 s earns no more than ten steps.
    if (fraction < LOW_LOSS)
        next *= std::pow(1.05, static_cast<double>(std::min(span, LONG_WINDOW_US)) / 100000.0);
    else if (fraction > HIGH_LOSS)
        next = static_cast<double>(std::min(bound_, current_bps)) * (1 - 0.5 * fraction);
    else
        next = static_cast<double>(std::min(bound_, current_bps));
    bound_ = std::clamp(static_cast<uint64_t>(next), min_bps_, max_bps_);
    last_fraction_ = fraction;
    received_ = lost_ = 0;
    window_start_us_ = now_us;
}

void loss_bound::lift(uint64_t bps)
{
    if (last_fraction_ < LOW_LOSS)
        bound_ = std::clamp(std::max(bound_, bps), min_bps_, max_bps_);
}

} // namespace cc
} // namespace quorix
