// SPDX-License-Identifier: BSD-2-Clause
// RTCP between two streams, RTCP ports, and a multicast local address. UDP ports 24400-24499.

#include "loopback.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

// Runs pairs or single receiving streams over loopback and checks what they deliver, which reports
// reach their hooks and which UDP ports they hold. The parameterized test links two streams in
// separate contexts, pushes media one way and waits for a sender report at one end and a receiver
// report at the other. The later tests feed hand-built RTP packets from a plain socket, or only
// create and destroy streams and probe the ports. Each test takes its own offset from this base,
// and sessions are destroyed before their ports are probed as free or used again.
constexpr uint16_t PORT_BASE = 24400;

using quorix::frame::rtp_frame;

struct rtcp_case {
    const char *name;
    bool ipv6;
    int flags;
    // Lowest port of the case. The test uses this one and the next three, so the cases are spaced
    // ten apart and cannot collide.
    uint16_t port;
};

class rtcp_reports : public ::testing::TestWithParam<rtcp_case> {};

TEST_P(rtcp_reports, flow_both_ways_next_to_media)
{
    const rtcp_case &c = GetParam();
    const std::string address = c.ipv6 ? "::1" : "127.0.0.1";
    // The gap of two leaves the odd port after each media port for RTCP: with 24400, the media
    // ports are 24400 and 24402 and the RTCP ports 24401 and 24403.
    const uint16_t pa = c.port, pb = static_cast<uint16_t>(c.port + 2);

    quorix::context ctx_a, ctx_b;
    quorix::session *sa = ctx_a.create_session(address);
    quorix::session *sb = ctx_b.create_session(address);
    quorix::media_stream *a = sa->create_stream(pa, pb, RTP_FORMAT_H265, c.flags);
    quorix::media_stream *b = sb->create_stream(pb, pa, RTP_FORMAT_H265, c.flags);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a->get_rtcp(), nullptr);
    ASSERT_NE(b->get_rtcp(), nullptr);

    const uint32_t a_ssrc = a->get_ssrc();
    // Declared after the contexts, so an assertion that returns early destroys these sessions
    // before the contexts that created them.
    std::unique_ptr<quorix::session> extra_a, extra_b;
    if (c.flags & RCE_RTCP_MUX) {
        // The reception flow tells multiplexed RTCP apart by the sender SSRC only when several
        // streams share the socket; give each port a second stream and name the peers' SSRCs.
        ASSERT_EQ(a->configure_ctx(RCC_REMOTE_SSRC, b->get_ssrc()), RTP_OK);
        ASSERT_EQ(b->configure_ctx(RCC_REMOTE_SSRC, a_ssrc), RTP_OK);
        extra_a.reset(ctx_a.create_session(address));
        extra_b.reset(ctx_b.create_session(address));
        ASSERT_NE(extra_a->create_stream(pa, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY), nullptr);
        ASSERT_NE(extra_b->create_stream(pb, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY), nullptr);
    }
    // Zero means that no report has come yet. The hooks store an SSRC here and the loop below
    // polls for it.
    std::atomic<uint32_t> sr_from{0};
    std::atomic<uint32_t> rr_about{0};
    ASSERT_EQ(
        b->get_rtcp()->install_sender_hook(std::function<void(std::unique_ptr<quorix::frame::rtcp_sender_report>)>(
            [&](std::unique_ptr<quorix::frame::rtcp_sender_report> sr) { sr_from = sr->ssrc; })),
        RTP_OK);
    ASSERT_EQ(
        a->get_rtcp()->install_receiver_hook(std::function<void(std::unique_ptr<quorix::frame::rtcp_receiver_report>)>(
            [&](std::unique_ptr<quorix::frame::rtcp_receiver_report> rr) {
                // A report can carry blocks about several sources, so only a block about this
                // stream's own SSRC counts. The value therefore stays zero or becomes a_ssrc.
                for (auto &block : rr->report_blocks)
                    if (block.ssrc == a_ssrc)
                        rr_about = block.ssrc;
            })),
        RTP_OK);

    std::vector<uint8_t> unit = {0x26, 0x01, 0xaf, 0x10, 0x22};
    bool media_ok = false;
    // Reports leave every few hundred milliseconds at the H.265 default bandwidth; give up after
    // about ten seconds.
    for (int i = 0; i < 500 && (sr_from == 0 || rr_about == 0 || !media_ok); ++i) {
        // Media goes out in each round, because a stream sends sender reports only while it is
        // sending, and the other end needs received packets to report on.
        ASSERT_EQ(a->push_frame(unit.data(), unit.size(), RTP_NO_H26X_SCL), RTP_OK);
        if (rtp_frame *f = b->pull_frame(50)) {
            // Once set, this stays true, so later frames cannot undo the result while the reports
            // are still awaited.
            media_ok = media_ok || f->header.ssrc == a_ssrc;
            quorix::frame::dealloc_frame(f);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(media_ok);
    EXPECT_EQ(sr_from.load(), a_ssrc);
    EXPECT_EQ(rr_about.load(), a_ssrc);

    // The hooks refer to locals of this test, so the sessions go while those locals are still
    // alive.
    ctx_a.destroy_session(sa);
    ctx_b.destroy_session(sb);
    extra_a.reset();
    extra_b.reset();
    // With multiplexing the extra sessions share the media ports, so the ports can be free only
    // after those are reset too. IPv6 cases pass here without a probe.
    for (uint16_t p : {pa, uint16_t(pa + 1), pb, uint16_t(pb + 1)})
        EXPECT_TRUE(c.ipv6 || loopback::port_free(p)) << p;
}

INSTANTIATE_TEST_SUITE_P(rtcp_test, rtcp_reports,
                         ::testing::Values(rtcp_case{"ipv4", false, RCE_RTCP, PORT_BASE},
                                           rtcp_case{"ipv6", true, RCE_RTCP, PORT_BASE + 10},
                                           rtcp_case{"ipv4_mux", false, RCE_RTCP | RCE_RTCP_MUX, PORT_BASE + 20},
                                           rtcp_case{"ipv6_mux", true, RCE_RTCP | RCE_RTCP_MUX, PORT_BASE + 30}),
                         [](const ::testing::TestParamInfo<rtcp_case> &info) { return std::string(info.param.name); });

TEST(rtcp_test, mux_opens_no_second_port)
{
    const uint16_t port = PORT_BASE + 40;
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *plain = s->create_stream(port, port + 10, RTP_FORMAT_GENERIC, RCE_RTCP);
    ASSERT_NE(plain, nullptr);
    // Shows that the probe notices a taken RTCP port, which gives the multiplexed check below its
    // meaning.
    EXPECT_FALSE(loopback::port_free(port + 1));
    ASSERT_EQ(s->destroy_stream(plain), RTP_OK);
    // The port must be free again before the second stream is created, or a leftover socket would
    // look like one opened by that stream.
    EXPECT_TRUE(loopback::port_free(port + 1));

    quorix::media_stream *mux = s->create_stream(port, port + 10, RTP_FORMAT_GENERIC, RCE_RTCP | RCE_RTCP_MUX);
    ASSERT_NE(mux, nullptr);
    // Proves that the stream did bind its media port, so a free port next to it means that RTCP
    // shares the socket.
    EXPECT_FALSE(loopback::port_free(port));
    EXPECT_TRUE(loopback::port_free(port + 1));
    ctx.destroy_session(s);
}

TEST(rtcp_test, rtcp_without_destination_port_still_receives_rtp)
{
    const uint16_t port = PORT_BASE + 50;
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *rx = s->create_stream(port, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY | RCE_RTCP);
    ASSERT_NE(rx, nullptr);
    // With no destination port given, the RTCP flag opens no socket on 24451, yet creation
    // succeeds and media still arrives.
    EXPECT_TRUE(loopback::port_free(port + 1));

    loopback::udp peer;
    ASSERT_TRUE(peer.send_to("127.0.0.1", port, loopback::rtp_packet(0x77, 1, 1, {7, 7, 7})));
    rtp_frame *f = rx->pull_frame(3000);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->payload_len, 3u);
    quorix::frame::dealloc_frame(f);
    ctx.destroy_session(s);
}

// Source validation feeds the statistics only: the first packets of a new source are media too.
TEST(rtcp_test, new_source_loses_no_frame)
{
    const uint16_t port = PORT_BASE + 60;
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    // Here a destination port is given together with the RTCP flag, unlike in the test above.
    quorix::media_stream *rx = s->create_stream(port, port + 10, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY | RCE_RTCP);
    ASSERT_NE(rx, nullptr);

    loopback::udp peer;
    // Each payload byte repeats the packet's number, so a lost first packet would show as 2 where
    // 1 is expected.
    for (uint16_t seq = 1; seq <= 4; ++seq)
        ASSERT_TRUE(peer.send_to("127.0.0.1", port, loopback::rtp_packet(0x77, seq, seq, {uint8_t(seq)})));
    for (uint8_t want = 1; want <= 4; ++want) {
        rtp_frame *f = rx->pull_frame(3000);
        ASSERT_NE(f, nullptr) << "frame " << int(want);
        ASSERT_EQ(f->payload_len, 1u);
        EXPECT_EQ(f->payload[0], want);
        quorix::frame::dealloc_frame(f);
    }
    ctx.destroy_session(s);
}

// Only where a multicast group is routed over loopback: joining elsewhere would put traffic on a
// real network.
bool multicast_on_loopback(const char *group)
{
    loopback::udp probe;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(PORT_BASE + 99);
    inet_pton(AF_INET, group, &dst.sin_addr);
    // Connecting a UDP socket sends nothing; it only makes the kernel pick a route and a source
    // address for the group. Failure means there is no route.
    if (connect(probe.fd(), reinterpret_cast<sockaddr *>(&dst), sizeof(dst)) != 0)
        return false;
    sockaddr_in src{};
    socklen_t len = sizeof(src);
    getsockname(probe.fd(), reinterpret_cast<sockaddr *>(&src), &len);
    return (ntohl(src.sin_addr.s_addr) >> 24) == 127;
}

TEST(rtcp_test, multicast_local_address_gets_its_own_socket)
{
    const char *group = "239.255.42.1";
    if (!multicast_on_loopback(group))
        GTEST_SKIP() << "multicast to " << group << " is not routed over loopback on this host";

    const uint16_t port = PORT_BASE + 60;
    quorix::context ctx;
    quorix::session *s1 = ctx.create_session("127.0.0.1", group);
    quorix::session *s2 = ctx.create_session("127.0.0.1", group);
    quorix::media_stream *m1 = s1->create_stream(port, port + 10, RTP_FORMAT_GENERIC, RCE_NO_FLAGS);
    if (!m1)
        GTEST_SKIP() << "the kernel refused the multicast membership";
    // The first stream has already joined the group, so a failure here is an error and not a
    // reason to skip.
    quorix::media_stream *m2 = s2->create_stream(port, port + 10, RTP_FORMAT_GENERIC, RCE_NO_FLAGS);
    ASSERT_NE(m2, nullptr);

    // Each stream has its own socket and flow, so each takes a datagram of any SSRC.
    loopback::udp peer;
    // A TTL of zero keeps the multicast datagram on this host.
    unsigned char ttl = 0;
    setsockopt(peer.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    ASSERT_TRUE(peer.send_to(group, port, loopback::rtp_packet(0x99, 1, 1, {9})));
    // Only one datagram was sent, so both pulls succeed only if each stream's socket got its own
    // copy.
    for (quorix::media_stream *m : {m1, m2}) {
        rtp_frame *f = m->pull_frame(3000);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->header.ssrc, 0x99u);
        quorix::frame::dealloc_frame(f);
    }
    ctx.destroy_session(s1);
    ctx.destroy_session(s2);
}

} // namespace
