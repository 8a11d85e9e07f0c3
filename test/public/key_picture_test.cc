// SPDX-License-Identifier: BSD-2-Clause
// Key pictures over RTCP feedback between two streams with RCE_NACK: a receiver's request reaches the
// sender's hook as a PLI, and a receiver with dependency enforcement asks by itself when it gives up
// an access unit or frame. UDP ports 29610-29637 and 29680-29691.

#include "loopback.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

struct key_case {
    const char *name;
    int flags;
    uint16_t port;
};

struct requests {
    std::atomic<uint32_t> from{0};
    std::atomic<int> count{0};
    std::atomic<bool> full_intra{true};

    static void hook(void *arg, uint32_t ssrc, bool full_intra)
    {
        auto *self = static_cast<requests *>(arg);
        self->from = ssrc;
        self->full_intra = full_intra;
        self->count++;
    }
};

class key_picture : public ::testing::TestWithParam<key_case> {};

TEST_P(key_picture, request_of_the_receiver_reaches_the_senders_hook)
{
    const key_case &c = GetParam();
    const uint16_t pa = c.port, pb = static_cast<uint16_t>(c.port + 2);
    quorix::context ctx_a, ctx_b;
    quorix::session *sa = ctx_a.create_session("127.0.0.1");
    quorix::session *sb = ctx_b.create_session("127.0.0.1");
    quorix::media_stream *a = sa->create_stream(pa, pb, RTP_FORMAT_H265, c.flags);
    quorix::media_stream *b = sb->create_stream(pb, pa, RTP_FORMAT_H265, c.flags);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    if (c.flags & RCE_RTCP_MUX) {
        ASSERT_EQ(a->configure_ctx(RCC_REMOTE_SSRC, b->get_ssrc()), RTP_OK);
        ASSERT_EQ(b->configure_ctx(RCC_REMOTE_SSRC, a->get_ssrc()), RTP_OK);
    }

    requests seen;
    ASSERT_EQ(a->install_key_picture_request_hook(&seen, requests::hook), RTP_OK);

    // b learns a's SSRC from its media (or its configuration), then asks; the request is sent at once
    // or with b's next report. Bounded at about ten seconds.
    std::vector<uint8_t> unit = {0x26, 0x01, 0xaf, 0x10, 0x22};
    rtp_error_t last = RTP_NOT_READY;
    for (int i = 0; i < 500 && seen.count == 0; ++i) {
        ASSERT_EQ(a->push_frame(unit.data(), unit.size(), RTP_NO_H26X_SCL), RTP_OK);
        if (quorix::frame::rtp_frame *f = b->pull_frame(10))
            quorix::frame::dealloc_frame(f);
        rtp_error_t ret = b->request_key_picture();
        ASSERT_TRUE(ret == RTP_OK || ret == RTP_NOT_READY) << ret;
        if (ret == RTP_OK)
            last = ret;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(last, RTP_OK);
    ASSERT_GE(seen.count.load(), 1);
    EXPECT_EQ(seen.from.load(), b->get_ssrc());
    EXPECT_FALSE(seen.full_intra.load());
    EXPECT_GE(b->get_stats().recovery.plis_sent, 1u);
    EXPECT_GE(a->get_stats().recovery.plis_received, 1u);
    EXPECT_EQ(a->get_stats().recovery.feedback_rejected, 0u);

    ASSERT_EQ(a->install_key_picture_request_hook(nullptr, nullptr), RTP_OK);
    ctx_a.destroy_session(sa);
    ctx_b.destroy_session(sb);
}

INSTANTIATE_TEST_SUITE_P(key_picture_test, key_picture,
                         ::testing::Values(key_case{"rtcp_port", RCE_RTCP | RCE_NACK, 29610},
                                           key_case{"rtcp_mux", RCE_RTCP | RCE_RTCP_MUX | RCE_NACK, 29620}),
                         [](const ::testing::TestParamInfo<key_case> &info) { return info.param.name; });

TEST(key_picture_refused, without_feedback_the_calls_are_refused)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    requests seen;
    quorix::media_stream *m = s->create_stream(29630, 29632, RTP_FORMAT_H265, RCE_RTCP);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->install_key_picture_request_hook(&seen, requests::hook), RTP_INVALID_VALUE);
    EXPECT_EQ(m->request_key_picture(), RTP_INVALID_VALUE);
    EXPECT_EQ(m->get_stats().recovery.plis_sent, 0u);
    s->destroy_stream(m);
    // RCE_NACK without RTCP does not even make a stream.
    EXPECT_EQ(s->create_stream(29630, 29632, RTP_FORMAT_H265, RCE_NACK), nullptr);
    EXPECT_EQ(rtp_errno, RTP_INVALID_VALUE);
    ctx.destroy_session(s);
}

// A raw sender's inter picture with no key picture before it is given up for its missing
// reference; the receiver then asks that sender for a key picture on its own (PLI to RTCP port + 1).
// Each format's inter picture in two packets: its first and its last (with the marker).
TEST(key_picture_given_up, receiver_with_dependency_enforcement_sends_a_pli)
{
    struct row {
        const char *name;
        rtp_format_t fmt;
        uint16_t raw_port, stream_port;
        std::vector<uint8_t> first, last;
    } rows[] = {
        // H.265 fragmentation units (type 49) of a TRAIL_R slice, a start and an end.
        {"h265", RTP_FORMAT_H265, 29634, 29636, {0x62, 0x01, 0x81}, {0x62, 0x01, 0x41}},
        // VP8: S and partition 0, then the rest; the payload header's P bit says inter frame.
        {"vp8", RTP_FORMAT_VP8, 29680, 29682, {0x10, 0x01}, {0x00}},
        // VP9: P with B, then P with E.
        {"vp9", RTP_FORMAT_VP9, 29684, 29686, {0x48}, {0x44}},
        // AV1: a frame OBU cut in two W = 1 elements, no N.
        {"av1", RTP_FORMAT_AV1, 29688, 29690, {0x50, 0x30}, {0x90}},
    };
    for (const row &r : rows) {
        const uint32_t raw_ssrc = 0x5eed0001;
        loopback::udp raw_rtp, raw_rtcp;
        ASSERT_TRUE(raw_rtp.bind_any(r.raw_port)) << r.name;
        ASSERT_TRUE(raw_rtcp.bind_any(r.raw_port + 1)) << r.name;

        quorix::context ctx;
        quorix::session *s = ctx.create_session("127.0.0.1");
        quorix::media_stream *m =
            s->create_stream(r.stream_port, r.raw_port, r.fmt, RCE_RTCP | RCE_NACK | RCE_H26X_DEPENDENCY_ENFORCEMENT);
        ASSERT_NE(m, nullptr) << r.name;

        bool asked = false;
        uint16_t seq = 1;
        for (int picture = 0; picture < 100 && !asked; ++picture) {
            const uint32_t ts = 3000u * static_cast<uint32_t>(picture + 1);
            for (const std::vector<uint8_t> *part : {&r.first, &r.last}) {
                std::vector<uint8_t> payload = *part;
                payload.resize(600, 0x5a);
                ASSERT_TRUE(raw_rtp.send_to("127.0.0.1", r.stream_port,
                                            loopback::rtp_packet(raw_ssrc, seq++, ts, payload, part == &r.last, 96)));
            }
            // Bounded wait for RTCP: reports (RR/SDES) and, once given up, the early feedback compound.
            for (std::vector<uint8_t> d = raw_rtcp.receive(50); !d.empty() && !asked; d = raw_rtcp.receive(0)) {
                for (size_t off = 0; off + 12 <= d.size();) {
                    const size_t len = (size_t(d[off + 2]) << 8 | d[off + 3]) * 4 + 4;
                    if (d[off + 1] == 206 && (d[off] & 0x1f) == 1 && loopback::be32(&d[off + 8]) == raw_ssrc)
                        asked = true;
                    off += len;
                }
            }
        }
        EXPECT_TRUE(asked) << r.name;
        EXPECT_GE(m->get_stats().recovery.plis_sent, 1u) << r.name;
        ctx.destroy_session(s);
    }
}

} // namespace
