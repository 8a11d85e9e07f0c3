// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// 16-bit sequence numbers extended to 64 bits around the newest one seen, so windows and logs can
// index them without caring about the wrap.

#include "rtp.hh"

#include <cstddef>
#include <cstdint>

namespace quorix {

class seq_unwrapper {
public:
    // The extended number of seq: the one nearest (within half the circle) the newest seen so far.
    int64_t peek(uint16_t seq) const
    {
        return started_ ? newest_ + seq_diff(seq, static_cast<uint16_t>(newest_)) : FIRST_CIRCLE + seq;
    }

    int64_t unwrap(uint16_t seq)
    {
        const int64_t extended = peek(seq);
        if (!started_ || extended > newest_)
            newest_ = extended;
        started_ = true;
        return extended;
    }

    bool started() const { return started_; }
    int64_t newest() const { return newest_; }

private:
    // One circle up, so numbers just before the first one never extend below zero.
    static constexpr int64_t FIRST_CIRCLE = 65536;
    int64_t newest_ = 0;
    bool started_ = false;
};

// Rings indexed by extended numbers are a power of two long, so the index is a mask.
inline size_t ring_size_for(size_t n)
{
    size_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

} // namespace quorix
