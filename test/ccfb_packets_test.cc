// SPDX-License-Identifier: BSD-2-Clause
// RFC 8888 congestion control feedback: written byte-exact, parsed back, arrival time offsets
// rounded and clamped, and refused when malformed or hostile.

#include "ccfb_packets.hh"
#include "feedback_test_util.hh"

#include <gtest/gtest.h>

#include <random>

using namespace quorix;
using feedback_test::bytes;

namespace {

// Checks the feedback writer and parser against fixed bytes, against each other and against
// packets built to be refused. Small builders make either a ccfb_feedback, which goes through the
// writer, or raw bytes with chosen lengths and counts, which go straight to the parser. In a
// ccfb_feedback the blocks share one list of reports and each block names its part by start index
// and count, so blocks and list must be changed together.
rtp_error_t parse(const bytes &packet, ccfb_feedback &out)
{
    // Reading starts at byte 4, just after the common RTCP header, which is handed over
    // separately.
    return parse_ccfb_packet(packet.data(), 4, packet.size(), feedback_test::header_at(packet.data()), out);
}

bytes built(const ccfb_feedback &fb)
{
    const size_t size = get_ccfb_packet_size(fb);
    // Eight spare bytes of 0xee follow the computed size, so a writer that runs over by a little
    // changes a marker instead of foreign memory.
    bytes out(size + 8, 0xee);
    size_t ptr = 0;
    EXPECT_TRUE(construct_ccfb_packet(out.data(), ptr, fb));
    EXPECT_EQ(ptr, size);
    EXPECT_EQ(out[size], 0xee); // nothing past the packet
    out.resize(ptr);
    return out;
}

void add_block(ccfb_feedback &fb, uint32_t ssrc, uint16_t begin_seq, const std::vector<ccfb_report> &reports)
{
    ccfb_block b;
    b.ssrc = ssrc;
    b.begin_seq = begin_seq;
    // Must be taken before the insert below, while the list's size is still the index of this
    // block's first report.
    b.first = fb.reports.size();
    b.count = reports.size();
    fb.blocks.push_back(b);
    fb.reports.insert(fb.reports.end(), reports.begin(), reports.end());
}

ccfb_report arrived(uint8_t ecn, uint16_t offset)
{
    ccfb_report r;
    r.received = true;
    r.ecn = ecn;
    r.arrival_offset = offset;
    return r;
}

// Two streams: one across the wrap with an arrival, a loss and an arrival over the range, one
// with no reports.
const bytes kTwoStreams = {
    0x8b, 205,  0x00, 0x08, // V=2, FMT 11 (congestion control feedback), RTPFB, length 8 words
    0x11, 0x22, 0x33, 0x44, // sender SSRC
    0xa1, 0xa2, 0xa3, 0xa4, // first stream's SSRC
    0xff, 0xff, 0x00, 0x03, // begin_seq 65535, 3 reports
    0x80, 0x10, 0x00, 0x00, // received, not ECT, 16/1024 s before the report; not received
    0xbf, 0xfe, 0x00, 0x00, // received, ECT(1), 8190/1024 s or more; padding to the word
    0xb1, 0xb2, 0xb3, 0xb4, // second stream's SSRC
    0x00, 0x07, 0x00, 0x00, // begin_seq 7, no reports
    0x12, 0x34, 0x56, 0x78, // report timestamp
};

// The same content as kTwoStreams, and the two must change together. The third report shows the
// packing: received is 0x8000, ECT(1) is 1 << 13 and the offset is 0x1ffe, which together give
// 0xbffe. Three reports take 6 bytes and are padded to 8.
ccfb_feedback two_streams()
{
    ccfb_feedback fb;
    fb.sender_ssrc = 0x11223344;
    fb.report_timestamp = 0x12345678;
    add_block(fb, 0xa1a2a3a4, 65535, {arrived(0, 16), ccfb_report(), arrived(1, CCFB_ATO_OVERRANGE)});
    add_block(fb, 0xb1b2b3b4, 7, {});
    return fb;
}

void expect_same(const ccfb_feedback &got, const ccfb_feedback &want)
{
    EXPECT_EQ(got.sender_ssrc, want.sender_ssrc);
    EXPECT_EQ(got.report_timestamp, want.report_timestamp);
    // Fatal, because the loop indexes both lists by the wanted size. It leaves only this helper,
    // and the calling test goes on.
    ASSERT_EQ(got.blocks.size(), want.blocks.size());
    for (size_t i = 0; i < want.blocks.size(); ++i) {
        SCOPED_TRACE(i);
        const ccfb_block &g = got.blocks[i], &w = want.blocks[i];
        EXPECT_EQ(g.ssrc, w.ssrc);
        EXPECT_EQ(g.begin_seq, w.begin_seq);
        ASSERT_EQ(g.count, w.count);
        for (size_t k = 0; k < w.count; ++k) {
            const ccfb_report &gr = got.reports[g.first + k], &wr = want.reports[w.first + k];
            EXPECT_EQ(gr.received, wr.received);
            // A lost packet has no arrival data, so the parser must give zero for its mark and
            // offset.
            EXPECT_EQ(gr.ecn, wr.received ? wr.ecn : 0);
            EXPECT_EQ(gr.arrival_offset, wr.received ? wr.arrival_offset : 0);
        }
    }
}

// The report count and the bytes that follow are set apart from each other, so a block can claim
// more reports than it carries.
bytes block_of(uint16_t count, size_t metric_bytes)
{
    bytes b = {0xa1, 0xa2, 0xa3, 0xa4, 0x00, 0x01, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    b.resize(b.size() + metric_bytes, 0x80);
    return b;
}

bytes packet_of(const std::vector<bytes> &blocks)
{
    bytes p = {0x8b, 205, 0, 0, 0x11, 0x22, 0x33, 0x44};
    for (const bytes &b : blocks)
        p.insert(p.end(), b.begin(), b.end());
    p.insert(p.end(), {0x12, 0x34, 0x56, 0x78});
    // RTCP counts its length in 32-bit words less one: a block with 4 report bytes makes a packet
    // of 24 bytes and a length of 5. The blocks must therefore be whole words.
    const size_t words = p.size() / 4 - 1;
    p[2] = static_cast<uint8_t>(words >> 8);
    p[3] = static_cast<uint8_t>(words);
    return p;
}

} // namespace

TEST(CcfbPackets, WriterProducesTheGoldenBytes)
{
    EXPECT_EQ(built(two_streams()), kTwoStreams);
    ccfb_feedback none;
    none.sender_ssrc = 0x11223344;
    EXPECT_EQ(built(none), bytes({0x8b, 205, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0}));
}

TEST(CcfbPackets, ParserReadsTheGoldenBytesBack)
{
    ccfb_feedback out;
    ASSERT_EQ(parse(kTwoStreams, out), RTP_OK);
    expect_same(out, two_streams());
}

TEST(CcfbPackets, RandomFeedbackRoundTrips)
{
    // A fixed seed gives the same packets on each run, so a failure can be repeated.
    std::mt19937 rng(8888);
    ccfb_feedback fb;
    fb.sender_ssrc = rng();
    fb.report_timestamp = rng();
    // Odd counts need padding after the reports and even ones do not; both must leave the next
    // block where the parser looks for it.
    for (size_t count : {1, 2, 7, 1000}) {
        std::vector<ccfb_report> reports;
        for (size_t i = 0; i < count; ++i)
            reports.push_back(rng() % 5 ? arrived(static_cast<uint8_t>(rng() % 4), rng() % 0x2000) : ccfb_report());
        add_block(fb, rng(), static_cast<uint16_t>(rng()), reports);
    }
    ccfb_feedback back;
    ASSERT_EQ(parse(built(fb), back), RTP_OK);
    expect_same(back, fb);
}

TEST(CcfbPackets, ArrivalOffsetsRoundDownAndClamp)
{
    struct row {
        uint32_t report, arrival;
        uint16_t offset;
    };
    // The offset is the difference in 1/65536 s divided by 64, rounded down: 63 units give 0 and
    // 64 give 1. The subtraction is modulo 2^32, so 0x00000010 less 0xffff0010 is 0x10000, one
    // second.
    const row rows[] = {
        {0x00010000, 0x00010000, 0},                  // at the report
        {0x00010000, 0x0000ffc1, 0},                  // under 1/1024 s
        {0x00010000, 0x0000ffc0, 1},                  // 1/1024 s = 64 NTP short units
        {0x00020000, 0x00010000, 1024},               // one second
        {0x00000010, 0xffff0010, 1024},               // one second across the NTP short wrap
        {0x00080000, 0x00000080, 8190},               // 8190/1024 s and more: over range
        {0x00100000, 0x00000000, CCFB_ATO_OVERRANGE}, // 16 s
        {0x00010000, 0x00020000, CCFB_ATO_OVERRANGE}, // after the report: not representable
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.arrival);
        EXPECT_EQ(ccfb_arrival_offset(r.report, r.arrival), r.offset);
    }
}

TEST(CcfbPackets, WhatCannotBeWrittenIsNotWritten)
{
    ccfb_feedback past = two_streams();
    // The block starts at index 3 of a list that holds three reports, so even one report is out of
    // reach.
    past.blocks[1].count = 1; // its report lies past the list
    ccfb_feedback too_long = two_streams();
    too_long.reports.resize(CCFB_MAX_REPORTS + 1);
    too_long.blocks[1].count = CCFB_MAX_REPORTS + 1;
    for (const ccfb_feedback *fb : {&past, &too_long}) {
        EXPECT_EQ(get_ccfb_packet_size(*fb), 0u);
        bytes out(64);
        size_t ptr = 0;
        EXPECT_FALSE(construct_ccfb_packet(out.data(), ptr, *fb));
        // A refused write leaves the position alone, so the caller can carry on from the same
        // place in its buffer.
        EXPECT_EQ(ptr, 0u);
    }
}

TEST(CcfbPackets, ParserRefusesMalformedAndHostilePackets)
{
    bytes short_packet = {0x8b, 205, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
    bytes stray_word = packet_of({block_of(1, 4)});
    // Placed before the timestamp, the word reads as the SSRC of a block whose second word is
    // missing. The length field grows by one to keep the header true to the size.
    stray_word.insert(stray_word.end() - 4, {0xa1, 0xa2, 0xa3, 0xa4});
    stray_word[3]++;
    struct row {
        const char *name;
        bytes packet;
        rtp_error_t expected;
    };
    const row rows[] = {
        {"no report timestamp", short_packet, RTP_INVALID_VALUE},
        {"half a block header", stray_word, RTP_INVALID_VALUE},
        {"reports past the end", packet_of({block_of(3, 4)}), RTP_INVALID_VALUE},
        {"reports past the end, the timestamp taken for them", packet_of({block_of(4, 4)}), RTP_INVALID_VALUE},
        {"a block over 16384 reports", packet_of({block_of(16385, 32772)}), RTP_INVALID_VALUE},
        {"over 16384 reports in all", packet_of({block_of(8192, 16384), block_of(8192, 16384), block_of(2, 4)}),
         RTP_INVALID_VALUE},
        {"TWCC is not this parser's", {0x8f, 205, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}, RTP_NOT_SUPPORTED},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ccfb_feedback out;
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse(r.packet, out), r.expected);
        // Ends the capture and drops the text. Googletest allows one stderr capture at a time, so
        // it must end before the next row starts another.
        testing::internal::GetCapturedStderr();
        // Blocks read before the fault must not remain either: in the row over the total, two
        // valid blocks come before the one that exceeds it.
        EXPECT_TRUE(out.blocks.empty());
    }
    // The limits themselves pass.
    ccfb_feedback out;
    EXPECT_EQ(parse(packet_of({block_of(8192, 16384), block_of(8192, 16384)}), out), RTP_OK);
    EXPECT_EQ(out.reports.size(), CCFB_MAX_TOTAL_REPORTS);
}
