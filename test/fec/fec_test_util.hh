// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// RTP packets for the FEC tests: distinct lengths, payload bytes and header bits per sequence number,
// so a rebuilt packet that took a field from the wrong neighbour shows.

#include "byte_order.hh"

#include <cstdint>
#include <vector>

namespace fec_test {

using bytes = std::vector<uint8_t>;

constexpr uint32_t kSsrc = 0x11223344;

inline bytes media_packet(uint16_t seq, size_t payload_len, bool marker = false, uint8_t pt = 96)
{
    bytes p(12 + payload_len);
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | pt);
    quorix::write_u16_be(p.data() + 2, seq);
    quorix::write_u32_be(p.data() + 4, 90000u + 3000u * (seq / 4));
    quorix::write_u32_be(p.data() + 8, kSsrc);
    for (size_t i = 0; i < payload_len; ++i)
        p[12 + i] = static_cast<uint8_t>(seq * 31 + i);
    return p;
}

// One CSRC, a one-word extension and 3 bytes of padding around the payload.
inline bytes media_packet_full_header(uint16_t seq, size_t payload_len)
{
    bytes p = media_packet(seq, 4 + 8 + payload_len + 3);
    p[0] = 0x80 | 0x20 | 0x10 | 0x01;
    quorix::write_u32_be(p.data() + 12, 0xcafe0000u + seq);
    quorix::write_u16_be(p.data() + 16, 0xbede);
    quorix::write_u16_be(p.data() + 18, 1);
    p[p.size() - 3] = 0;
    p[p.size() - 2] = 0;
    p[p.size() - 1] = 3;
    return p;
}

// Payload lengths that differ from packet to packet, the last of each four with the marker.
inline std::vector<bytes> media_run(uint16_t first, size_t count)
{
    std::vector<bytes> run;
    for (size_t i = 0; i < count; ++i) {
        const auto seq = static_cast<uint16_t>(first + i);
        run.push_back(i % 5 == 2 ? media_packet_full_header(seq, 40 + i)
                                 : media_packet(seq, 100 + 37 * (i % 7), i % 4 == 3));
    }
    return run;
}

} // namespace fec_test
