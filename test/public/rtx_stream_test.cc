// SPDX-License-Identifier: BSD-2-Clause
// A receiving stream with an RTX payload type: a retransmission that arrives as an RTX packet
// (RFC 4588) completes the unit it belongs to, whatever SSRC the peer's RTX stream has, and the
// remote SSRC the application chose still filters on the original SSRC. UDP ports 25010-25019.

#include "loopback.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t PORT_BASE = 25010;
constexpr uint8_t H265_PT = 107;
constexpr uint8_t RTX_PT = 97;
constexpr uint32_t MEDIA_SSRC = 0x0A0B0C0D;
constexpr uint32_t RTX_SSRC = 0x5EED5EED; // the peer's own choice
// Originals of 1472 bytes, the most the receive buffers take by default: the RTX packet of the middle
// one is two bytes more.
constexpr size_t FRAGMENT = 1472 - 12 - 3;

std::vector<uint8_t> rtp(uint8_t pt, uint16_t seq, uint32_t ssrc, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> d = {0x80,
                              pt,
                              uint8_t(seq >> 8),
                              uint8_t(seq),
                              0x00,
                              0x01,
                              0x5F,
                              0x90,
                              uint8_t(ssrc >> 24),
                              uint8_t(ssrc >> 16),
                              uint8_t(ssrc >> 8),
                              uint8_t(ssrc)};
    d.resize(12 + payload.size());
    std::memcpy(d.data() + 12, payload.data(), payload.size());
    return d;
}

// An H.265 TRAIL_R unit of three fragments, and its fragmentation units (RFC 7798 section 4.4.3).
std::vector<uint8_t> nal_unit()
{
    std::vector<uint8_t> nal = {0x02, 0x01};
    for (size_t i = 0; i < 3 * FRAGMENT; ++i)
        nal.push_back(static_cast<uint8_t>(i * 7 + 3));
    return nal;
}

std::vector<uint8_t> fragment(const std::vector<uint8_t> &nal, int index)
{
    uint8_t fu_header = 1 | (index == 0 ? 0x80 : 0) | (index == 2 ? 0x40 : 0);
    std::vector<uint8_t> p = {49 << 1, 0x01, fu_header};
    auto begin = nal.begin() + 2 + static_cast<long>(index * FRAGMENT);
    p.insert(p.end(), begin, begin + FRAGMENT);
    return p;
}

std::vector<uint8_t> as_rtx(uint16_t osn, const std::vector<uint8_t> &payload, uint16_t rtx_seq)
{
    std::vector<uint8_t> p = {uint8_t(osn >> 8), uint8_t(osn)};
    p.insert(p.end(), payload.begin(), payload.end());
    return rtp(RTX_PT, rtx_seq, RTX_SSRC, p);
}

struct receiver {
    quorix::context ctx;
    quorix::session *session = nullptr;
    quorix::media_stream *stream = nullptr;

    explicit receiver(uint16_t port)
    {
        session = ctx.create_session("127.0.0.1");
        stream = session ? session->create_stream(port, RTP_FORMAT_H265, RCE_RECEIVE_ONLY) : nullptr;
    }
    ~receiver() { ctx.destroy_session(session); }

    std::vector<uint8_t> pull(uint32_t *ssrc)
    {
        quorix::frame::rtp_frame *f = stream->pull_frame(2000);
        if (!f)
            return {};
        *ssrc = f->header.ssrc;
        std::vector<uint8_t> out(f->payload, f->payload + f->payload_len);
        quorix::frame::dealloc_frame(f);
        return out;
    }
};

std::vector<uint8_t> with_start_code(std::vector<uint8_t> nal)
{
    nal.insert(nal.begin(), {0, 0, 0, 1});
    return nal;
}

} // namespace

TEST(rtx_stream, retransmission_as_rtx_completes_the_unit)
{
    struct {
        const char *name;
        bool choose_remote_ssrc;
    } cases[] = {{"remote SSRC learnt from the media", false}, {"remote SSRC chosen", true}};
    uint16_t port = PORT_BASE;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        receiver rx(port);
        ASSERT_NE(rx.stream, nullptr);
        if (c.choose_remote_ssrc) {
            ASSERT_EQ(rx.stream->configure_ctx(RCC_REMOTE_SSRC, MEDIA_SSRC), RTP_OK);
        }
        ASSERT_EQ(rx.stream->configure_ctx(RCC_RTX_PAYLOAD_TYPE, RTX_PT), RTP_OK);

        loopback::udp peer;
        const std::vector<uint8_t> nal = nal_unit();
        ASSERT_TRUE(peer.send_to("127.0.0.1", port, rtp(H265_PT, 100, MEDIA_SSRC, fragment(nal, 0))));
        ASSERT_TRUE(peer.send_to("127.0.0.1", port, rtp(H265_PT, 102, MEDIA_SSRC, fragment(nal, 2))));
        // Filtered on the RTX SSRC, this would be dropped; on the original SSRC it completes the unit.
        ASSERT_TRUE(peer.send_to("127.0.0.1", port, as_rtx(101, fragment(nal, 1), 7)));

        uint32_t ssrc = 0;
        EXPECT_EQ(rx.pull(&ssrc), with_start_code(nal));
        EXPECT_EQ(ssrc, MEDIA_SSRC);
        port += 2;
    }
}

// A stream without the key sees an RTX packet as an ordinary packet of its SSRC and payload type.
TEST(rtx_stream, without_the_key_rtx_packets_are_ordinary)
{
    receiver rx(PORT_BASE + 6);
    ASSERT_NE(rx.stream, nullptr);
    loopback::udp peer;
    // A single-unit H.265 packet behind the two OSN bytes 0x02 0x01 reads as a TRAIL_R unit.
    const std::vector<uint8_t> unit = {0xAB, 0xCD};
    ASSERT_TRUE(peer.send_to("127.0.0.1", PORT_BASE + 6, as_rtx(0x0201, unit, 9)));
    uint32_t ssrc = 0;
    EXPECT_EQ(rx.pull(&ssrc), with_start_code({0x02, 0x01, 0xAB, 0xCD}));
    EXPECT_EQ(ssrc, RTX_SSRC);
}
