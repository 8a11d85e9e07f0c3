// SPDX-License-Identifier: BSD-2-Clause
// A receiver overloaded for a while (a slow hook, a small ring, a sender at full speed) recovers
// completely once the overload ends: a stream well within its rate loses nothing afterwards,
// in every way the reception threads can serve the port. UDP ports 31100-31109.

#include <quorix/quorix.hh>

#include "loopback.hh"
#include "serving_modes.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t PORT = 31100;
constexpr uint16_t FLOOD = 20000; // frames sent at full speed
constexpr uint16_t PACED = 2000;  // then one a millisecond

struct receiver {
    std::atomic<int> delay_ms{3};
    std::atomic<uint64_t> calls{0};
    std::mutex m;
    std::set<uint16_t> paced_seen;

    static void hook(void *arg, quorix::frame::rtp_frame *frame)
    {
        auto *r = static_cast<receiver *>(arg);
        if (int d = r->delay_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(d));
        if (frame->header.seq >= FLOOD) {
            std::lock_guard<std::mutex> l(r->m);
            r->paced_seen.insert(frame->header.seq);
        }
        ++r->calls;
        quorix::frame::dealloc_frame(frame);
    }
    size_t paced()
    {
        std::lock_guard<std::mutex> l(m);
        return paced_seen.size();
    }
};

using loopback::serving_mode;

class after_overload : public ::testing::TestWithParam<serving_mode> {};

TEST_P(after_overload, paced_stream_loses_nothing)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    ASSERT_NE(s, nullptr);
    quorix::media_stream *rx = s->create_stream(PORT, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY);
    ASSERT_NE(rx, nullptr);
    ASSERT_EQ(rx->configure_ctx(RCC_RING_BUFFER_SIZE, 256 * 1024), RTP_OK);
    ASSERT_EQ(loopback::apply(rx, GetParam()), RTP_OK);
    receiver r;
    ASSERT_EQ(rx->install_receive_hook(&r, receiver::hook), RTP_OK);

    loopback::udp peer;
    std::vector<uint8_t> payload(1000, 0x3c);
    for (uint16_t seq = 0; seq < FLOOD; ++seq)
        peer.send_to("127.0.0.1", PORT, loopback::rtp_packet(0x1234, seq, seq, payload, true));
    // The hook speeds up and the backlog drains: nothing more for 200 ms.
    r.delay_ms = 0;
    for (uint64_t last = ~uint64_t{0}; r.calls != last;) {
        last = r.calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    auto start = std::chrono::steady_clock::now();
    for (uint16_t i = 0; i < PACED; ++i) {
        uint16_t seq = static_cast<uint16_t>(FLOOD + i);
        peer.send_to("127.0.0.1", PORT, loopback::rtp_packet(0x1234, seq, seq, payload, true));
        std::this_thread::sleep_until(start + std::chrono::milliseconds(i + 1));
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (r.paced() < PACED && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(r.paced(), PACED);
    ctx.destroy_session(s);
}

INSTANTIATE_TEST_SUITE_P(modes, after_overload, loopback::serving_modes(), loopback::serving_mode_name);

} // namespace
