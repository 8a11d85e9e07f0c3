// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Delay variation of a stream's frames, for the adaptive playout delay: each frame's transit (its
// first packet's arrival less its RTP timestamp in milliseconds) over the last frames, and the
// spread from the fastest of them to the 95th percentile. A sliding window keeps a sender whose
// timestamps run at another rate than announced (or jump) from moving the figure beyond what the
// window holds; the stage bounds the delay anyway.

#include <cstddef>
#include <cstdint>

namespace quorix {
namespace playout {

class jitter_estimator {
public:
    static constexpr size_t WINDOW = 128;
    // Seconds of timestamp between two frames beyond which the window starts over.
    static constexpr int64_t MAX_STEP_S = 10;

    void set_clock_rate(uint32_t hz) { clock_rate_ = hz ? hz : 90000; }
    // A packet; only the first one of each timestamp counts.
    void on_packet(uint32_t ts, int64_t now_ms);
    // Milliseconds from the fastest frame in the window to its 95th percentile; 0 with fewer than
    // two frames.
    int64_t spread_ms() const;
    size_t samples() const { return count_ < WINDOW ? count_ : WINDOW; }

private:
    uint32_t clock_rate_ = 90000;
    bool started_ = false;
    uint32_t last_ts_ = 0;
    int64_t ticks_ = 0; // unwrapped timestamp of the last frame
    int64_t transit_[WINDOW] = {};
    size_t count_ = 0;
};

} // namespace playout
} // namespace quorix
