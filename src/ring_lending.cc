// SPDX-License-Identifier: BSD-2-Clause
#include "ring_lending.hh"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace quorix {

namespace {
// The innermost scope on this thread, which lets the static lend() find its slot; null when none
// is armed.
thread_local lend_scope *current_scope = nullptr;
} // namespace

ring_lender *ring_lender::create(uint8_t *block, size_t bytes, size_t block_size, size_t spares)
{
    // If the constructor throws, the destructor never runs, so nothing unmaps the block.
    try {
        return new ring_lender(block, bytes, block_size, spares);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

ring_lender::ring_lender(uint8_t *block, size_t bytes, size_t block_size, size_t spares)
    : block_(block), bytes_(bytes), block_size_(block_size), spares_(spares), free_(spares), free_count_(spares)
{
    // With 10 blocks and 2 spares, free_ starts as blocks 9 and 8, and block 8 is taken first.
    for (size_t i = 0; i < spares; ++i)
        free_[i] = block_ + bytes_ - (i + 1) * block_size_;
}

ring_lender::~ring_lender()
{
    ::munmap(block_, bytes_);
}

void ring_lender::unref()
{
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void ring_lender::release()
{
    unref();
}

uint8_t *ring_lender::take_spare()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_count_ == 0)
        return nullptr;
    refs_.fetch_add(1, std::memory_order_relaxed);
    return free_[--free_count_];
}

size_t ring_lender::lent()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return spares_ - free_count_;
}

void ring_lender::give_back(const uint8_t *payload)
{
    // Division drops the offset within the block: with 2048-byte blocks, a payload at offset 5000
    // gives index 2, so offset 4096 is returned.
    const size_t index = static_cast<size_t>(payload - block_) / block_size_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_[free_count_++] = block_ + index * block_size_;
    }
    // Called after the lock is released, since the last reference deletes the lender and its
    // mutex.
    unref();
}

lend_scope::lend_scope(ring_lender *lender, uint8_t *slot, size_t size)
    : lender_(lender), begin_(slot), end_(slot ? slot + size : nullptr), outer_(current_scope)
{
    current_scope = this;
}

lend_scope::~lend_scope()
{
    // Scopes nest, so they must end in reverse order on the thread that made them.
    current_scope = outer_;
}

bool lend_scope::lend(const uint8_t *payload, size_t len, size_t front, void **lender)
{
    lend_scope *s = current_scope;
    if (!s || !s->lender_ || s->replacement_ || !s->begin_)
        return false;
    const auto at = reinterpret_cast<uintptr_t>(payload);
    const auto begin = reinterpret_cast<uintptr_t>(s->begin_);
    const auto end = reinterpret_cast<uintptr_t>(s->end_);
    if (at < begin || at - begin < front || len > end - at)
        return false;
    // Taken only after the checks above, so a refused payload uses up no spare or reference.
    s->replacement_ = s->lender_->take_spare();
    if (!s->replacement_)
        return false;
    *lender = static_cast<payload_owner *>(s->lender_);
    return true;
}

} // namespace quorix
