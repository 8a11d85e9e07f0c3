// SPDX-License-Identifier: BSD-2-Clause
// A sending stream's intake of transport-wide feedback: the first byte picks TWCC (even) or RFC 8888
// (odd), the rest is one RTPFB packet, header included, about a send log of 1000 packets across the
// 16-bit wrap. Invariant: no packet is settled twice, and the observer sees exactly what the counts
// say was settled.

#include "transport_cc.hh"

#include <atomic>
#include <cstring>
#include <memory>

namespace {

struct counting_observer : quorix::feedback_observer {
    void on_packet_results(const quorix::packet_result *, size_t n) override { results += n; }
    uint64_t results = 0;
};

constexpr uint32_t OWN_SSRC = 0x11111111;
constexpr uint16_t FIRST_SEQ = 65000;
constexpr uint16_t LOGGED = 1000;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5 || size > 65536)
        return 0;
    const bool rfc8888 = data[0] & 1;
    ++data;
    --size;
    // Exact-size copy: reads past the packet are then reported.
    std::unique_ptr<uint8_t[]> packet(new uint8_t[size]);
    std::memcpy(packet.get(), data, size);
    quorix::frame::rtcp_header header;
    header.fmt = packet[0] & 0x1f;
    header.pkt_type = packet[1];

    quorix::transport_cc sender(std::make_shared<std::atomic<uint32_t>>(OWN_SSRC));
    sender.set_rfc8888(rfc8888);
    counting_observer seen;
    sender.set_observer(&seen);
    for (uint16_t i = 0; i < LOGGED; ++i)
        sender.on_packet_sent(static_cast<uint16_t>(FIRST_SEQ + i), i * 100, 1200);
    // Twice: the second time everything it names is settled already.
    for (int round = 0; round < 2; ++round)
        (void)sender.on_feedback(packet.get(), 4, size, header);
    quorix::transport_feedback_stats s;
    sender.fill_stats(s);
    if (s.packets_reported_received + s.packets_reported_lost > LOGGED ||
        s.packets_reported_received + s.packets_reported_lost != seen.results)
        __builtin_trap();
    return 0;
}
