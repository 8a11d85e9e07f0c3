// SPDX-License-Identifier: BSD-2-Clause
// Hostile FEC through a receiving stream: each packet is refused and counted, nothing is rebuilt
// from it and the media around it arrives unchanged. UDP ports 34100-34119.

#include "public/loopback.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr uint16_t PORT = 34100;
constexpr uint8_t MEDIA_PT = 0; // the generic format's
constexpr uint8_t ULPFEC_PT = 115;
constexpr uint8_t RED_PT = 116;
constexpr uint32_t SSRC = 0x11223344;
constexpr uint32_t TS = 0x1000;

std::vector<uint8_t> rtp(uint8_t pt, uint16_t seq, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> d = {0x80,
                              pt,
                              uint8_t(seq >> 8),
                              uint8_t(seq),
                              uint8_t(TS >> 24),
                              uint8_t(TS >> 16),
                              uint8_t(TS >> 8),
                              uint8_t(TS),
                              uint8_t(SSRC >> 24),
                              uint8_t(SSRC >> 16),
                              uint8_t(SSRC >> 8),
                              uint8_t(SSRC)};
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// ULPFEC header with the short mask, then the level 0 payload.
std::vector<uint8_t> ulpfec(uint16_t base, uint16_t length_recovery, uint16_t protection, uint16_t mask,
                            const std::vector<uint8_t> &body)
{
    std::vector<uint8_t> f = {0x00,
                              MEDIA_PT,
                              uint8_t(base >> 8),
                              uint8_t(base),
                              0,
                              0,
                              0,
                              0,
                              uint8_t(length_recovery >> 8),
                              uint8_t(length_recovery),
                              uint8_t(protection >> 8),
                              uint8_t(protection),
                              uint8_t(mask >> 8),
                              uint8_t(mask)};
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

const std::vector<uint8_t> PAYLOAD(8, 0x5a);

struct bad_case {
    const char *name;
    std::vector<uint16_t> media; // sequence numbers sent before the FEC packet (100-103 less the lost)
    std::vector<uint8_t> fec;    // the whole datagram, sequence number 104
};

class fec_bad_input : public ::testing::TestWithParam<bad_case> {};

TEST_P(fec_bad_input, is_refused_and_counted)
{
    const bad_case &c = GetParam();
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *m = s->create_stream(PORT, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(RTP_OK, m->configure_ctx(RCC_ULPFEC_PAYLOAD_TYPE, ULPFEC_PT));
    ASSERT_EQ(RTP_OK, m->configure_ctx(RCC_RED_PAYLOAD_TYPE, RED_PT));
    loopback::udp peer;
    for (uint16_t seq : c.media)
        ASSERT_TRUE(peer.send_to("127.0.0.1", PORT, rtp(MEDIA_PT, seq, PAYLOAD)));
    ASSERT_TRUE(peer.send_to("127.0.0.1", PORT, c.fec));
    // A later media packet: whatever the FEC packet did is done once this one is out.
    ASSERT_TRUE(peer.send_to("127.0.0.1", PORT, rtp(MEDIA_PT, 105, PAYLOAD)));

    size_t frames = 0;
    while (quorix::frame::rtp_frame *f = m->pull_frame(frames <= c.media.size() ? 500 : 50)) {
        EXPECT_EQ(std::vector<uint8_t>(f->payload, f->payload + f->payload_len), PAYLOAD);
        quorix::frame::dealloc_frame(f);
        ++frames;
    }
    EXPECT_EQ(frames, c.media.size() + 1);
    const quorix::stream_stats st = m->get_stats();
    EXPECT_EQ(st.fec.fec_packets_refused, 1u);
    EXPECT_EQ(st.fec.packets_rebuilt, 0u);
    ctx.destroy_session(s);
}

// The rebuild of 101 from 100 and a FEC packet whose length recovery makes it 2000 bytes long.
constexpr uint16_t HUGE_LENGTH = (12 - 12 + 8) ^ 2000;

INSTANTIATE_TEST_SUITE_P(
    fec_bad_input_test, fec_bad_input,
    ::testing::Values(
        bad_case{"mask_names_packets_never_sent",
                 {100, 101, 102, 103},
                 rtp(ULPFEC_PT, 104, ulpfec(110, 8, 8, 0x8000, PAYLOAD))},
        bad_case{"protection_length_past_the_end",
                 {100, 102, 103},
                 rtp(ULPFEC_PT, 104, ulpfec(100, 8, 500, 0xc000, PAYLOAD))},
        bad_case{"shorter_than_its_headers", {100, 102, 103}, rtp(ULPFEC_PT, 104, {0x00, MEDIA_PT, 0, 100, 0, 0})},
        bad_case{
            "rebuild_over_the_mtu", {100, 102, 103}, rtp(ULPFEC_PT, 104, ulpfec(100, HUGE_LENGTH, 8, 0xc000, PAYLOAD))},
        bad_case{"red_block_length_lies",
                 {100, 101, 102, 103},
                 rtp(RED_PT, 104, {0x80 | ULPFEC_PT, 0x00, 0x01, 0xf4, MEDIA_PT, 1, 2, 3})},
        bad_case{"red_ulpfec_naming_packets_never_sent",
                 {100, 101, 102, 103},
                 [] {
                     std::vector<uint8_t> red = {ULPFEC_PT};
                     const std::vector<uint8_t> body = ulpfec(110, 8, 8, 0x8000, PAYLOAD);
                     red.insert(red.end(), body.begin(), body.end());
                     return rtp(RED_PT, 104, red);
                 }()}),
    [](const ::testing::TestParamInfo<bad_case> &i) { return std::string(i.param.name); });

} // namespace
