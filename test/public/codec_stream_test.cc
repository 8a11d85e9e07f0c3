// SPDX-License-Identifier: BSD-2-Clause
// VP8, VP9, AV1 and Opus between two streams over loopback: frames out as they went in, the
// session description's rtpmap line, and malformed packets counted in the stream's figures. UDP
// ports 32600-32651.

#include "loopback.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Pushes frames of four codecs into a send-only stream, pulls them from a receive-only stream of
// the same session and expects the same bytes in the same order. A second test skips the sender
// and puts one malformed payload per format on the wire, expecting no frame and one refusal. Every
// row has its own context and ports, so counters start at zero and rows do not meet.
bytes pattern(size_t n, uint8_t seed)
{
    // 13 is odd, so the bytes run through all 256 values before they repeat; seed 1 begins 1, 14,
    // 27.
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct stream_case {
    const char *name;
    rtp_format_t fmt;
    // The sender's port; the receiver takes port + 2, so rows must lie further apart than that.
    uint16_t port;
    std::vector<bytes> frames;
    const char *rtpmap;
};

class codec_stream : public ::testing::TestWithParam<stream_case> {};

TEST_P(codec_stream, frames_arrive_exact_and_the_description_names_the_format)
{
    const stream_case &c = GetParam();
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *a = s->create_stream(c.port, c.port + 2, c.fmt, RCE_SEND_ONLY);
    quorix::media_stream *b = s->create_stream(c.port + 2, c.port, c.fmt, RCE_RECEIVE_ONLY);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    std::string sdp;
    ASSERT_EQ(a->write_sdp(sdp), RTP_OK);
    EXPECT_NE(sdp.find(c.rtpmap), std::string::npos) << sdp;

    // All frames go out before the first pull, so the receiver has to keep them in order until
    // they are asked for.
    for (const bytes &f : c.frames)
        ASSERT_EQ(a->push_frame(f.data(), f.size(), RTP_NO_FLAGS), RTP_OK);
    for (const bytes &f : c.frames) {
        quorix::frame::rtp_frame *got = b->pull_frame(2000);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(bytes(got->payload, got->payload + got->payload_len), f);
        quorix::frame::dealloc_frame(got);
    }
    ctx.destroy_session(s);
}

// Bit 0 of 0x10 is clear, which marks a VP8 key frame, and 9d 01 2a is its start code.
const bytes VP8_KEY = cat({{0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a}, pattern(9000, 1)});
const bytes VP9_KEY = cat({{0x82, 0x49, 0x83, 0x42}, pattern(6000, 2)});
// Temporal delimiter, sequence header, a key frame's frame OBU of 3000 bytes.
const bytes AV1_UNIT =
    cat({{0x12, 0x00, 0x0a, 0x05, 0x00, 0x00, 0x00, 0x0a, 0x0b, 0x32, 0xb8, 0x17}, pattern(3000, 3)});
// 0x12 0x00 is an empty temporal delimiter, 0x32 0x03 a frame OBU of three bytes. The match is
// exact, so the delimiter has to come out as well.
const bytes AV1_SMALL = {0x12, 0x00, 0x32, 0x03, 0x30, 0x21, 0x22};

INSTANTIATE_TEST_SUITE_P(
    codec_stream_test, codec_stream,
    ::testing::Values(stream_case{"vp8", RTP_FORMAT_VP8, 32600, {VP8_KEY, pattern(300, 9)}, "a=rtpmap:110 VP8/90000"},
                      stream_case{"vp9", RTP_FORMAT_VP9, 32610, {VP9_KEY, pattern(500, 8)}, "a=rtpmap:111 VP9/90000"},
                      stream_case{"av1", RTP_FORMAT_AV1, 32620, {AV1_UNIT, AV1_SMALL}, "a=rtpmap:112 AV1/90000"},
                      stream_case{"opus",
                                  RTP_FORMAT_OPUS,
                                  32630,
                                  {{0xfc, 0x01, 0x02}, {0xfc, 0x03, 0x04, 0x05}},
                                  "a=rtpmap:105 opus/48000/2"}),
    [](const ::testing::TestParamInfo<stream_case> &info) { return info.param.name; });

// Datagrams a stream's format refuses reach no application and are counted.
TEST(codec_stream_refusals, malformed_payloads_are_counted)
{
    // The first three payloads announce more than they hold. In the VP9 row 0xff promises 255
    // picture groups and one byte follows; in the AV1 row 0x30 >> 4 gives three elements, but the
    // bytes end after two of length 1.
    struct refusal {
        rtp_format_t fmt;
        uint16_t port;
        std::vector<uint8_t> payload;
    } rows[] = {
        {RTP_FORMAT_VP8, 32640, {0x90, 0xf0, 0x81}},             // extensions past the packet
        {RTP_FORMAT_VP9, 32642, {0x0e, 0x08, 0xff, 0x00}},       // picture groups past the packet
        {RTP_FORMAT_AV1, 32644, {0x30, 0x01, 0x30, 0x01, 0x30}}, // W = 3, two elements
        {RTP_FORMAT_OPUS, 32646, {}},                            // empty
    };
    for (const refusal &r : rows) {
        quorix::context ctx;
        quorix::session *s = ctx.create_session("127.0.0.1");
        quorix::media_stream *b = s->create_stream(r.port, r.port + 1, r.fmt, RCE_RECEIVE_ONLY);
        ASSERT_NE(b, nullptr);
        loopback::udp peer;
        std::vector<uint8_t> datagram = {0x80, 0x80 | 96, 0x00, 0x01, 0, 0, 0x10, 0, 0x12, 0x34, 0x56, 0x78};
        datagram.insert(datagram.end(), r.payload.begin(), r.payload.end());
        ASSERT_TRUE(peer.send_to("127.0.0.1", r.port, datagram));
        // The 300 ms wait also gives the datagram time to be handled before the counter is read.
        EXPECT_EQ(b->pull_frame(300), nullptr) << r.fmt;
        EXPECT_EQ(b->get_stats().payloads_refused, 1u) << r.fmt;
        ctx.destroy_session(s);
    }
}

} // namespace
