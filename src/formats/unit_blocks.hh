// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Blocks that units are joined in, kept for the next unit instead of freed: a unit larger than the
// allocator's mapping threshold would otherwise be a fresh mapping every time, its pages faulted in
// as the fragments arrive and unmapped when the application frees the frame. A block handed out
// with a frame comes back through dealloc_frame (rtp_frame::payload_lender). A few are kept, within
// a byte limit; the rest are freed as before. The cache lives until the window and the last frame
// holding one of its blocks are gone. Every block is a new[] array, so one freed without the cache
// (a frame whose format does not name it) is freed correctly all the same.

#include "ring_lending.hh"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace quorix {
namespace formats {

class unit_blocks final : public payload_owner {
public:
    static unit_blocks *create();
    unit_blocks(const unit_blocks &) = delete;
    unit_blocks &operator=(const unit_blocks &) = delete;

    // The window is done with the cache.
    void release();
    // A block of `least` to `most` bytes, its capacity in *cap: the smallest kept one that fits, else
    // a new one of `size`. Null when memory runs out.
    uint8_t *take(size_t size, size_t least, size_t most, size_t *cap);
    // The window's block is free again: kept while fewer than KEPT blocks of `limit` bytes in all are.
    void put(uint8_t *block, size_t cap, size_t limit);
    // The block goes out with a frame: the owner to name in it, or null when too many are out (the
    // frame then frees it as any payload).
    payload_owner *hand_out(uint8_t *block, size_t cap, size_t limit);
    void give_back(const uint8_t *payload) override;

private:
    unit_blocks() = default;
    ~unit_blocks();
    void keep_or_free(uint8_t *block, size_t cap); // under mutex_
    void unref();

    static constexpr size_t KEPT = 4;
    static constexpr size_t OUT = 16;
    struct entry {
        uint8_t *block;
        size_t cap;
    };
    std::mutex mutex_;
    entry kept_[KEPT] = {};
    size_t kept_count_ = 0;
    size_t kept_bytes_ = 0;
    entry out_[OUT] = {};
    size_t out_count_ = 0;
    size_t limit_ = 0; // the window's last word on what may be kept
    std::atomic<size_t> refs_{1};
};

} // namespace formats
} // namespace quorix
