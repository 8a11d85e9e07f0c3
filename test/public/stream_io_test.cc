// SPDX-License-Identifier: BSD-2-Clause
// Frames between two streams on loopback: every format over IPv4 and IPv6, hooks, remote-SSRC
// filtering, port sharing and the push variants. UDP ports 24200-24399.

#include "loopback.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t PORT_BASE = 24200;
constexpr int WAIT_MS = 3000;

using quorix::frame::rtp_frame;

std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

std::vector<uint8_t> payload_of(rtp_frame *f)
{
    return std::vector<uint8_t>(f->payload, f->payload + f->payload_len);
}

struct format_case {
    const char *name;
    rtp_format_t fmt;
    std::vector<uint8_t> nal_header; // first bytes of the unit; empty for generic frames
};

const format_case formats[] = {
    {"generic", RTP_FORMAT_GENERIC, {}},     {"h264", RTP_FORMAT_H264, {0x65}},
    {"h265", RTP_FORMAT_H265, {0x26, 0x01}}, {"h266", RTP_FORMAT_H266, {0x00, 0x41}},
    {"v3c", RTP_FORMAT_ATLAS, {0x40, 0x01}},
};

// A pair of streams, each in its own context, sender toward the receiver's port.
struct link {
    quorix::context tx_ctx;
    quorix::context rx_ctx;
    quorix::session *tx_session = nullptr;
    quorix::session *rx_session = nullptr;
    quorix::media_stream *tx = nullptr;
    quorix::media_stream *rx = nullptr;

    link(const std::string &address, uint16_t port, rtp_format_t fmt, int tx_flags, int rx_flags)
    {
        tx_session = tx_ctx.create_session(address);
        rx_session = rx_ctx.create_session(address);
        if (tx_session && rx_session) {
            rx = rx_session->create_stream(port, fmt, RCE_RECEIVE_ONLY | rx_flags);
            tx = tx_session->create_stream(port, fmt, RCE_SEND_ONLY | tx_flags);
        }
    }
    ~link()
    {
        tx_ctx.destroy_session(tx_session);
        rx_ctx.destroy_session(rx_session);
    }
};

class frame_exchange : public ::testing::TestWithParam<std::tuple<format_case, bool>> {};

TEST_P(frame_exchange, frames_arrive_whole)
{
    const format_case &fc = std::get<0>(GetParam());
    const bool ipv6 = std::get<1>(GetParam());
    const uint16_t port = static_cast<uint16_t>(PORT_BASE + 10 * (fc.fmt == 0 ? 0 : fc.fmt - 105) + (ipv6 ? 5 : 0));
    const bool video = fc.fmt != RTP_FORMAT_GENERIC;

    // Video units go without start code both ways, so the bytes must come back unchanged; generic
    // frames above the payload size need fragmentation on both ends.
    int tx_flags = video ? 0 : RCE_FRAGMENT_GENERIC;
    int rx_flags = video ? RCE_NO_H26X_PREPEND_SC : RCE_FRAGMENT_GENERIC;
    link l(ipv6 ? "::1" : "127.0.0.1", port, fc.fmt, tx_flags, rx_flags);
    ASSERT_NE(l.rx, nullptr);
    ASSERT_NE(l.tx, nullptr);

    for (size_t size : {100u, 3000u, 20000u}) {
        std::vector<uint8_t> unit = fc.nal_header;
        std::vector<uint8_t> body = pattern(size, static_cast<uint8_t>(size));
        unit.insert(unit.end(), body.begin(), body.end());
        ASSERT_EQ(l.tx->push_frame(unit.data(), unit.size(), video ? RTP_NO_H26X_SCL : RTP_NO_FLAGS), RTP_OK);

        rtp_frame *f = l.rx->pull_frame(WAIT_MS);
        ASSERT_NE(f, nullptr) << size;
        EXPECT_EQ(payload_of(f), unit) << size;
        EXPECT_EQ(f->header.ssrc, l.tx->get_ssrc());
        EXPECT_EQ(f->header.payload, fc.fmt);
        EXPECT_EQ(quorix::frame::dealloc_frame(f), RTP_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(stream_io_test, frame_exchange,
                         ::testing::Combine(::testing::ValuesIn(formats), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<format_case, bool>> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_ipv6" : "_ipv4");
                         });

TEST(stream_io_test, h265_access_unit_is_split_at_start_codes)
{
    const uint16_t port = PORT_BASE + 100;
    link l("127.0.0.1", port, RTP_FORMAT_H265, 0, 0);
    ASSERT_NE(l.rx, nullptr);
    ASSERT_NE(l.tx, nullptr);

    // VPS, SPS, PPS and an IDR slice, each behind a four-byte start code.
    std::vector<std::vector<uint8_t>> units = {
        {0x40, 0x01, 0x0c, 0x01}, {0x42, 0x01, 0x01, 0x01}, {0x44, 0x01, 0xc1, 0x72}, {0x26, 0x01}};
    std::vector<uint8_t> body = pattern(4000, 3);
    units.back().insert(units.back().end(), body.begin(), body.end());
    std::vector<uint8_t> au;
    for (auto &u : units) {
        au.insert(au.end(), {0, 0, 0, 1});
        au.insert(au.end(), u.begin(), u.end());
    }
    ASSERT_EQ(l.tx->push_frame(au.data(), au.size(), RTP_NO_FLAGS), RTP_OK);

    for (auto &u : units) {
        rtp_frame *f = l.rx->pull_frame(WAIT_MS);
        ASSERT_NE(f, nullptr);
        std::vector<uint8_t> expected = {0, 0, 0, 1};
        expected.insert(expected.end(), u.begin(), u.end());
        EXPECT_EQ(payload_of(f), expected);
        quorix::frame::dealloc_frame(f);
    }
}

struct hook_sink {
    std::mutex mtx;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint32_t> ssrcs;

    static void hook(void *arg, rtp_frame *f)
    {
        auto *self = static_cast<hook_sink *>(arg);
        {
            std::lock_guard<std::mutex> lock(self->mtx);
            self->frames.push_back(payload_of(f));
            self->ssrcs.push_back(f->header.ssrc);
        }
        self->cv.notify_all();
        quorix::frame::dealloc_frame(f);
    }

    bool wait_for(size_t count)
    {
        std::unique_lock<std::mutex> lock(mtx);
        return cv.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [&] { return frames.size() >= count; });
    }
};

TEST(stream_io_test, receive_hook_takes_frames_instead_of_the_queue)
{
    const uint16_t port = PORT_BASE + 110;
    hook_sink sink; // outlives the streams, whose threads call into it
    link l("127.0.0.1", port, RTP_FORMAT_GENERIC, 0, 0);
    ASSERT_NE(l.rx, nullptr);
    ASSERT_EQ(l.rx->install_receive_hook(&sink, hook_sink::hook), RTP_OK);

    for (uint8_t i = 0; i < 3; ++i) {
        std::vector<uint8_t> data = pattern(50 + i, i);
        ASSERT_EQ(l.tx->push_frame(data.data(), data.size(), RTP_NO_FLAGS), RTP_OK);
    }
    ASSERT_TRUE(sink.wait_for(3));
    for (uint8_t i = 0; i < 3; ++i)
        EXPECT_EQ(sink.frames[i], pattern(50 + i, i));
    EXPECT_EQ(l.rx->pull_frame(0), nullptr);
}

TEST(stream_io_test, remote_ssrc_filters_pulled_frames)
{
    const uint16_t port = PORT_BASE + 120;
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *rx = s->create_stream(port, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY);
    ASSERT_NE(rx, nullptr);
    ASSERT_EQ(rx->configure_ctx(RCC_REMOTE_SSRC, 0x1111), RTP_OK);

    loopback::udp peer;
    ASSERT_TRUE(peer.send_to("127.0.0.1", port, loopback::rtp_packet(0x1111, 1, 10, {1, 2, 3})));
    rtp_frame *f = rx->pull_frame(WAIT_MS);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->header.ssrc, 0x1111u);
    quorix::frame::dealloc_frame(f);

    // A frame of another source at the head of the queue is not handed out.
    ASSERT_TRUE(peer.send_to("127.0.0.1", port, loopback::rtp_packet(0x2222, 2, 20, {4, 5})));
    EXPECT_EQ(rx->pull_frame(500), nullptr);
    EXPECT_EQ(rx->pull_frame(0), nullptr);
    ctx.destroy_session(s);
}

// Setting only the own SSRC breaks "remote = own + 1", so from then on only the remote SSRC drawn
// at construction is pulled.
TEST(stream_io_test, own_ssrc_alone_makes_pull_filter_by_the_drawn_remote_ssrc)
{
    const uint16_t port = PORT_BASE + 150;
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *rx = s->create_stream(port, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY);
    ASSERT_NE(rx, nullptr);
    const uint32_t drawn = static_cast<uint32_t>(rx->get_configuration_value(RCC_REMOTE_SSRC));
    const uint32_t own = drawn - 1 == 0x4242 ? 0x4343 : 0x4242;
    const uint32_t other = drawn == 0x777 ? 0x778 : 0x777;
    ASSERT_EQ(rx->configure_ctx(RCC_SSRC, own), RTP_OK);
    EXPECT_EQ(static_cast<uint32_t>(rx->get_configuration_value(RCC_REMOTE_SSRC)), drawn);

    loopback::udp peer;
    ASSERT_TRUE(peer.send_to("127.0.0.1", port, loopback::rtp_packet(drawn, 1, 10, {1, 2})));
    rtp_frame *f = rx->pull_frame(WAIT_MS);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->header.ssrc, drawn);
    quorix::frame::dealloc_frame(f);

    ASSERT_TRUE(peer.send_to("127.0.0.1", port, loopback::rtp_packet(other, 2, 20, {3})));
    EXPECT_EQ(rx->pull_frame(500), nullptr);

    // The other source's frame was queued all along; naming it as the remote hands it out.
    ASSERT_EQ(rx->configure_ctx(RCC_REMOTE_SSRC, other), RTP_OK);
    f = rx->pull_frame(WAIT_MS);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->header.ssrc, other);
    quorix::frame::dealloc_frame(f);
    ctx.destroy_session(s);
}

// Stopping the reception threads, the RTCP reader and the keep-alive thread wakes each at once:
// destroying the stream returns even with the longest poll time-out.
TEST(stream_io_test, destroy_returns_whatever_the_poll_timeout)
{
    const uint16_t port = PORT_BASE + 170;
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *m = s->create_stream(port, port + 2, RTP_FORMAT_GENERIC, RCE_RTCP | RCE_HOLEPUNCH_KEEPALIVE);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->configure_ctx(RCC_POLL_TIMEOUT, INT_MAX), RTP_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // every thread is in its wait

    auto done = std::async(std::launch::async, [&] { return s->destroy_stream(m); });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "destroy_stream did not return";
        std::abort(); // the suite must not hang on it
    }
    EXPECT_EQ(done.get(), RTP_OK);
    ctx.destroy_session(s);
}

// Streams refused during set-up say why in rtp_errno: RTCP toward port 65535 (it would need 65536)
// and a secured stream whose key management is not available.
TEST(stream_io_test, refused_streams_set_rtp_errno)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    rtp_errno = RTP_OK;
    EXPECT_EQ(s->create_stream(PORT_BASE + 174, 65535, RTP_FORMAT_GENERIC, RCE_RTCP), nullptr);
    EXPECT_EQ(rtp_errno, RTP_INVALID_VALUE);

    // A secured stream refused during its set-up names a reason too (which one depends on the build).
    rtp_errno = RTP_OK;
    EXPECT_EQ(s->create_stream(PORT_BASE + 178, PORT_BASE + 180, RTP_FORMAT_GENERIC, RCE_SRTP | RCE_SRTP_KMNGMNT_ZRTP),
              nullptr);
    EXPECT_NE(rtp_errno, RTP_OK);
    ctx.destroy_session(s);
}

// With a remote SSRC chosen, a frame of another source that reaches the lone stream of the port
// neither blocks pull_frame nor stays queued.
TEST(stream_io_test, stray_ssrc_never_blocks_pulls)
{
    const uint16_t port = PORT_BASE + 176;
    quorix::context ctx;
    quorix::session *s = ctx.create_session("", "127.0.0.1");
    quorix::media_stream *rx = s->create_stream(port, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY);
    ASSERT_NE(rx, nullptr);
    ASSERT_EQ(rx->configure_ctx(RCC_REMOTE_SSRC, 0x22), RTP_OK);

    loopback::udp peer;
    ASSERT_TRUE(peer.send_to("127.0.0.1", port, loopback::rtp_packet(0x99, 1, 10, {1})));
    for (uint16_t i = 0; i < 20; ++i)
        ASSERT_TRUE(peer.send_to("127.0.0.1", port, loopback::rtp_packet(0x22, 100 + i, 20 + i, {2, 3})));
    for (int i = 0; i < 20; ++i) {
        rtp_frame *f = rx->pull_frame(WAIT_MS);
        ASSERT_NE(f, nullptr) << "frame " << i;
        EXPECT_EQ(f->header.ssrc, 0x22u);
        quorix::frame::dealloc_frame(f);
    }
    EXPECT_EQ(rx->pull_frame(50), nullptr);
    ctx.destroy_session(s);
}

// One packet that completes two fragmented generic frames (the second waited for the first's
// marker to know where it starts) hands both to the application.
TEST(stream_io_test, packet_completing_two_generic_frames_delivers_both)
{
    const uint16_t port = PORT_BASE + 184;
    quorix::context ctx;
    quorix::session *s = ctx.create_session("", "127.0.0.1");
    quorix::media_stream *rx = s->create_stream(port, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY | RCE_FRAGMENT_GENERIC);
    ASSERT_NE(rx, nullptr);

    loopback::udp peer;
    const struct {
        uint16_t seq;
        uint8_t byte;
        bool marker;
    } order[] = {{40, 'a', false}, {41, 'b', false}, {43, 'd', false}, {44, 'e', true}, {42, 'c', true}};
    for (auto &p : order)
        ASSERT_TRUE(peer.send_to("127.0.0.1", port, loopback::rtp_packet(0x33, p.seq, 900, {p.byte}, p.marker)));

    std::vector<std::string> got;
    for (int i = 0; i < 2; ++i) {
        rtp_frame *f = rx->pull_frame(WAIT_MS);
        ASSERT_NE(f, nullptr) << "frame " << i;
        got.emplace_back(reinterpret_cast<char *>(f->payload), f->payload_len);
        quorix::frame::dealloc_frame(f);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"abc", "de"}));
    ctx.destroy_session(s);
}

// Keep-alives need a destination; without one the stream has no hole puncher to start or stop.
TEST(stream_io_test, keepalive_without_remote_address_still_receives)
{
    const uint16_t port = PORT_BASE + 160;
    quorix::context ctx;
    quorix::session *s = ctx.create_session("", "127.0.0.1");
    quorix::media_stream *rx = s->create_stream(port, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY | RCE_HOLEPUNCH_KEEPALIVE);
    ASSERT_NE(rx, nullptr);

    loopback::udp peer;
    ASSERT_TRUE(peer.send_to("127.0.0.1", port, loopback::rtp_packet(0x99, 1, 10, {7, 8, 9})));
    rtp_frame *f = rx->pull_frame(WAIT_MS);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(payload_of(f), (std::vector<uint8_t>{7, 8, 9}));
    quorix::frame::dealloc_frame(f);
    EXPECT_EQ(s->destroy_stream(rx), RTP_OK);
    EXPECT_TRUE(loopback::port_free(port));
    ctx.destroy_session(s);
}

TEST(stream_io_test, streams_on_one_port_share_it_and_survive_each_other)
{
    const uint16_t port = PORT_BASE + 130;
    quorix::context ctx;
    quorix::session *s1 = ctx.create_session("127.0.0.1");
    quorix::session *s2 = ctx.create_session("127.0.0.1");
    quorix::media_stream *a = s1->create_stream(port, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY);
    quorix::media_stream *b = s2->create_stream(port, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(a->configure_ctx(RCC_REMOTE_SSRC, 0xA), RTP_OK);
    ASSERT_EQ(b->configure_ctx(RCC_REMOTE_SSRC, 0xB), RTP_OK);
    // The port's other stream already listens for 0xA: refused, and b keeps 0xB.
    EXPECT_EQ(b->configure_ctx(RCC_REMOTE_SSRC, 0xA), RTP_SSRC_COLLISION);
    EXPECT_EQ(b->get_configuration_value(RCC_REMOTE_SSRC), 0xB);
    hook_sink sink_a, sink_b;
    ASSERT_EQ(a->install_receive_hook(&sink_a, hook_sink::hook), RTP_OK);
    ASSERT_EQ(b->install_receive_hook(&sink_b, hook_sink::hook), RTP_OK);

    // One socket serves both: datagrams are told apart by SSRC, unknown sources are dropped.
    loopback::udp peer;
    ASSERT_TRUE(peer.send_to("127.0.0.1", port, loopback::rtp_packet(0xC, 1, 1, {0xCC})));
    ASSERT_TRUE(peer.send_to("127.0.0.1", port, loopback::rtp_packet(0xA, 1, 1, {0xAA})));
    ASSERT_TRUE(peer.send_to("127.0.0.1", port, loopback::rtp_packet(0xB, 1, 1, {0xBB})));
    ASSERT_TRUE(sink_a.wait_for(1));
    ASSERT_TRUE(sink_b.wait_for(1));
    EXPECT_EQ(sink_a.ssrcs, std::vector<uint32_t>{0xA});
    EXPECT_EQ(sink_b.ssrcs, std::vector<uint32_t>{0xB});

    EXPECT_EQ(s1->destroy_stream(a), RTP_OK);
    EXPECT_FALSE(loopback::port_free(port));
    ASSERT_TRUE(peer.send_to("127.0.0.1", port, loopback::rtp_packet(0xB, 2, 2, {0xBC})));
    ASSERT_TRUE(sink_b.wait_for(2));
    EXPECT_EQ(sink_b.frames[1], std::vector<uint8_t>{0xBC});

    EXPECT_EQ(s2->destroy_stream(b), RTP_OK);
    EXPECT_TRUE(loopback::port_free(port));
    ctx.destroy_session(s1);
    ctx.destroy_session(s2);
}

TEST(stream_io_test, push_variants_on_the_wire)
{
    const uint16_t port = PORT_BASE + 140;
    loopback::udp peer;
    ASSERT_TRUE(peer.bind_any(port));
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *tx = s->create_stream(port, RTP_FORMAT_GENERIC, RCE_SEND_ONLY);
    ASSERT_NE(tx, nullptr);
    std::vector<uint8_t> data = pattern(64, 1);

    auto next = [&] {
        std::vector<uint8_t> d = peer.receive(WAIT_MS);
        EXPECT_GE(d.size(), 12u);
        d.resize(std::max<size_t>(d.size(), 12));
        return d;
    };
    auto owned = [&] {
        std::unique_ptr<uint8_t[]> p(new uint8_t[data.size()]);
        std::memcpy(p.get(), data.data(), data.size());
        return p;
    };
    auto body = [](const std::vector<uint8_t> &d) { return std::vector<uint8_t>(d.begin() + 12, d.end()); };

    ASSERT_EQ(tx->push_frame(data.data(), data.size(), 1234u, RTP_NO_FLAGS), RTP_OK);
    std::vector<uint8_t> d = next();
    EXPECT_EQ(loopback::be32(&d[4]), 1234u);
    EXPECT_EQ(loopback::be32(&d[8]), tx->get_ssrc());

    // Without a timestamp the clock stamps the frame again; a copied buffer sends the same bytes.
    ASSERT_EQ(tx->push_frame(data.data(), data.size(), RTP_COPY), RTP_OK);
    d = next();
    EXPECT_NE(loopback::be32(&d[4]), 1234u);
    EXPECT_EQ(body(d), data);

    ASSERT_EQ(tx->push_frame(data.data(), data.size(), 77u, uint64_t(1) << 40, RTP_NO_FLAGS), RTP_OK);
    EXPECT_EQ(loopback::be32(&next()[4]), 77u);
    // Bytes the caller holds as const go through the same calls.
    const std::vector<uint8_t> &frozen = data;
    ASSERT_EQ(tx->push_frame(frozen.data(), frozen.size(), RTP_NO_FLAGS), RTP_OK);
    EXPECT_EQ(body(next()), data);
    ASSERT_EQ(tx->push_frame(frozen.data(), frozen.size(), 55u, uint64_t(1) << 40, RTP_NO_FLAGS), RTP_OK);
    EXPECT_EQ(loopback::be32(&next()[4]), 55u);
    // RTP_COPY with an owned buffer is only a logged mistake; the frame still goes out.
    ASSERT_EQ(tx->push_frame(owned(), data.size(), RTP_COPY), RTP_OK);
    EXPECT_EQ(body(next()), data);
    ASSERT_EQ(tx->push_frame(owned(), data.size(), 88u, RTP_NO_FLAGS), RTP_OK);
    EXPECT_EQ(loopback::be32(&next()[4]), 88u);
    ASSERT_EQ(tx->push_frame(owned(), data.size(), 99u, uint64_t(1) << 40, RTP_NO_FLAGS), RTP_OK);
    EXPECT_EQ(loopback::be32(&next()[4]), 99u);

    // The own SSRC and payload type follow their keys.
    ASSERT_EQ(tx->configure_ctx(RCC_SSRC, 0x5151), RTP_OK);
    ASSERT_EQ(tx->configure_ctx(RCC_DYN_PAYLOAD_TYPE, 101), RTP_OK);
    ASSERT_EQ(tx->push_frame(data.data(), data.size(), RTP_NO_FLAGS), RTP_OK);
    d = next();
    EXPECT_EQ(loopback::be32(&d[8]), 0x5151u);
    EXPECT_EQ(d[1] & 0x7f, 101);
    ctx.destroy_session(s);
}

// Several threads push into one stream: each frame leaves whole, its packets in one run of
// sequence numbers, so the receiver rebuilds every one of them.
TEST(stream_io_test, pushes_from_several_threads_leave_frame_by_frame)
{
    const uint16_t port = PORT_BASE + 190;
    link l("127.0.0.1", port, RTP_FORMAT_H265, 0, 0);
    ASSERT_NE(l.rx, nullptr);
    ASSERT_NE(l.tx, nullptr);

    constexpr int threads = 4, frames = 25;
    std::vector<std::thread> pushers;
    for (int t = 0; t < threads; ++t) {
        pushers.emplace_back([&l, t] {
            for (int i = 0; i < frames; ++i) {
                // Three fragments and a small unit: four packets, two transactions.
                std::vector<uint8_t> f = {0, 0, 0, 1, 0x26, 0x01};
                std::vector<uint8_t> body = pattern(3000, static_cast<uint8_t>(t * 31 + i));
                std::replace(body.begin(), body.end(), uint8_t(0), uint8_t(1));
                f.insert(f.end(), body.begin(), body.end());
                f.insert(f.end(), {0, 0, 1, 0x02, 0x01, static_cast<uint8_t>(t + 1), static_cast<uint8_t>(i + 1)});
                EXPECT_EQ(l.tx->push_frame(f.data(), f.size(), RTP_NO_FLAGS), RTP_OK);
            }
        });
    }
    for (auto &p : pushers)
        p.join();

    size_t whole = 0, small = 0;
    while (rtp_frame *f = l.rx->pull_frame(WAIT_MS)) {
        if (f->payload_len == 4 + 2 + 3000)
            ++whole;
        else if (f->payload_len == 4 + 4)
            ++small;
        else
            ADD_FAILURE() << "a unit of " << f->payload_len << " bytes";
        quorix::frame::dealloc_frame(f);
        if (whole + small == 2u * threads * frames)
            break;
    }
    EXPECT_EQ(whole, size_t(threads * frames));
    EXPECT_EQ(small, size_t(threads * frames));
}

// A send-only stream binds nothing: pulling says so at once instead of waiting forever.
TEST(stream_io_test, pull_from_a_send_only_stream_is_refused)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *tx = s->create_stream(PORT_BASE + 196, RTP_FORMAT_GENERIC, RCE_SEND_ONLY);
    ASSERT_NE(tx, nullptr);
    testing::internal::CaptureStderr();
    rtp_errno = RTP_OK;
    EXPECT_EQ(tx->pull_frame(size_t(50)), nullptr);
    EXPECT_EQ(rtp_errno, RTP_INVALID_VALUE);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("RCE_SEND_ONLY"), std::string::npos);
    ASSERT_EQ(rtp_errno, RTP_INVALID_VALUE); // the call without a timeout would block otherwise
    rtp_errno = RTP_OK;
    EXPECT_EQ(tx->pull_frame(), nullptr);
    EXPECT_EQ(rtp_errno, RTP_INVALID_VALUE);

    // A receiver with nothing to give says it waited in vain.
    quorix::media_stream *rx = s->create_stream(PORT_BASE + 198, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY);
    ASSERT_NE(rx, nullptr);
    rtp_errno = RTP_OK;
    EXPECT_EQ(rx->pull_frame(size_t(10)), nullptr);
    EXPECT_EQ(rtp_errno, RTP_TIMEOUT);
    ctx.destroy_session(s);
}

} // namespace

// Receive streams of one context on ports of their own, on shared reception threads: each still
// pulls exactly its own frames, whether it joined before or after its first frame, and one leaving
// stops nothing of the others.
TEST(stream_io_test, ports_on_shared_threads_keep_their_own_frames)
{
    constexpr uint16_t first_port = 29420;
    constexpr int streams = 4;
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    ASSERT_NE(s, nullptr);
    std::vector<quorix::media_stream *> rx;
    for (int i = 0; i < streams; ++i) {
        rx.push_back(s->create_stream(static_cast<uint16_t>(first_port + 2 * i), RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY));
        ASSERT_NE(rx.back(), nullptr);
    }
    loopback::udp peer;
    auto exchange = [&](int stream, uint16_t seq) {
        auto payload = pattern(50 + stream, static_cast<uint8_t>(seq));
        uint16_t port = static_cast<uint16_t>(first_port + 2 * stream);
        ASSERT_TRUE(peer.send_to("127.0.0.1", port, loopback::rtp_packet(0x100 + stream, seq, seq, payload)));
        rtp_frame *f = rx[stream]->pull_frame(WAIT_MS);
        ASSERT_NE(f, nullptr) << "stream " << stream << " seq " << seq;
        EXPECT_EQ(f->header.ssrc, static_cast<uint32_t>(0x100 + stream));
        EXPECT_EQ(payload_of(f), payload);
        quorix::frame::dealloc_frame(f);
    };

    // Half join before anything arrived, half once they have been receiving on their own.
    for (int i = 0; i < streams; i += 2)
        ASSERT_EQ(rx[i]->configure_ctx(RCC_SHARED_THREADS, 1), RTP_OK);
    for (int i = 0; i < streams; ++i)
        exchange(i, 1);
    for (int i = 1; i < streams; i += 2)
        ASSERT_EQ(rx[i]->configure_ctx(RCC_SHARED_THREADS, 1), RTP_OK);
    for (uint16_t seq = 2; seq < 6; ++seq)
        for (int i = 0; i < streams; ++i)
            exchange(i, seq);

    ASSERT_EQ(s->destroy_stream(rx[1]), RTP_OK);
    ASSERT_EQ(rx[2]->configure_ctx(RCC_SHARED_THREADS, 0), RTP_OK);
    for (int i : {0, 2, 3})
        exchange(i, 6);
    ctx.destroy_session(s);
}
