// SPDX-License-Identifier: BSD-2-Clause
// Feedback packets: Generic NACK, PLI and FIR written byte-exact, parsed back, refused when malformed,
// and the packing of lost sequence numbers into as few NACK FCIs as cover them.

#include "rtcp_fb_packets.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace quorix;

namespace {

// Checks the feedback writers, the parser and the NACK packing against bytes and tables written
// out by hand. Writers and parser are both held to the same golden arrays, so a mistake made alike
// on both sides still shows. parse() decodes the common header from a raw packet and calls the
// parser at offset 4, while written() runs a writer on a buffer with spare room and returns the
// bytes its cursor covers. packed() turns lost numbers into FCIs and expanded() turns FCIs back
// into numbers, which lets the random test compare a round trip.
typedef std::vector<uint8_t> bytes;

// The compound walk has read the common header; the parser starts behind it.
rtp_error_t parse(const bytes &packet, frame::rtcp_fb_packet &out, size_t max_items = 1000, size_t *dropped = nullptr)
{
    // The first four bytes are read without a size check, so a packet given here needs a whole
    // header. A first byte of 0x81 splits into version 2 and FMT 1; the padding bit is masked out
    // and not passed on.
    frame::rtcp_header header;
    header.version = packet[0] >> 6;
    header.fmt = packet[0] & 0x1f;
    header.pkt_type = packet[1];
    header.length = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
    return parse_feedback_packet(packet.data(), 4, packet.size(), header, max_items, out, dropped);
}

// Write is any callable that takes the buffer and a cursor and returns success. The checks are
// EXPECT, not ASSERT, because gtest's ASSERT macros can't be used in a function that returns a
// value.
template <typename Write> bytes written(size_t size, Write write)
{
    bytes out(size + 8, 0xee); // room behind it shows nothing is written past the packet
    size_t ptr = 0;
    EXPECT_TRUE(write(out.data(), ptr));
    EXPECT_EQ(ptr, size);
    EXPECT_EQ(out[size], 0xee);
    // Cut at the cursor, not at size: a writer that stops early yields a shorter vector, and the
    // caller's comparison fails too.
    out.resize(ptr);
    return out;
}

std::set<uint16_t> expanded(const std::vector<nack_fci> &fcis)
{
    // A set drops order and repetition, so this answers which numbers are named, not how often.
    // The gap check in the random test covers FCIs that could have been merged.
    std::set<uint16_t> out;
    for (const auto &fci : fcis) {
        // One FCI names its PID and up to 16 numbers after it; the return value says how many
        // entries of the array were filled.
        uint16_t seqs[NACK_FCI_SEQS];
        size_t n = expand_nack_fci(fci, seqs);
        out.insert(seqs, seqs + n);
    }
    return out;
}

std::vector<nack_fci> packed(const std::vector<uint16_t> &seqs, size_t max_out = 1000, size_t *dropped = nullptr)
{
    // The packer writes through a raw pointer, so the vector has its full capacity before the call
    // and shrinks afterwards to the count returned.
    std::vector<nack_fci> out(max_out);
    out.resize(pack_nack_fcis(seqs.data(), seqs.size(), out.data(), max_out, dropped));
    return out;
}

} // namespace

// RFC 4585 section 6.2.1: PID 0x1234 lost, BLP bits 0 and 15 -> 0x1235 and 0x1244 lost too.
const bytes kNack = {
    0x81, 205,  0x00, 0x03, // V=2, FMT 1 (Generic NACK), RTPFB, length 3 words
    0x11, 0x22, 0x33, 0x44, // sender SSRC
    0xa1, 0xa2, 0xa3, 0xa4, // media source SSRC
    0x12, 0x34, 0x80, 0x01, // PID 0x1234, BLP 0x8001
};

// RFC 4585 section 6.3.1: no FCI, length 2.
const bytes kPli = {
    0x81, 206,  0x00, 0x02, // V=2, FMT 1 (PLI), PSFB, length 2 words
    0x11, 0x22, 0x33, 0x44, // sender SSRC
    0xa1, 0xa2, 0xa3, 0xa4, // media source SSRC
};

// RFC 5104 section 4.3.1.1: media source field 0, one entry naming the sender asked.
const bytes kFir = {
    0x84, 206,  0x00, 0x04, // V=2, FMT 4 (FIR), PSFB, length 4 words
    0x11, 0x22, 0x33, 0x44, // sender SSRC
    0x00, 0x00, 0x00, 0x00, // media source SSRC: unused
    0xa1, 0xa2, 0xa3, 0xa4, // entry: SSRC asked
    0x07, 0x00, 0x00, 0x00, // seq nr 7, reserved
};

TEST(RtcpFbPackets, WritersProduceTheGoldenBytes)
{
    nack_fci fci;
    fci.pid = 0x1234;
    fci.blp = 0x8001;
    EXPECT_EQ(written(16, [&](uint8_t *f,
                              size_t &p) { return construct_nack_packet(f, p, 0x11223344, 0xa1a2a3a4, &fci, 1); }),
              kNack);
    EXPECT_EQ(written(12, [&](uint8_t *f, size_t &p) { return construct_pli_packet(f, p, 0x11223344, 0xa1a2a3a4); }),
              kPli);
    frame::rtcp_fir entry;
    entry.ssrc = 0xa1a2a3a4;
    entry.seq = 7;
    EXPECT_EQ(written(20, [&](uint8_t *f, size_t &p) { return construct_fir_packet(f, p, 0x11223344, &entry, 1); }),
              kFir);
    // The fixed part is 12 bytes (header and two SSRCs). A NACK FCI adds 4 and a FIR entry 8,
    // hence 16 and 20.
    EXPECT_EQ(get_nack_packet_size(1), 16u);
    EXPECT_EQ(get_pli_packet_size(), 12u);
    EXPECT_EQ(get_fir_packet_size(1), 20u);

    // No FCI is no packet: nothing written.
    bytes none(32, 0);
    size_t ptr = 0;
    EXPECT_FALSE(construct_nack_packet(none.data(), ptr, 1, 2, &fci, 0));
    EXPECT_FALSE(construct_fir_packet(none.data(), ptr, 1, &entry, 0));
    EXPECT_EQ(ptr, 0u);
}

TEST(RtcpFbPackets, ParserReadsTheGoldenBytesBack)
{
    frame::rtcp_fb_packet nack;
    ASSERT_EQ(parse(kNack, nack), RTP_OK);
    EXPECT_EQ(nack.header.pkt_type, 205);
    EXPECT_EQ(nack.header.fmt, 1);
    EXPECT_EQ(nack.sender_ssrc, 0x11223344u);
    EXPECT_EQ(nack.media_ssrc, 0xa1a2a3a4u);
    // payload_len is what follows the two SSRCs: 16 - 12 = 4 bytes, one FCI.
    EXPECT_EQ(nack.payload_len, 4u);
    ASSERT_EQ(nack.items.size(), 1u);
    EXPECT_EQ(nack.items[0].nack.pid, 0x1234);
    EXPECT_EQ(nack.items[0].nack.blp, 0x8001);

    frame::rtcp_fb_packet pli;
    ASSERT_EQ(parse(kPli, pli), RTP_OK);
    EXPECT_EQ(pli.header.fmt, 1);
    EXPECT_EQ(pli.media_ssrc, 0xa1a2a3a4u);
    EXPECT_TRUE(pli.items.empty());

    frame::rtcp_fb_packet fir;
    ASSERT_EQ(parse(kFir, fir), RTP_OK);
    EXPECT_EQ(fir.header.fmt, 4);
    EXPECT_EQ(fir.media_ssrc, 0u);
    ASSERT_EQ(fir.items.size(), 1u);
    EXPECT_EQ(fir.items[0].fir.ssrc, 0xa1a2a3a4u);
    EXPECT_EQ(fir.items[0].fir.seq, 7);
}

TEST(RtcpFbPackets, ParserRefusesMalformedPackets)
{
    struct row {
        const char *name;
        bytes packet;
        rtp_error_t expected;
    };
    // In these rows the length field agrees with the bytes supplied, so a refusal comes from the
    // content and not from a short buffer. The one and a half entries, for instance, say 5, (5 +
    // 1) * 4 = 24 bytes, which leaves 12 of FCI where an entry takes 8.
    const row rows[] = {
        {"only a header", {0x81, 205, 0x00, 0x00}, RTP_INVALID_VALUE},
        {"no media SSRC", {0x81, 206, 0x00, 0x01, 1, 2, 3, 4}, RTP_INVALID_VALUE},
        {"NACK without FCI", {0x81, 205, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}, RTP_INVALID_VALUE},
        {"FIR without FCI", {0x84, 206, 0x00, 0x02, 1, 2, 3, 4, 0, 0, 0, 0}, RTP_INVALID_VALUE},
        {"FIR entry not whole", {0x84, 206, 0x00, 0x03, 1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8}, RTP_INVALID_VALUE},
        {"FIR one and a half entries",
         {0x84, 206, 0x00, 0x05, 1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8, 1, 0, 0, 0, 9, 9, 9, 9},
         RTP_INVALID_VALUE},
        {"PLI with FCI", {0x81, 206, 0x00, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 0, 0}, RTP_INVALID_VALUE},
        {"SLI is not spoken", {0x82, 206, 0x00, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 0, 0}, RTP_NOT_SUPPORTED},
        {"REMB (AFB) is not spoken",
         {0x8f, 206, 0x00, 0x03, 1, 2, 3, 4, 0, 0, 0, 0, 'R', 'E', 'M', 'B'},
         RTP_NOT_SUPPORTED},
        {"transport-cc is not spoken", {0x8f, 205, 0x00, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 0, 0}, RTP_NOT_SUPPORTED},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        frame::rtcp_fb_packet out;
        // Keeps the parser's log out of the test output. gtest allows one stderr capture at a
        // time, so it must be closed before the next row opens another.
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse(r.packet, out), r.expected);
        testing::internal::GetCapturedStderr();
    }
}

TEST(RtcpFbPackets, ParserKeepsAtMostMaxItemsAndCountsTheRest)
{
    // Length 6 means (6 + 1) * 4 = 28 bytes: 12 fixed and four FCIs, with PIDs 0 to 3 appended
    // below.
    bytes packet = {0x81, 205, 0x00, 0x06, 1, 2, 3, 4, 5, 6, 7, 8};
    for (uint8_t i = 0; i < 4; ++i)
        packet.insert(packet.end(), {0, i, 0, 0});
    frame::rtcp_fb_packet out;
    size_t dropped = 0;
    ASSERT_EQ(parse(packet, out, 3, &dropped), RTP_OK);
    ASSERT_EQ(out.items.size(), 3u);
    // The first three FCIs in packet order are kept, so the one dropped is PID 3.
    EXPECT_EQ(out.items[2].nack.pid, 2);
    EXPECT_EQ(dropped, 1u);
    // The payload length still covers all four FCIs, the dropped one included.
    EXPECT_EQ(out.payload_len, 16u);
}

TEST(RtcpFbPackets, PackingUsesTheFewestFcisFromTheOldest)
{
    struct row {
        const char *name;
        std::vector<uint16_t> seqs;
        std::vector<std::pair<uint16_t, uint16_t>> fcis; // PID, BLP
    };
    std::vector<uint16_t> seventeen, eighteen;
    for (uint16_t s = 100; s < 117; ++s)
        seventeen.push_back(s);
    eighteen = seventeen;
    eighteen.push_back(117);
    // A number at distance d from the PID sets bit d - 1. For {7, 3, 7, 5, 3} the PID is 3, 5 sets
    // bit 1 and 7 sets bit 3, giving 0x000a. For {2, 65530, 40000} the widest gap runs from 2 to
    // 40000, so 40000 counts as oldest, and 2 lies 8 after 65530 across the wrap, which is bit 7.
    const row rows[] = {
        {"one", {500}, {{500, 0}}},
        {"PID and the 16 after it", seventeen, {{100, 0xffff}}},
        {"the 18th needs a second FCI", eighteen, {{100, 0xffff}, {117, 0}}},
        {"unordered with duplicates", {7, 3, 7, 5, 3}, {{3, 0x000a}}},
        {"across the wrap", {65534, 0, 65535, 1}, {{65534, 0x0007}}},
        {"wrap: oldest after the widest gap", {2, 65530, 40000}, {{40000, 0}, {65530, 0x0080}}},
        {"gap of exactly 17", {10, 27}, {{10, 0}, {27, 0}}},
        {"sparse", {1, 17, 18, 40}, {{1, 0x8000}, {18, 0}, {40, 0}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<nack_fci> got = packed(r.seqs);
        ASSERT_EQ(got.size(), r.fcis.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].pid, r.fcis[i].first) << i;
            EXPECT_EQ(got[i].blp, r.fcis[i].second) << i;
        }
    }
}

// Whatever the input, the FCIs name exactly the input's numbers, and no two FCIs could be merged.
TEST(RtcpFbPackets, PackingNamesExactlyTheInputAcrossRandomSets)
{
    // A fixed seed makes a failing round come back on the next run.
    std::mt19937 gen(19);
    for (int round = 0; round < 200; ++round) {
        // The numbers spread over 2000 from the base, so a base of 63537 or more can carry a set
        // across the wrap.
        uint16_t base = static_cast<uint16_t>(gen());
        std::vector<uint16_t> seqs;
        size_t n = 1 + gen() % 300;
        for (size_t i = 0; i < n; ++i)
            seqs.push_back(static_cast<uint16_t>(base + gen() % 2000));
        std::vector<nack_fci> fcis = packed(seqs);
        ASSERT_EQ(expanded(fcis), std::set<uint16_t>(seqs.begin(), seqs.end()));
        // The cast keeps the distance right over the wrap: from 65530 to 20 is 26. At 16 or less,
        // the later PID would have fitted the earlier mask.
        for (size_t i = 1; i < fcis.size(); ++i)
            ASSERT_GT(static_cast<uint16_t>(fcis[i].pid - fcis[i - 1].pid), 16) << "round " << round;
    }
}

TEST(RtcpFbPackets, PackingStopsAtMaxOutAndCountsWhatDidNotFit)
{
    // Without a limit this takes three FCIs: 10, then 30 with 31 in its mask, then 50. The dropped
    // count is in sequence numbers, so it is 3 and not the 2 FCIs left out.
    std::vector<uint16_t> seqs = {10, 30, 31, 50};
    size_t dropped = 0;
    std::vector<nack_fci> fcis = packed(seqs, 1, &dropped);
    ASSERT_EQ(fcis.size(), 1u);
    EXPECT_EQ(fcis[0].pid, 10); // the oldest first
    EXPECT_EQ(dropped, 3u);
    EXPECT_TRUE(packed({}).empty());
}
