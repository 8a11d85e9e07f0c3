// SPDX-License-Identifier: BSD-2-Clause
#include "playout/jitter_estimator.hh"

#include <algorithm>

namespace quorix {
namespace playout {

// Stores each frame's arrival time minus its unwrapped media time in a ring and measures only
// differences between those values, so a constant offset between the two clocks cancels out.
void jitter_estimator::on_packet(uint32_t ts, int64_t now_ms)
{
    if (started_ && ts == last_ts_)
        return;
    // The signed difference survives a wrap: from 0xFFFFFFF0 to 0x10 is a step of 32.
    const int64_t step = static_cast<int32_t>(ts - last_ts_);
    if (started_ && (step > MAX_STEP_S * static_cast<int64_t>(clock_rate_) ||
                     step < -MAX_STEP_S * static_cast<int64_t>(clock_rate_))) {
        // A jump no frame rate explains: what was measured says nothing of what follows.
        count_ = 0;
        ticks_ = 0;
    } else if (started_) {
        ticks_ += step;
    }
    started_ = true;
    last_ts_ = ts;
    transit_[count_++ % WINDOW] = now_ms - ticks_ * 1000 / static_cast<int64_t>(clock_rate_);
}

int64_t jitter_estimator::spread_ms() const
{
    const size_t n = samples();
    if (n < 2)
        return 0;
    int64_t sorted[WINDOW];
    std::copy(transit_, transit_ + n, sorted);
    // Index 121 of 128 samples, 1 of 2, so it stays below n.
    const size_t p95 = (n * 95) / 100;
    std::nth_element(sorted, sorted + p95, sorted + n);
    const int64_t low = *std::min_element(sorted, sorted + n);
    return sorted[p95] - low;
}

} // namespace playout
} // namespace quorix
