// SPDX-License-Identifier: BSD-2-Clause
// Send-side CPU of header extensions per packet, against building the 12-byte RTP header alone in
// the same run: the header plus a block with the transport-wide number (sized, then written), the
// same with block_size called first, with abs-send-time too, and stamping both into a block written before (a
// retransmission). Figures are the best of several rounds, in ns per packet; the goal is set against the whole send
// path's cost per packet, so the absolute difference is what counts.
//
// Usage: hdrext_bench [packets per round, default 2000000]

#include "rtp.hh"
#include "rtp_extensions.hh"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace quorix;
using namespace quorix::hdrext;

namespace {

constexpr int kRounds = 7;

template <typename Body> double ns_per_packet(size_t packets, Body body)
{
    double best = 1e30;
    for (int r = 0; r < kRounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < packets; ++i)
            body(i);
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(packets));
    }
    return best;
}

// Keeps the compiler from dropping the packet it cannot see used.
void consume(const uint8_t *p)
{
    asm volatile("" : : "r"(p) : "memory");
}

} // namespace

int main(int argc, char **argv)
{
    const size_t packets = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000000;
    rtp header(RTP_FORMAT_GENERIC, std::make_shared<std::atomic<uint32_t>>(0x5eed1234), false);
    frame_times pushed; // a pushed timestamp: no clock read inside the loop
    pushed.has_ts = true;
    pushed.ts = 90000;
    alignas(8) uint8_t packet[1500] = {};

    ext_registry twcc;
    twcc.add_builtin(3, ext_form::one_byte, URI_TRANSPORT_WIDE_CC);
    ext_registry both = twcc;
    both.add_builtin(2, ext_form::one_byte, URI_ABS_SEND_TIME);

    // sized: block_size first, as a caller that places the payload before the block would.
    const auto with_block = [&](const ext_registry &reg, bool sized) {
        ext_writer writer(reg);
        return [&header, &packet, &pushed, writer, sized](size_t i) {
            header.fill_header(packet, true, pushed);
            ext_packet_values v;
            v.first_in_frame = (i & 7) == 0;
            v.transport_seq = static_cast<uint16_t>(i);
            v.send_time_ntp = static_cast<uint64_t>(i) << 20;
            size_t size = 0;
            size_t written = 0;
            if (sized)
                writer.block_size(v, &size);
            writer.write(v, packet + 12, sizeof(packet) - 12, &written);
            packet[0] |= written ? 0x10 : 0;
            header.inc_sequence();
            consume(packet);
        };
    };

    const double base = ns_per_packet(packets, [&](size_t) {
        header.fill_header(packet, true, pushed);
        header.inc_sequence();
        consume(packet);
    });
    const double one = ns_per_packet(packets, with_block(twcc, false));
    const double one_sized = ns_per_packet(packets, with_block(twcc, true));
    const double two = ns_per_packet(packets, with_block(both, false));

    ext_stamp_offsets offsets;
    size_t written = 0;
    ext_writer(both).write(ext_packet_values{}, packet + 12, sizeof(packet) - 12, &written, &offsets);
    const double stamped = ns_per_packet(packets, [&](size_t i) {
        header.fill_header(packet, true, pushed);
        packet[0] |= 0x10;
        stamp(packet + 12, offsets, static_cast<uint16_t>(i), static_cast<uint64_t>(i) << 20);
        header.inc_sequence();
        consume(packet);
    });

    std::printf("%-44s %8s %10s\n", "case", "ns/pkt", "extra ns");
    std::printf("%-44s %8.2f %10s\n", "RTP header alone (reference)", base, "-");
    std::printf("%-44s %8.2f %10.2f\n", "header + transport-wide block", one, one - base);
    std::printf("%-44s %8.2f %10.2f\n", "header + transport-wide block, sized first", one_sized, one_sized - base);
    std::printf("%-44s %8.2f %10.2f\n", "header + transport-wide + abs-send-time", two, two - base);
    std::printf("%-44s %8.2f %10.2f\n", "header + stamp both into a written block", stamped, stamped - base);
    return 0;
}
