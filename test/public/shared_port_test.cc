// SPDX-License-Identifier: BSD-2-Clause
// Streams sharing one receiving port are each handled by their own enable flags, not by those of
// the stream that happened to start the port's reception: here the first stream does not
// reassemble generic fragments and the second does. UDP ports 27360-27369.

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr uint16_t PORT = 27360;
constexpr int WAIT_MS = 5000;

TEST(shared_port, each_stream_reassembles_by_its_own_flags)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    ASSERT_NE(s, nullptr);
    quorix::media_stream *plain = s->create_stream(PORT, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY);
    quorix::media_stream *fragmented =
        s->create_stream(PORT, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY | RCE_FRAGMENT_GENERIC);
    quorix::media_stream *tx = s->create_stream(PORT, RTP_FORMAT_GENERIC, RCE_SEND_ONLY | RCE_FRAGMENT_GENERIC);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(fragmented, nullptr);
    ASSERT_NE(tx, nullptr);
    ASSERT_EQ(plain->configure_ctx(RCC_REMOTE_SSRC, 0x111), RTP_OK);
    ASSERT_EQ(fragmented->configure_ctx(RCC_REMOTE_SSRC, 0x222), RTP_OK);
    ASSERT_EQ(tx->configure_ctx(RCC_SSRC, 0x222), RTP_OK);

    std::vector<uint8_t> frame(5000);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_EQ(tx->push_frame(frame.data(), frame.size(), RTP_NO_FLAGS), RTP_OK);

    quorix::frame::rtp_frame *f = fragmented->pull_frame(WAIT_MS);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->payload_len, frame.size()); // one fragment alone when the flags were not its own
    EXPECT_EQ(std::vector<uint8_t>(f->payload, f->payload + f->payload_len), frame);
    quorix::frame::dealloc_frame(f);
    ctx.destroy_session(s);
}

} // namespace
