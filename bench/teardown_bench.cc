// SPDX-License-Identifier: BSD-2-Clause
// How long tearing a receiving stream down takes while datagrams keep coming: a receive-only stream
// whose hook takes 3 ms, fed 3000 datagrams a second on loopback, destroyed during the flood, in each
// way the reception threads can serve its port; the same stream torn down without traffic as the
// reference; and a churn of streams made and destroyed one after another on flooded ports, every
// 7th with the slow hook. The flood stops after a limit, so a teardown that waits for the traffic
// to end shows as taking about that long.
//
// Usage: teardown_bench [flood limit in seconds, default 10] [churn streams, default 200]

#include <quorix/quorix.hh>

#include "../test/public/sprayer.hh"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t kPort = 31200;
constexpr uint16_t kChurnPort = 31210; // and the next kChurnPorts even ports
constexpr int kChurnPorts = 8;

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point start)
{
    return std::chrono::duration<double>(steady::now() - start).count();
}

struct hook_state {
    std::atomic<uint64_t> calls{0};
    int delay_ms = 0;
};

void hook(void *arg, quorix::frame::rtp_frame *frame)
{
    auto *state = static_cast<hook_state *>(arg);
    if (state->delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(state->delay_ms));
    ++state->calls;
    quorix::frame::dealloc_frame(frame);
}

void wait_for_calls(const hook_state &state, uint64_t calls, const std::atomic<bool> *flood_over = nullptr)
{
    auto end = steady::now() + std::chrono::seconds(10);
    while (state.calls < calls && !(flood_over && *flood_over) && steady::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Seconds destroy_session took; the flood, if any, ends after limit seconds of the teardown.
double destroy_time(int key, ssize_t value, bool flood, int limit)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *rx = s ? s->create_stream(kPort, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY) : nullptr;
    if (!rx) {
        std::fprintf(stderr, "stream creation failed\n");
        std::exit(1);
    }
    if (key)
        rx->configure_ctx(key, value);
    hook_state state;
    state.delay_ms = 3;
    rx->install_receive_hook(&state, hook);

    std::unique_ptr<loopback::sprayer> spray;
    if (flood) {
        spray = std::make_unique<loopback::sprayer>(std::vector<uint16_t>{kPort}, 3000);
        wait_for_calls(state, 100);
    } else {
        loopback::udp peer;
        for (uint16_t i = 0; i < 10; ++i)
            peer.send_to("127.0.0.1", kPort, loopback::rtp_packet(0x1234, i, i, std::vector<uint8_t>(100), true));
        wait_for_calls(state, 10);
    }
    auto start = steady::now();
    auto done = std::async(std::launch::async, [&] { ctx.destroy_session(s); });
    if (spray) {
        done.wait_for(std::chrono::seconds(limit));
        spray->stop();
    }
    done.get();
    return seconds_since(start);
}

// Seconds for streams streams made and destroyed one after another (three alive at a time) on
// ports a sprayer floods, every 7th with a 3 ms hook; the flood ends after limit seconds.
double churn_time(int streams, int limit)
{
    std::vector<uint16_t> ports;
    for (int i = 0; i < kChurnPorts; ++i)
        ports.push_back(static_cast<uint16_t>(kChurnPort + 2 * i));
    loopback::sprayer spray(ports, 3000 * kChurnPorts);
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    std::vector<hook_state> states(static_cast<size_t>(streams));
    std::atomic<bool> flood_over{false};
    auto start = steady::now();
    auto done = std::async(std::launch::async, [&] {
        std::vector<quorix::media_stream *> alive(static_cast<size_t>(streams), nullptr);
        for (int i = 0; i < streams; ++i) {
            states[i].delay_ms = i % 7 == 0 ? 3 : 0;
            alive[i] = s->create_stream(ports[i % kChurnPorts], RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY);
            if (!alive[i])
                continue;
            alive[i]->install_receive_hook(&states[i], hook);
            wait_for_calls(states[i], 1, &flood_over);
            if (i >= 2 && alive[i - 2]) {
                s->destroy_stream(alive[i - 2]);
                alive[i - 2] = nullptr;
            }
        }
        for (auto *stream : alive) {
            if (stream)
                s->destroy_stream(stream);
        }
    });
    done.wait_for(std::chrono::seconds(limit));
    flood_over = true;
    spray.stop();
    done.get();
    double took = seconds_since(start);
    ctx.destroy_session(s);
    return took;
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int limit = argc > 1 ? std::atoi(argv[1]) : 10;
    int streams = argc > 2 ? std::atoi(argv[2]) : 200;
    struct mode {
        const char *name;
        int key;
        ssize_t value;
    };
    const mode modes[] = {{"default", 0, 0},
                          {"shared threads", RCC_SHARED_THREADS, 1},
                          {"normal scheduling", RCC_REALTIME_SCHEDULING, 0},
                          {"busy poll", RCC_BUSY_POLL, 200},
                          {"inline", RCC_INLINE_PROCESSING, 1}};
    double quiet = destroy_time(0, 0, false, limit);
    std::printf("teardown without traffic: %.4f s (the reference)\n", quiet);
    for (const mode &m : modes) {
        double t = destroy_time(m.key, m.value, true, limit);
        std::printf("destroy under a 3000/s flood, 3 ms hook, %-17s: %7.3f s (%.0fx the reference)%s\n", m.name, t,
                    t / quiet, t >= limit ? ", waited for the flood to stop" : "");
    }
    double churn = churn_time(streams, limit);
    std::printf("churn of %d streams under a flood: %.3f s%s\n", streams, churn,
                churn >= limit ? ", waited for the flood to stop" : "");
    return 0;
}
