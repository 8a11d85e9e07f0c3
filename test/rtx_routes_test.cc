// SPDX-License-Identifier: BSD-2-Clause
// RTX packets through the dispatch of a reception flow: they reach the reassembly as the original
// packets of their stream, whatever SSRC the peer gave its RTX stream.
#include "reception_flow.hh"
#include "rtp.hh"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace quorix;
using frame::rtp_frame;

namespace {

constexpr uint8_t MEDIA_PT = 107;
constexpr uint8_t RTX_PT = 97;

std::shared_ptr<std::atomic<uint32_t>> cell(uint32_t v)
{
    return std::make_shared<std::atomic<uint32_t>>(v);
}

std::vector<uint8_t> packet(uint8_t pt, uint16_t seq, uint32_t ssrc, std::vector<uint8_t> payload)
{
    const uint8_t header[12] = {0x80,
                                pt,
                                uint8_t(seq >> 8),
                                uint8_t(seq),
                                0,
                                0,
                                0x10,
                                0,
                                uint8_t(ssrc >> 24),
                                uint8_t(ssrc >> 16),
                                uint8_t(ssrc >> 8),
                                uint8_t(ssrc)};
    payload.insert(payload.begin(), header, header + sizeof(header));
    return payload;
}

// RTX packet of the peer: random RTX SSRC, its own sequence number, OSN then payload.
std::vector<uint8_t> rtx_packet(uint16_t osn, std::vector<uint8_t> payload, uint8_t pt = RTX_PT)
{
    payload.insert(payload.begin(), {uint8_t(osn >> 8), uint8_t(osn)});
    return packet(pt, 0x0777, 0x5EEDF00D, payload);
}

struct seen {
    uint32_t ssrc;
    uint16_t seq;
    uint8_t pt;
    std::vector<uint8_t> payload;
    bool operator==(const seen &o) const
    {
        return ssrc == o.ssrc && seq == o.seq && pt == o.pt && payload == o.payload;
    }
};

// A stream's handler set: the real RTP parser, then a format that records what it was given.
struct stream {
    std::shared_ptr<std::atomic<uint32_t>> remote;
    rtp parser{RTP_FORMAT_GENERIC, cell(1), false};
    std::vector<seen> got;

    stream(reception_flow &flow, uint32_t remote_ssrc) : remote(cell(remote_ssrc))
    {
        flow.install_handler(
            HANDLER_RTP, remote,
            [this](void *a, int f, uint8_t *p, size_t s, rtp_frame **out) {
                return parser.packet_handler(a, f, p, s, out);
            },
            nullptr);
        flow.install_handler(
            HANDLER_MEDIA, remote,
            [this](void *, int, uint8_t *, size_t, rtp_frame **out) {
                const rtp_frame *f = *out;
                got.push_back({f->header.ssrc, f->header.seq, f->header.payload,
                               std::vector<uint8_t>(f->payload, f->payload + f->payload_len)});
                return RTP_OK;
            },
            nullptr);
    }
};

void send(reception_flow &flow, std::vector<uint8_t> d)
{
    flow.process_datagram(d.data(), d.size(), 0);
}

} // namespace

TEST(RtxRoutes, LoneStreamMapsRtxToTheSourceItsMediaCameFrom)
{
    reception_flow flow(false);
    stream s(flow, 0xA); // remote SSRC not chosen: the lone stream takes every source
    ASSERT_EQ(RTP_OK, flow.install_rtx_route(s.remote, RTX_PT, MEDIA_PT));

    // Nothing to map it to before the first media packet.
    send(flow, rtx_packet(10, {1, 2}));
    EXPECT_TRUE(s.got.empty());
    EXPECT_EQ(1u, flow.get_refused_rtx_packets());

    send(flow, packet(MEDIA_PT, 11, 0x1234, {3, 4}));
    send(flow, rtx_packet(10, {1, 2}));
    send(flow, rtx_packet(12, {}));
    EXPECT_EQ(
        (std::vector<seen>{{0x1234, 11, MEDIA_PT, {3, 4}}, {0x1234, 10, MEDIA_PT, {1, 2}}, {0x1234, 12, MEDIA_PT, {}}}),
        s.got);
}

TEST(RtxRoutes, ChosenRemoteSsrcsPickTheStreamByRtxPayloadType)
{
    reception_flow flow(false);
    stream a(flow, 0xA), b(flow, 0xB);
    ASSERT_EQ(RTP_OK, flow.update_remote_ssrc(0xA, 0xAA));
    a.remote->store(0xAA);
    ASSERT_EQ(RTP_OK, flow.update_remote_ssrc(0xB, 0xBB));
    b.remote->store(0xBB);
    ASSERT_EQ(RTP_OK, flow.install_rtx_route(a.remote, RTX_PT, MEDIA_PT));
    ASSERT_EQ(RTP_OK, flow.install_rtx_route(b.remote, RTX_PT + 1, 96));

    // No media seen yet: the chosen remote SSRC is the original SSRC.
    send(flow, rtx_packet(5, {9}, RTX_PT + 1));
    send(flow, rtx_packet(6, {8}, RTX_PT));
    EXPECT_EQ((std::vector<seen>{{0xAA, 6, MEDIA_PT, {8}}}), a.got);
    EXPECT_EQ((std::vector<seen>{{0xBB, 5, 96, {9}}}), b.got);

    // One payload type names one stream of the port.
    EXPECT_EQ(RTP_INVALID_VALUE, flow.install_rtx_route(b.remote, RTX_PT, 96));
    // A removed stream's route goes with it: its RTX packets no longer reach it.
    EXPECT_EQ(RTP_OK, flow.remove_handlers(a.remote));
    send(flow, rtx_packet(7, {7}, RTX_PT));
    EXPECT_EQ(1u, a.got.size());
    EXPECT_EQ(RTP_OK, flow.install_rtx_route(b.remote, RTX_PT, 96));
}

TEST(RtxRoutes, UnregisteredPayloadTypesStayOrdinaryPackets)
{
    reception_flow flow(false);
    stream s(flow, 0xA);
    auto d = rtx_packet(10, {1, 2});
    send(flow, d);
    ASSERT_EQ(1u, s.got.size());
    EXPECT_EQ((seen{0x5EEDF00D, 0x0777, RTX_PT, {0, 10, 1, 2}}), s.got[0]);

    // Routed and then unrouted again: the same.
    ASSERT_EQ(RTP_OK, flow.install_rtx_route(s.remote, RTX_PT, MEDIA_PT));
    ASSERT_EQ(RTP_OK, flow.install_rtx_route(s.remote, 0, 0));
    send(flow, d);
    ASSERT_EQ(2u, s.got.size());
    EXPECT_EQ(s.got[0], s.got[1]);
}

TEST(RtxRoutes, MalformedRtxPacketsAreCountedAndDropped)
{
    reception_flow flow(false);
    stream s(flow, 0xA);
    auto refused = std::make_shared<std::atomic<uint32_t>>(0);
    ASSERT_EQ(RTP_OK, flow.install_rtx_route(s.remote, RTX_PT, MEDIA_PT, refused));
    send(flow, packet(MEDIA_PT, 1, 0x1234, {}));
    s.got.clear();

    std::vector<std::vector<uint8_t>> bad = {packet(RTX_PT, 1, 2, {}), packet(RTX_PT, 1, 2, {0})};
    for (uint8_t byte0 : {0xA0, 0x90, 0x81}) { // padding, extension, a CSRC
        bad.push_back(rtx_packet(3, {1, 2, 3, 4, 5, 6, 7, 1}));
        bad.back()[0] = byte0;
    }
    for (auto &d : bad)
        send(flow, d);
    EXPECT_TRUE(s.got.empty());
    EXPECT_EQ(bad.size(), flow.get_refused_rtx_packets());
    EXPECT_EQ(bad.size(), refused->load()); // the stream's own count
}
