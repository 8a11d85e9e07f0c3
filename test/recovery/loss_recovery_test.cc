// SPDX-License-Identifier: BSD-2-Clause
// Loss recovery between its two seams, with fakes on both: the NACK thread sends a gap's NACK when
// its wait ends even though no packet follows, and a NACK handed over by RTCP is answered from the
// history.

#include "recovery/loss_recovery.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

using namespace quorix;

namespace {

struct fake_rtcp : feedback_sender {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<uint32_t, std::vector<uint16_t>>> nacks;

    rtp_error_t send_nack(uint32_t media_ssrc, const uint16_t *seqs, size_t count) override
    {
        std::lock_guard<std::mutex> l(m);
        nacks.emplace_back(media_ssrc, std::vector<uint16_t>(seqs, seqs + count));
        cv.notify_all();
        return RTP_OK;
    }
    rtp_error_t send_pli(uint32_t) override { return RTP_OK; }
    rtp_error_t send_fir(uint32_t) override { return RTP_OK; }

    // Waits (a watchdog, not a timing check) until `count` NACKs were sent.
    bool wait_for(size_t count)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return nacks.size() >= count; });
    }
};

} // namespace

TEST(LossRecovery, NacksAGapWithNoPacketAfterIt)
{
    fake_rtcp rtcp;
    loss_recovery::inputs in;
    in.rtt_ms = [](uint32_t) { return int64_t{-1}; };
    in.frame_lifetime_ms = [] { return int64_t{500}; };
    loss_recovery rec(&rtcp, nullptr, 0, in);
    ASSERT_EQ(nullptr, rec.sending_side()); // a receiving stream keeps no history
    rec.set_reorder_wait_ms(2);
    ASSERT_EQ(RTP_OK, rec.start());

    rec.observe(0xabc, 7, false);
    rec.observe(0xabc, 10, false); // 8 and 9 missing, then silence
    ASSERT_TRUE(rtcp.wait_for(1));
    {
        std::lock_guard<std::mutex> l(rtcp.m);
        EXPECT_EQ(0xabcu, rtcp.nacks[0].first);
        EXPECT_EQ((std::vector<uint16_t>{8, 9}), rtcp.nacks[0].second);
    }
    rec.observe(0xabc, 9, false);
    ASSERT_TRUE(rtcp.wait_for(2)); // 8 asked again after the spacing
    EXPECT_EQ((std::vector<uint16_t>{8}), rtcp.nacks[1].second);
    rec.stop();

    recovery_stats stats;
    rec.fill_stats(stats);
    EXPECT_EQ(1u, stats.packets_recovered);
    EXPECT_EQ(0u, stats.packets_retransmitted);
}

// The end of a frame lost with nothing after it: the next number is asked for after the tail wait.
TEST(LossRecovery, NacksTheTailOfAFrameNothingFollows)
{
    fake_rtcp rtcp;
    loss_recovery::inputs in;
    in.frame_lifetime_ms = [] { return int64_t{500}; };
    loss_recovery rec(&rtcp, nullptr, 0, in);
    ASSERT_EQ(RTP_OK, rec.start());
    rec.observe(0xabc, 20, true);
    rec.observe(0xabc, 21, false); // its frame's end, 22, never comes
    ASSERT_TRUE(rtcp.wait_for(1));
    std::lock_guard<std::mutex> l(rtcp.m);
    EXPECT_EQ((std::vector<uint16_t>{22}), rtcp.nacks[0].second);
}

TEST(LossRecovery, AnswersNacksFromTheHistory)
{
    fake_rtcp rtcp;
    std::vector<std::vector<uint8_t>> wire;
    // A round trip far longer than the test: the repeat below always falls within it.
    std::vector<uint32_t> rtt_asked_for;
    loss_recovery::inputs in;
    in.rtt_ms = [&rtt_asked_for](uint32_t ssrc) {
        rtt_asked_for.push_back(ssrc);
        return int64_t{100000};
    };
    loss_recovery rec(
        &rtcp,
        [&wire](const uint8_t *d, size_t n) {
            wire.emplace_back(d, d + n);
            return RTP_OK;
        },
        1500, in);
    ASSERT_NE(nullptr, rec.sending_side());

    std::vector<uint8_t> d(40, 0x55);
    d[0] = 0x80;
    d[2] = 0;
    d[3] = 42;
    buf_vec b{{d.size(), d.data()}};
    ASSERT_EQ(RTP_OK, retransmitter::capture_handler(rec.sending_side(), b));

    const uint16_t asked[] = {42, 43};
    rec.on_nack(1, 2, asked, 2);
    rec.on_nack(1, 2, nullptr, 5); // a broken call is ignored
    rec.on_nack(1, 2, asked, 1);   // within the round trip to the NACK's sender
    ASSERT_EQ(1u, wire.size());
    EXPECT_EQ(d, wire[0]);
    ASSERT_FALSE(rtt_asked_for.empty());
    EXPECT_EQ(rtt_asked_for.size(), static_cast<size_t>(std::count(rtt_asked_for.begin(), rtt_asked_for.end(), 1u)));

    recovery_stats stats;
    rec.fill_stats(stats);
    EXPECT_EQ(1u, stats.packets_retransmitted);
    EXPECT_EQ(1u, stats.retransmissions_refused); // 43 was never sent
    EXPECT_EQ(1u, stats.repeats_ignored);
    EXPECT_EQ(4096, rec.history_packets());
    EXPECT_EQ(RTP_OK, rec.set_history_packets(100));
    EXPECT_EQ(100, rec.history_packets());
}
