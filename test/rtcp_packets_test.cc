// SPDX-License-Identifier: BSD-2-Clause
#include "rtcp_packets.hh"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace quorix;
using quorix::frame::rtcp_sdes_item;

namespace {

// Holds the size functions and the writers for SR, RR, SDES, BYE and APP to byte arrays laid out
// by hand. The writers share one buffer and a cursor that they move on, so a test calls them in
// wire order: header first, then SSRC, sender info and blocks, or the chunk or SSRC list. The APP
// writer is the exception and puts down its own header. A refused header or APP block leaves
// buffer and cursor untouched, whereas an SDES chunk without a CNAME is written and then reported
// as failed.
std::vector<uint8_t> written(const uint8_t *buf, size_t len)
{
    return std::vector<uint8_t>(buf, buf + len);
}

// The item points into the caller's string and copies nothing, so the string must outlive it and
// stay unchanged; that is why the tests keep their texts in named variables. The length is cut to
// 8 bits, so a text may have at most 255 bytes. The const_cast merely suits the type of the data
// field.
rtcp_sdes_item item(uint8_t type, const std::string &text)
{
    rtcp_sdes_item i;
    i.type = type;
    i.length = static_cast<uint8_t>(text.size());
    i.data = reinterpret_cast<uint8_t *>(const_cast<char *>(text.data()));
    return i;
}

} // namespace

TEST(RtcpPacketSizes, TableOfReportAndItemSizes)
{
    struct row {
        const char *name;
        uint32_t got;
        uint32_t expected;
    };
    std::string s14(14, 'a'), s16(16, 'b'), s20(20, 'c');
    // A report block takes 24 bytes, so an RR is 8 + 24n and an SR 28 + 24n. With RCE_SRTP another
    // 14 are reserved: 32 + 14 = 46 and 52 + 14 = 66. An SDES packet is rounded down to a word and
    // then gets 4 more, so at least one zero byte always ends the items: a CNAME of 20 makes 30,
    // then 28, then 32.
    const row rows[] = {
        {"RR, no blocks", get_rr_packet_size(0, 0), 8},
        {"RR, 2 blocks", get_rr_packet_size(0, 2), 56},
        {"SR, no blocks", get_sr_packet_size(0, 0), 28},
        {"SR, 2 blocks", get_sr_packet_size(0, 2), 76},
        {"RR, 1 block, SRTCP room", get_rr_packet_size(RCE_SRTP, 1), 46},
        {"SR, 1 block, SRTCP room", get_sr_packet_size(RCE_SRTP, 1), 66},
        {"SDES, CNAME of 16: 26 rounded down + 4", get_sdes_packet_size({item(1, s16)}), 28},
        {"SDES, CNAME of 14: 24 + 4 zero bytes", get_sdes_packet_size({item(1, s14)}), 28},
        {"SDES, CNAME of 20", get_sdes_packet_size({item(1, s20)}), 32},
        {"SDES, no items", get_sdes_packet_size({}), 12},
        {"APP, empty", get_app_packet_size(0), 12},
        {"APP, 8 bytes", get_app_packet_size(8), 20},
        {"BYE, no SSRC", get_bye_packet_size({}), 4},
        {"BYE, 3 SSRCs", get_bye_packet_size({1, 2, 3}), 16},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.got, r.expected) << r.name;
}

// Sender report with two report blocks: 76 bytes, length field 18 (RFC 3550 section 6.4.1).
TEST(RtcpPacketWriters, SenderReportWithTwoBlocksIsByteExact)
{
    const uint8_t expected[] = {
        0x82, 0xc8, 0x00, 0x12, // V=2 P=0 RC=2 | PT=200 | length 18
        0x11, 0x22, 0x33, 0x44, // sender SSRC
        0xe0, 0x00, 0x00, 0x01, // NTP seconds
        0x80, 0x00, 0x00, 0x00, // NTP fraction
        0x00, 0x00, 0x03, 0xe8, // RTP timestamp (low 32 bits of 0x1_0000_03e8)
        0x00, 0x00, 0x00, 0x05, // packet count
        0x00, 0x00, 0x01, 0xf4, // octet count
        // block 1
        0xaa, 0xbb, 0xcc, 0xdd, // SSRC
        0x40, 0x00, 0x00, 0x07, // fraction 64 | lost 7
        0x00, 0x01, 0x00, 0x10, // cycles 1 | max seq 16
        0x00, 0x00, 0x00, 0x20, // jitter
        0x12, 0x34, 0x56, 0x78, // LSR
        0x00, 0x01, 0x00, 0x00, // DLSR (1 s)
        // block 2: lost 0x1000001 is masked to 24 bits, the fraction byte keeps 0xff
        0x01, 0x02, 0x03, 0x04, // SSRC
        0xff, 0x00, 0x00, 0x01, // fraction 255 | lost 0x000001
        0xff, 0xff, 0xff, 0xff, // cycles 65535 | max seq 65535
        0x00, 0x00, 0x00, 0x00, // jitter
        0x00, 0x00, 0x00, 0x00, // LSR
        0x00, 0x00, 0x00, 0x00, // DLSR
    };
    static_assert(sizeof(expected) == 76, "SR with two blocks");

    uint8_t buf[76] = {};
    size_t ptr = 0;
    // The length field counts words less one: 76 / 4 - 1 = 18.
    ASSERT_TRUE(construct_rtcp_header(buf, ptr, 76, 2, frame::RTCP_FT_SR));
    ASSERT_TRUE(construct_ssrc(buf, ptr, 0x11223344));
    // The 64-bit NTP time is split into its upper half, the seconds, and its lower half, the
    // fraction, where 0x80000000 is half a second. The RTP timestamp is passed wider than its
    // field and loses everything above 32 bits, which leaves 1000.
    ASSERT_TRUE(construct_sender_info(buf, ptr, 0xe000000180000000ull, 0x1000003e8ull, 5, 500));
    // Loss fraction and loss count share one word, 8 bits and 24 bits, and cycles and highest
    // sequence number share another, 16 bits each.
    ASSERT_TRUE(construct_report_block(buf, ptr, 0xaabbccdd, 64, 7, 1, 16, 32, 0x12345678, 65536));
    // Values at the upper edge of their fields: fraction 255, cycles and sequence number 65535,
    // and a loss count one bit too wide, of which the low 24 bits are written.
    ASSERT_TRUE(construct_report_block(buf, ptr, 0x01020304, 255, 0x1000001, 65535, 65535, 0, 0, 0));
    EXPECT_EQ(ptr, 76u);
    EXPECT_EQ(written(buf, 76), written(expected, 76));
}

TEST(RtcpPacketWriters, HeaderLengthCountsTheReportNotTheSrtcpRoom)
{
    struct row {
        const char *name;
        size_t packet_size;
        uint8_t count;
        frame::RTCP_FRAME_TYPE type;
        uint8_t expected[4];
    };
    // The size passed in is that of the report alone: one RR block gives 32 / 4 - 1 = 7. The 46
    // bytes with SRTCP room are no multiple of 4 and would be refused. The first byte is 0x80 with
    // the count in its low five bits, so 31, the largest, gives 0x9f.
    const row rows[] = {
        {"RR without blocks", 8, 0, frame::RTCP_FT_RR, {0x80, 0xc9, 0x00, 0x01}},
        {"RR with one block (46 bytes of room with SRTCP)", 32, 1, frame::RTCP_FT_RR, {0x81, 0xc9, 0x00, 0x07}},
        {"SR with one block (66 bytes of room with SRTCP)", 52, 1, frame::RTCP_FT_SR, {0x81, 0xc8, 0x00, 0x0c}},
        {"APP subtype 31", 12, 31, frame::RTCP_FT_APP, {0x9f, 0xcc, 0x00, 0x02}},
        {"largest packet", 65532, 0, frame::RTCP_FT_SDES, {0x80, 0xca, 0x3f, 0xfe}},
    };
    for (const auto &r : rows) {
        uint8_t buf[4] = {};
        size_t ptr = 0;
        ASSERT_TRUE(construct_rtcp_header(buf, ptr, r.packet_size, r.count, r.type)) << r.name;
        EXPECT_EQ(ptr, 4u) << r.name;
        EXPECT_EQ(written(buf, 4), written(r.expected, 4)) << r.name;
    }
}

TEST(RtcpPacketWriters, HeaderRefusesOversizeAndUnalignedSizes)
{
    struct row {
        const char *name;
        size_t packet_size;
        frame::RTCP_FRAME_TYPE type;
        const char *message;
    };
    // 65536 is the first aligned size above the limit. 65537 breaks both rules and so fixes the
    // order of the checks. The message for a size too large is the same whatever the packet type.
    const row rows[] = {
        {"65536 bytes SDES", 65536, frame::RTCP_FT_SDES, "RTCP receiver report packet size too large!"},
        {"70000 bytes APP", 70000, frame::RTCP_FT_APP, "RTCP receiver report packet size too large!"},
        {"65537 bytes: size checked first", 65537, frame::RTCP_FT_RR, "RTCP receiver report packet size too large!"},
        {"18 bytes", 18, frame::RTCP_FT_APP, "RTCP packet size should be measured in 32-bit words!"},
    };
    for (const auto &r : rows) {
        // The filler shows that a refusal comes before the first byte is written.
        uint8_t buf[4] = {0xee, 0xee, 0xee, 0xee};
        size_t ptr = 0;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(construct_rtcp_header(buf, ptr, r.packet_size, 0, r.type)) << r.name;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(r.message), std::string::npos) << r.name << ": " << log;
        EXPECT_EQ(ptr, 0u) << r.name;
        EXPECT_EQ(buf[0], 0xee) << r.name;
    }
}

// SDES chunk (RFC 3550 section 6.5): items, then 1-4 zero bytes to the next word boundary.
TEST(RtcpPacketWriters, SdesChunksAreByteExact)
{
    // The items hold pointers to the strings declared below, so those must stay in place until the
    // rows have been used.
    struct row {
        const char *name;
        std::vector<rtcp_sdes_item> items;
        std::vector<uint8_t> expected_chunk; // after the 4-byte header
    };
    std::string cname16 = "user@host.local!"; // 16 bytes: 2 zero bytes end the chunk
    std::string cname14 = "user@host.loca";   // 14 bytes: items end on a boundary, 4 zero bytes follow
    std::string name = "Al";
    // Counted from the SSRC, a CNAME of 16 ends at 4 + 2 + 16 = 22 and takes 2 zeros, while one of
    // 14 ends at 20, already on a boundary, and still takes 4, because a chunk needs at least one
    // zero to end its items. With a NAME of 2 added, the items end at 24 and again 4 follow.
    std::vector<row> rows = {
        {"CNAME of 16", {item(1, cname16)}, {0x01, 0x02, 0x03, 0x04, // SSRC
                                             0x01, 0x10,             // CNAME, 16 bytes
                                             'u',  's',  'e',  'r',  '@', 'h', 'o',  's', 't', '.',
                                             'l',  'o',  'c',  'a',  'l', '!', 0x00, 0x00}}, // end of items + padding
        {"CNAME of 14", {item(1, cname14)}, {0x01, 0x02, 0x03, 0x04,                         // SSRC
                                             0x01, 0x0e,                                     // CNAME, 14 bytes
                                             'u',  's',  'e',  'r',  '@',  'h',  'o',  's', 't', '.',
                                             'l',  'o',  'c',  'a',  0x00, 0x00, 0x00, 0x00}}, // a whole word of zeros
        {"CNAME and NAME", {item(1, cname14), item(2, name)}, {0x01, 0x02, 0x03, 0x04,         // SSRC
                                                               0x01, 0x0e, 'u',  's',  'e', 'r', '@',
                                                               'h',  'o',  's',  't',  '.', 'l', 'o',
                                                               'c',  'a',  0x02, 0x02, 'A', 'l', // NAME, 2 bytes
                                                               0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto &r : rows) {
        const uint32_t size = get_sdes_packet_size(r.items);
        // Ties the size function to the layout: the caller sizes the buffer and the header from
        // it, so it has to match what the chunk writer produces. ASSERT stops the test before a
        // buffer that is too small gets written to.
        ASSERT_EQ(size, r.expected_chunk.size() + 4) << r.name;
        std::vector<uint8_t> buf(size, 0);
        size_t ptr = 0;
        ASSERT_TRUE(construct_rtcp_header(buf.data(), ptr, size, 1, frame::RTCP_FT_SDES)) << r.name;
        frame::rtcp_sdes_chunk chunk;
        chunk.ssrc = 0x01020304;
        chunk.items = r.items;
        ASSERT_TRUE(construct_sdes_chunk(buf.data(), ptr, chunk)) << r.name;
        // The cursor must cover the closing zeros too, or a packet appended behind this one would
        // start off the word boundary.
        EXPECT_EQ(ptr, size) << r.name;
        EXPECT_EQ(buf[0], 0x81) << r.name;
        EXPECT_EQ(buf[1], 202) << r.name;
        EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 4, buf.end()), r.expected_chunk) << r.name;
    }
}

TEST(RtcpPacketWriters, SdesChunkWithoutCnameIsWrittenButFails)
{
    std::string name = "Alice";
    uint8_t buf[16] = {};
    size_t ptr = 0;
    frame::rtcp_sdes_chunk chunk;
    chunk.ssrc = 0xdeadbeef;
    chunk.items = {item(2, name)};

    testing::internal::CaptureStderr();
    // False does not mean untouched here: the whole chunk is in the buffer and the cursor has
    // moved, so a caller must check the result before using the bytes. The chunk is 4 + 2 + 5 = 11
    // bytes and one zero.
    EXPECT_FALSE(construct_sdes_chunk(buf, ptr, chunk));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("SDES chunk did not contain cname!"), std::string::npos);

    const uint8_t expected[] = {0xde, 0xad, 0xbe, 0xef, 0x02, 0x05, 'A', 'l', 'i', 'c', 'e', 0x00};
    EXPECT_EQ(ptr, 12u);
    EXPECT_EQ(written(buf, 12), written(expected, 12));
}

TEST(RtcpPacketWriters, ByeIsByteExact)
{
    const std::vector<uint32_t> ssrcs = {0x01020304, 0xa0b0c0d0};
    const uint8_t expected[] = {
        0x82, 0xcb, 0x00, 0x02, // V=2 SC=2 | PT=203 | length 2
        0x01, 0x02, 0x03, 0x04, // SSRC 1
        0xa0, 0xb0, 0xc0, 0xd0, // SSRC 2
    };
    uint8_t buf[12] = {};
    size_t ptr = 0;
    // Four bytes of header and 4 for each SSRC make 12, so the length field is 2. The count of 2
    // is passed separately and has to agree with the list.
    ASSERT_TRUE(construct_rtcp_header(buf, ptr, get_bye_packet_size(ssrcs), 2, frame::RTCP_FT_BYE));
    ASSERT_TRUE(construct_bye_packet(buf, ptr, ssrcs));
    EXPECT_EQ(ptr, 12u);
    EXPECT_EQ(written(buf, 12), written(expected, 12));
}

TEST(RtcpPacketWriters, AppBlockIsByteExact)
{
    const uint8_t expected[] = {
        0x85, 0xcc, 0x00, 0x03, // V=2 subtype 5 | PT=204 | length 3
        0x12, 0x34, 0x56, 0x78, // SSRC
        'T',  'E',  'S',  'T',  // name
        0xca, 0xfe, 0xba, 0xbe, // data
    };
    std::unique_ptr<uint8_t[]> payload(new uint8_t[4]{0xca, 0xfe, 0xba, 0xbe});
    uint8_t buf[16] = {};
    size_t ptr = 0;
    // No header call comes before this one: the writer puts down all 16 bytes, header included,
    // and the subtype 5 goes where other packets have their count. The payload is moved in, so the
    // caller must not use it afterwards.
    ASSERT_TRUE(construct_app_block(buf, ptr, 5, 0x12345678, "TEST", std::move(payload), 4));
    EXPECT_EQ(ptr, 16u);
    EXPECT_EQ(written(buf, 16), written(expected, 16));
}

TEST(RtcpPacketWriters, AppBlockRefusesBadLengthsWritingNothing)
{
    struct row {
        const char *name;
        size_t payload_len;
        const char *message;
    };
    // The 12 fixed bytes are added before the checks: 6 becomes 18, which is not a whole number of
    // words, and 65524 becomes 65536. In 32 bits, 0xfffffffc + 12 would wrap to 8, a size that
    // passes both checks, so the sum needs a wider type.
    const row rows[] = {
        {"6 bytes", 6, "RTCP packet size should be measured in 32-bit words!"},
        {"65524 bytes: 65536 in all", 65524, "RTCP receiver report packet size too large!"},
        // A length near 2^32 must not wrap around into a small packet size.
        {"2^32 - 4 bytes", 0xfffffffcull, "RTCP receiver report packet size too large!"},
    };
    for (const auto &r : rows) {
        uint8_t buf[16];
        std::memset(buf, 0xee, sizeof(buf));
        size_t ptr = 0;
        testing::internal::CaptureStderr();
        // The payload really has 8 bytes, far fewer than two of the rows claim, so the length must
        // be refused before anything is copied.
        EXPECT_FALSE(
            construct_app_block(buf, ptr, 0, 1, "NAME", std::unique_ptr<uint8_t[]>(new uint8_t[8]()), r.payload_len))
            << r.name;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(r.message), std::string::npos) << r.name << ": " << log;
        EXPECT_EQ(ptr, 0u) << r.name;
        // The whole buffer is compared, so a header written ahead of the refusal would show as
        // well.
        for (uint8_t b : buf)
            EXPECT_EQ(b, 0xee) << r.name;
    }
}
