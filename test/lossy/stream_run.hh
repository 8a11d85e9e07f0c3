// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Streams a looped clip from one media stream to another at a fixed frame rate, checks every
// delivered unit against the ledger and samples the process's live heap twice: over a window
// ending at the first quarter of the run and over the last window. Between them the library has
// had three quarters of the run to grow; a plateau shows as equal figures.

#include "clip.hh"
#include "counting_alloc.hh"

#include <quorix/media_stream.hh>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace lossy {

struct run_plan {
    unsigned fps = 60;
    size_t frames = 1200;
    uint32_t ts_base = 0x10000000;
    // Called once the receiver has the first frame's first unit (or after a second without it),
    // before the second frame is pushed.
    std::function<void()> after_first_arrival;
};

struct run_result {
    ledger_counts units;
    heap_figures quarter; // mean over the window ending at the first quarter
    heap_figures end;     // mean over the last window
    size_t frames_pushed = 0;
    size_t push_failures = 0;
};

// Pushes plan.frames access units of `clip` into `tx`, collecting from `rx` by hook. Returns once
// the last frame has been pushed and the receiver has been quiet for a moment; the hook stays
// installed, so destroy `rx` before `ledger` goes away.
run_result stream_clip(quorix::media_stream *tx, quorix::media_stream *rx, const std::vector<access_unit> &clip,
                       const run_plan &plan, ledger &book);

// Fraction by which b exceeds a (negative when it is smaller).
double growth(long long a, long long b);

} // namespace lossy
