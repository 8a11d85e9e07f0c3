// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Walks built feedback packets the way the compound walk does: the common header is read here and
// the parser starts behind it.

#include <quorix/frame.hh>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace feedback_test {

typedef std::vector<uint8_t> bytes;

inline quorix::frame::rtcp_header header_at(const uint8_t *p)
{
    quorix::frame::rtcp_header header;
    header.version = p[0] >> 6;
    header.padding = (p[0] >> 5) & 1;
    header.fmt = p[0] & 0x1f;
    header.pkt_type = p[1];
    header.length = static_cast<uint16_t>((p[2] << 8) | p[3]);
    return header;
}

// Calls parse(buffer, read_ptr, packet_end, header) for each packet in [data, data + size); false
// when a length runs past the end.
template <typename Parse> bool for_each_packet(const uint8_t *data, size_t size, Parse parse)
{
    size_t pos = 0;
    while (pos + 4 <= size) {
        const auto header = header_at(data + pos);
        const size_t end = pos + 4 * (static_cast<size_t>(header.length) + 1);
        if (end > size)
            return false;
        parse(data, pos + 4, end, header);
        pos = end;
    }
    return pos == size;
}

} // namespace feedback_test
