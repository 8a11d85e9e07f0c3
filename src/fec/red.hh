// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// RED (RFC 2198): several blocks, each with its own payload type, in one RTP payload. Used here to
// carry ULPFEC bodies and media under one payload type, as browsers and GStreamer's rtpredenc do.

#include "fec/fec_counters.hh"

#include <quorix/util.hh>

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorix {

constexpr size_t RED_MAX_BLOCKS = 16;

struct red_block {
    uint8_t pt = 0;
    uint16_t ts_offset = 0; // 0 for the primary block
    const uint8_t *data = nullptr;
    size_t len = 0;
};

struct red_payload {
    std::array<red_block, RED_MAX_BLOCKS> blocks{};
    size_t count = 0; // the last block is the primary one
};

// Parses a RED payload (the bytes after the RTP header). Refusals are counted in red_refused.
rtp_error_t red_parse(const uint8_t *payload, size_t len, red_payload &out, fec_counters &counters);

// Writes the payload of a RED packet holding only a primary block of payload type pt.
size_t red_write_primary(uint8_t pt, const uint8_t *data, size_t len, uint8_t *out, size_t cap);

// The RTP packet a RED packet stands for: its header with the primary block's payload type, then
// the block. Returns the size written to out, 0 when the RED packet is refused or out is too small.
size_t red_unwrap(const uint8_t *pkt, size_t len, uint8_t *out, size_t cap, fec_counters &counters);

} // namespace quorix
