// SPDX-License-Identifier: BSD-2-Clause
#include "formats/unit_blocks.hh"

#include <new>

namespace quorix {
namespace formats {

// Recycles the arrays that units are joined in, with one mutex guarding both tables and a
// reference count deciding when the cache itself is deleted. A block taken here returns either
// directly through put() or, after hand_out() has recorded it and added a reference, through
// give_back(), which drops that reference.
unit_blocks *unit_blocks::create()
{
    return new (std::nothrow) unit_blocks();
}

unit_blocks::~unit_blocks()
{
    for (size_t i = 0; i < kept_count_; ++i)
        delete[] kept_[i].block;
}

void unit_blocks::unref()
{
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void unit_blocks::release()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        limit_ = 0; // blocks coming back now are freed
    }
    // The lock's scope has ended by now, because unref() may delete the object and its mutex with
    // it.
    unref();
}

uint8_t *unit_blocks::take(size_t size, size_t least, size_t most, size_t *cap)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t best = KEPT;
        // With least 100, most 400 and kept capacities 500, 300 and 150, the 150 block wins.
        for (size_t i = 0; i < kept_count_; ++i)
            if (kept_[i].cap >= least && kept_[i].cap <= most && (best == KEPT || kept_[i].cap < kept_[best].cap))
                best = i;
        if (best != KEPT) {
            entry e = kept_[best];
            kept_[best] = kept_[--kept_count_];
            kept_bytes_ -= e.cap;
            *cap = e.cap;
            return e.block;
        }
    }
    *cap = size;
    return new (std::nothrow) uint8_t[size ? size : 1];
}

void unit_blocks::keep_or_free(uint8_t *block, size_t cap)
{
    if (kept_count_ < KEPT && kept_bytes_ + cap <= limit_) {
        kept_[kept_count_++] = entry{block, cap};
        kept_bytes_ += cap;
    } else {
        delete[] block;
    }
}

void unit_blocks::put(uint8_t *block, size_t cap, size_t limit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit;
    keep_or_free(block, cap);
}

payload_owner *unit_blocks::hand_out(uint8_t *block, size_t cap, size_t limit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = limit;
    // No reference is added on this path, so give_back() must not follow for this block.
    if (out_count_ == OUT)
        return nullptr;
    out_[out_count_++] = entry{block, cap};
    // Relaxed is enough: the caller's own reference keeps the count above zero.
    refs_.fetch_add(1, std::memory_order_relaxed);
    return this;
}

void unit_blocks::give_back(const uint8_t *payload)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < out_count_; ++i) {
            if (out_[i].block != payload)
                continue;
            entry e = out_[i];
            out_[i] = out_[--out_count_];
            keep_or_free(e.block, e.cap);
            break;
        }
    }
    unref();
}

} // namespace formats
} // namespace quorix
