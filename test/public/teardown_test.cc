// SPDX-License-Identifier: BSD-2-Clause
// Streams torn down while datagrams keep coming: a receive hook slower than the traffic keeps the
// ring full, and the teardown must still return promptly, in every way the reception threads can
// serve the port, dropping what the ring still holds for the stream rather than handing it to the
// hook. UDP ports 31000-31099.

#include <quorix/quorix.hh>

#include "serving_modes.hh"
#include "sprayer.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t FLOOD_PORT = 31000;
constexpr uint16_t CHURN_PORT = 31010; // and the next CHURN_PORTS even ports
constexpr int CHURN_PORTS = 8;

struct hook_state {
    std::atomic<uint64_t> calls{0};
    int delay_ms = 0;
};

void counting_hook(void *arg, quorix::frame::rtp_frame *frame)
{
    auto *state = static_cast<hook_state *>(arg);
    if (state->delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(state->delay_ms));
    ++state->calls;
    quorix::frame::dealloc_frame(frame);
}

// Runs f on a thread of its own; false when it has not returned within limit. It is waited for
// either way, once unblock (which ends the traffic) has run.
template <typename F, typename U> bool returns_within(std::chrono::seconds limit, F f, U unblock)
{
    auto done = std::async(std::launch::async, f);
    bool in_time = done.wait_for(limit) == std::future_status::ready;
    unblock();
    done.get();
    return in_time;
}

bool wait_for_calls(const hook_state &state, uint64_t calls, const std::atomic<bool> &give_up = false)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (state.calls < calls && !give_up && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return state.calls >= calls;
}

using loopback::serving_mode;

class teardown_under_flood : public ::testing::TestWithParam<serving_mode> {};

// A 3 ms hook against 3000 datagrams a second: the ring never empties.
TEST_P(teardown_under_flood, destroy_returns_and_drops_the_backlog)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    ASSERT_NE(s, nullptr);
    quorix::media_stream *rx = s->create_stream(FLOOD_PORT, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY);
    ASSERT_NE(rx, nullptr);
    ASSERT_EQ(loopback::apply(rx, GetParam()), RTP_OK);
    hook_state state;
    state.delay_ms = 3;
    ASSERT_EQ(rx->install_receive_hook(&state, counting_hook), RTP_OK);

    loopback::sprayer flood({FLOOD_PORT}, 3000);
    ASSERT_TRUE(wait_for_calls(state, 100)) << state.calls;

    uint64_t calls_before = 0;
    auto started = std::chrono::steady_clock::now();
    bool in_time = returns_within(
        std::chrono::seconds(20),
        [&] {
            calls_before = state.calls;
            EXPECT_EQ(ctx.destroy_session(s), RTP_OK);
        },
        [&] { flood.stop(); });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s: destroy_session took %.3f s\n", GetParam().name, seconds);
    EXPECT_TRUE(in_time) << "destroy_session waited for the flood to stop";
    // Pushed through the hook, the ring's thousands of datagrams would take seconds; the teardown
    // lets through no more than the datagrams already in the chain.
    EXPECT_LE(state.calls - calls_before, 20u);
}

INSTANTIATE_TEST_SUITE_P(modes, teardown_under_flood, loopback::serving_modes(), loopback::serving_mode_name);

// Streams made and destroyed one after another on ports a sprayer floods, every 7th with a 3 ms
// hook, a few alive at a time; with shared threads, too, where all ports wait on one pair.
TEST(teardown_churn, streams_come_and_go_under_a_flood)
{
    std::vector<uint16_t> ports;
    for (int i = 0; i < CHURN_PORTS; ++i)
        ports.push_back(static_cast<uint16_t>(CHURN_PORT + 2 * i));

    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared threads" : "own threads");
        loopback::sprayer flood(ports, 3000 * CHURN_PORTS);
        quorix::context ctx;
        quorix::session *s = ctx.create_session("127.0.0.1");
        ASSERT_NE(s, nullptr);
        constexpr int STREAMS = 40;
        constexpr int ALIVE = 3;
        std::vector<hook_state> states(STREAMS);
        std::atomic<bool> give_up{false};
        bool in_time = returns_within(
            std::chrono::seconds(60),
            [&] {
                std::vector<quorix::media_stream *> alive(STREAMS, nullptr);
                for (int i = 0; i < STREAMS && !give_up; ++i) {
                    states[i].delay_ms = i % 7 == 0 ? 3 : 0;
                    alive[i] = s->create_stream(ports[i % CHURN_PORTS], RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY);
                    ASSERT_NE(alive[i], nullptr) << i;
                    if (shared) {
                        ASSERT_EQ(alive[i]->configure_ctx(RCC_SHARED_THREADS, 1), RTP_OK);
                    }
                    ASSERT_EQ(alive[i]->install_receive_hook(&states[i], counting_hook), RTP_OK);
                    EXPECT_TRUE(wait_for_calls(states[i], 1, give_up) || give_up) << i;
                    if (i >= ALIVE - 1) {
                        EXPECT_EQ(s->destroy_stream(alive[i - ALIVE + 1]), RTP_OK);
                        alive[i - ALIVE + 1] = nullptr;
                    }
                }
                for (auto *stream : alive) {
                    if (stream) {
                        EXPECT_EQ(s->destroy_stream(stream), RTP_OK);
                    }
                }
            },
            [&] {
                give_up = true;
                flood.stop();
            });
        EXPECT_TRUE(in_time) << "the churn waited for the flood to stop";
        ctx.destroy_session(s);
    }
}

} // namespace
