// SPDX-License-Identifier: BSD-2-Clause
#include "fec/red.hh"

#include "byte_order.hh"
#include "debug.hh"
#include "fec/fec_xor.hh"

#include <cstring>

namespace quorix {

namespace {

rtp_error_t refuse(fec_counters &counters, const char *why, size_t len)
{
    LOG_DEBUG_LIMITED("RED payload of %zu bytes refused: %s", len, why);
    fec_counters::count(counters.red_refused);
    return RTP_INVALID_VALUE;
}

// Bytes of the fixed header and CSRC list; the extension (if any) stays part of what is carried.
size_t rtp_header_len(const uint8_t *pkt, size_t len)
{
    if (len < RTP_FIXED_HEADER || (pkt[0] >> 6) != 2)
        return 0;
    size_t pos = RTP_FIXED_HEADER + 4 * static_cast<size_t>(pkt[0] & 0x0f);
    if (pkt[0] & 0x10) {
        if (pos + 4 > len)
            return 0;
        pos += 4 + 4 * static_cast<size_t>(read_u16_be(pkt + pos + 2));
    }
    return pos <= len ? pos : 0;
}

} // namespace

// RFC 2198 section 3: one 4-byte header per redundant block, a 1-byte header for the primary one,
// then the blocks' data in the same order.
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |F|   block PT  |  timestamp offset         |   block length    |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |0|   block PT  |   (F = 0: the primary block, whose length is the rest)
// +-+-+-+-+-+-+-+-+
rtp_error_t red_parse(const uint8_t *payload, size_t len, red_payload &out, fec_counters &counters)
{
    out.count = 0;
    size_t pos = 0;
    size_t data_len = 0;
    for (;;) {
        if (pos >= len)
            return refuse(counters, "block headers run past the end", len);
        if (out.count == RED_MAX_BLOCKS)
            return refuse(counters, "too many blocks", len);
        red_block &b = out.blocks[out.count++];
        b.pt = payload[pos] & 0x7f;
        if (!(payload[pos] & 0x80)) {
            ++pos;
            break;
        }
        if (len - pos < 4)
            return refuse(counters, "block header truncated", len);
        b.ts_offset = static_cast<uint16_t>(read_u16_be(payload + pos + 1) >> 2);
        b.len = read_u16_be(payload + pos + 2) & 0x03ff;
        data_len += b.len;
        pos += 4;
    }
    if (data_len > len - pos)
        return refuse(counters, "block lengths exceed the payload", len);
    for (size_t i = 0; i + 1 < out.count; ++i) {
        out.blocks[i].data = payload + pos;
        pos += out.blocks[i].len;
    }
    red_block &primary = out.blocks[out.count - 1];
    primary.data = payload + pos;
    primary.len = len - pos;
    return RTP_OK;
}

size_t red_write_primary(uint8_t pt, const uint8_t *data, size_t len, uint8_t *out, size_t cap)
{
    if (len + 1 > cap)
        return 0;
    out[0] = pt & 0x7f;
    std::memcpy(out + 1, data, len);
    return len + 1;
}

size_t red_unwrap(const uint8_t *pkt, size_t len, uint8_t *out, size_t cap, fec_counters &counters)
{
    const size_t header = rtp_header_len(pkt, len);
    if (header == 0) {
        fec_counters::count(counters.red_refused);
        return 0;
    }
    // Padding belongs to the RED packet, not to its blocks.
    size_t end = len;
    if (pkt[0] & 0x20) {
        const size_t pad = pkt[len - 1];
        if (pad == 0 || pad > len - header) {
            fec_counters::count(counters.red_refused);
            return 0;
        }
        end -= pad;
    }
    red_payload red;
    if (red_parse(pkt + header, end - header, red, counters) != RTP_OK)
        return 0;
    const red_block &primary = red.blocks[red.count - 1];
    if (header + primary.len > cap)
        return 0;
    std::memcpy(out, pkt, header);
    out[0] &= static_cast<uint8_t>(~0x20);
    out[1] = static_cast<uint8_t>((pkt[1] & 0x80) | primary.pt);
    std::memcpy(out + header, primary.data, primary.len);
    return header + primary.len;
}

} // namespace quorix
