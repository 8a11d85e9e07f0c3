// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// What the FEC decoders rebuilt and what they refused. Atomics: the stream's statistics read them
// from another thread than the one that feeds the decoder.

#include <atomic>
#include <cstdint>

namespace quorix {

struct fec_counters {
    std::atomic<uint64_t> recovered{0};
    // Masks or matrices that name packets the sender cannot have sent before the FEC packet.
    std::atomic<uint64_t> masks_refused{0};
    // Headers or protected lengths that do not add up against the bytes received.
    std::atomic<uint64_t> lengths_refused{0};
    // Recovery would produce a packet larger than the MTU.
    std::atomic<uint64_t> oversize_refused{0};
    // RED payloads whose block headers are truncated or whose lengths lie.
    std::atomic<uint64_t> red_refused{0};
    // A rebuilt packet whose header fields contradict its recovered length.
    std::atomic<uint64_t> corrupt_rebuilds{0};

    static void count(std::atomic<uint64_t> &c) { c.fetch_add(1, std::memory_order_relaxed); }
};

} // namespace quorix
