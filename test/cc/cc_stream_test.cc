// SPDX-License-Identifier: BSD-2-Clause
// Congestion control on streams over loopback: every format's frames arrive whole or are counted
// as dropped by the pacer, a reused borrowed buffer does not change what was pushed, the target
// is never 0 and reaches the hook.

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t PORT_BASE = 31400;

struct format_case {
    const char *name;
    rtp_format_t fmt;
    int extra_flags;
    size_t frame_size;
};

// A frame whose bytes say which frame it is: H.26x frames are one NAL unit after a start code.
std::vector<uint8_t> make_frame(const format_case &c, size_t index)
{
    std::vector<uint8_t> f(c.frame_size, static_cast<uint8_t>(0x40 + index % 64));
    if (c.fmt != RTP_FORMAT_GENERIC) {
        const uint8_t start[] = {0, 0, 0, 1};
        std::memcpy(f.data(), start, sizeof(start));
        f[4] = c.fmt == RTP_FORMAT_H264 ? 0x65 : 0x26; // an IDR slice
        f[5] = 0x01;
    }
    return f;
}

class cc_stream : public ::testing::TestWithParam<format_case> {};

} // namespace

TEST_P(cc_stream, FramesArriveWholeOrAreCountedAsDropped)
{
    const format_case &c = GetParam();
    const uint16_t port = PORT_BASE;
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    ASSERT_NE(s, nullptr);
    quorix::media_stream *tx =
        s->create_stream(port, port + 2, c.fmt, RCE_RTCP | RCE_CONGESTION_CONTROL | RCE_SEND_ONLY | c.extra_flags);
    ASSERT_NE(tx, nullptr) << rtp_errno;
    quorix::media_stream *rx =
        s->create_stream(port + 2, port, c.fmt, RCE_RTCP | RCE_TRANSPORT_CC | RCE_RECEIVE_ONLY | c.extra_flags);
    ASSERT_NE(rx, nullptr);
    ASSERT_EQ(tx->configure_ctx(RCC_START_BITRATE, 8000000), RTP_OK);
    ASSERT_EQ(tx->configure_ctx(RCC_PACER_MAX_DELAY, 100), RTP_OK);

    std::atomic<uint64_t> heard{0};
    ASSERT_EQ(tx->install_target_bitrate_hook(
                  &heard, [](void *arg, uint64_t bps) { static_cast<std::atomic<uint64_t> *>(arg)->store(bps); }),
              RTP_OK);
    EXPECT_EQ(rx->install_target_bitrate_hook(nullptr, nullptr), RTP_INVALID_VALUE);

    const size_t frames = 40;
    std::vector<uint8_t> buffer;
    for (size_t i = 0; i < frames; ++i) {
        buffer = make_frame(c, i);
        ASSERT_EQ(tx->push_frame(buffer.data(), buffer.size(), RTP_NO_FLAGS), RTP_OK);
        // The caller may reuse a borrowed buffer as soon as the push returns.
        std::memset(buffer.data() + 6, 0xee, buffer.size() - 6);
    }

    size_t received = 0, wrong = 0;
    for (;;) {
        quorix::frame::rtp_frame *f = rx->pull_frame(500);
        if (!f)
            break;
        ++received;
        const uint8_t *end = f->payload + f->payload_len;
        if (f->payload_len < 64 || end[-1] < 0x40 || end[-1] >= 0x80 || end[-32] != end[-1])
            ++wrong;
        quorix::frame::dealloc_frame(f);
    }
    const quorix::stream_stats stats = tx->get_stats();
    EXPECT_EQ(wrong, 0u) << c.name << ": bytes of a reused buffer were sent";
    EXPECT_EQ(received + stats.congestion.frames_dropped_by_pacer, frames) << c.name;
    EXPECT_GT(stats.congestion.target_bitrate, 0u);
    EXPECT_GT(stats.feedback.packets_reported_received, 0u) << "the peer's feedback did not reach the sender";
    EXPECT_GT(stats.congestion.pacing_bitrate, stats.congestion.target_bitrate);
    EXPECT_GT(heard.load(), 0u) << "the hook did not hear the target";
    EXPECT_EQ(rx->get_stats().congestion.target_bitrate, 0u) << "a stream without the flag has no target";

    s->destroy_stream(tx);
    s->destroy_stream(rx);
    ctx.destroy_session(s);
}

INSTANTIATE_TEST_SUITE_P(
    cc, cc_stream,
    ::testing::Values(format_case{"generic_fragmented", RTP_FORMAT_GENERIC, RCE_FRAGMENT_GENERIC, 20000},
                      format_case{"generic_single", RTP_FORMAT_GENERIC, 0, 1000},
                      format_case{"h264", RTP_FORMAT_H264, 0, 30000}, format_case{"h265", RTP_FORMAT_H265, 0, 30000},
                      format_case{"h266", RTP_FORMAT_H266, 0, 30000}),
    [](const ::testing::TestParamInfo<format_case> &info) { return std::string(info.param.name); });
