// SPDX-License-Identifier: BSD-2-Clause
// RTCP arithmetic and the figures it gives the application: the interval table, probation at the
// sequence wrap, the round trip from what peers report (including reports that cannot be right) and
// the statistics record, which is one instant of the instance even while packets keep arriving.

#include "rtcp.hh"

#include "rtcp_test_access.hh"

#include <gtest/gtest.h>

#include <quorix/clock.hh>

#include <atomic>
#include <thread>

using namespace quorix;
using namespace quorix::rtcp_test;

namespace {

constexpr uint32_t OWN = 0x0a0a0a0a;
constexpr uint32_t PEER = 0x77;

bytes report_block(uint32_t ssrc, uint32_t lsr, uint32_t dlsr)
{
    bytes b;
    put32(b, ssrc);
    put32(b, 0); // fraction, cumulative lost
    put32(b, 0); // extended highest sequence number
    put32(b, 0); // jitter
    put32(b, lsr);
    put32(b, dlsr);
    return b;
}

// An RR from PEER whose count field says `count`, whatever the blocks hold.
bytes rr_from_peer(uint8_t count, std::vector<bytes> blocks)
{
    bytes body;
    put32(body, PEER);
    for (const auto &b : blocks)
        body.insert(body.end(), b.begin(), b.end());
    return cat({header(count, 201, body.size() + 4), body});
}

bytes sr_from_peer(uint32_t pkt_cnt, uint32_t byte_cnt)
{
    bytes body;
    put32(body, PEER);
    put32(body, 0xe1234567);
    put32(body, 0x89abcdef);
    put32(body, 1000);
    put32(body, pkt_cnt);
    put32(body, byte_cnt);
    return cat({header(0, 200, body.size() + 4), body});
}

uint32_t ntp_middle_now()
{
    return static_cast<uint32_t>(clock::ntp::now() >> 16);
}

bytes bye_from(std::vector<uint32_t> ssrcs)
{
    bytes b = header(static_cast<uint8_t>(ssrcs.size()), 203, 4 + 4 * ssrcs.size());
    for (uint32_t ssrc : ssrcs)
        put32(b, ssrc);
    return b;
}

bytes rr_from(uint32_t ssrc)
{
    bytes b = header(0, 201, 8);
    put32(b, ssrc);
    return b;
}

const source_stats *find_source(const stream_stats &s, uint32_t ssrc)
{
    for (const auto &src : s.sources)
        if (src.ssrc == ssrc)
            return &src;
    return nullptr;
}

} // namespace

TEST(RtcpStatsArithmetic, IntervalKeepsTheSendersBandwidthShareAboveTheMinimum)
{
    // 40 bytes/s of RTCP (0.32 kbit/s), 100 members, 1 sender, this side sending, 200-byte average:
    // the sender's quarter is 10 bytes/s, so 1 * 200 / 10 = 20 s, well above the 5 s minimum.
    EXPECT_DOUBLE_EQ(rtcp_stats::report_interval(100, 1, 0.32, true, 200, 0, false, false, 0), 20.0);
    // The receivers' three quarters among 99 of them: 99 * 200 / 30 = 660 s.
    EXPECT_DOUBLE_EQ(rtcp_stats::report_interval(100, 1, 0.32, false, 200, 0, false, false, 0), 660.0);
}

TEST(RtcpStatsArithmetic, ProbationComparesWithoutWrapping)
{
    // One packet left of probation, highest 65535: 0 is not "highest + 1" and does not end it.
    rtcp_participant p;
    rtcp_stats::init_seq(p.stats, 65535);
    p.probation = 1;
    EXPECT_EQ(rtcp_stats::update_seq(p, 0), RTP_NOT_READY);
    EXPECT_EQ(p.probation, 1u);
    EXPECT_EQ(p.stats.max_seq, 0);
    EXPECT_EQ(rtcp_stats::update_seq(p, 1), RTP_OK); // 1 after 0 does
    EXPECT_EQ(p.probation, 0u);
}

TEST(RtcpStatsFigures, RoundTripFromThePeersReportsAndBadReportsClampedAndCounted)
{
    struct row {
        const char *name;
        std::function<bytes()> datagram;
        bool rtt_valid;
        uint32_t clamped;
    };
    // LSR 10 ms ago, held 5 ms at the peer: about 5 ms plus the time the test takes.
    const uint32_t ten_ms = 655, five_ms = 328;
    const std::vector<row> rows = {
        {"sane", [&] { return rr_from_peer(1, {report_block(OWN, ntp_middle_now() - ten_ms, five_ms)}); }, true, 0},
        {"count promises three blocks, one is there",
         [&] { return rr_from_peer(3, {report_block(OWN, ntp_middle_now() - ten_ms, five_ms)}); }, true, 0},
        {"LSR from the future", [&] { return rr_from_peer(1, {report_block(OWN, ntp_middle_now() + 65536 * 10, 0)}); },
         true, 1},
        {"DLSR longer than the time since LSR",
         [&] { return rr_from_peer(1, {report_block(OWN, ntp_middle_now() - ten_ms, 65536 * 10)}); }, true, 1},
        {"block on a source that is not us",
         [&] { return rr_from_peer(1, {report_block(0x99, ntp_middle_now() - ten_ms, five_ms)}); }, false, 0},
        {"no SR of ours reached the peer yet", [&] { return rr_from_peer(1, {report_block(OWN, 0, 0)}); }, false, 0},
    };
    for (const auto &r : rows) {
        auto c = make_rtcp(OWN, PEER, "me@host");
        captured([&] { EXPECT_EQ(deliver(*c, r.datagram()), RTP_OK) << r.name; });
        stream_stats s = c->get_stats();
        const source_stats *src = find_source(s, PEER);
        ASSERT_NE(src, nullptr) << r.name;
        EXPECT_EQ(src->rtt_valid, r.rtt_valid) << r.name;
        EXPECT_EQ(src->rtt_clamped, r.clamped) << r.name;
        EXPECT_GE(src->rtt_ms, 0.0) << r.name;
        if (r.rtt_valid && r.clamped == 0) {
            EXPECT_GE(src->rtt_ms, 4.5) << r.name;
            EXPECT_LT(src->rtt_ms, 5.0 + 60000.0) << r.name; // never absurd
        } else {
            EXPECT_EQ(src->rtt_ms, 0.0) << r.name;
        }
    }
}

TEST(RtcpStatsFigures, SourcesAndOwnSendingAsRtcpKnowsThem)
{
    auto c = make_rtcp(OWN, PEER, "me@host");
    // 8 kHz source: probation ends at 12, then 13 and 15 (14 lost).
    for (uint16_t seq : {10, 11, 12, 13, 15})
        feed(*c, rtp_packet(PEER, seq, seq * 160u, 50));
    captured([&] { deliver(*c, sr_from_peer(321, 4321)); });
    uint8_t hdr[12] = {}, payload[88] = {};
    buf_vec packet = {{12, hdr}, {88, payload}};
    rtcp_impl::send_packet_handler_vec(c.get(), packet);
    rtcp_impl::send_packet_handler_vec(c.get(), packet);

    stream_stats s = c->get_stats();
    EXPECT_EQ(s.ssrc, OWN);
    EXPECT_EQ(s.packets_sent, 2u);
    EXPECT_EQ(s.octets_sent, 176u);
    ASSERT_EQ(s.sources.size(), 1u);
    const source_stats &src = s.sources[0];
    EXPECT_EQ(src.ssrc, PEER);
    EXPECT_EQ(src.packets_received, 5u); // probation's packets too
    EXPECT_EQ(src.octets_received, 250u);
    EXPECT_EQ(src.cumulative_lost, 1u);
    EXPECT_EQ(src.extended_highest_seq, 15u);
    EXPECT_DOUBLE_EQ(src.jitter_ms, c->participants_[PEER]->stats.jitter * 1000.0 / 8000.0);
    EXPECT_TRUE(src.sender_info_valid);
    EXPECT_EQ(src.sender_packet_count, 321u);
    EXPECT_EQ(src.sender_octet_count, 4321u);
    EXPECT_FALSE(src.rtt_valid);

    // Fraction lost is that of the last report interval: 1 of 4 expected (12 to 15) is 64/256.
    c->generate_report(); // no socket: nothing leaves, the interval is still closed
    EXPECT_EQ(c->get_stats().sources[0].fraction_lost, 64u);
}

// 32-bit octet counters wrap after half an hour at 20 Mbit/s; the record's do not.
TEST(RtcpStatsFigures, OctetCountersHoldMoreThan32Bits)
{
    auto c = make_rtcp(OWN, PEER, "me@host");
    const size_t big = 3000000000u;
    for (uint16_t seq : {1, 2, 3})
        feed(*c, rtp_packet(PEER, seq, seq * 160u, big));
    c->update_sender_stats(big);
    c->update_sender_stats(big);

    stream_stats s = c->get_stats();
    EXPECT_EQ(s.octets_sent, 2 * static_cast<uint64_t>(big));
    ASSERT_EQ(s.sources.size(), 1u);
    EXPECT_EQ(s.sources[0].octets_received, 3 * static_cast<uint64_t>(big));
}

// A source's last figures outlive its BYE or its time-out, marked with how and when it left; when it
// comes back it is a new source, shown once.
TEST(RtcpStatsFigures, DepartedSourceKeepsItsLastFigures)
{
    struct row {
        const char *name;
        bool timed_out;
    };
    for (const row &r : std::vector<row>{{"BYE", false}, {"time-out", true}}) {
        auto c = make_rtcp(OWN, PEER, "me@host");
        c->set_interval_override_ms(100);
        for (uint16_t seq : {10, 11, 12, 14})
            feed(*c, rtp_packet(PEER, seq, seq * 160u, 50));
        captured([&] {
            deliver(*c, rr_from_peer(1, {report_block(OWN, ntp_middle_now() - 655, 328)}));
            c->generate_report(); // no socket: only closes the interval
        });
        const uint64_t before = clock::ntp::now();
        captured([&] {
            if (r.timed_out)
                rtcp_test_access::timeout_step(*c, 501);
            else
                deliver(*c, bye_from({PEER}));
        });
        EXPECT_TRUE(c->get_participants().empty()) << r.name;

        stream_stats s = c->get_stats();
        ASSERT_EQ(s.sources.size(), 1u) << r.name;
        const source_stats &src = s.sources[0];
        EXPECT_EQ(src.ssrc, PEER) << r.name;
        EXPECT_TRUE(src.left) << r.name;
        EXPECT_EQ(src.timed_out, r.timed_out) << r.name;
        EXPECT_GE(src.left_ntp, before) << r.name;
        EXPECT_EQ(src.packets_received, 4u) << r.name;
        EXPECT_EQ(src.cumulative_lost, 1u) << r.name;
        EXPECT_EQ(src.fraction_lost, 85u) << r.name; // 1 of 3 expected
        EXPECT_TRUE(src.rtt_valid) << r.name;

        feed(*c, rtp_packet(PEER, 500, 0));
        s = c->get_stats();
        ASSERT_EQ(s.sources.size(), 1u) << r.name;
        EXPECT_FALSE(s.sources[0].left) << r.name;
        EXPECT_EQ(s.sources[0].packets_received, 1u) << r.name;
    }
}

// The departed are bounded: the latest 31 stay, beside the sources still present, in SSRC order.
TEST(RtcpStatsFigures, OnlyTheLatestDeparturesAreKept)
{
    auto c = make_rtcp(OWN, PEER, "me@host");
    captured([&] {
        for (uint32_t ssrc = 1; ssrc <= 40; ++ssrc) {
            deliver(*c, rr_from(ssrc));
            deliver(*c, bye_from({ssrc}));
        }
        deliver(*c, rr_from(100));
    });
    stream_stats s = c->get_stats();
    ASSERT_EQ(s.sources.size(), MAX_DEPARTED_SOURCES + 1);
    EXPECT_EQ(s.sources.front().ssrc, 40u - MAX_DEPARTED_SOURCES + 1);
    EXPECT_TRUE(s.sources.front().left);
    EXPECT_EQ(s.sources.back().ssrc, 100u);
    EXPECT_FALSE(s.sources.back().left);
}

// Packets, sends and reads on three threads: every record read must be one instant, so a source with
// no loss that began at 1 always shows received = highest, and our octets always 100 per packet.
TEST(RtcpStatsFigures, RecordIsNeverTorn)
{
    auto c = make_rtcp(OWN, PEER, "me@host");
    for (uint16_t seq : {1, 2, 3})
        feed(*c, rtp_packet(PEER, seq, seq * 160u));
    std::atomic<bool> done{false};

    std::thread media([&] {
        for (uint32_t seq = 4; seq < 20000; ++seq)
            feed(*c, rtp_packet(PEER, static_cast<uint16_t>(seq), seq * 160u));
        done = true;
    });
    std::thread sender([&] {
        uint8_t hdr[12] = {}, payload[100] = {};
        buf_vec packet = {{12, hdr}, {100, payload}};
        while (!done)
            rtcp_impl::send_packet_handler_vec(c.get(), packet);
    });

    int torn = 0, reads = 0;
    while (!done) {
        stream_stats s = c->get_stats();
        ++reads;
        if (s.octets_sent != 100u * s.packets_sent)
            ++torn;
        for (const auto &src : s.sources)
            if (src.cumulative_lost != 0 || src.extended_highest_seq != src.packets_received)
                ++torn;
    }
    media.join();
    sender.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(c->get_stats().sources[0].packets_received, 20000u - 1u);
}
