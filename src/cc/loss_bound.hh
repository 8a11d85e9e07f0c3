// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The loss-based bound on the send rate. Loss is counted over at least 50 settled packets and
// 200 ms of send time (10 packets and 1 s at low rates), so a few lost packets in a small window
// do not look like a storm. Below 2 % the bound grows 5 % per 100 ms of the window; from 2 % to 10 % it holds at the
// rate in use (the loss may be the path's, not ours, but no rise is allowed while it lasts); above 10 % it is cut by
// half the loss fraction from whichever is lower, the bound or the rate actually in use, so that the cut bites even
// after a long loss-free run has lifted the bound far above the rate.

#include <cstdint>

namespace quorix {
namespace cc {

class loss_bound {
public:
    loss_bound(uint64_t min_bps, uint64_t start_bps, uint64_t max_bps);

    // current_bps: the rate in use (the lower of this bound and the delay-based rate).
    void on_packets(uint64_t received, uint64_t lost, int64_t now_us, uint64_t current_bps);

    // A measured capacity (a probe's result) lifts the bound, unless loss is holding it.
    void lift(uint64_t bps);

    uint64_t bound() const { return bound_; }
    double last_loss_fraction() const { return last_fraction_; }

private:
    uint64_t min_bps_;
    uint64_t max_bps_;
    uint64_t bound_;
    uint64_t received_ = 0;
    uint64_t lost_ = 0;
    int64_t window_start_us_ = -1;
    double last_fraction_ = 0;
};

} // namespace cc
} // namespace quorix
