// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// What a feedback generator remembers of one sequence number space: the arrival time of each
// packet not yet reported, in a ring of fixed size. Sequence numbers are extended past the 16-bit
// wrap; everything from next() to newest() is still to be reported, received or not.

#include "seq_unwrap.hh"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix {

class arrival_window {
public:
    // already_reported: a packet that arrived after it was reported lost.
    enum class added { fresh, duplicate, already_reported };

    // capacity (rounded up to a power of two): the most sequence numbers held unreported.
    explicit arrival_window(size_t capacity);

    added add(uint16_t seq, int64_t arrival_us);

    bool pending() const { return unwrap_.started() && next_ <= unwrap_.newest(); }
    int64_t next() const { return next_; }
    int64_t newest() const { return unwrap_.newest(); }

    // Whether extended sequence number ext (within next()..newest()) arrived, and when.
    bool arrival(int64_t ext, int64_t &arrival_us) const;

    // Everything before ext counts as reported.
    void reported_up_to(int64_t ext) { next_ = ext > next_ ? ext : next_; }

    // Sequence numbers dropped unreported because a jump ahead left no room for them.
    uint64_t forgotten() const { return forgotten_; }

private:
    size_t slot(int64_t ext) const { return static_cast<size_t>(ext) & (tags_.size() - 1); }

    seq_unwrapper unwrap_;
    std::vector<int64_t> tags_; // the extended number each slot holds, -1 for none
    std::vector<int64_t> arrivals_;
    int64_t next_ = 0;
    uint64_t forgotten_ = 0;
};

} // namespace quorix
