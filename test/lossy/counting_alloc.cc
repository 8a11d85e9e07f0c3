// SPDX-License-Identifier: BSD-2-Clause
#include "counting_alloc.hh"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Routes the global new and delete operators through malloc, aligned_alloc and free while keeping
// a running count of live blocks and their bytes. Successful allocations pass through counted and
// deletions through uncount, so the two must stay symmetric for the totals that live_heap reads to
// hold.
std::atomic<long long> live_count{0};
std::atomic<long long> live_bytes{0};

void *counted(void *p)
{
    if (p) {
        live_count.fetch_add(1, std::memory_order_relaxed);
        live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
    }
    return p;
}

void uncount(void *p)
{
    if (!p)
        return;
    live_count.fetch_sub(1, std::memory_order_relaxed);
    // Read before the free, while the block still exists. Both sides use the usable size, so what
    // is subtracted equals what was added.
    live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

void *allocate(std::size_t size)
{
    // malloc(0) may return null, which would be mistaken for exhaustion, so a zero size asks for
    // one byte.
    void *p = counted(std::malloc(size ? size : 1));
    if (!p)
        throw std::bad_alloc();
    return p;
}

void *allocate_aligned(std::size_t size, std::align_val_t align)
{
    std::size_t a = static_cast<std::size_t>(align);
    // Rounds up to a multiple of the alignment for aligned_alloc: 100 bytes at 64 become 128.
    std::size_t rounded = (size + a - 1) / a * a;
    void *p = counted(std::aligned_alloc(a, rounded ? rounded : a));
    if (!p)
        throw std::bad_alloc();
    return p;
}

} // namespace

namespace lossy {

heap_figures live_heap()
{
    // Two separate loads: while other threads allocate, the pair may not match one instant.
    return {live_count.load(), live_bytes.load()};
}

} // namespace lossy

void *operator new(std::size_t size)
{
    return allocate(size);
}
void *operator new[](std::size_t size)
{
    return allocate(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    // Bypasses allocate, whose bad_alloc would terminate the program when leaving a noexcept
    // function.
    return counted(std::malloc(size ? size : 1));
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    return counted(std::malloc(size ? size : 1));
}
void *operator new(std::size_t size, std::align_val_t align)
{
    return allocate_aligned(size, align);
}
void *operator new[](std::size_t size, std::align_val_t align)
{
    return allocate_aligned(size, align);
}
void operator delete(void *p) noexcept
{
    uncount(p);
}
void operator delete[](void *p) noexcept
{
    uncount(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    uncount(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    uncount(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept
{
    uncount(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    uncount(p);
}
void operator delete(void *p, std::align_val_t) noexcept
{
    uncount(p);
}
void operator delete[](void *p, std::align_val_t) noexcept
{
    uncount(p);
}
// Size and alignment are not needed, as free accepts memory from aligned_alloc.
void operator delete(void *p, std::size_t, std::align_val_t) noexcept
{
    uncount(p);
}
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept
{
    uncount(p);
}
