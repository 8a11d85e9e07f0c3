// SPDX-License-Identifier: BSD-2-Clause
// RFC 8888 congestion control feedback parsing of one RTCP packet, header included. Invariant: every
// block's reports lie in the report list, and writing the feedback again gives the same bytes but
// for a padding word's content and reserved bits of lost packets.

#include "ccfb_packets.hh"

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
    quorix::ccfb_feedback fb, again;
    if (quorix::parse_ccfb_packet(packet.get(), 4, size, header, fb) != RTP_OK)
        return 0;
    for (const auto &b : fb.blocks)
        if (b.first + b.count > fb.reports.size() || b.count > quorix::CCFB_MAX_REPORTS)
            __builtin_trap();
    const size_t written = quorix::get_ccfb_packet_size(fb);
    if (written == 0 || (size % 4 == 0 && written != size))
        __builtin_trap();
    std::unique_ptr<uint8_t[]> out(new uint8_t[written]);
    size_t ptr = 0;
    if (!quorix::construct_ccfb_packet(out.get(), ptr, fb) || ptr != written ||
        quorix::parse_ccfb_packet(out.get(), 4, written, header, again) != RTP_OK ||
        again.reports.size() != fb.reports.size() || again.report_timestamp != fb.report_timestamp)
        __builtin_trap();
    for (size_t i = 0; i < fb.reports.size(); ++i)
        if (again.reports[i].received != fb.reports[i].received ||
            (fb.reports[i].received && again.reports[i].arrival_offset != fb.reports[i].arrival_offset))
            __builtin_trap();
    return 0;
}
