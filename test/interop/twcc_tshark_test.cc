// SPDX-License-Identifier: BSD-2-Clause
// tshark, an independent dissector, reads the TWCC packets we write: a generator's packets over
// loss, reordering, the wrap and long gaps, each in a UDP datagram on loopback in a pcap, decode
// with the fields we meant and no malformed packet. Skipped where tshark is absent.

#include "twcc_generator.hh"

#include "pcap_file.hh"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace quorix;

namespace {

// Feeds a TWCC generator a simulated arrival pattern, collects the packets it writes and compares
// what tshark prints about them with what their raw bytes say. The random source has a fixed seed,
// so each run builds the same input. Every packet is wrapped as a datagram for this port, and the
// tshark command names the same port to have it read as RTCP.
constexpr uint16_t RTCP_PORT = 5005;

std::vector<uint8_t> datagram(const uint8_t *payload, size_t size)
{
    return pcap_file::udp_datagram(RTCP_PORT, payload, size);
}

using pcap_file::run;
using pcap_file::write_pcap;

// The numbers after each occurrence of label in text.
std::vector<unsigned long> numbers_after(const std::string &text, const std::string &label)
{
    std::vector<unsigned long> out;
    // Searching on from behind the label finds each occurrence once, and strtoul stops at the
    // first non-digit, so "Packet Status Count: 12" yields 12.
    for (size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + label.size()))
        out.push_back(std::strtoul(text.c_str() + at + label.size(), nullptr, 10));
    return out;
}

} // namespace

TEST(TwccTshark, DecodesOurPacketsWithoutComplaint)
{
    if (std::system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed";

    feedback_generator_config config;
    config.sender_ssrc = 0x11223344;
    config.media_ssrc = 0xa1a2a3a4;
    config.max_packet_bytes = 300;
    twcc_generator gen(config);
    std::mt19937 rng(5005);
    std::vector<std::vector<uint8_t>> datagrams;
    size_t statuses = 0;
    int64_t t = 1000000;
    std::vector<uint8_t> buf(1500);
    for (uint32_t i = 0; i < 3000; ++i) {
        const unsigned roll = rng() % 100;
        // About 2 % of the steps jump by 9000000, 8 % by 70000 and the rest by less than 3000,
        // which mixes long gaps with dense arrivals.
        t += roll < 2 ? 9000000 : roll < 10 ? 70000 : static_cast<int64_t>(rng() % 3000);
        // Rolls of 95 and above are lost packets. Rolls below 4 report a number two ahead, so i =
        // 10 gives 64012 before 64011. The cast wraps the number to 0 at i = 1536.
        if (roll < 95)
            gen.on_packet(static_cast<uint16_t>(64000 + i + (roll < 4 ? 2 : 0)), t);
        if (i % 100 == 99 || i == 2999) {
            size_t ptr = 0;
            while (gen.write_next(buf.data(), ptr, buf.size())) {
                // Bytes 14 and 15 of a TWCC packet hold its status count in network byte order:
                // 0x01 0x02 adds 258.
                statuses += (static_cast<size_t>(buf[14]) << 8) | buf[15];
                datagrams.push_back(datagram(buf.data(), ptr));
                // Each packet has to start at the front of buf again, because the count above and
                // the copy into the datagram are both taken from there.
                ptr = 0;
            }
        }
    }
    // There are 30 flushes, so more than 30 datagrams proves that at least one flush needed
    // several packets.
    ASSERT_GT(datagrams.size(), 30u);

    // The process id keeps test processes that run at the same time from sharing a file.
    const std::string pcap = "/tmp/quorix-twcc-" + std::to_string(::getpid()) + ".pcap";
    write_pcap(pcap, datagrams);
    const std::string text = run("tshark -r " + pcap + " -d udp.port==" + std::to_string(RTCP_PORT) + ",rtcp -V 2>&1");
    std::remove(pcap.c_str());

    EXPECT_EQ(text.find("Malformed"), std::string::npos) << text.substr(0, 4000);
    EXPECT_EQ(text.find("Expert Info (Error"), std::string::npos) << text.substr(0, 4000);
    EXPECT_NE(text.find("Transport-wide Congestion Control"), std::string::npos) << text.substr(0, 4000);
    const std::vector<unsigned long> counts = numbers_after(text, "Packet Status Count: ");
    size_t decoded = 0;
    for (unsigned long c : counts)
        decoded += c;
    const size_t packets = counts.size();
    EXPECT_EQ(packets, datagrams.size());
    // Matching totals show that tshark read the same status counts that were summed from the
    // bytes.
    EXPECT_EQ(decoded, statuses);
    std::printf("tshark decoded %zu TWCC packets with %zu statuses\n", packets, decoded);
}
