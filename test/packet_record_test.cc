// SPDX-License-Identifier: BSD-2-Clause
#include "packet_record.hh"
#include "rtp.hh"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace quorix;

namespace {

const std::vector<uint8_t> kPacket = {
    0xB1,                   // V=2, P=1, X=1, CC=1
    0x60,                   // PT=96
    0x00, 0x07,             // seq
    0x00, 0x00, 0x00, 0x09, // timestamp
    0xA1, 0xA2, 0xA3, 0xA4, // SSRC
    0xC1, 0xC2, 0xC3, 0xC4, // CSRC
    0xBE, 0xDE, 0x00, 0x01, // extension: one word
    0xE1, 0xE2, 0xE3, 0xE4, // extension data
    'p',  'a',  'y',        // payload
    0x00, 0x02,             // padding of 2
};

} // namespace

// The frame given to the application outlives the ring slot: everything it points to is its own,
// and a prefix reserved in front of the payload (the start code) is left to the caller.
TEST(PacketRecord, ApplicationFrameOwnsCopiesOfEverything)
{
    for (size_t front : {size_t{0}, size_t{4}}) {
        std::vector<uint8_t> slot = kPacket;
        rtp r(RTP_FORMAT_GENERIC, std::make_shared<std::atomic<uint32_t>>(1), false);
        packet_record rec;
        frame::rtp_frame *pkt = nullptr;
        ASSERT_EQ(RTP_PKT_MODIFIED, r.packet_handler(&rec, 0, slot.data(), slot.size(), &pkt));

        frame::rtp_frame *f = frame_from_packet(*pkt, front);
        ASSERT_NE(nullptr, f);
        std::fill(slot.begin(), slot.end(), 0); // the slot is reused
        rec.clear();

        EXPECT_EQ(7, f->header.seq);
        EXPECT_EQ(0xA1A2A3A4u, f->header.ssrc);
        ASSERT_NE(nullptr, f->csrc);
        EXPECT_EQ(0, std::memcmp(f->csrc, kPacket.data() + 12, 4));
        ASSERT_NE(nullptr, f->ext);
        EXPECT_EQ(0xBEDE, f->ext->type);
        ASSERT_EQ(4, f->ext->len);
        EXPECT_EQ(0, std::memcmp(f->ext->data, kPacket.data() + 20, 4));
        EXPECT_EQ(2u, f->padding_len);
        ASSERT_EQ(front + 3, f->payload_len);
        EXPECT_EQ(0, std::memcmp(f->payload + front, "pay", 3));
        EXPECT_EQ(slot.data(), f->dgram);
        EXPECT_EQ(RTP_OK, frame::dealloc_frame(f));
    }
}

// A record reused for a packet without CSRCs or extension keeps nothing of the one before.
TEST(PacketRecord, ReuseForgetsThePreviousPacket)
{
    std::vector<uint8_t> first = kPacket;
    std::vector<uint8_t> plain = {0x80, 0x60, 0, 8, 0, 0, 0, 9, 0xA1, 0xA2, 0xA3, 0xA4, 'x'};
    rtp r(RTP_FORMAT_GENERIC, std::make_shared<std::atomic<uint32_t>>(1), false);
    packet_record rec;
    frame::rtp_frame *pkt = nullptr;
    ASSERT_EQ(RTP_PKT_MODIFIED, r.packet_handler(&rec, 0, first.data(), first.size(), &pkt));
    ASSERT_EQ(RTP_PKT_MODIFIED, r.packet_handler(&rec, 0, plain.data(), plain.size(), &pkt));
    EXPECT_EQ(nullptr, pkt->csrc);
    EXPECT_EQ(nullptr, pkt->ext);
    EXPECT_EQ(0u, pkt->padding_len);
    EXPECT_EQ(1u, pkt->payload_len);

    frame::rtp_frame *f = frame_from_packet(*pkt);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(nullptr, f->csrc);
    EXPECT_EQ(nullptr, f->ext);
    EXPECT_EQ(RTP_OK, frame::dealloc_frame(f));
}
