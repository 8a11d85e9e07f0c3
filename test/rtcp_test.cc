// SPDX-License-Identifier: BSD-2-Clause
// RTCP instance: sequence validation, statistics, report intervals, participants, compound parsing
// with hooks and stored packets, and the compound packets it builds.

#include "rtcp.hh"

#include "log.hh"
#include "rtcp_packets.hh"
#include "rtcp_test_access.hh"
#include "socket.hh"
#include "srtp/srtcp.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace quorix;
using namespace quorix::rtcp_test;
using quorix::rtcp_test_access;

namespace {

// Independent builders of received packets (not the library's writers).
bytes block(uint32_t ssrc, uint32_t word1 = 0, uint32_t ext_seq = 0)
{
    // Six 32-bit words, 24 bytes in all. Every report size expected further down counts on this: a
    // report grows by 24 bytes for each block it carries.
    bytes b;
    put32(b, ssrc);
    // One word holds two fields: fraction lost in the top 8 bits, cumulative lost in the low 24.
    // 0x12345678 is therefore read back as fraction 0x12 and lost 0x345678.
    put32(b, word1);
    put32(b, ext_seq);
    put32(b, 7);          // jitter
    put32(b, 0x11112222); // LSR
    put32(b, 0x00010000); // DLSR
    return b;
}

bytes rr(uint32_t ssrc, std::vector<bytes> blocks = {})
{
    bytes body;
    put32(body, ssrc);
    for (const auto &b : blocks)
        body.insert(body.end(), b.begin(), b.end());
    // header() gets the size of the whole packet in bytes, its own 4 included. With one block that
    // is 4 + 24 + 4 = 32 bytes, or 8 words, and the length field reads 7, one less than the word
    // count.
    return cat({header(static_cast<uint8_t>(blocks.size()), 201, body.size() + 4), body});
}

bytes sr(uint32_t ssrc, uint32_t pkt_cnt = 10, std::vector<bytes> blocks = {})
{
    bytes body;
    put32(body, ssrc);
    // The middle 32 bits of this NTP time are the low half of the seconds and the high half of the
    // fraction: 0x4567 and 0x89ab. That is where the LSR value 0x456789ab in the later tests comes
    // from.
    put32(body, 0xe1234567); // NTP seconds
    put32(body, 0x89abcdef); // NTP fraction
    put32(body, 1000);       // RTP timestamp
    put32(body, pkt_cnt);
    // Octets are tied to the packet count at 100 each, so the default of 10 packets reads 1000
    // octets.
    put32(body, pkt_cnt * 100);
    for (const auto &b : blocks)
        body.insert(body.end(), b.begin(), b.end());
    return cat({header(static_cast<uint8_t>(blocks.size()), 200, body.size() + 4), body});
}

bytes sdes(uint32_t ssrc, const std::string &cname)
{
    bytes body;
    put32(body, ssrc);
    body.push_back(1);
    body.push_back(static_cast<uint8_t>(cname.size()));
    body.insert(body.end(), cname.begin(), cname.end());
    // The padding is 1 to 4 bytes and never 0, so the item list is always closed by at least one
    // zero byte. "abc" gives 4 + 2 + 3 = 9 bytes and 3 of padding; "peer@x" gives 12 bytes,
    // already on a word boundary, and gets 4 more.
    size_t pad = 4 - (body.size() % 4);
    body.insert(body.end(), pad, 0);
    return cat({header(1, 202, body.size() + 4), body});
}

bytes bye(std::vector<uint32_t> ssrcs)
{
    bytes body;
    for (uint32_t s : ssrcs)
        put32(body, s);
    // The count field follows the list, so this builder makes only consistent packets. A test that
    // needs a false count overwrites byte 0 afterwards.
    return cat({header(static_cast<uint8_t>(ssrcs.size()), 203, body.size() + 4), body});
}

bytes app(uint32_t ssrc, uint8_t subtype, const char name[4], bytes payload)
{
    bytes body;
    put32(body, ssrc);
    // Exactly 4 bytes are copied and no terminator is looked for, so the name must have at least 4
    // characters. The payload goes in as it is; its length has to be a multiple of 4 for the
    // packet to end on a word boundary.
    body.insert(body.end(), name, name + 4);
    body.insert(body.end(), payload.begin(), payload.end());
    return cat({header(subtype, 204, body.size() + 4), body});
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Sequence validation (RFC 3550 A.1)

TEST(RtcpSequence, ValidSourceTable)
{
    struct step {
        uint16_t seq;
        rtp_error_t expected;
    };
    struct row {
        const char *name;
        uint16_t start;
        std::vector<step> steps;
        uint16_t max_seq;
        uint32_t base_seq;
        uint16_t cycles;
        uint32_t max_misorder = MAX_MISORDER;
    };
    const std::vector<row> rows = {
        {"in order", 10, {{11, RTP_OK}, {12, RTP_OK}}, 12, 10, 0},
        {"wrap 65535 -> 0 counts a cycle", 65534, {{65535, RTP_OK}, {0, RTP_OK}}, 0, 65534, 1},
        {"gap of 2999 is in order", 100, {{3099, RTP_OK}}, 3099, 100, 0},
        {"jump of 3000 is refused", 100, {{3100, RTP_GENERIC_ERROR}}, 100, 100, 0},
        {"jump then its successor restarts", 100, {{3100, RTP_GENERIC_ERROR}, {3101, RTP_OK}}, 3101, 3101, 0},
        {"jump then an unrelated number is refused again",
         100,
         {{3100, RTP_GENERIC_ERROR}, {9000, RTP_GENERIC_ERROR}},
         100,
         100,
         0},
        {"jump across the wrap, then restart", 65000, {{4000, RTP_GENERIC_ERROR}, {4001, RTP_OK}}, 4001, 4001, 0},
        // udelta = 65536 - 99 lies above RTP_SEQ_MOD - MAX_MISORDER; 100 behind reaches it (RFC 3550 A.1).
        {"99 behind is reordering", 1000, {{901, RTP_OK}}, 1000, 1000, 0},
        {"100 behind is a jump", 1000, {{900, RTP_GENERIC_ERROR}}, 1000, 1000, 0},
        {"duplicate", 1000, {{1000, RTP_OK}}, 1000, 1000, 0},
        // Retransmissions on a NACK come a round trip late.
        {"with RCE_NACK 5000 behind is late", 10000, {{5000, RTP_OK}}, 10000, 10000, 0, NACK_MAX_MISORDER},
        {"with RCE_NACK a jump ahead is a jump", 100, {{3100, RTP_GENERIC_ERROR}}, 100, 100, 0, NACK_MAX_MISORDER},
    };
    uint32_t jumps = 0;
    for (const auto &r : rows) {
        rtcp_participant p;
        rtcp_stats::init_seq(p.stats, r.start);
        p.probation = 0;
        for (const auto &s : r.steps) {
            const uint16_t before = p.stats.max_seq;
            testing::internal::CaptureStderr();
            EXPECT_EQ(rtcp_stats::update_seq(p, s.seq, r.max_misorder), s.expected) << r.name << " seq " << s.seq;
            std::string log = testing::internal::GetCapturedStderr();
            // A peer's packets cause the line, so past the first few of a second they are only counted.
            if (s.expected == RTP_GENERIC_ERROR && ++jumps <= log_state::RATE_LIMIT_LINES) {
                EXPECT_NE(log.find("::update_participant_seq] Invalid sequence number. Seq jump: " +
                                   std::to_string(before) + " -> " + std::to_string(s.seq)),
                          std::string::npos)
                    << r.name << ": " << log;
            }
        }
        EXPECT_EQ(p.stats.max_seq, r.max_seq) << r.name;
        EXPECT_EQ(p.stats.base_seq, r.base_seq) << r.name;
        EXPECT_EQ(p.stats.cycles, r.cycles) << r.name;
    }
}

TEST(RtcpSequence, JumpRemembersTheNumberAfterIt)
{
    rtcp_participant p;
    rtcp_stats::init_seq(p.stats, 100);
    // The starting value is 65537, which no 16-bit sequence number can equal, so a fresh source
    // cannot take its first jump for the second packet of a restart.
    EXPECT_EQ(p.stats.bad_seq, RTP_SEQ_MOD + 1);
    testing::internal::CaptureStderr();
    // 65335 lies 301 behind 100 across the wrap, too far to be reordering, so it is refused and
    // 65336 is remembered. 65535 is not that number and lies 101 behind, so it is refused as well
    // and replaces the remembered value.
    EXPECT_EQ(rtcp_stats::update_seq(p, 65535 - 200), RTP_GENERIC_ERROR);
    EXPECT_EQ(rtcp_stats::update_seq(p, 65535), RTP_GENERIC_ERROR);
    testing::internal::GetCapturedStderr();
    // The successor has to wrap with the sequence space. Stored as 65536 it would match no packet,
    // and a source restarting at 65535 could not be accepted by its next packet, 0.
    EXPECT_EQ(p.stats.bad_seq, 0u); // (65535 + 1) mod 65536
}

TEST(RtcpSequence, ProbationNeedsPacketsInSequenceWithoutWrapping)
{
    rtcp_participant p;
    rtcp_stats::init_seq(p.stats, 65535);
    // The full probation is still ahead, unlike the established sources in the table above.
    p.probation = MIN_SEQUENTIAL;

    // 0 after 65535 is not "max + 1" while on probation.
    EXPECT_EQ(rtcp_stats::update_seq(p, 0), RTP_NOT_READY);
    // The packet out of sequence restarts the run and counts as its first packet, so one more in
    // order is enough.
    EXPECT_EQ(p.probation, 1u);
    EXPECT_EQ(p.stats.max_seq, 0);

    EXPECT_EQ(rtcp_stats::update_seq(p, 1), RTP_OK);
    EXPECT_EQ(p.probation, 0u);
    // The packet that ends probation starts the counting anew: the base moves from the 65535 set
    // above to 1.
    EXPECT_EQ(p.stats.base_seq, 1u);
    EXPECT_EQ(p.stats.max_seq, 1);
}

TEST(RtcpSequence, NewSourceCountsFromThePacketThatEndsProbation)
{
    auto r = make_rtcp(1, 2, "me@host");
    // The first packet from an unknown SSRC creates its table entry. The return value lets the
    // packet travel on to the media format, on probation or not.
    EXPECT_EQ(feed(*r, rtp_packet(0xabc, 10, 1000)), RTP_PKT_NOT_HANDLED);
    EXPECT_EQ(feed(*r, rtp_packet(0xabc, 11, 1160)), RTP_PKT_NOT_HANDLED); // on probation: passed on, not counted
    EXPECT_EQ(feed(*r, rtp_packet(0xabc, 12, 1320)), RTP_PKT_NOT_HANDLED);

    // As RFC 3550 A.1: the packet that ends probation starts the period and counts itself, so
    // expected and received cover the same packets.
    rtcp_participant p = rtcp_test_access::participant(*r, 0xabc);
    // Three packets arrived, but the count restarted at 12, the packet that ended probation; 10
    // and 11 are in neither the received nor the expected number.
    EXPECT_EQ(p.stats.received_pkts, 1u);
    EXPECT_EQ(p.stats.base_seq, 12u);
    EXPECT_EQ(p.stats.max_seq, 12);
    EXPECT_EQ(p.probation, 0u);
    EXPECT_EQ(p.stats.lost_pkts, 0u);
    EXPECT_EQ(p.stats.received_bytes, 100u);
    EXPECT_EQ(p.stats.clock_rate, 8000u); // the stream's clock rate reaches new sources
    EXPECT_EQ(rtcp_test_access::members(*r), 2u);
    EXPECT_EQ(r->get_participants(), std::vector<uint32_t>{0xabc});

    // One lost packet reads 1, and 28 read 28.
    feed(*r, rtp_packet(0xabc, 14, 1640));
    // From base 12 to 14 three packets are expected, and 12 and 14 arrived.
    EXPECT_EQ(rtcp_test_access::participant(*r, 0xabc).stats.lost_pkts, 1u);
    // The highest number becomes 42, so 42 - 12 + 1 = 31 packets are expected and 3 have arrived:
    // 28 lost in total, the earlier one included.
    feed(*r, rtp_packet(0xabc, 14 + 28, 1800));
    EXPECT_EQ(rtcp_test_access::participant(*r, 0xabc).stats.lost_pkts, 28u);
}

TEST(RtcpSequence, RestartBeginsANewCountingPeriod)
{
    auto r = make_rtcp(1, 2, "me@host");
    // Probation ends at 102, so the first period has base 102 and holds 102 and 103. After 110
    // there are 9 expected (102 to 110) and 3 received, hence the 6 lost below.
    for (uint16_t seq = 100; seq <= 103; ++seq)
        feed(*r, rtp_packet(0x5, seq, seq * 160u));
    feed(*r, rtp_packet(0x5, 110, 0)); // 6 lost in the old period
    ASSERT_EQ(rtcp_test_access::participant(*r, 0x5).stats.lost_pkts, 6u);

    // Two sequential packets after a jump: the source restarted (RFC 3550 A.1).
    captured([&] { feed(*r, rtp_packet(0x5, 20000, 0)); });
    // 20000 was refused but left 20001 as the number to wait for. This packet matches it and opens
    // the new period; 20000 itself is never counted.
    feed(*r, rtp_packet(0x5, 20001, 0));
    feed(*r, rtp_packet(0x5, 20002, 0));
    rtcp_participant p = rtcp_test_access::participant(*r, 0x5);
    EXPECT_EQ(p.stats.base_seq, 20001u);
    EXPECT_EQ(p.stats.received_pkts, 2u);
    EXPECT_EQ(p.stats.lost_pkts, 0u); // nothing carried over from the old period
    // The prior values must go back to 0 with the counters. Left at their old size they would
    // exceed the new totals, and the next report's interval, which is a difference from them,
    // would be wrong.
    EXPECT_EQ(p.stats.received_prior, 0u);
    EXPECT_EQ(p.stats.expected_prior, 0u);
}

TEST(RtcpSequence, SourceHeardThroughRtcpFirstStartsWithItsFirstRtpPacket)
{
    // The table entry made for an RTCP packet holds no sequence state yet; its media must start it.
    struct row {
        const char *name;
        bytes datagram;
        // Number of the first of three consecutive RTP packets sent after the RTCP datagram.
        uint16_t first_seq;
        // Expected LSR at the end: the middle NTP word if the datagram was an SR, 0 for the kinds
        // that carry no NTP time.
        uint32_t lsr;
    };
    // The two starting numbers probe different mistakes. Measured from an unset highest number of
    // 0, 40000 would be refused as a jump, while 2500 is less than 3000 ahead and would slip
    // through as a gap, with about 2500 packets reported lost.
    const std::vector<row> rows = {
        {"SR, then media far from 0", sr(0x77), 40000, 0x456789ab},
        {"SR, then media just above 0", sr(0x77), 2500, 0x456789ab},
        {"RR", rr(0x77), 40000, 0},
        {"SDES", sdes(0x77, "peer@x"), 40000, 0},
        {"APP", app(0x77, 1, "NAME", {1, 2, 3, 4}), 2500, 0},
    };
    for (const auto &r : rows) {
        auto c = make_rtcp(1, 2, "me@host");
        captured([&] { ASSERT_EQ(deliver(*c, r.datagram), RTP_OK) << r.name; });
        std::string log = captured([&] {
            // Three packets are what a new source needs: the first starts the sequence state, the
            // second and third complete probation. This is why base_seq is first_seq + 2 and just
            // one packet counts as received.
            for (uint16_t i = 0; i < 3; ++i) {
                EXPECT_EQ(feed(*c, rtp_packet(0x77, static_cast<uint16_t>(r.first_seq + i), 160u * i)),
                          RTP_PKT_NOT_HANDLED)
                    << r.name << " packet " << i;
            }
        });
        // The return value is the same for packets on probation and counted ones, so the log is
        // what shows that no packet was taken for a jump.
        EXPECT_EQ(log.find("Invalid sequence number"), std::string::npos) << r.name;
        EXPECT_EQ(log.find("NTP difference is too large"), std::string::npos) << r.name;

        rtcp_participant p = rtcp_test_access::participant(*c, 0x77);
        EXPECT_EQ(p.probation, 0u) << r.name;
        EXPECT_EQ(p.stats.base_seq, r.first_seq + 2u) << r.name;
        EXPECT_EQ(p.stats.received_pkts, 1u) << r.name;
        EXPECT_EQ(p.stats.lost_pkts, 0u) << r.name;
        EXPECT_EQ(p.stats.clock_rate, 8000u) << r.name;
        EXPECT_EQ(p.stats.lsr, r.lsr) << r.name; // what the RTCP packet taught is kept
    }
}

// ---------------------------------------------------------------------------------------------
// Reception statistics (RFC 3550 A.3, A.8)

TEST(RtcpStatistics, JitterFollowsTransitDifferences)
{
    // 8 kHz clock, one packet per 20 ms (160 ticks); packet 3 arrives 10 ms (80 ticks) late; packet 6
    // arrives 375 us (3 ticks) late, which a millisecond arrival clock would not see.
    struct row {
        uint32_t rtp_ts;
        uint64_t arrival_us;
        double jitter;
    };
    // Each step moves the jitter a sixteenth of the way to |D|, the change in transit time in
    // ticks. The third packet arrives at 50000 us = 400 ticks for timestamp 320, so its transit
    // rises from 0 to 80. The fourth drops back to 0, which is again a difference of 80. The last
    // arrives at 803 ticks for timestamp 800, giving |D| = 3.
    const row rows[] = {
        {0, 0, 0.0},
        {160, 20000, 0.0},
        {320, 50000, 5.0},                     // |D| = 80: J = 80 / 16
        {480, 60000, 5.0 + (80.0 - 5.0) / 16}, // back on time: |D| = 80 again
        {640, 80000, 9.6875 + (0.0 - 9.6875) / 16},
        {800, 100375, 9.08203125 + (3.0 - 9.08203125) / 16},
    };
    receiver_statistics s;
    s.clock_rate = 8000;
    // Transit is compared with that of the packet before, so the state needs a starting point
    // before the first call; with timestamp 0 at arrival 0 the first difference is 0.
    s.initial_rtp = 0;
    uint16_t seq = 0;
    for (const auto &r : rows) {
        // In the instance update_seq moves the highest number before a packet is counted. Here
        // count_packet is called alone, so the test moves it.
        s.max_seq = seq++;
        rtcp_stats::count_packet(s, r.rtp_ts, 10, r.arrival_us);
        EXPECT_DOUBLE_EQ(s.jitter, r.jitter) << "ts " << r.rtp_ts;
    }
    EXPECT_EQ(s.received_pkts, 6u);
    EXPECT_EQ(s.received_bytes, 60u);
}

TEST(RtcpStatistics, TimesKeepTheirFullResolution)
{
    // DLSR in 1/65536 s: 1.5 ms is 98 units, not the 65 of a whole millisecond.
    EXPECT_EQ(rtcp_stats::dlsr_from_us(1500), 98u);
    EXPECT_EQ(rtcp_stats::dlsr_from_us(10), 1u); // 0.66 units: the nearest, not cut to 0
    EXPECT_EQ(rtcp_stats::dlsr_from_us(1000000), 65536u);
    EXPECT_EQ(rtcp_stats::dlsr_from_us(UINT64_MAX / 65536), UINT32_MAX); // limited, never wrapped

    // The SR's RTP timestamp advances with the elapsed NTP time: 1/1024 s (under a millisecond) at
    // 90 kHz is 87.9 ticks.
    const uint64_t t0 = 0xe1234567ull << 32;
    EXPECT_EQ(rtcp_stats::rtp_ts_at(1000, t0, t0 + (1ull << 22), 90000), 1088u);
    EXPECT_EQ(rtcp_stats::rtp_ts_at(1000, t0, t0 + (1ull << 32), 90000), 91000u);
    EXPECT_EQ(rtcp_stats::rtp_ts_at(0xffffffff, t0, t0 + (1ull << 32), 8000), 7999u);   // wraps
    EXPECT_EQ(rtcp_stats::rtp_ts_at(1000, t0 + (1ull << 32), t0, 8000), 1000u - 8000u); // sampled ahead
}

TEST(RtcpStatistics, RoundTripFromLsrAndDlsr)
{
    // All in 1/65536 s; arrival is the middle NTP word when the block arrived.
    struct row {
        const char *name;
        uint32_t arrival, lsr, dlsr;
        bool sane;
        double rtt_ms;
    };
    // The round trip is arrival - LSR - DLSR. In the first row 6554 - 5898 = 656 units, about 10
    // ms. In the wrap row 0x100 - 0xffffff00 is 0x200 modulo 2^32, and taking off the delay of
    // 0x100 leaves 0x100. The last row has 0x10000 units elapsed against a delay of 0x10001, one
    // unit too many.
    const row rows[] = {
        {"10 ms", 0x10000 + 6554, 0x10000, 5898, true, 656 * 1000.0 / 65536},
        {"no delay", 0x20000, 0x10000, 0x10000, true, 0.0},
        {"across the wrap of the middle word", 0x100, 0xffffff00, 0x100, true, 0x100 * 1000.0 / 65536},
        {"LSR from the future", 0x10000, 0x20000, 0, false, 0.0},
        {"DLSR longer than the time since LSR", 0x20000, 0x10000, 0x10001, false, 0.0},
    };
    for (const auto &r : rows) {
        // Starts at a value no row expects, so a row with an impossible report passes only if the
        // function writes 0 and not if it leaves the output alone.
        double rtt = -1;
        EXPECT_EQ(rtcp_stats::round_trip_ms(r.arrival, r.lsr, r.dlsr, rtt), r.sane) << r.name;
        EXPECT_DOUBLE_EQ(rtt, r.rtt_ms) << r.name;
    }
}

TEST(RtcpStatistics, LostCountsNeverGoNegative)
{
    receiver_statistics s;
    s.clock_rate = 8000;
    // Makes 100 both base and highest number, so the expected count runs from 100.
    rtcp_stats::init_seq(s, 100);
    // 100, 101, 104: 5 expected, 3 received.
    for (uint16_t seq : {100, 101, 104}) {
        // The numbers 102 and 103 are skipped, and the lost count comes from the distance between
        // base and highest, not from seeing the gap.
        s.max_seq = seq;
        rtcp_stats::count_packet(s, 0, 0, 0);
    }
    EXPECT_EQ(s.lost_pkts, 2u);

    // Duplicates push received above expected: lost stays 0.
    receiver_statistics d;
    rtcp_stats::init_seq(d, 7);
    // Four packets are counted while the highest number stays at 7: 1 expected, 4 received. The
    // difference of -3 must become 0, since an unsigned counter would turn it into a huge loss.
    for (int i = 0; i < 4; ++i)
        rtcp_stats::count_packet(d, 0, 0, 0);
    EXPECT_EQ(d.lost_pkts, 0u);
}

TEST(RtcpStatistics, ReportBlockValues)
{
    struct row {
        const char *name;
        uint32_t base_seq;
        uint16_t max_seq;
        uint16_t cycles;
        uint32_t received;
        uint32_t lost;
        uint8_t fraction;
        uint32_t cumulative;
    };
    // Expected is the extended highest number - base + 1, and the fraction is lost * 256 /
    // expected, rounded down. 3 of 4 gives 192; 999 of 1000 gives 255.7, sent as 255. In the last
    // row 200 cycles make 13107200 lost, more than the 8388607 that the 24-bit field holds as a
    // positive number.
    const row rows[] = {
        {"no loss", 10, 19, 0, 10, 0, 0, 0},
        {"4 expected, 1 received", 10, 13, 0, 1, 3, 192, 3},
        {"more received than expected", 10, 11, 0, 5, 0, 0, 0},
        {"all lost but one: limited to 255", 0, 999, 0, 1, 999, 255, 999},
        {"cumulative limited to 0x7FFFFF", 0, 0, 200, 1, 200 * 65536, 255, 0x7fffff},
    };
    for (const auto &r : rows) {
        receiver_statistics s;
        s.base_seq = r.base_seq;
        s.max_seq = r.max_seq;
        s.cycles = r.cycles;
        s.received_pkts = r.received;
        s.lost_pkts = r.lost;
        // Jitter is kept as a fraction but reported whole; 12.9 must come out as 12, not 13.
        s.jitter = 12.9;
        rtcp_stats::report_block_values v = rtcp_stats::next_report_block(s);
        EXPECT_EQ(v.fraction, r.fraction) << r.name;
        EXPECT_EQ(v.lost, r.cumulative) << r.name;
        EXPECT_EQ(v.jitter, 12u) << r.name;
        EXPECT_EQ(v.cycles, r.cycles) << r.name;
        EXPECT_EQ(v.max_seq, r.max_seq) << r.name;
        // Building a block also closes the interval: the current totals become the prior values.
        // Each call therefore changes what the next fraction covers, and a block must be built
        // once per report.
        EXPECT_EQ(s.received_prior, r.received) << r.name;

        // A second report over an empty interval has no loss fraction.
        EXPECT_EQ(rtcp_stats::next_report_block(s).fraction, 0) << r.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Report interval (RFC 3550 6.3.1, A.7)

TEST(RtcpInterval, DeterministicTable)
{
    struct row {
        const char *name;
        int members, senders;
        // In kbit/s, while the average size is in bytes: 3.2 kbit/s is 400 bytes/s, of which the
        // senders' quarter is 100 and the receivers' part 300.
        double rtcp_bw;
        bool we_sent;
        double avg;
        // Counts only when red_min is set; otherwise the 5 s minimum holds.
        uint32_t reduced_min_ms;
        bool red_min;
        double expected;
    };
    // In the first row 3 * 64 bytes at 62500 bytes/s take about 3 ms, so the minimum of 36 ms
    // decides. The quarter is set aside only while senders are at most a quarter of the members: 1
    // of 100 is, 2 of 4 and 200 of 400 are not, and then all members share the whole bandwidth.
    const row rows[] = {
        {"3 members, 10 Mbit/s: reduced minimum", 3, 1, 500, true, 64, 36, true, 0.036},
        {"same without reduced minimum: 5 s", 3, 1, 500, true, 64, 36, false, 5.0},
        {"senders are a quarter: we sent", 100, 1, 3.2, true, 200, 0, false, 5.0}, // 1 * 200 / 100 B/s = 2 s
        {"senders are a quarter: we did not", 100, 1, 3.2, false, 200, 0, false, 99 * 200 / 300.0},
        {"many senders: all members share", 4, 2, 8, true, 100, 0, false, 5.0},
        {"large group above the minimum", 400, 200, 8, true, 100, 0, false, 40}, // 400 * 100 B / 1000 B/s
        {"floor of 1 ms", 1, 1, 1e9, true, 1, 0, true, 0.001},
    };
    for (const auto &r : rows) {
        // The last two arguments switch randomisation off, so the value is the plain deterministic
        // interval.
        double t = rtcp_stats::report_interval(r.members, r.senders, r.rtcp_bw, r.we_sent, r.avg, r.reduced_min_ms,
                                               r.red_min, false, 0.0);
        EXPECT_NEAR(t, r.expected, 1e-9) << r.name;
    }
}

TEST(RtcpInterval, RandomisationScalesBetweenHalfAndOneAndAHalf)
{
    // The draw u scales the interval by u + 0.5, and the result is divided by 1.21828 (e - 1.5),
    // the compensation of RFC 3550. u = 0 gives the lowest possible value, u = 0.5 the unscaled
    // one.
    EXPECT_NEAR(rtcp_stats::report_interval(3, 1, 500, true, 64, 36, true, true, 0.0), 0.036 * 0.5 / 1.21828, 1e-12);
    EXPECT_NEAR(rtcp_stats::report_interval(3, 1, 500, true, 64, 36, true, true, 0.5), 0.036 / 1.21828, 1e-12);

    // Through the instance, which draws u itself: every draw stays in the range.
    auto r = make_rtcp(1, 2, "me@host");
    // 360 / 10000 kbit/s is 0.036 s, the same minimum the two direct calls above pass in.
    r->set_session_bandwidth(10000);
    EXPECT_EQ(rtcp_test_access::reduced_minimum(*r), 36u);
    // About 14.8 ms to 44.3 ms. The upper bound is exclusive because u stays below 1.
    const double lo = 0.036 * 0.5 / 1.21828, hi = 0.036 * 1.5 / 1.21828;
    double seen_min = 1, seen_max = 0;
    for (int i = 0; i < 500; ++i) {
        double t = rtcp_test_access::interval(*r, 3, 1, rtcp_test_access::rtcp_bandwidth(*r), true, 64, true, true);
        ASSERT_GE(t, lo);
        ASSERT_LT(t, hi);
        seen_min = std::min(seen_min, t);
        seen_max = std::max(seen_max, t);
    }
    // Below 20 ms and above 38 ms lie roughly a sixth and a fifth of the range. Over 500 even
    // draws the chance of missing either is negligible, so this can fail only if the draws are not
    // spread.
    EXPECT_LT(seen_min, 0.02); // the draws spread over the range
    EXPECT_GT(seen_max, 0.038);
    // Without randomisation the instance gives the same interval as the function.
    EXPECT_NEAR(rtcp_test_access::interval(*r, 3, 1, 500, true, 64, true, false), 0.036, 1e-12);
}

TEST(RtcpInterval, SessionBandwidthSetsNominalIntervalAndReducedMinimum)
{
    struct row {
        uint32_t kbps;
        uint32_t interval_ms;
        uint32_t reduced_min;
        double rtcp_bw;
    };
    // RTCP gets 5 % of the session bandwidth, so 64 kbit/s gives 3.2. The reduced minimum is
    // 360000 / kbit/s in milliseconds: 5625 for 64, 360000 for 1. The nominal interval is the same
    // value held to at most 5000, which is why the two differ for 64, 50 and 1 and agree for 100
    // and 10000.
    const row rows[] = {
        {10000, 36, 36, 500},  {100, 3600, 3600, 5},    {50, 5000, 7200, 2.5},
        {64, 5000, 5625, 3.2}, {1, 5000, 360000, 0.05},
    };
    for (const auto &r : rows) {
        auto c = make_rtcp(1, 2, "me@host");
        c->set_session_bandwidth(r.kbps);
        EXPECT_EQ(c->get_rtcp_interval_ms(), r.interval_ms) << r.kbps;
        EXPECT_EQ(rtcp_test_access::reduced_minimum(*c), r.reduced_min) << r.kbps;
        EXPECT_DOUBLE_EQ(rtcp_test_access::rtcp_bandwidth(*c), r.rtcp_bw) << r.kbps;
    }

    // 50 kbit/s: randomised intervals are at least 7.2 s * 0.5 / 1.21828, about 2.95 s.
    auto c = make_rtcp(1, 2, "me@host");
    c->set_session_bandwidth(50);
    for (int i = 0; i < 100; ++i)
        ASSERT_GE(rtcp_test_access::interval(*c, 2, 1, 2.5, true, 64, true, true), 2.95);

    // Zero is refused before anything changes, so the checks below still see the values of 50
    // kbit/s. It would otherwise be a divisor in the reduced minimum.
    std::string log = captured([&] { c->set_session_bandwidth(0); });
    EXPECT_NE(log.find("Bandwidth must be a positive number"), std::string::npos);
    EXPECT_EQ(c->get_rtcp_interval_ms(), 5000u);
    EXPECT_EQ(rtcp_test_access::reduced_minimum(*c), 7200u);
}

TEST(RtcpInterval, StartWithoutBandwidthUsesTheFormatDefault)
{
    struct row {
        rtp_format_t fmt;
        uint32_t interval_ms;
        uint32_t reduced_min;
    };
    // The intervals follow from the default bandwidth by the same 360000 / kbit/s: 60 ms for 6000,
    // 120 ms for 3000, and 5625 ms for 64, of which the nominal interval keeps 5000.
    const row rows[] = {
        {RTP_FORMAT_H264, 60, 60},        // 6000 kbit/s
        {RTP_FORMAT_H265, 120, 120},      // 3000 kbit/s
        {RTP_FORMAT_GENERIC, 5000, 5625}, // 64 kbit/s
        {RTP_FORMAT_ATLAS, 5000, 5625},   // unknown here: 64 kbit/s with a warning
    };
    for (const auto &r : rows) {
        auto c = make_rtcp(1, 2, "me@host", RCE_RTCP | RCE_RTCP_MUX, r.fmt);
        c->set_network_addresses("127.0.0.1", "127.0.0.1", 23100, 23101, false);
        // No bandwidth was set before this call, so start() has to choose one from the format.
        std::string log = captured([&] { EXPECT_EQ(c->start(), RTP_OK); });
        EXPECT_EQ(c->get_rtcp_interval_ms(), r.interval_ms) << r.fmt;
        EXPECT_EQ(rtcp_test_access::reduced_minimum(*c), r.reduced_min) << r.fmt;
        if (r.fmt == RTP_FORMAT_ATLAS) {
            EXPECT_NE(log.find("Unknown RTP format, setting session bandwidth to 64 kbps"), std::string::npos);
        }
        // start() succeeded, so it is paired with a stop() before the instance goes out of scope
        // at the end of the round.
        captured([&] { EXPECT_EQ(c->stop(), RTP_OK); });
    }
}

// ---------------------------------------------------------------------------------------------
// Participants

TEST(RtcpParticipants, TableHoldsAtMost31Sources)
{
    auto r = make_rtcp(1, 2, "me@host");
    // SSRCs 100 to 130 make 31 sources, as many as the 5-bit count field of a report can announce.
    // A single packet each is enough, since sources on probation take a place too.
    for (uint32_t ssrc = 100; ssrc < 131; ++ssrc)
        ASSERT_EQ(feed(*r, rtp_packet(ssrc, 1, 0)), RTP_PKT_NOT_HANDLED);
    EXPECT_EQ(r->get_participants().size(), 31u);

    // The 32nd source fails with an error instead of the usual "not handled", and the table is
    // left as it was.
    std::string log = captured([&] { EXPECT_EQ(feed(*r, rtp_packet(500, 1, 0)), RTP_GENERIC_ERROR); });
    EXPECT_NE(log.find("Maximum number of RTCP participants reached."), std::string::npos);
    EXPECT_NE(log.find("Failed to initiate new participant"), std::string::npos);

    // Once one leaves, a new source is accepted.
    captured([&] { EXPECT_EQ(deliver(*r, bye({100})), RTP_OK); });
    // 500 takes the place that 100 gave up, so the size is 31 again.
    EXPECT_EQ(feed(*r, rtp_packet(500, 1, 0)), RTP_PKT_NOT_HANDLED);
    EXPECT_EQ(r->get_participants().size(), 31u);
}

TEST(RtcpParticipants, SilentSourcesTimeOutAfterFiveIntervals)
{
    auto r = make_rtcp(1, 2, "me@host");
    r->set_session_bandwidth(64);
    feed(*r, rtp_packet(0x77, 1, 0));
    // The silence entry exists from the first RTP packet on, so a source that stops right after it
    // can still time out.
    ASSERT_EQ(rtcp_test_access::silence(*r).count(0x77), 1u);
    size_t members = rtcp_test_access::members(*r);

    // RTP alone keeps a source alive (RFC 3550 section 6.3.5), also while it is on probation.
    for (uint16_t seq = 2; seq < 10; ++seq) {
        // Eight rounds of 20 s come to 160 s of simulated time, far past the limit. The source
        // survives only because each packet sets its silence back to 0. No real time passes:
        // timeout_step takes the elapsed milliseconds.
        rtcp_test_access::timeout_step(*r, 20000);
        feed(*r, rtp_packet(0x77, seq, 0));
        EXPECT_EQ(rtcp_test_access::silence(*r)[0x77], 0u) << seq;
    }
    EXPECT_EQ(r->get_participants(), std::vector<uint32_t>{0x77});

    // The timeout interval is at least 5 s, so the limit is 25 s of silence.
    rtcp_test_access::timeout_step(*r, 20000);
    // 20000 + 5000 is the limit itself, and a source goes only when it is past it.
    rtcp_test_access::timeout_step(*r, 5000);
    EXPECT_EQ(r->get_participants(), std::vector<uint32_t>{0x77}); // exactly 25 s: not yet

    // One millisecond more makes 25001 and removes the source.
    std::string log = captured([&] { rtcp_test_access::timeout_step(*r, 1); });
    // 119 is 0x77 in decimal.
    EXPECT_NE(log.find("Destroying timed out source, ssrc: 119"), std::string::npos);
    EXPECT_TRUE(r->get_participants().empty());
    // All three records go together: table entry, silence and member count. A silence entry left
    // behind would time out a source that no longer exists.
    EXPECT_EQ(rtcp_test_access::silence(*r).count(0x77), 0u);
    EXPECT_EQ(rtcp_test_access::members(*r), members - 1);

    // Its next packet makes it a new participant on probation.
    EXPECT_EQ(feed(*r, rtp_packet(0x77, 50, 0)), RTP_PKT_NOT_HANDLED);
    // Nothing is remembered of its former standing, and the first packet of a new entry does not
    // yet count toward probation.
    EXPECT_EQ(rtcp_test_access::participant(*r, 0x77).probation, MIN_SEQUENTIAL);

    // An RTCP packet from the source resets its silence.
    rtcp_test_access::timeout_step(*r, 20000);
    captured([&] { deliver(*r, cat({rr(0x77), sdes(0x77, "x")})); });
    EXPECT_EQ(rtcp_test_access::silence(*r)[0x77], 0u);

    // So does a lone receiver report without blocks, which is exactly 8 bytes.
    rtcp_test_access::timeout_step(*r, 20000);
    // The smallest valid report must be accepted as a sign of life; a length check that asked for
    // more than 8 bytes would miss it.
    captured([&] { deliver(*r, rr(0x77)); });
    EXPECT_EQ(rtcp_test_access::silence(*r)[0x77], 0u);
}

// 60 s of media from a sender that never sends RTCP (GStreamer's udpsink, FFmpeg), with the report
// interval shortened to 100 ms: a source silent for 5 intervals (500 ms) would go, this one stays.
TEST(RtcpParticipants, RtpOnlySourceIsNeverTimedOutWhileItsMediaFlows)
{
    auto r = make_rtcp(1, 2, "me@host", RCE_RTCP | RCE_RTCP_MUX);
    // Has to come before start(), so that the periodic run uses the short interval from the
    // beginning.
    r->set_interval_override_ms(100);
    ASSERT_EQ(r->start(), RTP_OK); // no socket: reports are built but not sent

    std::string log = captured([&] {
        // 50 packets per second of media time, 6 per 10 ms of real time: 3000 packets in about 5 s.
        for (uint16_t seq = 0; seq < 3000; ++seq) {
            // 1800 ticks per packet at 50 packets per second is a 90 kHz media clock.
            feed(*r, rtp_packet(0x77, seq, seq * 1800u));
            // A pause after each sixth packet makes 500 pauses of 10 ms, about 5 s or ten times
            // the 500 ms limit. The gaps between packets stay far below it.
            if (seq % 6 == 5)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(r->get_participants(), std::vector<uint32_t>{0x77});
        r->stop();
    });
    EXPECT_EQ(log.find("Destroying timed out source"), std::string::npos);
    // Packets 0 and 1 pass during probation and 2 ends it and is counted, so 2998 of 3000 remain.
    // If the source had been removed and added again on the way, the count would have started over
    // and be lower.
    EXPECT_EQ(rtcp_test_access::participant(*r, 0x77).stats.received_pkts, 2998u) << "probation restarted";

    // The timeout itself still works with the seam: silence beyond 5 intervals removes a source.
    auto q = make_rtcp(1, 2, "me@host");
    // This instance is never started; the override acts on the timeout calculation by itself.
    q->set_interval_override_ms(100);
    feed(*q, rtp_packet(0x78, 1, 0));
    captured([&] { rtcp_test_access::timeout_step(*q, 501); });
    EXPECT_TRUE(q->get_participants().empty());
}

TEST(RtcpParticipants, TimedOutSourcesAreStrictlyPastTheLimit)
{
    // Three cases at once: one that lands exactly on the limit of 5 * 5.0 s, one that stays
    // recent, and one whose counter is about to overflow.
    std::map<uint32_t, uint32_t> silence = {{1, 24000}, {2, 0}, {3, UINT32_MAX - 1}};
    EXPECT_EQ(rtcp_stats::timed_out_sources(silence, 1000, 5.0), std::vector<uint32_t>{3});
    EXPECT_EQ(silence[1], 25000u);
    // UINT32_MAX - 1 + 1000 would wrap to 998 ms and make the longest silent source look alive.
    EXPECT_EQ(silence[3], UINT32_MAX); // saturates instead of wrapping back to "recent"
    // The function only reports and leaves the map entries in place, so 3 is named a second time.
    // 1 is now at 25001 and joins it.
    EXPECT_EQ(rtcp_stats::timed_out_sources(silence, 1, 5.0), (std::vector<uint32_t>{1, 3}));
}

TEST(RtcpParticipants, SendingCountsAndResetState)
{
    auto r = make_rtcp(1, 2, "me@host");
    uint8_t hdr[12] = {}, payload[88] = {};
    // The first buffer is the 12-byte RTP header and the second the payload. Only payload counts
    // as sent octets: 88, not 100.
    buf_vec packet = {{12, hdr}, {88, payload}};
    EXPECT_EQ(rtcp_test_access::our_role(*r), RTCP_ROLE::RECEIVER);
    EXPECT_EQ(rtcp_impl::send_packet_handler_vec(r.get(), packet), RTP_OK);
    // The first packet sent turns the instance from receiver to sender, which decides between SR
    // and RR when a report is built.
    EXPECT_EQ(rtcp_test_access::our_role(*r), RTCP_ROLE::SENDER);
    EXPECT_EQ(rtcp_test_access::our_stats(*r).sent_pkts, 1u);
    EXPECT_EQ(rtcp_test_access::our_stats(*r).sent_bytes, 88u);

    // 8 bytes cannot hold the 12-byte RTP header, so the buffers are refused, and the sent count
    // below shows that the runt was not counted.
    buf_vec runt = {{8, hdr}};
    EXPECT_EQ(rtcp_impl::send_packet_handler_vec(r.get(), runt), RTP_INVALID_VALUE);

    frame::rtp_frame f = rtp_packet(9, 1, 0, 40);
    r->sender_update_stats(&f);
    // A null frame is ignored: the 128 octets below are 88 plus the 40 of the one real frame.
    r->sender_update_stats(nullptr);
    EXPECT_EQ(rtcp_test_access::our_stats(*r).sent_bytes, 128u);

    feed(*r, rtp_packet(0x55, 1, 0));
    // 0x55 is already in use by a source in the table, so it is reported as a collision and our
    // counters keep their 2 packets. Only a free SSRC lets the reset go through.
    EXPECT_EQ(r->reset_rtcp_state(0x55), RTP_SSRC_COLLISION);
    EXPECT_EQ(rtcp_test_access::our_stats(*r).sent_pkts, 2u);
    EXPECT_EQ(r->reset_rtcp_state(0x56), RTP_OK);
    EXPECT_EQ(rtcp_test_access::our_stats(*r).sent_pkts, 0u);
}

// ---------------------------------------------------------------------------------------------
// Compound parsing

TEST(RtcpReception, RejectsMalformedDatagrams)
{
    struct row {
        const char *name;
        bytes datagram;
        rtp_error_t expected;
        const char *message;
    };
    bytes padded = rr(5);
    // Only the flag is set, no padding bytes are added; the next datagram has both, and both must
    // be refused.
    padded[0] |= 0x20;
    bytes well_padded = cat({header(0, 201, 12), {0, 0, 0, 5, 0, 0, 0, 4}}); // 4 padding bytes, counted
    well_padded[0] |= 0x20;
    bytes v1 = rr(5);
    // Keeps the low 6 bits and puts 01 in the two version bits, where 10 would be version 2.
    v1[0] = (v1[0] & 0x3f) | 0x40;
    bytes partial = cat({rr(5), sdes(5, "abc")});
    // The RR of 8 bytes stays whole; the SDES announces 16 bytes and keeps 12. The error therefore
    // comes from the second packet, after the first has been read.
    partial.resize(partial.size() - 4);
    // The three short packets below announce a length that matches their datagram, so they pass
    // the header checks and must be caught by the parser of their own type.
    bytes short_sr = header(0, 200, 8);
    put32(short_sr, 5); // SR whose length covers only the sender SSRC
    bytes short_app = header(0, 204, 8);
    put32(short_app, 5);                // APP without room for its name
    bytes empty_rr = header(0, 201, 4); // RR without its sender SSRC, and the datagram ends there
    // The expected messages tell the stages apart: header size, version, length against the
    // datagram, padding, type, and at last the content. A length field of 0xffff announces 65536
    // words, 262144 bytes, in a datagram of 8.
    const std::vector<row> rows = {
        {"three bytes", {0x80, 0xc9, 0x00}, RTP_INVALID_VALUE, "Didn't get enough data for an rtcp header"},
        {"trailing bytes after a packet", cat({rr(5), {0x80, 0xca}}), RTP_INVALID_VALUE,
         "Didn't get enough data for an rtcp header. Packet # 2"},
        {"version 1", v1, RTP_INVALID_VALUE, "has invalid header version 1"},
        {"last packet longer than the datagram", partial, RTP_NOT_SUPPORTED,
         "Received a partial RTCP packet, not supported!"},
        {"length far past the datagram",
         {0x80, 0xc9, 0xff, 0xff, 0, 0, 0, 5},
         RTP_NOT_SUPPORTED,
         "Received a partial RTCP packet"},
        {"padding flag", padded, RTP_INVALID_VALUE, "Cannot handle padded packets!"},
        {"well-formed padding", well_padded, RTP_INVALID_VALUE, "Cannot handle padded packets!"},
        {"type 199", cat({header(0, 199, 8), {0, 0, 0, 5}}), RTP_INVALID_VALUE, "Invalid packet type (199)!"},
        {"feedback type 206", cat({header(1, 206, 12), {0, 0, 0, 5, 0, 0, 0, 6}}), RTP_INVALID_VALUE,
         "Invalid packet type (206)!"},
        {"SR too short for sender info", short_sr, RTP_INVALID_VALUE, "Error parsing RTCP packet"},
        {"RR too short for its SSRC", empty_rr, RTP_INVALID_VALUE, "Error parsing RTCP packet"},
        {"APP too short for its name", short_app, RTP_INVALID_VALUE, "Error parsing RTCP packet"},
    };
    for (const auto &r : rows) {
        // A new instance for each row, so that sources entered by one datagram do not affect the
        // next.
        auto c = make_rtcp(1, 2, "me@host");
        std::string log = captured([&] { EXPECT_EQ(deliver(*c, r.datagram), r.expected) << r.name; });
        EXPECT_NE(log.find(r.message), std::string::npos) << r.name << ": " << log;
    }

    auto c = make_rtcp(1, 2, "me@host");
    // Pointer and size are checked independently: no buffer with a size, and a buffer with size 0.
    EXPECT_EQ(c->handle_incoming_packet(nullptr, 0, nullptr, 10, nullptr), RTP_INVALID_VALUE);
    uint8_t one = 0x80;
    EXPECT_EQ(c->handle_incoming_packet(nullptr, 0, &one, 0, nullptr), RTP_INVALID_VALUE);
}

TEST(RtcpReception, SingleReportIsAcceptedButNotCompound)
{
    auto c = make_rtcp(1, 2, "me@host");
    // The missing compound form costs only a log line; the report is still processed.
    std::string log = captured([&] { EXPECT_EQ(deliver(*c, rr(0x99)), RTP_OK); });
    EXPECT_NE(log.find("Received RTCP packet was not a compound packet!"), std::string::npos);
}

TEST(RtcpReception, ReportBlocksAreParsedAndMissingOnesSkipped)
{
    auto c = make_rtcp(1, 2, "me@host");
    std::unique_ptr<frame::rtcp_receiver_report> got;
    ASSERT_EQ(c->install_receiver_hook(std::function<void(std::unique_ptr<frame::rtcp_receiver_report>)>(
                  [&](std::unique_ptr<frame::rtcp_receiver_report> p) { got = std::move(p); })),
              RTP_OK);

    // The count promises 3 blocks, the packet holds 1.
    bytes datagram = rr(0x99, {block(0xabcdef01, 0x12345678, 0x00020010)});
    // 0x83 is version 2 with a count of 3, while the length field still covers the single block,
    // 32 bytes. The parser must stop at the packet end and not trust the count.
    datagram[0] = 0x83;
    std::string log = captured([&] { EXPECT_EQ(deliver(*c, datagram), RTP_OK); });
    EXPECT_NE(log.find("Received rtcp packet is smaller than the indicated number of reports!Read: 1/3"),
              std::string::npos);
    EXPECT_NE(log.find("Read: 2/3"), std::string::npos);

    ASSERT_TRUE(got);
    EXPECT_EQ(got->header.count, 3);
    EXPECT_EQ(got->header.pkt_type, 201);
    EXPECT_EQ(got->header.length, 7);
    EXPECT_EQ(got->ssrc, 0x99u);
    // The blocks promised but absent are left out and not filled with zeros, so a hook can use
    // every entry it finds.
    ASSERT_EQ(got->report_blocks.size(), 1u);
    const auto &b = got->report_blocks[0];
    EXPECT_EQ(b.ssrc, 0xabcdef01u);
    EXPECT_EQ(b.fraction, 0x12);
    EXPECT_EQ(b.lost, 0x345678);
    EXPECT_EQ(b.last_seq, 0x00020010u);
    EXPECT_EQ(b.jitter, 7u);
    EXPECT_EQ(b.lsr, 0x11112222u);
    EXPECT_EQ(b.dlsr, 0x00010000u);
}

TEST(RtcpReception, CompoundStopsAtFeedbackAfterDeliveringEarlierPackets)
{
    auto c = make_rtcp(1, 2, "me@host");
    // The unsupported packet is put last, so whatever the SR and SDES did has happened before the
    // error is returned.
    bytes fb = cat({header(1, 205, 12), {0, 0, 0, 0x42, 0, 0, 0, 1}});
    std::string log = captured([&] {
        EXPECT_EQ(deliver(*c, cat({sr(0x42), sdes(0x42, "peer@x"), fb})), RTP_INVALID_VALUE);
    });
    EXPECT_NE(log.find("Invalid packet type (205)!"), std::string::npos);

    // The error return does not undo the earlier packets: with no hook installed, they were stored
    // for the getters.
    frame::rtcp_sender_report *s = c->get_sender_packet(0x42);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sender_info.ntp_msw, 0xe1234567u);
    EXPECT_EQ(s->sender_info.ntp_lsw, 0x89abcdefu);
    EXPECT_EQ(s->sender_info.rtp_ts, 1000u);
    EXPECT_EQ(s->sender_info.pkt_cnt, 10u);
    EXPECT_EQ(s->sender_info.byte_cnt, 1000u);
    // The getter hands the record over, so the caller frees it. An SR has no nested buffers and
    // plain delete is enough, while the SDES below needs its own release function for the item
    // data.
    delete s;

    frame::rtcp_sdes_packet *d = c->get_sdes_packet(0x42);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->chunks.size(), 1u);
    ASSERT_EQ(d->chunks[0].items.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d->chunks[0].items[0].data), d->chunks[0].items[0].length),
              "peer@x");
    frame::dealloc_sdes_packet(d);

    // The SR set the LSR of the source: middle 32 bits of its NTP time.
    EXPECT_EQ(rtcp_test_access::participant(*c, 0x42).stats.lsr, 0x456789abu);
}

TEST(RtcpReception, StoredPacketsKeepOnlyTheLatestAndAreHandedOverOnce)
{
    auto c = make_rtcp(1, 2, "me@host");
    captured([&] {
        deliver(*c, sr(0x42, 1));
        deliver(*c, sr(0x42, 2));
        deliver(*c, cat({rr(0x43), app(0x43, 3, "ABCD", {1, 2, 3, 4})}));
        // A second APP from the same source with another name and subtype. It takes the place of
        // "ABCD", so one APP is kept per source and not one per name.
        deliver(*c, app(0x43, 4, "WXYZ", {}));
    });

    frame::rtcp_sender_report *s = c->get_sender_packet(0x42);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sender_info.pkt_cnt, 2u);
    delete s;
    // The first call took the stored record out, so a second gets null, the same as for a source
    // that was never heard.
    EXPECT_EQ(c->get_sender_packet(0x42), nullptr);
    EXPECT_EQ(c->get_sender_packet(0x999), nullptr);

    frame::rtcp_receiver_report *rrp = c->get_receiver_packet(0x43);
    ASSERT_NE(rrp, nullptr);
    delete rrp;

    frame::rtcp_app_packet *a = c->get_app_packet(0x43);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->header.pkt_subtype, 4);
    EXPECT_EQ(std::memcmp(a->name, "WXYZ", 4), 0);
    // An APP that ends after its name is valid. Its payload is then null with length 0, so the
    // length has to be looked at before the pointer is used.
    EXPECT_EQ(a->payload_len, 0u);
    EXPECT_EQ(a->payload, nullptr);
    frame::dealloc_app_packet(a);
    EXPECT_EQ(c->get_app_packet(0x43), nullptr);
}

// A new source's RTP and RTCP arrive on different threads, and both may find it unknown: the second
// to add it must keep the entry the first made, with its stored packets and figures.
TEST(RtcpReception, SecondAddOfAKnownSourceKeepsItsEntry)
{
    auto c = make_rtcp(1, 2, "me@host");
    captured([&] { deliver(*c, sr(0x42, 7)); });
    EXPECT_EQ(c->add_participant(0x42), RTP_OK);

    EXPECT_TRUE(rtcp_test_access::participant(*c, 0x42).stats.have_sender_info);
    std::unique_ptr<frame::rtcp_sender_report> s(c->get_sender_packet(0x42));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sender_info.pkt_cnt, 7u);
}

#ifdef __RTP_CRYPTO__
// The average compound size sets the report interval: a forged or replayed SRTCP packet must not move it.
TEST(RtcpReception, OnlyVerifiedSrtcpPacketsCountTowardTheAverageSize)
{
    const int flags = RCE_RTCP | RCE_SRTP | RCE_SRTP_KMNGMNT_USER;
    std::vector<uint8_t> key(16, 0x11), salt(14, 0x22);
    auto tx = std::make_shared<srtcp>(), rx = std::make_shared<srtcp>();
    ASSERT_EQ(tx->init(SRTCP, flags, key.data(), key.data(), salt.data(), salt.data()), RTP_OK);
    ASSERT_EQ(rx->init(SRTCP, flags, key.data(), key.data(), salt.data(), salt.data()), RTP_OK);
    auto ssrc = std::make_shared<std::atomic<uint32_t>>(1);
    auto remote = std::make_shared<std::atomic<uint32_t>>(0x42);
    auto state = std::make_shared<rtp>(RTP_FORMAT_GENERIC, ssrc, false);
    auto c = std::make_shared<rtcp_impl>(state, ssrc, remote, "me@host", nullptr, rx, flags);
    const uint64_t before = rtcp_test_access::avg_rtcp_size(*c);

    bytes genuine = cat({sr(0x42), sdes(0x42, "peer"), bytes(SRTCP_TRAILER_SIZE, 0)});
    ASSERT_EQ(tx->handle_rtcp_encryption(flags, 1, 0x42, genuine.data(), static_cast<uint32_t>(genuine.size())),
              RTP_OK);
    bytes forged = genuine;
    forged.back() ^= 1;
    captured([&] {
        EXPECT_NE(deliver(*c, forged), RTP_OK);
        EXPECT_NE(deliver(*c, bytes(300, 0x80)), RTP_OK);
    });
    EXPECT_EQ(rtcp_test_access::avg_rtcp_size(*c), before);

    captured([&] { EXPECT_EQ(deliver(*c, genuine), RTP_OK); });
    EXPECT_NE(rtcp_test_access::avg_rtcp_size(*c), before);
}
#endif

TEST(RtcpReception, MembersFollowReportsAndBye)
{
    auto c = make_rtcp(1, 2, "me@host");
    std::string log = captured([&] {
        size_t m = rtcp_test_access::members(*c);
        deliver(*c, sr(10));
        EXPECT_EQ(rtcp_test_access::members(*c), m); // an SR from an unknown source adds no member
        deliver(*c, rr(11));
        EXPECT_EQ(rtcp_test_access::members(*c), m + 1);
        deliver(*c, rr(12));
        EXPECT_EQ(rtcp_test_access::members(*c), m + 2);
        EXPECT_EQ(c->get_participants(), (std::vector<uint32_t>{10, 11, 12}));

        // One BYE naming three sources (and one stranger) removes them all, one member less.
        EXPECT_EQ(deliver(*c, bye({10, 11, 77, 12})), RTP_OK);
        EXPECT_TRUE(c->get_participants().empty());
        EXPECT_EQ(rtcp_test_access::members(*c), m + 1);
        EXPECT_EQ(c->get_sender_packet(10), nullptr); // stored packets left with their source
    });
    // The lines for new sources come from sites that earlier reports have used up within the log's
    // rate limit; this one's site is rarely reached.
    EXPECT_NE(log.find("Participant 77 is not part of this group!"), std::string::npos);
}

// A BYE that overtakes the source's last RTP packets (RTCP and RTP take different paths) removes the
// source between the handler's look-up and its count: the packet's media must still go on.
TEST(RtcpReception, PacketOfASourceRemovedByItsByeStillReachesTheFormat)
{
    auto c = make_rtcp(1, 2, "me@host");
    std::string log = captured([&] {
        // Puts source 2 in the table, so the BYE that follows has something to remove.
        ASSERT_EQ(feed(*c, rtp_packet(2, 100, 1000)), RTP_PKT_NOT_HANDLED);
        ASSERT_EQ(deliver(*c, bye({2})), RTP_OK);
        frame::rtp_frame late = rtp_packet(2, 101, 1000);
        // Called directly to enter after the look-up, at the point where the source has just gone.
        // "Not handled" passes the packet on; an error here would drop its media.
        EXPECT_EQ(c->count_known_source(&late), RTP_PKT_NOT_HANDLED);
    });
    EXPECT_NE(log.find("Did not find participant SSRC when updating seq"), std::string::npos);
}

TEST(RtcpReception, ByeCountBeyondThePacketReadsOnlyWhatIsThere)
{
    auto c = make_rtcp(1, 2, "me@host");
    captured([&] {
        deliver(*c, rr(10));
        bytes b = bye({10});
        // The BYE is 8 bytes with room for one SSRC. If the count were believed, the following RR
        // would be read as source numbers, and its bytes include the SSRC 11.
        b[0] = 0x9f; // claims 31 sources
        EXPECT_EQ(deliver(*c, cat({b, rr(11)})), RTP_OK);
    });
    // 10 left with the BYE, and 11 was entered by the RR, so parsing resumed at the right byte
    // after the BYE.
    EXPECT_EQ(c->get_participants(), std::vector<uint32_t>{11});
}

TEST(RtcpReception, SdesChunksAreReadToThePacketEnd)
{
    auto c = make_rtcp(1, 2, "me@host");
    std::unique_ptr<frame::rtcp_sdes_packet> got;
    c->install_sdes_hook(std::function<void(std::unique_ptr<frame::rtcp_sdes_packet>)>(
        [&](std::unique_ptr<frame::rtcp_sdes_packet> p) { got = std::move(p); }));

    // The 36 bytes test where one chunk ends and the next begins. Items of chunk 1 fill 4 bytes
    // and those of chunk 2 fill 3 + 5 = 8, so in both the closing zeros take a full word of their
    // own.
    const bytes body = {
        0x00, 0x00, 0x00, 0x21,                      // chunk 1 SSRC
        0x01, 0x02, 'a',  'b',                       // CNAME "ab": items end on a word boundary
        0x00, 0x00, 0x00, 0x00,                      // so four zero bytes follow
        0x00, 0x00, 0x00, 0x22,                      // chunk 2 SSRC
        0x01, 0x01, 'c',  0x02, 0x03, 'x', 'y', 'z', // CNAME "c", NAME "xyz"
        0x00, 0x00, 0x00, 0x00,                      // end of items, padding
        0x00, 0x00, 0x00, 0x23,                      // chunk 3 SSRC
        0x05, 0x09, 'q',  'q',                       // LOC claiming 9 bytes: past the packet end
    };
    // Chunks are taken until the length runs out, so the third is read although the count leaves
    // it out.
    bytes datagram = cat({header(2, 202, body.size() + 4), body}); // count says 2, three are there
    captured([&] { EXPECT_EQ(deliver(*c, cat({rr(0x21), datagram})), RTP_OK); });

    ASSERT_TRUE(got);
    ASSERT_EQ(got->chunks.size(), 3u);
    EXPECT_EQ(got->chunks[0].ssrc, 0x21u);
    ASSERT_EQ(got->chunks[0].items.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got->chunks[0].items[0].data), 2), "ab");
    EXPECT_EQ(got->chunks[1].ssrc, 0x22u);
    ASSERT_EQ(got->chunks[1].items.size(), 2u);
    EXPECT_EQ(got->chunks[1].items[1].type, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(got->chunks[1].items[1].data), 3), "xyz");
    EXPECT_EQ(got->chunks[2].ssrc, 0x23u);
    // The LOC item uses up only its type and length. The two bytes 'q', 'q' that remain are then
    // read as the type and length of another item, which makes two.
    ASSERT_EQ(got->chunks[2].items.size(), 2u);
    EXPECT_EQ(got->chunks[2].items[0].type, 5);
    EXPECT_EQ(got->chunks[2].items[0].data, nullptr); // did not fit: no data, reading goes on after it
    // The unique pointer would free only the record. Releasing it into dealloc_sdes_packet frees
    // the item data as well.
    frame::dealloc_sdes_packet(got.release());
}

// The same sequence of installs for every kind: each form replaces the others.
template <typename Record> struct hook_probe {
    // One counter for each way a hook can take its record: raw, shared or unique pointer.
    int raw_calls = 0, shared_calls = 0, unique_calls = 0;
};

// The raw form is a plain function pointer, so its lambda cannot capture anything. These globals
// are how it reaches the counters of the running test.
hook_probe<frame::rtcp_sdes_packet> *g_sdes_probe = nullptr;
hook_probe<frame::rtcp_sender_report> *g_sr_probe = nullptr;
hook_probe<frame::rtcp_receiver_report> *g_rr_probe = nullptr;
hook_probe<frame::rtcp_app_packet> *g_app_probe = nullptr;

TEST(RtcpHooks, EachFormReplacesTheOthers)
{
    hook_probe<frame::rtcp_sdes_packet> sdes_p;
    hook_probe<frame::rtcp_sender_report> sr_p;
    hook_probe<frame::rtcp_receiver_report> rr_p;
    hook_probe<frame::rtcp_app_packet> app_p;
    // Must be set before the first round, since the raw hooks use the pointers without a check.
    g_sdes_probe = &sdes_p;
    g_sr_probe = &sr_p;
    g_rr_probe = &rr_p;
    g_app_probe = &app_p;

    auto c = make_rtcp(1, 2, "me@host");
    // One packet of each kind, so every round calls each installed hook exactly once and the
    // totals can be read as numbers of rounds.
    const bytes datagram = cat({sr(0x42), rr(0x43), sdes(0x42, "x@y"), app(0x42, 1, "NAME", {1, 2, 3, 4})});
    auto round = [&] { captured([&] { ASSERT_EQ(deliver(*c, datagram), RTP_OK); }); };

    // Raw-pointer forms.
    EXPECT_EQ(c->install_sender_hook([](frame::rtcp_sender_report *p) {
        // Taking the record means freeing it: the raw form has no other owner once the hook is
        // called.
        g_sr_probe->raw_calls++;
        delete p;
    }),
              RTP_OK);
    EXPECT_EQ(c->install_receiver_hook([](frame::rtcp_receiver_report *p) {
        g_rr_probe->raw_calls++;
        delete p;
    }),
              RTP_OK);
    EXPECT_EQ(c->install_sdes_hook([](frame::rtcp_sdes_packet *p) {
        g_sdes_probe->raw_calls++;
        // SDES and APP records own separately allocated data, so delete alone would leak it.
        frame::dealloc_sdes_packet(p);
    }),
              RTP_OK);
    EXPECT_EQ(c->install_app_hook([](frame::rtcp_app_packet *p) {
        g_app_probe->raw_calls++;
        frame::dealloc_app_packet(p);
    }),
              RTP_OK);
    round();

    // Shared forms replace them.
    c->install_sender_hook(std::function<void(std::shared_ptr<frame::rtcp_sender_report>)>(
        [&](std::shared_ptr<frame::rtcp_sender_report>) { sr_p.shared_calls++; }));
    c->install_receiver_hook(std::function<void(std::shared_ptr<frame::rtcp_receiver_report>)>(
        [&](std::shared_ptr<frame::rtcp_receiver_report>) { rr_p.shared_calls++; }));
    c->install_sdes_hook(
        std::function<void(std::shared_ptr<frame::rtcp_sdes_packet>)>([&](std::shared_ptr<frame::rtcp_sdes_packet> p) {
            sdes_p.shared_calls++;
            // When the last shared pointer goes it frees the record but not the buffers inside, so
            // each item's data is freed here. Calling dealloc_sdes_packet would free the record
            // twice.
            for (auto &ch : p->chunks) // the record itself belongs to the shared pointer
                for (auto &i : ch.items)
                    delete[] i.data;
        }));
    c->install_app_hook(
        std::function<void(std::shared_ptr<frame::rtcp_app_packet>)>([&](std::shared_ptr<frame::rtcp_app_packet> p) {
            app_p.shared_calls++;
            // As with the SDES items: only the payload is freed, the record is left to the shared
            // pointer.
            delete[] p->payload;
        }));
    round();

    // Unique forms replace those.
    c->install_sender_hook(std::function<void(std::unique_ptr<frame::rtcp_sender_report>)>(
        [&](std::unique_ptr<frame::rtcp_sender_report>) { sr_p.unique_calls++; }));
    c->install_receiver_hook(std::function<void(std::unique_ptr<frame::rtcp_receiver_report>)>(
        [&](std::unique_ptr<frame::rtcp_receiver_report>) { rr_p.unique_calls++; }));
    c->install_sdes_hook(
        std::function<void(std::unique_ptr<frame::rtcp_sdes_packet>)>([&](std::unique_ptr<frame::rtcp_sdes_packet> p) {
            sdes_p.unique_calls++;
            frame::dealloc_sdes_packet(p.release());
        }));
    c->install_app_hook(
        std::function<void(std::unique_ptr<frame::rtcp_app_packet>)>([&](std::unique_ptr<frame::rtcp_app_packet> p) {
            app_p.unique_calls++;
            frame::dealloc_app_packet(p.release());
        }));
    round();

    // And the raw form replaces the unique one again.
    c->install_sdes_hook([](frame::rtcp_sdes_packet *p) {
        g_sdes_probe->raw_calls++;
        frame::dealloc_sdes_packet(p);
    });
    round();

    // Four rounds: raw, shared, unique, unique. Were an old form still active beside its
    // replacement, one round would raise two counters and these sums would be too high.
    EXPECT_EQ(sr_p.raw_calls, 1);
    EXPECT_EQ(sr_p.shared_calls, 1);
    EXPECT_EQ(sr_p.unique_calls, 2);
    EXPECT_EQ(rr_p.raw_calls + rr_p.shared_calls + rr_p.unique_calls, 4);
    EXPECT_EQ(rr_p.unique_calls, 2);
    // The SDES rounds are raw, shared, unique and raw again.
    EXPECT_EQ(sdes_p.raw_calls, 2);
    EXPECT_EQ(sdes_p.shared_calls, 1);
    EXPECT_EQ(sdes_p.unique_calls, 1);
    EXPECT_EQ(app_p.unique_calls, 2);

    // Nothing was stored while hooks took the packets; after removing them, packets are stored.
    EXPECT_EQ(c->get_sender_packet(0x42), nullptr);
    // Storing begins only now. The four rounds before went to hooks, so the null above shows that
    // a hook takes a packet instead of getting a copy.
    EXPECT_EQ(c->remove_all_hooks(), RTP_OK);
    round();
    frame::rtcp_sender_report *s = c->get_sender_packet(0x42);
    EXPECT_NE(s, nullptr);
    delete s;
    frame::rtcp_sdes_packet *d = c->get_sdes_packet(0x42); // filed under the compound's first SSRC
    EXPECT_NE(d, nullptr);
    frame::dealloc_sdes_packet(d);
    frame::rtcp_app_packet *a = c->get_app_packet(0x42);
    EXPECT_NE(a, nullptr);
    frame::dealloc_app_packet(a);
    // The RR is filed under its own sender, 0x43, although it came second in the compound.
    delete c->get_receiver_packet(0x43);
    // Still 2 after the fifth round: the removed hook was not called again.
    EXPECT_EQ(sr_p.unique_calls, 2);
}

TEST(RtcpHooks, EmptyHooksAreRefused)
{
    auto c = make_rtcp(1, 2, "me@host");
    // The cast picks the raw-pointer overload; a bare nullptr would not say which of the forms is
    // meant.
    EXPECT_EQ(c->install_sender_hook(static_cast<void (*)(frame::rtcp_sender_report *)>(nullptr)), RTP_INVALID_VALUE);
    EXPECT_EQ(c->install_receiver_hook(std::function<void(std::shared_ptr<frame::rtcp_receiver_report>)>()),
              RTP_INVALID_VALUE);
    EXPECT_EQ(c->install_sdes_hook(std::function<void(std::unique_ptr<frame::rtcp_sdes_packet>)>()), RTP_INVALID_VALUE);
    EXPECT_EQ(c->install_app_hook(static_cast<void (*)(frame::rtcp_app_packet *)>(nullptr)), RTP_INVALID_VALUE);

    // A valid callable for the checks on the name. No report is built in this test, so it is never
    // run.
    auto fn = [](uint8_t &, uint32_t &) { return std::unique_ptr<uint8_t[]>(); };
    // A name needs 1 to 4 characters, the size of the field on the wire. Empty and 5 characters
    // are refused although the function is valid.
    EXPECT_EQ(c->install_send_app_hook("", fn), RTP_INVALID_VALUE);
    EXPECT_EQ(c->install_send_app_hook("abcde", fn), RTP_INVALID_VALUE);
    EXPECT_EQ(c->install_send_app_hook("abcd", rtcp_impl::app_sending_fn()), RTP_INVALID_VALUE);
    // Removing an unknown name is an error, which separates it from the successful removal below.
    EXPECT_EQ(c->remove_send_app_hook("none"), RTP_INVALID_VALUE);
    EXPECT_EQ(c->install_send_app_hook("abcd", fn), RTP_OK);
    EXPECT_EQ(c->remove_send_app_hook("abcd"), RTP_OK);
}

// ---------------------------------------------------------------------------------------------
// Reports built and sent (seen on a loopback UDP socket)

class RtcpReports : public testing::Test {
protected:
    static constexpr uint16_t PEER_PORT = 23110;

    void SetUp() override
    {
        peer_.reset(new udp_peer(PEER_PORT));
        ASSERT_TRUE(peer_->bound());
        sock_ = std::make_shared<quorix::socket>(RCE_NO_FLAGS);
        ASSERT_EQ(sock_->init(AF_INET, SOCK_DGRAM, 0), RTP_OK);
        // The 20-character CNAME fixes the SDES size in the tests below: 4 header + 4 SSRC + 2
        // item header + 20 text = 30, padded to 32 bytes.
        r_ = make_rtcp(0xa1a2a3a4, 0xb1b2b3b4, std::string(20, 'c'));
        r_->set_socket(sock_);
        // The instance is not started, so no periodic report interferes: a report leaves only when
        // a test calls generate_report() or stop().
        rtcp_test_access::set_destination(*r_, PEER_PORT);
    }

    // Sends one report and returns the datagrams that reached the peer.
    std::vector<bytes> report(rtp_error_t expected = RTP_OK)
    {
        // The report is built and sent within this call, so the peer can be drained right after
        // it.
        std::string log = captured([&] { EXPECT_EQ(r_->generate_report(), expected); });
        // Kept for tests that check a warning, since the captured text is otherwise gone.
        last_log_ = log;
        return peer_->drain();
    }

    std::unique_ptr<udp_peer> peer_;
    std::shared_ptr<quorix::socket> sock_;
    std::shared_ptr<rtcp_impl> r_;
    std::string last_log_;
};

TEST_F(RtcpReports, NothingIsSentWithoutParticipants)
{
    // Without a source in the table this counts as success: report() expects RTP_OK although
    // nothing leaves.
    EXPECT_TRUE(report().empty());
    EXPECT_NE(last_log_.find("No other participants in this session. Report not sent."), std::string::npos);
    captured([&] { r_->stop(); }); // so stop() sends no BYE either
    EXPECT_TRUE(peer_->drain().empty());
}

// A receiver set up from our session description may send its reports elsewhere: a stream that sends
// RTP reports to its destination without having heard anyone, while one that sent nothing stays silent.
TEST_F(RtcpReports, SendingStreamReportsBeforeHearingAnyone)
{
    r_->set_network_addresses("127.0.0.1", "127.0.0.1", 0, PEER_PORT, false);
    rtcp_test_access::mark_running(*r_);
    EXPECT_TRUE(report().empty());

    uint8_t hdr[12] = {}, payload[100] = {};
    buf_vec packet = {{12, hdr}, {100, payload}};
    rtcp_impl::send_packet_handler_vec(r_.get(), packet);
    auto sent = report();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], 0x80); // no report blocks
    EXPECT_EQ(sent[0][1], 200);
    EXPECT_EQ(get32(sent[0], 20), 1u); // the sender's packet count
}

TEST_F(RtcpReports, SenderReportCompoundIsByteExact)
{
    // A single packet is enough to have a participant to report to, and it already earns a block
    // of its own.
    feed(*r_, rtp_packet(0x0c0d0e0f, 500, 1000));
    uint8_t hdr[12] = {}, payload[100] = {};
    buf_vec packet = {{12, hdr}, {100, payload}};
    // Having sent a packet since the last report makes this one an SR.
    rtcp_impl::send_packet_handler_vec(r_.get(), packet);

    auto sent = report();
    ASSERT_EQ(sent.size(), 1u);
    const bytes &p = sent[0];
    ASSERT_EQ(p.size(), 84u); // SR with one block (52) + SDES with a 20-byte CNAME (32)
    EXPECT_EQ(p[0], 0x81);    // V=2, one block
    EXPECT_EQ(p[1], 0xc8);    // SR
    // 52 bytes are 13 words, and the length field is one less.
    EXPECT_EQ(get32(p, 0) & 0xffff, 12u);
    EXPECT_EQ(get32(p, 4), 0xa1a2a3a4u);
    EXPECT_EQ(get32(p, 20), 1u);          // packets sent
    EXPECT_EQ(get32(p, 24), 100u);        // octets sent
    // The first block starts at 28: 4 header, 4 SSRC and 20 of sender info. In an RR, without
    // sender info, it starts at 8.
    EXPECT_EQ(get32(p, 28), 0x0c0d0e0fu); // block on the source
    EXPECT_EQ(get32(p, 32), 0u);          // no loss
    EXPECT_EQ(get32(p, 36), 500u);        // cycles 0, highest 500
    EXPECT_EQ(get32(p, 44), 0u);          // no SR from it yet: LSR
    EXPECT_EQ(get32(p, 48), 0u);          // and DLSR 0
    const bytes sdes_expected =
        cat({{0x81, 0xca, 0x00, 0x07, 0xa1, 0xa2, 0xa3, 0xa4, 0x01, 20}, bytes(20, 'c'), {0x00, 0x00}});
    // The SDES length of 7 stands for 8 words, 32 bytes; the last two zeros end the item list and
    // fill the word.
    EXPECT_EQ(bytes(p.begin() + 52, p.end()), sdes_expected);

    // Nothing sent since: a receiver report, and no block since no RTP arrived either.
    sent = report();
    // The sender role covers one interval only, and the same holds for blocks: a source with no
    // RTP since the last report is left out. An idle report is 8 bytes of RR and the 32 of SDES.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], 0x80);
    EXPECT_EQ(sent[0][1], 0xc9);
    EXPECT_EQ(sent[0].size(), 8u + 32u);
}

TEST_F(RtcpReports, ReportBlocksCarryLossAndLastSenderReport)
{
    // Source 0x77: 10 valid (after probation), then 4 expected and 1 received.
    for (uint16_t seq : {10, 11, 12})
        feed(*r_, rtp_packet(0x77, seq, 0));
    captured([&] { deliver(*r_, sr(0x77)); });
    // Closes the first interval, so the fraction in the next report covers only what comes after
    // 12.
    report();
    // 13 to 15 are skipped: the interval expects 13 to 16 and receives one, and 3 * 256 / 4 = 192.
    feed(*r_, rtp_packet(0x77, 16, 0));
    auto sent = report();
    ASSERT_EQ(sent.size(), 1u);
    const bytes &p = sent[0];
    ASSERT_EQ(p[1], 0xc9);
    // The block of an RR starts at byte 8: SSRC, then fraction with cumulative lost, highest
    // number, jitter, LSR and DLSR, 4 bytes each.
    EXPECT_EQ(get32(p, 8), 0x77u);
    EXPECT_EQ(get32(p, 12) >> 24, 192u); // 3 of 4 lost in the interval
    // Cumulative: 5 expected since base 12 (12 to 16), 2 of them received (12 and 16).
    EXPECT_EQ(get32(p, 12) & 0xffffff, 3u);
    EXPECT_EQ(get32(p, 16), 16u);
    EXPECT_EQ(get32(p, 24), 0x456789abu); // LSR from the SR
}

// The DLSR counts from the SR's arrival: time the datagram then waits inside the receiver (here for
// the participant table, held by another thread) is holding time, not path delay.
TEST_F(RtcpReports, DlsrCountsFromTheArrivalOfTheSr)
{
    for (uint16_t seq : {10, 11, 12})
        feed(*r_, rtp_packet(0x77, seq, 0));
    std::atomic<bool> delivering{false};
    std::thread reader;
    {
        std::lock_guard<std::mutex> table(r_->participants_mutex_);
        reader = std::thread([&] {
            delivering = true;
            captured([&] { deliver(*r_, sr(0x77)); });
        });
        while (!delivering)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    reader.join();
    feed(*r_, rtp_packet(0x77, 13, 0));

    auto sent = report();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0][0], 0x81);
    EXPECT_EQ(get32(sent[0], 24), 0x456789abu); // LSR
    EXPECT_GE(get32(sent[0], 28), 65536u / 10); // DLSR: at least the 200 ms less the thread's start
}

TEST_F(RtcpReports, NoBlockReportsPhantomLossDuringProbation)
{
    // 10 is counted; 11 moves the highest number but is not counted until probation ends at 12.
    feed(*r_, rtp_packet(0x77, 10, 0));
    feed(*r_, rtp_packet(0x77, 11, 0));
    auto sent = report();
    ASSERT_EQ(sent.size(), 1u);
    // At this moment 10 to 11 would be 2 expected with 1 received. The peer would read a loss that
    // never happened, so the block waits for the end of probation.
    EXPECT_EQ(sent[0][0], 0x80); // no block rather than "1 lost"

    feed(*r_, rtp_packet(0x77, 12, 0));
    sent = report();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0][0], 0x81);
    // The end of probation moved the base to 12, so 1 is expected and 1 received.
    EXPECT_EQ(get32(sent[0], 12), 0u); // nothing lost, fraction 0
    EXPECT_EQ(get32(sent[0], 16), 12u);
}

TEST_F(RtcpReports, SdesItemsReplaceOursKeepingTheCname)
{
    feed(*r_, rtp_packet(0x77, 1, 0));
    // The items point into these strings, which live to the end of the test and so outlast both
    // reports that use them.
    std::string name = "Bob", cname = "other@x";
    frame::rtcp_sdes_item zero{0, 0, nullptr};
    // Type 2 is NAME and type 1 is CNAME. The length is given apart from the text and the zero at
    // its end is not sent.
    frame::rtcp_sdes_item nm{2, 3, reinterpret_cast<uint8_t *>(&name[0])};
    frame::rtcp_sdes_item cn{1, 7, reinterpret_cast<uint8_t *>(&cname[0])};

    EXPECT_EQ(captured([&] {
                  EXPECT_EQ(r_->send_sdes_packet({}), RTP_INVALID_VALUE);
              }).find("Cannot send an empty SDES packet!") != std::string::npos,
              true);

    // One bad item does not spoil the call: it is dropped with a warning and the valid one beside
    // it is kept.
    std::string log = captured([&] { EXPECT_EQ(r_->send_sdes_packet({zero, nm}), RTP_OK); });
    EXPECT_NE(log.find("Invalid item type 0 found at index 0, removing item"), std::string::npos);
    auto sent = report();
    ASSERT_EQ(sent.size(), 1u);
    // RR with one block (32) then SDES: our CNAME (2 + 20) and NAME (2 + 3): 8 + 27 -> 32 + 4 = 36.
    bytes expected_sdes = cat({{0x81, 0xca, 0x00, 0x08, 0xa1, 0xa2, 0xa3, 0xa4, 0x01, 20},
                               bytes(20, 'c'),
                               {0x02, 0x03, 'B', 'o', 'b', 0x00}});
    // The SDES begins after an RR with one block, 8 + 24 = 32 bytes.
    EXPECT_EQ(bytes(sent[0].begin() + 32, sent[0].end()), expected_sdes);

    // Items with their own CNAME leave ours out.
    log = captured([&] { EXPECT_EQ(r_->send_sdes_packet({cn}), RTP_OK); });
    EXPECT_NE(log.find("Found CName in sdes items, not adding pregenerated"), std::string::npos);
    sent = report();
    ASSERT_EQ(sent.size(), 1u);
    // 4 + 4 + 2 + 7 = 17 bytes are padded to 20, so 5 words and a length of 4. It starts at byte 8
    // this time because the RR has no block.
    bytes expected_own = {0x81, 0xca, 0x00, 0x04, 0xa1, 0xa2, 0xa3, 0xa4, 0x01, 0x07,
                          'o',  't',  'h',  'e',  'r',  '@',  'x',  0x00, 0x00, 0x00};
    EXPECT_EQ(bytes(sent[0].begin() + 8, sent[0].end()), expected_own);
}

TEST_F(RtcpReports, ByeGoesWithTheNextReportOnly)
{
    feed(*r_, rtp_packet(0x77, 1, 0));
    std::vector<uint32_t> many;
    // 33 is the first count past 31 that also leaves a non-zero remainder in the 5-bit field, so
    // the cut to 1 can be seen.
    for (uint32_t i = 1; i <= 33; ++i)
        many.push_back(i);
    r_->send_bye_packet(many);
    auto sent = report();
    ASSERT_EQ(sent.size(), 1u);
    // RR with a block, SDES, then the BYE: 4 bytes of header and 33 SSRCs of 4 bytes are 136.
    ASSERT_EQ(sent[0].size(), 32u + 32u + 136u);
    size_t at = 64;
    EXPECT_EQ(sent[0][at], 0x81); // 33 & 0x1f
    EXPECT_EQ(sent[0][at + 1], 0xcb);
    // The length field still tells the true size, 34 words less one, although the count can say
    // only 1.
    EXPECT_EQ(get32(sent[0], at) & 0xffff, 33u);
    EXPECT_EQ(get32(sent[0], at + 4 * 33), 33u);

    // Sending the BYE used it up.
    EXPECT_EQ(report()[0].size(), 8u + 32u); // no BYE the second time

    r_->send_bye_packet({5});
    // An empty list replaces the waiting BYE for source 5, so nothing is left to send.
    std::string log = captured([&] { r_->send_bye_packet({}); });
    EXPECT_NE(log.find("Source Count in RTCP BYE packet is 0. Not sending."), std::string::npos);
    EXPECT_EQ(report()[0].size(), 8u + 32u); // cancelled
}

TEST_F(RtcpReports, QueuedAppPacketsLeaveOnePerNamePerReport)
{
    feed(*r_, rtp_packet(0x77, 1, 0));
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(r_->send_app_packet("ZZZZ", 1, 4, data), RTP_OK);
    EXPECT_EQ(r_->send_app_packet("ab", 2, 8, data), RTP_OK);
    // The second "ZZZZ" carries bytes 5 to 8. The warning speaks of 1 waiting packet while "ab"
    // waits too, so the count is of the queue with this name.
    std::string log = captured([&] { EXPECT_EQ(r_->send_app_packet("ZZZZ", 3, 4, data + 4), RTP_OK); });
    EXPECT_NE(log.find("Adding a new APP packet for sending when 1 packets are waiting to be sent"), std::string::npos);
    EXPECT_EQ(r_->send_app_packet(nullptr, 0, 4, data), RTP_INVALID_VALUE);
    // The queue is keyed by the wire name: a name the 4-byte field cannot hold is refused, not
    // merged into the queue of its first 4 bytes.
    captured([&] {
        EXPECT_EQ(r_->send_app_packet("ZZZZ2", 4, 4, data), RTP_INVALID_VALUE);
        EXPECT_EQ(r_->send_app_packet("", 4, 4, data), RTP_INVALID_VALUE);
    });

    auto sent = report();
    ASSERT_EQ(sent.size(), 1u);
    // RR (32) SDES (32), then "ZZZZ" (16 bytes) before "ab" (20 bytes): byte order of the names.
    ASSERT_EQ(sent[0].size(), 32u + 32u + 16u + 20u);
    bytes first_app = {0x81, 0xcc, 0x00, 0x03, 0xa1, 0xa2, 0xa3, 0xa4, 'Z', 'Z', 'Z', 'Z', 1, 2, 3, 4};
    EXPECT_EQ(bytes(sent[0].begin() + 64, sent[0].begin() + 80), first_app);
    // The short name is filled up with zeros to 4 bytes. 4 + 4 + 4 + 8 = 20 bytes give a length of
    // 4.
    bytes second_app = {0x82, 0xcc, 0x00, 0x04, 0xa1, 0xa2, 0xa3, 0xa4, 'a', 'b', 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(bytes(sent[0].begin() + 80, sent[0].end()), second_app);

    sent = report(); // no RTP since: RR without blocks (8), SDES (32), the second "ZZZZ"
    // Each report takes one packet from the front of each queue. "ab" had only one, so the second
    // "ZZZZ" goes alone.
    ASSERT_EQ(sent[0].size(), 8u + 32u + 16u);
    EXPECT_EQ(sent[0][40], 0x83); // subtype 3
    // The APP starts at 40 and its data 12 bytes later, after header, SSRC and name.
    EXPECT_EQ(get32(sent[0], 52), 0x05060708u);
}

TEST_F(RtcpReports, UnalignedAppPayloadFailsTheReportAndLeavesItsQueue)
{
    feed(*r_, rtp_packet(0x77, 1, 0));
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    // Queueing accepts the 6 bytes; the size is checked only when the report is built, where 12 +
    // 6 = 18 is no multiple of 4.
    r_->send_app_packet("BAD!", 0, 6, data);
    auto sent = report(RTP_GENERIC_ERROR);
    // One bad part stops the whole compound: RR and SDES do not leave without it.
    EXPECT_TRUE(sent.empty());
    EXPECT_NE(last_log_.find("RTCP packet size should be measured in 32-bit words!"), std::string::npos);
    EXPECT_NE(last_log_.find("Failed to construct APP packet"), std::string::npos);
    // The packet has to leave its queue even when it fails. If it stayed, every later report would
    // fail on it as well.
    EXPECT_EQ(report().at(0).size(), 8u + 32u); // the bad packet is gone; reports go on
}

TEST_F(RtcpReports, AppHooksSupplyContentWhileInstalled)
{
    feed(*r_, rtp_packet(0x77, 1, 0));
    const uint8_t queued[4] = {9, 9, 9, 9};
    // Waits in the queue through all reports made while the hook flag is set.
    r_->send_app_packet("QUEU", 0, 4, queued);

    int first_calls = 0;
    r_->install_send_app_hook("ab", [&](uint8_t &subtype, uint32_t &len) {
        ++first_calls;
        // 33 & 0x1f is 1, which shows up as 0x81 in the first byte of the packet.
        subtype = 33; // only the low 5 bits are sent
        len = 4;
        return std::unique_ptr<uint8_t[]>(new uint8_t[4]{0xde, 0xad, 0xbe, 0xef});
    });
    // A second hook with the same name is added to the first and does not replace it, unlike the
    // receive hooks. Both run in the order of installation.
    r_->install_send_app_hook("ab", [&](uint8_t &subtype, uint32_t &len) {
        subtype = 2;
        len = 8;
        return std::unique_ptr<uint8_t[]>(new uint8_t[8]{1, 2, 3, 4, 5, 6, 7, 8});
    });
    r_->install_send_app_hook("nil", [&](uint8_t &, uint32_t &len) {
        // Length 0 with no buffer means no packet at all, not an empty APP: the report size below
        // has no bytes for "nil".
        len = 0; // nothing to send this time
        return std::unique_ptr<uint8_t[]>();
    });

    auto sent = report();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 64u + 16u + 20u); // the queued packet waits
    bytes a1 = {0x81, 0xcc, 0x00, 0x03, 0xa1, 0xa2, 0xa3, 0xa4, 'a', 'b', 0, 0, 0xde, 0xad, 0xbe, 0xef};
    EXPECT_EQ(bytes(sent[0].begin() + 64, sent[0].begin() + 80), a1);
    // The packet of the second hook starts at 64 + 16 = 80, with the name at its bytes 8 to 11.
    EXPECT_EQ(sent[0][80], 0x82);
    EXPECT_EQ(bytes(sent[0].begin() + 88, sent[0].begin() + 92), (bytes{'a', 'b', 0, 0}));
    EXPECT_EQ(first_calls, 1);

    // Removing the hooks by name keeps the hook flag: queued packets still wait.
    EXPECT_EQ(r_->remove_send_app_hook("ab"), RTP_OK);
    EXPECT_EQ(r_->remove_send_app_hook("nil"), RTP_OK);
    EXPECT_EQ(report()[0].size(), 8u + 32u);

    // This clears the hook flag as well, so the next report turns to the queue again and "QUEU"
    // leaves at last.
    r_->remove_all_hooks();
    sent = report();
    ASSERT_EQ(sent[0].size(), 8u + 32u + 16u);
    // The APP starts at 40, after 8 bytes of RR and 32 of SDES, and its name 8 bytes later.
    EXPECT_EQ(bytes(sent[0].begin() + 48, sent[0].begin() + 52), (bytes{'Q', 'U', 'E', 'U'}));
}

TEST_F(RtcpReports, TooLongCnameFailsEveryReportUntilItemsHaveOne)
{
    // The item length is a single byte, so 255 characters are the most a CNAME can have and 256 is
    // the first that fails.
    auto c = make_rtcp(1, 2, std::string(256, 'x'));
    c->set_socket(sock_);
    rtcp_test_access::set_destination(*c, PEER_PORT);
    feed(*c, rtp_packet(0x77, 1, 0));
    std::string log = captured([&] { EXPECT_EQ(c->generate_report(), RTP_GENERIC_ERROR); });
    EXPECT_NE(log.find("Failed to add SDES packet"), std::string::npos);
    EXPECT_TRUE(peer_->drain().empty());

    std::string cname = "ok@host";
    // An item of type 1 stands in for the generated CNAME, so the long one is no longer written
    // and the same instance can report again.
    captured([&] { c->send_sdes_packet({{1, 7, reinterpret_cast<uint8_t *>(&cname[0])}}); });
    captured([&] { EXPECT_EQ(c->generate_report(), RTP_OK); });
    EXPECT_EQ(peer_->drain().size(), 1u);
}

TEST_F(RtcpReports, OversizeCompoundWarnsButIsSent)
{
    feed(*r_, rtp_packet(0x77, 1, 0));
    // The report is 32 bytes of RR and 32 of SDES, 64 in all, just over this limit. The limit only
    // triggers a warning; nothing is cut or split.
    r_->set_payload_size(60);
    auto sent = report();
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_NE(last_log_.find("Generate RTCP packet is too large 64/60"), std::string::npos);
}

// A stream whose peer left first (its BYE emptied the table) still says BYE when it stops, having
// sent RTP; one that never sent anything stays silent (NothingIsSentWithoutParticipants).
TEST_F(RtcpReports, StreamThatSentSaysByeAfterThePeerLeft)
{
    auto c = make_rtcp(0x0c0c0c0c, 0x77, "me@host", RCE_RTCP | RCE_RTCP_MUX);
    c->set_socket(sock_);
    c->set_network_addresses("127.0.0.1", "127.0.0.1", 0, PEER_PORT, false);
    // 600000 ms is ten minutes, so the only datagram the peer can see is the one stop() sends.
    c->set_interval_override_ms(600000); // no periodic report during the test
    ASSERT_EQ(c->start(), RTP_OK);

    feed(*c, rtp_packet(0x77, 1, 0));
    uint8_t hdr[12] = {}, payload[100] = {};
    buf_vec packet = {{12, hdr}, {100, payload}};
    // This is what separates the stream from a silent one: having sent RTP, it owes a BYE even
    // when nobody is left in the table.
    rtcp_impl::send_packet_handler_vec(c.get(), packet);
    bytes bye_from_peer = {0x81, 0xcb, 0x00, 0x01, 0x00, 0x00, 0x00, 0x77};
    // The RR comes first so that the BYE is part of a compound. The BYE then removes the only
    // source, which the check below confirms.
    captured([&] { deliver(*c, cat({rr(0x77), bye_from_peer})); });
    ASSERT_TRUE(c->get_participants().empty());

    captured([&] { EXPECT_EQ(c->stop(), RTP_OK); });
    auto sent = peer_->drain();
    ASSERT_EQ(sent.size(), 1u);
    // SR without blocks (28), SDES with "me@host" (20), BYE for our SSRC (8).
    ASSERT_EQ(sent[0].size(), 28u + 20u + 8u);
    // The packet sent before makes this final report an SR, and with the table empty it has no
    // blocks.
    EXPECT_EQ(sent[0][1], 0xc8);
    EXPECT_EQ(bytes(sent[0].end() - 8, sent[0].end()), (bytes{0x81, 0xcb, 0x00, 0x01, 0x0c, 0x0c, 0x0c, 0x0c}));
}

TEST_F(RtcpReports, StopSendsAFinalByeForOurSsrc)
{
    feed(*r_, rtp_packet(0x77, 1, 0));
    // stop() adds the BYE to one last report. A participant in the table is enough for that, even
    // though this instance sent no RTP.
    captured([&] { EXPECT_EQ(r_->stop(), RTP_OK); });
    auto sent = peer_->drain();
    ASSERT_EQ(sent.size(), 1u);
    // RR with one block, SDES with the 20-character CNAME, and 8 bytes of BYE.
    ASSERT_EQ(sent[0].size(), 32u + 32u + 8u);
    EXPECT_EQ(bytes(sent[0].begin() + 64, sent[0].end()), (bytes{0x81, 0xcb, 0x00, 0x01, 0xa1, 0xa2, 0xa3, 0xa4}));
    EXPECT_TRUE(r_->get_participants().empty()); // an instance that never started cleans up in stop()
}

TEST_F(RtcpReports, SrtpFlagLeavesZeroedRoomForTheTrailer)
{
    auto c = make_rtcp(0x01010101, 2, "me@host", RCE_RTCP | RCE_SRTP);
    c->set_socket(sock_);
    rtcp_test_access::set_destination(*c, PEER_PORT);
    feed(*c, rtp_packet(0x77, 1, 0));
    captured([&] { EXPECT_EQ(c->generate_report(), RTP_OK); });
    auto sent = peer_->drain();
    ASSERT_EQ(sent.size(), 1u);
    // 32 bytes of RR with one block, 20 of SDES with "me@host" and 14 free bytes at the end make
    // 66.
    ASSERT_EQ(sent[0].size(), 46u + 20u);
    EXPECT_EQ(get32(sent[0], 0) & 0xffff, 7u); // the RR's length covers the RR only
    // The room is part of the datagram but of no RTCP packet in it, so the length fields leave it
    // out.
    EXPECT_EQ(bytes(sent[0].end() - 14, sent[0].end()), bytes(14, 0));
}

TEST_F(RtcpReports, ParsesWhatItBuilds)
{
    // Round trip through a second instance: SR, SDES, APP and BYE back to records.
    auto rx = make_rtcp(5, 6, "rx@host");
    feed(*r_, rtp_packet(0x77, 1, 0));
    uint8_t hdr[12] = {}, payload[20] = {};
    buf_vec packet = {{12, hdr}, {20, payload}};
    // Makes the report an SR, so the second instance sees four kinds of packets in one datagram.
    rtcp_impl::send_packet_handler_vec(r_.get(), packet);
    const uint8_t data[4] = {0xfe, 0xed, 0xfa, 0xce};
    r_->send_app_packet("TEST", 7, 4, data);
    // Names the sender itself, which is why the receiving side ends with an empty table.
    r_->send_bye_packet({0xa1a2a3a4});

    // Holds the record after the hook returns, so it can be examined once the whole datagram has
    // been parsed.
    std::shared_ptr<frame::rtcp_app_packet> app_got;
    rx->install_app_hook(std::function<void(std::shared_ptr<frame::rtcp_app_packet>)>(
        [&](std::shared_ptr<frame::rtcp_app_packet> p) { app_got = p; }));

    auto sent = report();
    ASSERT_EQ(sent.size(), 1u);
    captured(
        [&] { EXPECT_EQ(rx->handle_incoming_packet(nullptr, 0, sent[0].data(), sent[0].size(), nullptr), RTP_OK); });

    ASSERT_TRUE(app_got);
    EXPECT_EQ(app_got->ssrc, 0xa1a2a3a4u);
    EXPECT_EQ(app_got->header.pkt_subtype, 7);
    EXPECT_EQ(std::memcmp(app_got->name, "TEST", 4), 0);
    ASSERT_EQ(app_got->payload_len, 4u);
    EXPECT_EQ(std::memcmp(app_got->payload, data, 4), 0);
    // The shared pointer frees only the record, so the payload is freed by hand.
    delete[] app_got->payload;
    // The BYE at the end removed the sender again, with the SR and SDES it had stored.
    EXPECT_TRUE(rx->get_participants().empty());
}
