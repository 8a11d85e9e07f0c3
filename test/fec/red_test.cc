// SPDX-License-Identifier: BSD-2-Clause
#include "fec/red.hh"
#include "fec/ulpfec.hh"
#include "fec_test_util.hh"

#include <gtest/gtest.h>

#include <map>

using namespace quorix;
using fec_test::bytes;

namespace {

// RFC 2198 section 3: one redundant block of 5 bytes at timestamp offset 160, then the primary.
const bytes kTwoBlocks = {
    0x80 | 0,                // F 1, block PT 0
    0x02,     0x80,          // timestamp offset 160 (14 bits) ...
    0x05,                    // ... and block length 5 (10 bits)
    0x08,                    // F 0, primary block PT 8
    1,        2,    3, 4, 5, // redundant block
    9,        9,             // primary block
};

// The three bytes after the first one hold both fields: 0x0280 >> 2 gives the offset 160, and the
// low 10 bits, 0x005, give the length. The primary block carries no length and takes what is left,
// here two bytes.
TEST(Red, ParsesBlocks)
{
    fec_counters counters;
    red_payload red;
    ASSERT_EQ(red_parse(kTwoBlocks.data(), kTwoBlocks.size(), red, counters), RTP_OK);
    ASSERT_EQ(red.count, 2u);
    EXPECT_EQ(red.blocks[0].pt, 0);
    EXPECT_EQ(red.blocks[0].ts_offset, 160);
    EXPECT_EQ(bytes(red.blocks[0].data, red.blocks[0].data + red.blocks[0].len), bytes({1, 2, 3, 4, 5}));
    EXPECT_EQ(red.blocks[1].pt, 8);
    EXPECT_EQ(bytes(red.blocks[1].data, red.blocks[1].data + red.blocks[1].len), bytes({9, 9}));
}

TEST(Red, RefusesLyingBlocks)
{
    // Every one of the RED_MAX_BLOCKS headers has F set and length 0, and the final 0 byte is a
    // complete primary header. That is one block over the limit with nothing else wrong, so only
    // the count can cause the refusal.
    bytes too_many(RED_MAX_BLOCKS * 4 + 1, 0);
    for (size_t i = 0; i < RED_MAX_BLOCKS; ++i)
        too_many[4 * i] = 0x80;
    // In the length case the block claims 6 bytes, but only 5 follow the primary header.
    const struct {
        const char *name;
        bytes payload;
    } cases[] = {
        {"empty", {}},
        {"no primary header", {0x80, 0x02, 0x80, 0x00}},
        {"block header truncated", {0x80, 0x02, 0x80}},
        {"block length past the end", {0x80, 0x00, 0x00, 0x06, 0x08, 1, 2, 3, 4, 5}},
        {"too many blocks", too_many},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Counters are fresh for each case, so one refusal has to read exactly 1.
        fec_counters counters;
        red_payload red;
        EXPECT_EQ(red_parse(c.payload.data(), c.payload.size(), red, counters), RTP_INVALID_VALUE);
        EXPECT_EQ(counters.red_refused.load(), 1u);
    }
}

// Media and FEC both wrapped in RED under one payload type, as rtpulpfecenc ! rtpredenc sends them.
TEST(Red, CarriesUlpfecThatRebuildsMedia)
{
    constexpr uint8_t kRedPt = 122;
    constexpr uint8_t kFecPt = 123;
    std::vector<bytes> media;
    for (uint16_t s = 300; s < 305; ++s)
        media.push_back(fec_test::media_packet(s, 80 + 9 * (s % 3), s == 304));
    // 20 % of a group of 5 is one FEC packet, ready once the fifth media packet is in.
    ulpfec_encoder enc({20, fec_mask_kind::spread, 5, 1500});
    std::vector<bytes> wire;
    auto wrap = [&](const bytes &rtp_header, uint8_t pt, const uint8_t *data, size_t len) {
        bytes red(rtp_header.begin(), rtp_header.begin() + 12);
        // The marker stays in the RTP header; the original payload type moves into the one-byte
        // RED header before the payload.
        red[1] = static_cast<uint8_t>((red[1] & 0x80) | kRedPt);
        red.resize(12 + len + 1);
        EXPECT_EQ(red_write_primary(pt, data, len, red.data() + 12, len + 1), len + 1);
        wire.push_back(red);
    };
    size_t ready = 0;
    for (const auto &m : media) {
        wrap(m, m[1] & 0x7f, m.data() + 12, m.size() - 12);
        ready = enc.add_media(m.data(), m.size());
    }
    ASSERT_EQ(ready, 1u);
    bytes body(1600);
    body.resize(enc.write_fec(0, body.data(), body.size()));
    // An empty packet supplies just the 12 header bytes. Its number 305 follows the media, as both
    // share one sequence space.
    bytes fec_header = fec_test::media_packet(305, 0);
    wrap(fec_header, kFecPt, body.data(), body.size());

    fec_counters counters;
    std::map<uint16_t, bytes> rebuilt;
    ulpfec_decoder dec(1500, counters,
                       [&](const uint8_t *p, size_t n) { rebuilt[read_u16_be(p + 2)] = bytes(p, p + n); });
    for (size_t i = 0; i < wire.size(); ++i) {
        // Index 3 is sequence number 303, the only gap in the group, so the single FEC packet is
        // enough.
        if (i == 3)
            continue; // lost
        bytes rtp(1600);
        rtp.resize(red_unwrap(wire[i].data(), wire[i].size(), rtp.data(), rtp.size(), counters));
        ASSERT_FALSE(rtp.empty());
        // Everything on the wire carries type 122, so only the type restored by unwrapping tells
        // FEC from media.
        if ((rtp[1] & 0x7f) == kFecPt)
            EXPECT_EQ(dec.add_fec(rtp.data() + 12, rtp.size() - 12, read_u16_be(rtp.data() + 2)), RTP_OK);
        else
            dec.add_media(rtp.data(), rtp.size());
    }
    ASSERT_EQ(rebuilt.count(303), 1u);
    EXPECT_EQ(rebuilt[303], media[3]);
    EXPECT_EQ(counters.red_refused.load(), 0u);
}

} // namespace
