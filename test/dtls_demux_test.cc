// SPDX-License-Identifier: BSD-2-Clause
#include "dtls/demux.hh"

#include <gtest/gtest.h>

#include <vector>

namespace {

using quorix::datagram_kind;

struct demux_case {
    const char *name;
    std::vector<uint8_t> bytes;
    datagram_kind kind;
};

// First-byte ranges at their edges, and this library's ZRTP (0x00 first, "ZRTP" at 4..7) before STUN.
const demux_case kCases[] = {
    {"empty", {}, datagram_kind::unknown},
    {"stun binding request", {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42}, datagram_kind::stun},
    {"stun top of range", {0x03}, datagram_kind::stun},
    {"zrtp", {0x00, 0x00, 0x00, 0x01, 'Z', 'R', 'T', 'P', 0, 0, 0, 1}, datagram_kind::zrtp},
    {"zrtp RFC 6189 first byte", {0x10, 0x00, 0x00, 0x01, 'Z', 'R', 'T', 'P'}, datagram_kind::zrtp},
    {"zrtp cookie cut short", {0x00, 0x00, 0x00, 0x01, 'Z', 'R', 'T'}, datagram_kind::stun},
    {"cookie behind an RTP first byte", {0x80, 0x00, 0x00, 0x01, 'Z', 'R', 'T', 'P'}, datagram_kind::rtp_rtcp},
    {"below dtls", {19}, datagram_kind::unknown},
    {"dtls record type 20, cipher change", {20}, datagram_kind::dtls},
    {"dtls handshake", {22, 0xfe, 0xfd}, datagram_kind::dtls},
    {"dtls top of range", {63}, datagram_kind::dtls},
    {"turn channel", {64}, datagram_kind::unknown},
    {"below rtp", {127}, datagram_kind::unknown},
    {"rtp", {0x80, 96}, datagram_kind::rtp_rtcp},
    {"rtcp sender report", {0x81, 200}, datagram_kind::rtp_rtcp},
    {"rtp top of range", {191}, datagram_kind::rtp_rtcp},
    {"above rtp", {192}, datagram_kind::unknown},
};

TEST(dtls_demux, first_byte_ranges_and_zrtp_cookie)
{
    for (const demux_case &c : kCases)
        EXPECT_EQ(quorix::classify_datagram(c.bytes.data(), c.bytes.size()), c.kind) << c.name;
}

TEST(dtls_demux, stun_and_unknown_are_counted_as_dropped)
{
    quorix::demux_counters counters;
    for (const demux_case &c : kCases)
        EXPECT_EQ(quorix::demux_datagram(c.bytes.data(), c.bytes.size(), counters), c.kind) << c.name;
    EXPECT_EQ(counters.stun_dropped.load(), 3u);
    EXPECT_EQ(counters.unknown_dropped.load(), 5u);
}

} // namespace
