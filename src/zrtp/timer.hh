// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Retransmission schedule of one ZRTP phase (RFC 6189 section 6): the first transmission leaves
// as the phase begins; retransmission i is due once more than interval x i ms have passed since
// then, and the interval doubles after each transmission while it is below the cap. After the
// last transmission the phase waits one more interval for an answer before it gives up.

#include <cstdint>

namespace quorix {
namespace zrtp_msg {

class retransmit_timer {
public:
    constexpr retransmit_timer(uint32_t first_interval_ms, uint32_t cap_ms, uint32_t max_sends)
        : interval_(first_interval_ms), cap_(cap_ms), max_sends_(max_sends), count_(1)
    {
    }

    // Elapsed time after which the next transmission (or, when exhausted, the give-up) is due.
    constexpr uint64_t next_deadline_ms() const { return sends() == 0 ? 0 : static_cast<uint64_t>(interval_) * count_; }
    constexpr bool due(uint64_t elapsed_ms) const { return sends() == 0 || elapsed_ms > next_deadline_ms(); }
    constexpr bool exhausted() const { return sends() >= max_sends_; }
    constexpr uint32_t sends() const { return count_ - 1; }

    constexpr void sent()
    {
        ++count_;
        if (interval_ < cap_)
            interval_ *= 2;
    }

private:
    uint32_t interval_;
    uint32_t cap_;
    uint32_t max_sends_;
    uint32_t count_;
};

// Hello: 50 ms doubling up to 200 ms, 20 transmissions.
constexpr retransmit_timer hello_timer()
{
    return retransmit_timer(50, 200, 20);
}

// Commit, DHPart and Confirm: 150 ms doubling up to 1200 ms, 10 transmissions.
constexpr retransmit_timer message_timer()
{
    return retransmit_timer(150, 1200, 10);
}

} // namespace zrtp_msg
} // namespace quorix
