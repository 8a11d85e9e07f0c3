// SPDX-License-Identifier: BSD-2-Clause
#include "srtp/replay_window.hh"

#include <cstring>

namespace quorix {

void replay_window::allocate()
{
    bits_ = std::make_unique<uint64_t[]>(WORDS);
    reset();
}

void replay_window::reset()
{
    if (bits_)
        std::memset(bits_.get(), 0, WORDS * sizeof(uint64_t));
    // Index 0 is valid, so highest_ alone cannot show an unused window.
    started_ = false;
    highest_ = 0;
}

bool replay_window::is_marked(uint64_t index) const
{
    uint64_t bit = index % WINDOW;
    return (bits_[bit / 64] >> (bit % 64)) & 1;
}

void replay_window::mark(uint64_t index)
{
    uint64_t bit = index % WINDOW;
    bits_[bit / 64] |= uint64_t(1) << (bit % 64);
}

void replay_window::clear(uint64_t from, uint64_t to)
{
    for (uint64_t i = from; i <= to;) {
        uint64_t bit = i % WINDOW;
        // At most one word per pass: [60, 70] clears n = 4 bits, then n = 7 in the next word.
        uint64_t n = 64 - bit % 64;
        if (n > to - i + 1)
            n = to - i + 1;
        // Shifting by 64 would be undefined, so a full word gets its own mask.
        uint64_t mask = n == 64 ? ~uint64_t(0) : ((uint64_t(1) << n) - 1) << (bit % 64);
        bits_[bit / 64] &= ~mask;
        i += n;
    }
}

bool replay_window::refuses(uint64_t index) const
{
    if (!bits_ || !started_ || index > highest_)
        return false;
    // Distance goes first: an index WINDOW back shares its bit with a newer one.
    return highest_ - index >= WINDOW || is_marked(index);
}

void replay_window::accept(uint64_t index)
{
    if (!started_ || index > highest_) {
        if (bits_ && started_) {
            // Skipped indexes reuse bits from WINDOW earlier; left set, they would get late
            // packets refused. Going from 10 to 12 clears bits 11 and 12.
            if (index - highest_ >= WINDOW)
                std::memset(bits_.get(), 0, WORDS * sizeof(uint64_t));
            else
                clear(highest_ + 1, index);
        }
        started_ = true;
        highest_ = index;
    }
    // An index the window no longer holds would mark the bit of one it does.
    if (bits_ && highest_ - index < WINDOW)
        mark(index);
}

} // namespace quorix
