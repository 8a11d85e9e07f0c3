// SPDX-License-Identifier: BSD-2-Clause
#include "fec/fec_xor.hh"

#include "byte_order.hh"

#include <algorithm>
#include <cstring>

namespace quorix {

void fec_fields::add(const uint8_t *pkt, size_t len)
{
    bits ^= pkt[0] & 0x3f;
    mpt ^= pkt[1];
    ts ^= read_u32_be(pkt + 4);
    length ^= static_cast<uint16_t>(len - RTP_FIXED_HEADER);
}

void xor_bytes(uint8_t *dst, const uint8_t *src, size_t n)
{
    // 32 bytes a round in two 128-bit lanes (SSE2 or NEON); memcpy keeps it free of alignment and
    // aliasing assumptions and compiles to plain vector loads and stores.
    using lane = uint64_t __attribute__((vector_size(16)));
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        lane a[2];
        lane b[2];
        std::memcpy(a, dst + i, 32);
        std::memcpy(b, src + i, 32);
        a[0] ^= b[0];
        a[1] ^= b[1];
        std::memcpy(dst + i, a, 32);
    }
    for (; i + 8 <= n; i += 8) {
        uint64_t a;
        uint64_t b;
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < n; ++i)
        dst[i] ^= src[i];
}

bool fec_accumulator::add(const uint8_t *pkt, size_t len)
{
    if (len < RTP_FIXED_HEADER || len - RTP_FIXED_HEADER > body_.size() || len - RTP_FIXED_HEADER > 0xffff)
        return false;
    fields_.add(pkt, len);
    const size_t n = len - RTP_FIXED_HEADER;
    xor_bytes(body_.data(), pkt + RTP_FIXED_HEADER, n);
    used_ = std::max(used_, n);
    ++count_;
    return true;
}

void fec_accumulator::reset()
{
    std::fill(body_.begin(), body_.begin() + static_cast<std::ptrdiff_t>(used_), 0);
    fields_ = {};
    used_ = 0;
    count_ = 0;
}

} // namespace quorix
