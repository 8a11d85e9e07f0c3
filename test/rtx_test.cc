// SPDX-License-Identifier: BSD-2-Clause
#include "rtx.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace quorix;

namespace {

// An H.265 packet as a stream of this library sends it: marker set, payload type 107.
const std::vector<uint8_t> ORIGINAL = {
    0x80,                         // V=2, no padding, extension or CSRCs
    0x80 | 107,                   // marker, PT 107
    0x12,       0x34,             // sequence number 0x1234
    0x00,       0x01, 0x5F, 0x90, // timestamp 90000
    0xAA,       0xBB, 0xCC, 0xDD, // media SSRC
    0x40,       0x01, 0xDE, 0xAD, // payload
};

// Its RTX packet (RFC 4588 section 4) with RTX payload type 97, SSRC 0x01020304 and sequence 7.
const std::vector<uint8_t> RTX_PACKET = {
    0x80,                        // V=2, no padding, extension or CSRCs
    0x80 | 97,                   // marker kept, RTX PT 97
    0x00,      0x07,             // RTX sequence number
    0x00,      0x01, 0x5F, 0x90, // the original's timestamp
    0x01,      0x02, 0x03, 0x04, // RTX SSRC
    0x12,      0x34,             // original sequence number
    0x40,      0x01, 0xDE, 0xAD, // original payload
};

const rtx::rtx_header RTX = {97, 0x01020304, 7};

std::vector<uint8_t> build(const std::vector<uint8_t> &original, size_t cap, rtp_error_t expected)
{
    std::vector<uint8_t> out(cap + 1, 0xEE); // one byte past cap must stay untouched
    size_t len = 0;
    EXPECT_EQ(rtx::build(original.data(), original.size(), RTX, out.data(), cap, &len), expected);
    EXPECT_EQ(out[cap], 0xEE);
    if (expected != RTP_OK)
        return {};
    out.resize(len);
    return out;
}

} // namespace

TEST(Rtx, BuildsGoldenBytesAndUnwrapsThemBack)
{
    std::vector<uint8_t> packet = build(ORIGINAL, ORIGINAL.size() + 2, RTP_OK);
    EXPECT_EQ(packet, RTX_PACKET);

    uint8_t *original = nullptr;
    size_t size = 0;
    ASSERT_EQ(rtx::unwrap(packet.data(), packet.size(), 0xAABBCCDD, 107, &original, &size), RTP_OK);
    EXPECT_EQ(original, packet.data() + 2);
    EXPECT_EQ(std::vector<uint8_t>(original, original + size), ORIGINAL);
}

TEST(Rtx, UnwrapTakesSsrcAndPayloadTypeOfTheMediaStreamAndKeepsTheMarker)
{
    std::vector<uint8_t> packet = RTX_PACKET;
    packet[1] = 97; // marker clear
    uint8_t *original = nullptr;
    size_t size = 0;
    ASSERT_EQ(rtx::unwrap(packet.data(), packet.size(), 0x11111111, 96, &original, &size), RTP_OK);
    ASSERT_EQ(size, ORIGINAL.size());
    EXPECT_EQ(original[1], 96);
    EXPECT_EQ(std::vector<uint8_t>(original + 8, original + 12), (std::vector<uint8_t>{0x11, 0x11, 0x11, 0x11}));
    EXPECT_EQ(original[2], 0x12);
    EXPECT_EQ(original[3], 0x34);
}

// An original with header extensions (this library's own when a stream registers them) comes back
// with its block in place.
TEST(Rtx, UnwrapKeepsTheExtensionBlockOfTheOriginal)
{
    const std::vector<uint8_t> original = {
        0x90, 0x80 | 107, 0x12, 0x34, 0,    0,    0,    1,    0xAA, 0xBB, 0xCC, 0xDD, // V=2, X
        0xBE, 0xDE,       0x00, 0x01, 0x11, 0x00, 0x07, 0x00,                         // transport-wide number 7
        0x40, 0x01,       0xDE, 0xAD,                                                 // payload
    };
    std::vector<uint8_t> packet = build(original, 64, RTP_OK);
    ASSERT_EQ(packet.size(), original.size() + 2);
    uint8_t *back = nullptr;
    size_t size = 0;
    ASSERT_EQ(rtx::unwrap(packet.data(), packet.size(), 0xAABBCCDD, 107, &back, &size), RTP_OK);
    EXPECT_EQ(std::vector<uint8_t>(back, back + size), original);
}

TEST(Rtx, EmptyOriginalPayloadIsJustTheSequenceNumber)
{
    std::vector<uint8_t> header(ORIGINAL.begin(), ORIGINAL.begin() + 12);
    std::vector<uint8_t> packet = build(header, 14, RTP_OK);
    ASSERT_EQ(packet.size(), 14u);
    uint8_t *original = nullptr;
    size_t size = 0;
    ASSERT_EQ(rtx::unwrap(packet.data(), packet.size(), 0xAABBCCDD, 107, &original, &size), RTP_OK);
    EXPECT_EQ(std::vector<uint8_t>(original, original + size), header);
}

// CSRCs and an extension stay in the header, the OSN goes after them, padding stays at the end.
TEST(Rtx, BuildKeepsCsrcsExtensionAndPaddingWhereTheyBelong)
{
    const std::vector<uint8_t> original = {
        0xB1, 107,  0x12, 0x34, 0,    0,    0,    1,    0xAA, 0xBB, 0xCC, 0xDD, // V=2, P, X, CC=1
        0x99, 0x99, 0x99, 0x99,                                                 // CSRC
        0xBE, 0xDE, 0x00, 0x01, 0x10, 0x55, 0x00, 0x00,                         // extension of one word
        0x40, 0x01, 0x00, 0x02,                                                 // payload, 2 bytes of padding
    };
    std::vector<uint8_t> packet = build(original, 64, RTP_OK);
    std::vector<uint8_t> expected(original.begin(), original.begin() + 24);
    expected[1] = 97;
    expected[2] = 0x00;
    expected[3] = 0x07;
    std::memcpy(expected.data() + 8, "\x01\x02\x03\x04", 4);
    expected.insert(expected.end(), {0x12, 0x34, 0x40, 0x01, 0x00, 0x02});
    EXPECT_EQ(packet, expected);
}

TEST(Rtx, BuildRefusesWhatIsNoRtpPacketAndBuffersTooSmall)
{
    struct bad_case {
        const char *name;
        std::vector<uint8_t> original;
        size_t cap;
        rtp_error_t expected;
    };
    std::vector<uint8_t> csrcs_past_end(ORIGINAL);
    csrcs_past_end[0] = 0x82; // two CSRCs, 4 bytes of payload
    std::vector<uint8_t> extension_past_end(ORIGINAL);
    extension_past_end[0] = 0x90;
    extension_past_end[14] = 0x00;
    extension_past_end[15] = 0x08; // 8 words, none there
    std::vector<uint8_t> version_1(ORIGINAL);
    version_1[0] = 0x40;
    const bad_case cases[] = {
        {"shorter than a header", std::vector<uint8_t>(ORIGINAL.begin(), ORIGINAL.begin() + 11), 64, RTP_INVALID_VALUE},
        {"version 1", version_1, 64, RTP_INVALID_VALUE},
        {"CSRCs past the end", csrcs_past_end, 64, RTP_INVALID_VALUE},
        {"extension past the end", extension_past_end, 64, RTP_INVALID_VALUE},
        {"no room for the OSN", ORIGINAL, ORIGINAL.size() + 1, RTP_MEMORY_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        build(c.original, c.cap, c.expected);
    }
    uint8_t out[64];
    size_t len = 0;
    rtx::rtx_header bad_pt = RTX;
    bad_pt.payload_type = 128;
    EXPECT_EQ(rtx::build(ORIGINAL.data(), ORIGINAL.size(), bad_pt, out, sizeof(out), &len), RTP_INVALID_VALUE);
}

TEST(Rtx, UnwrapRefusesAndLeavesThePacketAlone)
{
    struct bad_case {
        const char *name;
        size_t size;
        uint8_t byte0;
    };
    const bad_case cases[] = {
        {"header only, no OSN", 12, 0x80},
        {"one OSN byte", 13, 0x80},
        {"version 1", RTX_PACKET.size(), 0x40},
        {"padding", RTX_PACKET.size(), 0xA0},
        {"extension past the end", RTX_PACKET.size(), 0x90},
        {"one CSRC", RTX_PACKET.size(), 0x81},
        {"fifteen CSRCs", RTX_PACKET.size(), 0x8F},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> packet(RTX_PACKET.begin(), RTX_PACKET.begin() + c.size);
        packet[0] = c.byte0;
        const std::vector<uint8_t> before = packet;
        uint8_t *original = nullptr;
        size_t size = 0;
        EXPECT_EQ(rtx::unwrap(packet.data(), packet.size(), 1, 107, &original, &size), RTP_INVALID_VALUE);
        EXPECT_EQ(packet, before);
        EXPECT_EQ(original, nullptr);
    }
}

// The send side: own SSRC (by default the media SSRC plus the fixed offset), own sequence numbers
// that advance only for packets built, one buffer that grows for a longer original.
TEST(Rtx, StreamResendsWithItsOwnSsrcAndSequence)
{
    auto media_ssrc = std::make_shared<std::atomic<uint32_t>>(0xAABBCCDD);
    rtx::stream s(media_ssrc);
    std::vector<std::vector<uint8_t>> sent;
    auto keep = [&sent](const uint8_t *d, size_t n) {
        sent.emplace_back(d, d + n);
        return RTP_OK;
    };
    EXPECT_FALSE(s.enabled());
    EXPECT_EQ(s.resend(ORIGINAL.data(), ORIGINAL.size(), keep), RTP_INVALID_VALUE); // no payload type

    s.set_payload_type(97);
    std::vector<uint8_t> longer = ORIGINAL;
    longer.resize(1400, 0x55);
    ASSERT_EQ(s.resend(ORIGINAL.data(), ORIGINAL.size(), keep), RTP_OK);
    ASSERT_EQ(s.resend(ORIGINAL.data(), 11, keep), RTP_INVALID_VALUE); // takes no sequence number
    ASSERT_EQ(s.resend(longer.data(), longer.size(), keep), RTP_OK);
    media_ssrc->store(1);
    s.set_ssrc(0x01020304);
    ASSERT_EQ(s.resend(ORIGINAL.data(), ORIGINAL.size(), keep), RTP_OK);

    ASSERT_EQ(sent.size(), 3u);
    const uint16_t first = static_cast<uint16_t>((sent[0][2] << 8) | sent[0][3]);
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i][1] & 0x7F, 97);
        EXPECT_EQ(static_cast<uint16_t>((sent[i][2] << 8) | sent[i][3]), static_cast<uint16_t>(first + i));
        EXPECT_EQ(sent[i][12], 0x12); // the original's sequence number
        EXPECT_EQ(sent[i][13], 0x34);
    }
    const std::vector<uint8_t> default_ssrc = {0xFD, 0x10, 0x24, 0xDD}; // 0xAABBCCDD + 0x52545800
    EXPECT_EQ(std::vector<uint8_t>(sent[0].begin() + 8, sent[0].begin() + 12), default_ssrc);
    EXPECT_EQ(sent[1].size(), longer.size() + 2);
    EXPECT_EQ(std::vector<uint8_t>(sent[1].begin() + 14, sent[1].end()),
              std::vector<uint8_t>(longer.begin() + 12, longer.end()));
    EXPECT_EQ(std::vector<uint8_t>(sent[2].begin() + 8, sent[2].begin() + 12),
              (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04}));
}
