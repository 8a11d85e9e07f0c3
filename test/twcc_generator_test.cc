// SPDX-License-Identifier: BSD-2-Clause
// The receiver's feedback generators: every packet reported once across the wrap, reordering and
// duplicates; packets split at the status cap, the size cap and deltas past 16 bits; memory bounded
// by the window; RFC 8888 blocks per SSRC with offsets before the report timestamp.

#include "feedback_test_util.hh"
#include "twcc_generator.hh"

#include <gtest/gtest.h>

using namespace quorix;
using feedback_test::bytes;

namespace {

// The SSRCs are fixed so that tests can look for them in the parsed packets. The three limits vary
// per test, and every other field keeps its default.
feedback_generator_config config(size_t max_statuses = 2048, size_t max_packet_bytes = 1200, size_t window = 8192)
{
    feedback_generator_config c;
    c.sender_ssrc = 0x11223344;
    c.media_ssrc = 0xa1a2a3a4;
    c.max_statuses = max_statuses;
    c.max_packet_bytes = max_packet_bytes;
    c.window = window;
    return c;
}

// Everything pending, as parsed packets.
std::vector<twcc_feedback> drain(twcc_generator &gen, size_t *largest = nullptr)
{
    std::vector<twcc_feedback> out;
    bytes buf(64 * 1024);
    size_t ptr = 0;
    // Each call appends one packet at ptr and moves ptr on, so the buffer ends up holding the
    // packets back to back. The loop also ends if the buffer is too small, hence the pending check
    // after it.
    while (gen.write_next(buf.data(), ptr, buf.size()))
        ;
    EXPECT_FALSE(gen.pending());
    EXPECT_TRUE(feedback_test::for_each_packet(
        buf.data(), ptr, [&](const uint8_t *b, size_t at, size_t end, const frame::rtcp_header &h) {
            out.emplace_back();
            EXPECT_EQ(parse_twcc_packet(b, at, end, h, out.back()), RTP_OK);
            // The range starts behind the 4-byte RTCP header, so the 4 is added back to compare
            // whole packets with the size cap.
            if (largest)
                *largest = std::max(*largest, end - at + 4);
        }));
    return out;
}

// Joins the packets' statuses in the order written, so a run split over several packets can be
// checked as one sequence.
std::vector<twcc_status> statuses(const std::vector<twcc_feedback> &fbs)
{
    std::vector<twcc_status> out;
    for (const auto &fb : fbs)
        out.insert(out.end(), fb.packets.begin(), fb.packets.end());
    return out;
}

} // namespace

TEST(TwccGenerator, ReportsAcrossTheWrapWithReorderingAndDuplicates)
{
    twcc_generator gen(config());
    EXPECT_FALSE(gen.pending());
    gen.on_packet(65533, 1000000);
    gen.on_packet(65535, 1001000);
    gen.on_packet(65534, 1002000); // reordered
    gen.on_packet(65534, 1003000); // duplicate: the first arrival stands
    gen.on_packet(1, 1004000);     // 0 lost
    auto fbs = drain(gen);
    ASSERT_EQ(fbs.size(), 1u);
    EXPECT_EQ(fbs[0].base_seq, 65533);
    EXPECT_EQ(fbs[0].fb_count, 0);
    EXPECT_EQ(fbs[0].sender_ssrc, 0x11223344u);
    EXPECT_EQ(fbs[0].media_ssrc, 0xa1a2a3a4u);
    // In sequence order, not arrival order; -1 stands for lost. 65534 arrived 1000 us after 65535,
    // so the delta to 65535 is negative, -4 ticks of 250 us. All times are multiples of 250 us and
    // so come back exactly.
    const std::vector<std::pair<uint16_t, int64_t>> want = {
        {65533, 1000000}, {65535 - 1, 1002000}, {65535, 1001000}, {0, -1}, {1, 1004000}};
    ASSERT_EQ(fbs[0].packets.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fbs[0].packets[i].seq, want[i].first);
        EXPECT_EQ(fbs[0].packets[i].received, want[i].second >= 0);
        if (want[i].second >= 0) {
            EXPECT_EQ(fbs[0].packets[i].arrival_us, want[i].second);
        }
    }
    EXPECT_EQ(gen.counts().duplicates, 1u);

    // Reported once: a late 0 is counted, not reported again; the next packet starts after 1.
    gen.on_packet(0, 1005000);
    // 0 already went out as lost and the report had moved past it, so its arrival leaves nothing
    // to send.
    EXPECT_FALSE(gen.pending());
    EXPECT_EQ(gen.counts().late, 1u);
    gen.on_packet(1, 1005500); // a reported arrival again: a duplicate, not late
    EXPECT_FALSE(gen.pending());
    EXPECT_EQ(gen.counts().duplicates, 2u);
    EXPECT_EQ(gen.counts().late, 1u);
    gen.on_packet(2, 1006000);
    fbs = drain(gen);
    ASSERT_EQ(fbs.size(), 1u);
    EXPECT_EQ(fbs[0].base_seq, 2);
    // The feedback count runs on from one drain to the next.
    EXPECT_EQ(fbs[0].fb_count, 1);
    EXPECT_EQ(fbs[0].packets.size(), 1u);
}

TEST(TwccGenerator, SplitsWhereOnePacketMayNotCoverMore)
{
    struct row {
        const char *name;
        size_t max_statuses, max_packet_bytes;
        int64_t gap_us; // between arrivals; past 8.19 s a delta needs a new packet
        // A lower bound, as the split may give more. 250 statuses at 100 each take 3 packets; a
        // gap of 9 s is 36000 ticks, above 32767, so each arrival needs a packet of its own.
        size_t packets;
    };
    const row rows[] = {
        {"status cap", 100, 1200, 1000, 3},
        {"size cap", 2048, 100, 100000, 6}, // large deltas: 2 bytes each
        {"deltas past 16 bits", 2048, 1200, 9000000, 250},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        twcc_generator gen(config(r.max_statuses, r.max_packet_bytes));
        // The sequence number wraps to 0 at i = 136, inside the run. gap_us is 64 bits wide, which
        // the last product needs: 9000000 * 249 is past 32 bits.
        for (uint16_t i = 0; i < 250; ++i)
            gen.on_packet(static_cast<uint16_t>(65400 + i), 5000000 + r.gap_us * i);
        size_t largest = 0;
        auto fbs = drain(gen, &largest);
        EXPECT_GE(fbs.size(), r.packets);
        EXPECT_LE(largest, r.max_packet_bytes);
        auto all = statuses(fbs);
        ASSERT_EQ(all.size(), 250u);
        for (size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(all[i].seq, static_cast<uint16_t>(65400 + i));
            EXPECT_TRUE(all[i].received);
            EXPECT_EQ(all[i].arrival_us, 5000000 + r.gap_us * static_cast<int64_t>(i));
        }
        // The count is 8 bits on the wire; 250 packets stay below its wrap.
        for (size_t i = 0; i < fbs.size(); ++i)
            EXPECT_EQ(fbs[i].fb_count, i);
    }
}

TEST(TwccGenerator, AJumpAheadForgetsWhatTheWindowCannotHold)
{
    twcc_generator gen(config(2048, 1200, 1024));
    gen.on_packet(10, 0);
    gen.on_packet(5000, 1000);
    auto all = statuses(drain(gen));
    ASSERT_EQ(all.size(), 1024u);
    // The window ends at the newest packet: 5000 back to 3977 is 1024 numbers.
    EXPECT_EQ(all.front().seq, 5000 - 1023);
    EXPECT_TRUE(all.back().received);
    // 10 to 3976 drop out unreported, 3967 numbers, counting both the received 10 and the gap
    // after it.
    EXPECT_EQ(gen.counts().forgotten, 5000u - 1023u - 10u);
}

TEST(CcfbGenerator, ReportsEachSourceWithOffsetsBeforeTheReport)
{
    feedback_generator_config c = config(2048, 1200, 1024);
    c.max_sources = 2;
    ccfb_generator gen(c);
    gen.on_packet(0xa1, 65535, 1000000);
    gen.on_packet(0xb2, 7, 1500000);
    gen.on_packet(0xa1, 1, 1250000); // 0 lost
    gen.on_packet(0xa1, 1, 1260000); // duplicate
    gen.on_packet(0xc3, 1, 1260000); // a third source: beyond max_sources
    ASSERT_TRUE(gen.pending());

    bytes buf(2048);
    size_t ptr = 0;
    // Offsets count back from this report time, 2 s, in units of 1/1024 s.
    ASSERT_TRUE(gen.write_next(buf.data(), ptr, buf.size(), 2000000));
    EXPECT_FALSE(gen.pending());
    EXPECT_FALSE(gen.write_next(buf.data(), ptr, buf.size(), 2000000));
    ccfb_feedback fb;
    ASSERT_EQ(parse_ccfb_packet(buf.data(), 4, ptr, feedback_test::header_at(buf.data()), fb), RTP_OK);
    EXPECT_EQ(fb.report_timestamp, ntp_short_from_us(2000000));
    ASSERT_EQ(fb.blocks.size(), 2u);
    EXPECT_EQ(fb.blocks[0].ssrc, 0xa1u);
    EXPECT_EQ(fb.blocks[0].begin_seq, 65535);
    ASSERT_EQ(fb.blocks[0].count, 3u);
    // The reports of all blocks lie in one list: 0 to 2 belong to the first block, 3 to the
    // second. An arrival 1 s before the report gives 1024.
    EXPECT_EQ(fb.reports[0].arrival_offset, 1024);
    EXPECT_FALSE(fb.reports[1].received);
    // 750000 us before the report is 768. The duplicate at 1260000 would have given a smaller
    // offset, so the first arrival stands.
    EXPECT_EQ(fb.reports[2].arrival_offset, 768);
    EXPECT_EQ(fb.blocks[1].ssrc, 0xb2u);
    ASSERT_EQ(fb.blocks[1].count, 1u);
    EXPECT_EQ(fb.reports[3].arrival_offset, 512);
    EXPECT_EQ(fb.reports[3].ecn, CCFB_ECN_NOT_ECT);
    EXPECT_EQ(gen.counts().duplicates, 1u);
    EXPECT_EQ(gen.counts().unknown_sources, 1u);
}

TEST(CcfbGenerator, SplitsBlocksToFitThePacket)
{
    feedback_generator_config c = config(2048, 100, 8192);
    ccfb_generator gen(c);
    for (uint16_t i = 0; i < 500; ++i)
        gen.on_packet(0xa1, static_cast<uint16_t>(65000 + i), 1000 * i);
    bytes buf(64 * 1024);
    size_t ptr = 0;
    while (gen.write_next(buf.data(), ptr, buf.size(), 600000))
        ;
    uint16_t expect_seq = 65000;
    size_t reports = 0;
    EXPECT_TRUE(feedback_test::for_each_packet(
        buf.data(), ptr, [&](const uint8_t *b, size_t at, size_t end, const frame::rtcp_header &h) {
            // Of the 100 bytes, 20 go to the header, sender SSRC, block header and timestamp,
            // which leaves room for 40 two-byte reports, so 500 need at least 13 packets.
            EXPECT_LE(end - at + 4, 100u);
            ccfb_feedback fb;
            ASSERT_EQ(parse_ccfb_packet(b, at, end, h, fb), RTP_OK);
            ASSERT_EQ(fb.blocks.size(), 1u);
            // Each block must begin where the one before ended, so a gap or an overlap at a split
            // shows here.
            EXPECT_EQ(fb.blocks[0].begin_seq, expect_seq);
            expect_seq = static_cast<uint16_t>(expect_seq + fb.blocks[0].count);
            reports += fb.blocks[0].count;
        }));
    EXPECT_EQ(reports, 500u);
}
