// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

[[maybe_unused]] inline void set_bytes(int *ptr, int nbytes)
{
    if (ptr)
        *ptr = nbytes;
}

// Caller frees with delete[]; a zero length still gives a valid allocation.
[[maybe_unused]] inline void *memdup(const void *src, size_t len)
{
    uint8_t *dst = new uint8_t[len];
    if (len)
        std::memcpy(dst, src, len);
    return dst;
}

} // namespace
