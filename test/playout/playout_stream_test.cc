// SPDX-License-Identifier: BSD-2-Clause
// The playout buffer on a receiving stream: datagrams written by hand reach a stream out of order
// or with gaps, and the frames pulled show the order, the deadline thread and the access units.

#include "public/loopback.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Feeds a receive-only stream with RTP datagrams built by hand and compares the payloads pulled
// from it with a list. Each table row gives the settings, the datagrams in arrival order and the
// frames due; PullsInOrder applies the settings before the first datagram goes out, sends the lot,
// then pulls. The settings test changes the delay while a frame is held. Both tests receive on the
// same port, so each destroys its session before it ends.
constexpr uint16_t RECV_PORT = 31740;
constexpr uint16_t SEND_PORT = 31742;

// Position in the list is the arrival order, seq the order of the stream: 1, 3, 2 stands for a
// late packet and 1, 3 for a lost one.
struct wire_packet {
    uint16_t seq;
    uint32_t ts;
    bool marker;
    std::vector<uint8_t> payload;
    int pause_ms = 0; // before it is sent
};

struct stream_case {
    const char *name;
    rtp_format_t fmt;
    int flags;
    int delay_ms;
    std::vector<wire_packet> wire;
    std::vector<std::vector<uint8_t>> expected; // payloads pulled, in order
    uint64_t given_up;
    int max_delay_ms = 0; // RCC_PKT_MAX_DELAY when set
};

struct playout_stream : testing::TestWithParam<stream_case> {};

// Waits in slices of 20 ms, so the overall deadline is noticed soon after it passes; a null frame
// only means that nothing came in one slice. With want at 0 it returns at once.
std::vector<std::vector<uint8_t>> pull_all(quorix::media_stream *m, size_t want, int timeout_ms)
{
    std::vector<std::vector<uint8_t>> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
        quorix::frame::rtp_frame *f = m->pull_frame(20);
        if (!f)
            continue;
        // Copied before the frame is freed, as payload points into memory that goes with it.
        got.emplace_back(f->payload, f->payload + f->payload_len);
        (void)quorix::frame::dealloc_frame(f);
    }
    return got;
}

TEST_P(playout_stream, PullsInOrder)
{
    const stream_case &c = GetParam();
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *m = s->create_stream(RECV_PORT, SEND_PORT, c.fmt, c.flags | RCE_RECEIVE_ONLY);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->configure_ctx(RCC_REMOTE_SSRC, 0x1234), RTP_OK);
    ASSERT_EQ(m->configure_ctx(RCC_PLAYOUT_DELAY, c.delay_ms), RTP_OK);
    if (c.max_delay_ms) {
        ASSERT_EQ(m->configure_ctx(RCC_PKT_MAX_DELAY, c.max_delay_ms), RTP_OK);
    }

    loopback::udp out;
    for (const wire_packet &p : c.wire) {
        std::this_thread::sleep_for(std::chrono::milliseconds(p.pause_ms));
        ASSERT_TRUE(
            out.send_to("127.0.0.1", RECV_PORT,
                        loopback::rtp_packet(0x1234, p.seq, p.ts, p.payload, p.marker, static_cast<uint8_t>(c.fmt))));
        // Four datagrams take about 8 ms at this pace, far inside the 200 ms delay of the
        // reordered rows, so the late one still arrives in time to be put in its place.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Nothing follows the last datagram: a frame waiting for a gap leaves by the deadline thread.
    EXPECT_EQ(pull_all(m, c.expected.size(), 3000), c.expected);
    EXPECT_EQ(m->get_stats().playout.frames_given_up, c.given_up);
    ctx.destroy_session(s);
}

const std::vector<uint8_t> SLICE_A = {0x02, 0x01, 0xaa}; // H.265 TRAIL_R, layer 0, tid 1
const std::vector<uint8_t> SLICE_B = {0x02, 0x01, 0xbb};
const std::vector<uint8_t> SLICE_C = {0x02, 0x01, 0xcc};
// Payloads on the wire carry no start code; each NAL unit expected from the stream has this one in
// front, with or without access units.
const std::vector<uint8_t> SC = {0, 0, 0, 1};
// 0x62 >> 1 is 49, the H.265 fragmentation unit; in the third byte 0x80 marks the start, 0x40 the
// end, and the low bits hold type 1. Joined, the pair gives 02 01 aa ab.
const std::vector<uint8_t> FU_START_A = {0x62, 0x01, 0x81, 0xaa}; // fragments of a TRAIL_R
const std::vector<uint8_t> FU_END_A = {0x62, 0x01, 0x41, 0xab};

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// In the last row the second fragment comes 150 ms after the first, past the 50 ms lifetime but
// well within the 2000 ms delay, so the lifetime alone decides. Timestamp 10 then counts as one
// frame given up and only the unit of timestamp 20 comes out.
INSTANTIATE_TEST_SUITE_P(
    Cases, playout_stream,
    testing::Values(
        stream_case{"generic_reordered",
                    RTP_FORMAT_GENERIC,
                    0,
                    200,
                    {{1, 10, true, {1}}, {3, 30, true, {3}}, {2, 20, true, {2}}, {4, 40, true, {4}}},
                    {{1}, {2}, {3}, {4}},
                    0},
        stream_case{"generic_gap_given_up_by_the_deadline",
                    RTP_FORMAT_GENERIC,
                    0,
                    100,
                    {{1, 10, true, {1}}, {3, 30, true, {3}}},
                    {{1}, {3}},
                    1},
        stream_case{"no_delay_as_it_arrives",
                    RTP_FORMAT_GENERIC,
                    0,
                    0,
                    {{1, 10, true, {1}}, {3, 30, true, {3}}, {2, 20, true, {2}}},
                    {{1}, {3}, {2}},
                    0},
        stream_case{"h265_access_unit",
                    RTP_FORMAT_H265,
                    RCE_H26X_ACCESS_UNITS,
                    0,
                    {{1, 10, false, SLICE_A}, {2, 10, false, SLICE_B}, {3, 10, true, SLICE_C}, {4, 20, true, SLICE_A}},
                    {cat({SC, SLICE_A, SC, SLICE_B, SC, SLICE_C}), cat({SC, SLICE_A})},
                    0},
        stream_case{"h265_access_units_reordered",
                    RTP_FORMAT_H265,
                    RCE_H26X_ACCESS_UNITS,
                    200,
                    {{1, 10, false, SLICE_A}, {3, 20, true, SLICE_C}, {2, 10, true, SLICE_B}},
                    {cat({SC, SLICE_A, SC, SLICE_B}), cat({SC, SLICE_C})},
                    0},
        stream_case{"h265_nal_units_without_the_flag",
                    RTP_FORMAT_H265,
                    0,
                    0,
                    {{1, 10, false, SLICE_A}, {2, 10, true, SLICE_B}},
                    {cat({SC, SLICE_A}), cat({SC, SLICE_B})},
                    0},
        // The unit outlives the frame lifetime while its first NAL unit is being joined: the
        // collector gives it up once joined and refuses the rest, which all arrived.
        stream_case{
            "h265_access_unit_refused_after_its_lifetime",
            RTP_FORMAT_H265,
            RCE_H26X_ACCESS_UNITS,
            2000,
            {{1, 10, false, FU_START_A}, {2, 10, false, FU_END_A, 150}, {3, 10, true, SLICE_B}, {4, 20, true, SLICE_C}},
            {cat({SC, SLICE_C})},
            1,
            50}),
    [](const testing::TestParamInfo<stream_case> &i) { return i.param.name; });

// The delay may change on a running stream; turning it off hands out what it holds.
TEST(playout_stream_settings, DelayTurnedOffReleasesWhatIsHeld)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *m = s->create_stream(RECV_PORT, SEND_PORT, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->configure_ctx(RCC_REMOTE_SSRC, 0x1234), RTP_OK);
    // Five times longer than either pull below waits, so packet 3 cannot leave by its deadline and
    // pass the test by accident.
    ASSERT_EQ(m->configure_ctx(RCC_PLAYOUT_DELAY, 10000), RTP_OK);
    loopback::udp out;
    ASSERT_TRUE(out.send_to("127.0.0.1", RECV_PORT, loopback::rtp_packet(0x1234, 1, 10, {1}, true)));
    // Number 2 is never sent, so 3 stays behind the gap until the delay goes to 0.
    ASSERT_TRUE(out.send_to("127.0.0.1", RECV_PORT, loopback::rtp_packet(0x1234, 3, 30, {3}, true)));
    EXPECT_EQ(pull_all(m, 1, 2000), (std::vector<std::vector<uint8_t>>{{1}}));
    ASSERT_EQ(m->configure_ctx(RCC_PLAYOUT_DELAY, 0), RTP_OK);
    EXPECT_EQ(pull_all(m, 1, 2000), (std::vector<std::vector<uint8_t>>{{3}}));
    ctx.destroy_session(s);
}

} // namespace
