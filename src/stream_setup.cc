// SPDX-License-Identifier: BSD-2-Clause
#include "stream_setup.hh"

#include <atomic>

namespace quorix {
namespace setup_faults {

namespace {

// Counts down to one injected failure: after fail_step(2) two step_fails() calls pass, the third
// returns true and leaves -1, the off state.
std::atomic<int> steps_until_fault{-1};

} // namespace

void fail_step(int n)
{
    steps_until_fault.store(n < 0 ? -1 : n);
}

bool step_fails()
{
    int left = steps_until_fault.load(std::memory_order_relaxed);
    while (left >= 0 && !steps_until_fault.compare_exchange_weak(left, left - 1)) {
    }
    return left == 0;
}

} // namespace setup_faults
} // namespace quorix
