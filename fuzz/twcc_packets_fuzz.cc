// SPDX-License-Identifier: BSD-2-Clause
// Transport-wide feedback (TWCC) parsing of one RTCP packet, header included. Invariant: what parses
// can be written again, and that parses to the same statuses and arrival times.

#include "twcc_packets.hh"

#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4 || size > 65536)
        return 0;
    // Exact-size copy: reads past the packet are then reported.
    std::unique_ptr<uint8_t[]> packet(new uint8_t[size]);
    std::memcpy(packet.get(), data, size);
    quorix::frame::rtcp_header header;
    header.fmt = packet[0] & 0x1f;
    header.pkt_type = packet[1];
    quorix::twcc_feedback fb, again;
    if (quorix::parse_twcc_packet(packet.get(), 4, size, header, fb) != RTP_OK)
        return 0;
    const size_t written = quorix::get_twcc_packet_size(fb);
    if (written == 0)
        __builtin_trap();
    std::unique_ptr<uint8_t[]> out(new uint8_t[written]);
    size_t ptr = 0;
    if (!quorix::construct_twcc_packet(out.get(), ptr, fb) || ptr != written ||
        quorix::parse_twcc_packet(out.get(), 4, written, header, again) != RTP_OK ||
        again.packets.size() != fb.packets.size())
        __builtin_trap();
    for (size_t i = 0; i < fb.packets.size(); ++i)
        if (again.packets[i].seq != fb.packets[i].seq || again.packets[i].received != fb.packets[i].received ||
            again.packets[i].arrival_us != fb.packets[i].arrival_us)
            __builtin_trap();
    return 0;
}
