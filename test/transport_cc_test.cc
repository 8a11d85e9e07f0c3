// SPDX-License-Identifier: BSD-2-Clause
// A stream's transport-wide feedback, both roles back to back without sockets: the receiver's
// timer turn builds the packets, the sender matches them against what it logged and hands each
// packet's result to its observer once, in TWCC and RFC 8888; feedback it must refuse is counted.

#include "feedback_test_util.hh"
#include "transport_cc.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace quorix;
using feedback_test::bytes;

namespace {

constexpr uint32_t SENDER_SSRC = 0x11111111;
constexpr uint32_t RECEIVER_SSRC = 0x22222222;

struct collector : feedback_observer {
    void on_packet_results(const packet_result *r, size_t n) override { results.insert(results.end(), r, r + n); }
    std::vector<packet_result> results;
};

bytes rtp_header(uint32_t ssrc, uint16_t seq)
{
    bytes h = {0x90, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 0};
    for (int i = 3; i >= 0; --i)
        h.push_back(static_cast<uint8_t>(ssrc >> (8 * i)));
    return h;
}

struct pair_of_ends {
    explicit pair_of_ends(bool rfc8888)
        : sender(std::make_shared<std::atomic<uint32_t>>(SENDER_SSRC)),
          receiver(std::make_shared<std::atomic<uint32_t>>(RECEIVER_SSRC))
    {
        sender.set_rfc8888(rfc8888);
        receiver.set_rfc8888(rfc8888);
        sender.set_observer(&seen);
        receiver.set_sender([this](const uint8_t *p, size_t n) {
            wire.assign(p, p + n);
            return RTP_OK;
        });
    }
    // The receiver's next turn, delivered to the sender as RTCP would.
    void deliver(int64_t now_us)
    {
        wire.clear();
        ASSERT_EQ(RTP_OK, receiver.send_pending(now_us));
        ASSERT_TRUE(feedback_test::for_each_packet(
            wire.data(), wire.size(),
            [this](auto *b, size_t at, size_t end, const auto &h) { sender.on_feedback(b, at, end, h); }));
    }
    transport_cc sender, receiver;
    collector seen;
    bytes wire;
};

struct mode_case {
    const char *name;
    bool rfc8888;
};

class TransportCc : public ::testing::TestWithParam<mode_case> {};

// 300 packets from near the 16-bit wrap, every fifth lost (a lost last packet would be unknown): each is settled once,
// in order, with its send time and size.
TEST_P(TransportCc, EachSentPacketReachesTheObserverOnce)
{
    pair_of_ends ends(GetParam().rfc8888);
    const uint16_t first = 65400;
    for (uint16_t i = 0; i < 300; ++i) {
        const uint16_t seq = static_cast<uint16_t>(first + i);
        const bytes h = rtp_header(SENDER_SSRC, seq);
        ends.sender.on_transport_packet(h.data(), seq, 1000 + i);
        if (i % 5 != 2)
            ends.receiver.on_packet_received(SENDER_SSRC, seq, 1000000 + 1000 * i);
        if (i % 100 == 99)
            ends.deliver(1000000 + 1000 * i + 500);
    }
    ends.deliver(2000000); // nothing left: sends nothing
    ASSERT_EQ(ends.seen.results.size(), 300u);
    for (size_t i = 0; i < 300; ++i) {
        const packet_result &r = ends.seen.results[i];
        ASSERT_EQ(r.seq, static_cast<uint16_t>(first + i));
        EXPECT_EQ(r.size, 1000 + i);
        EXPECT_EQ(r.received, i % 5 != 2);
    }
    // Arrival differences survive the format's resolution (250 us TWCC, 1/1024 s RFC 8888).
    const int64_t spread = ends.seen.results[98].arrival_us - ends.seen.results[0].arrival_us;
    EXPECT_NEAR(spread, 98000, 1000);
    transport_feedback_stats s;
    ends.sender.fill_stats(s);
    EXPECT_EQ(s.reports_received, 3u);
    EXPECT_EQ(s.packets_reported_received, 240u);
    EXPECT_EQ(s.packets_reported_lost, 60u);
    EXPECT_EQ(s.feedback_rejected, 0u);
    transport_feedback_stats r;
    ends.receiver.fill_stats(r);
    EXPECT_EQ(r.reports_sent, 3u);
}

INSTANTIATE_TEST_SUITE_P(Formats, TransportCc, ::testing::Values(mode_case{"twcc", false}, mode_case{"rfc8888", true}),
                         [](const ::testing::TestParamInfo<mode_case> &info) { return std::string(info.param.name); });

// RFC 8888 reports every SSRC it heard; only the blocks of the stream's own SSRC settle packets.
TEST(TransportCc, Rfc8888BlocksOfOtherSourcesSettleNothing)
{
    pair_of_ends ends(true);
    for (uint16_t seq = 0; seq < 10; ++seq) {
        const bytes own = rtp_header(SENDER_SSRC, seq);
        ends.sender.on_transport_packet(own.data(), seq, 500);
        const bytes rtx = rtp_header(0x33333333, seq);
        ends.sender.on_transport_packet(rtx.data(), static_cast<uint16_t>(100 + seq), 500); // not logged
        ends.receiver.on_packet_received(SENDER_SSRC, seq, 1000 * seq);
        ends.receiver.on_packet_received(0x33333333, static_cast<uint16_t>(seq + 7000), 1000 * seq);
    }
    ends.deliver(20000);
    EXPECT_EQ(ends.seen.results.size(), 10u);
    transport_feedback_stats s;
    ends.sender.fill_stats(s);
    EXPECT_EQ(s.feedback_rejected, 0u);
}

struct refusal_case {
    const char *name;
    bool stream_rfc8888;
    bytes packet; // one RTPFB packet, common header included
};

class TransportCcRefuses : public ::testing::TestWithParam<refusal_case> {};

TEST_P(TransportCcRefuses, CountsAndSettlesNothing)
{
    const refusal_case &c = GetParam();
    transport_cc sender(std::make_shared<std::atomic<uint32_t>>(SENDER_SSRC));
    sender.set_rfc8888(c.stream_rfc8888);
    collector seen;
    sender.set_observer(&seen);
    for (uint16_t seq = 0; seq < 4; ++seq)
        sender.on_packet_sent(seq, 0, 100);
    size_t refused = 0;
    ASSERT_TRUE(feedback_test::for_each_packet(c.packet.data(), c.packet.size(),
                                               [&](auto *b, size_t at, size_t end, const auto &h) {
                                                   refused += sender.on_feedback(b, at, end, h) != RTP_OK;
                                               }));
    EXPECT_EQ(refused, 1u);
    transport_feedback_stats s;
    sender.fill_stats(s);
    EXPECT_EQ(s.feedback_rejected, 1u);
    EXPECT_EQ(s.packets_reported_received + s.packets_reported_lost, 0u);
}

// TWCC: common header, sender SSRC, media SSRC, base, status count, reference time, feedback
// count, then chunks and deltas; the length field is set from the size.
bytes rtpfb(uint8_t fmt, bytes body)
{
    body.insert(body.begin(), {static_cast<uint8_t>(0x80 | fmt), 205, 0, 0, 0, 0, 0, 1});
    body[3] = static_cast<uint8_t>(body.size() / 4 - 1);
    return body;
}

const bytes MEDIA = {0, 0, 0, 2};

bytes twcc(uint16_t base, uint16_t count, const bytes &rest)
{
    bytes b = MEDIA;
    b.insert(b.end(), {static_cast<uint8_t>(base >> 8), static_cast<uint8_t>(base), static_cast<uint8_t>(count >> 8),
                       static_cast<uint8_t>(count), 0, 0, 0, 0});
    b.insert(b.end(), rest.begin(), rest.end());
    return rtpfb(RTCP_RTPFB_TWCC, b);
}

// A run of two received packets with small deltas.
const bytes TWO_RECEIVED = {0x20, 0x02, 4, 4};

INSTANTIATE_TEST_SUITE_P(
    Hostile, TransportCcRefuses,
    ::testing::Values(refusal_case{"twcc_statuses_past_the_end", false, twcc(0, 2, {})},
                      refusal_case{"twcc_20000_statuses", false, twcc(0, 20000, {0x3f, 0xff, 0, 0})},
                      refusal_case{"twcc_about_packets_never_sent", false, twcc(100, 2, TWO_RECEIVED)},
                      refusal_case{"twcc_on_an_rfc8888_stream", true, twcc(0, 2, TWO_RECEIVED)},
                      // A block of 3 reports, none of them in the packet.
                      refusal_case{"rfc8888_reports_past_the_end", true,
                                   rtpfb(RTCP_RTPFB_CCFB, {0x11, 0x11, 0x11, 0x11, 0, 0, 0, 3, 0, 0, 0, 0})}),
    [](const ::testing::TestParamInfo<refusal_case> &info) { return std::string(info.param.name); });

} // namespace
