// SPDX-License-Identifier: BSD-2-Clause
// Soak: eight stream pairs on two shared ports push frames both ways as fast as they can for about
// forty seconds, RTCP on, receive hooks that stall now and then, while other threads keep creating
// and destroying streams (on the shared ports and on ports of their own). Nothing may crash, hang
// (the test ends by itself) or leak (the sanitizer build checks), and every delivered frame is
// exactly one its sender pushed. UDP ports 27400-27499.

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quorix::frame::rtp_frame;

constexpr uint16_t PORT_A = 27400;
constexpr uint16_t PORT_B = 27402;
constexpr uint16_t CHURN_PORTS = 27410;
constexpr int PAIRS = 8;
constexpr int CHURN_THREADS = 3;
constexpr auto SOAK_TIME = 40s;
constexpr int FLAGS = RCE_NO_H26X_PREPEND_SC | RCE_RTCP;

// Frame `index` of stream `id`: one H.265 unit (a trailing picture's NAL header), then id and index,
// then bytes that depend on them (consecutive bytes differ by 7, so no start code can appear). The
// H.265 format marks first and last fragments, so under loss a frame is whole or not delivered.
constexpr size_t HEAD = 2 + 8;
std::vector<uint8_t> make_frame(uint32_t id, uint32_t index)
{
    std::vector<uint8_t> f(HEAD + (index * 1237 + id * 101) % 12000);
    f[0] = 0x02;
    f[1] = 0x01;
    for (int i = 0; i < 4; ++i) {
        f[2 + i] = static_cast<uint8_t>(id >> (24 - 8 * i));
        f[6 + i] = static_cast<uint8_t>(index >> (24 - 8 * i));
    }
    for (size_t i = HEAD; i < f.size(); ++i)
        f[i] = static_cast<uint8_t>(index * 13 + id * 29 + i * 7);
    return f;
}

uint32_t be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// A receiving end: counts exact frames from the one sender it expects.
struct receiver {
    uint32_t expected_id = 0;
    std::atomic<uint64_t> good{0}, bad{0};

    static void hook(void *arg, rtp_frame *f)
    {
        auto *r = static_cast<receiver *>(arg);
        bool ok = f->payload_len >= HEAD && be32(f->payload + 2) == r->expected_id;
        if (ok) {
            std::vector<uint8_t> want = make_frame(r->expected_id, be32(f->payload + 6));
            ok = want.size() == f->payload_len && std::memcmp(want.data(), f->payload, want.size()) == 0;
        }
        ++(ok ? r->good : r->bad);

        // Now and then the application is slow.
        if ((r->good + r->bad) % 256 == 0)
            std::this_thread::sleep_for(20ms);
        quorix::frame::dealloc_frame(f);
    }
};

std::atomic<uint64_t> sender_reports{0};
void slow_report_hook(std::unique_ptr<quorix::frame::rtcp_sender_report>)
{
    if (++sender_reports % 2)
        std::this_thread::sleep_for(50ms);
}

struct pair_ends {
    quorix::media_stream *a = nullptr, *b = nullptr;
    receiver at_a, at_b;
};

uint32_t ssrc_a(int i)
{
    return 0x1000 + static_cast<uint32_t>(i);
}
uint32_t ssrc_b(int i)
{
    return 0x2000 + static_cast<uint32_t>(i);
}

quorix::media_stream *make_end(quorix::session *s, uint16_t local, uint16_t remote, uint32_t own, uint32_t peer,
                               receiver &r)
{
    quorix::media_stream *m = s->create_stream(local, remote, RTP_FORMAT_H265, FLAGS);
    if (!m || m->configure_ctx(RCC_SSRC, own) != RTP_OK || m->configure_ctx(RCC_REMOTE_SSRC, peer) != RTP_OK)
        return nullptr;
    r.expected_id = peer;
    m->install_receive_hook(&r, receiver::hook);
    return m;
}

// Streams come and go: on the shared ports (a flow gaining and losing handler sets under traffic)
// and on a port of the thread's own (flows and RTCP threads started and stopped).
void churn(quorix::context &ctx, int thread, std::chrono::steady_clock::time_point until,
           std::atomic<uint64_t> &failures, std::atomic<uint64_t> &cycles)
{
    quorix::session *s = ctx.create_session("127.0.0.1");
    if (!s) {
        ++failures;
        return;
    }
    const uint16_t own = static_cast<uint16_t>(CHURN_PORTS + 4 * thread);
    for (uint32_t n = 0; std::chrono::steady_clock::now() < until; ++n) {
        quorix::media_stream *m;
        if (n % 2) {
            m = s->create_stream(PORT_A, PORT_B, RTP_FORMAT_H265, FLAGS);
            if (m && m->configure_ctx(RCC_REMOTE_SSRC, 0x70000000 + thread * 0x100000 + n) != RTP_OK)
                ++failures;
        } else {
            m = s->create_stream(own, own + 2, RTP_FORMAT_H265, FLAGS);
        }
        if (!m || s->destroy_stream(m) != RTP_OK)
            ++failures;
        ++cycles;
    }
    ctx.destroy_session(s);
}

TEST(soak, shared_ports_under_full_load_with_stream_churn)
{
    quorix::context ctx_a, ctx_b;
    quorix::session *sa = ctx_a.create_session("127.0.0.1");
    quorix::session *sb = ctx_b.create_session("127.0.0.1");
    ASSERT_NE(sa, nullptr);
    ASSERT_NE(sb, nullptr);
    std::vector<pair_ends> pairs(PAIRS);
    for (int i = 0; i < PAIRS; ++i) {
        pairs[i].a = make_end(sa, PORT_A, PORT_B, ssrc_a(i), ssrc_b(i), pairs[i].at_a);
        pairs[i].b = make_end(sb, PORT_B, PORT_A, ssrc_b(i), ssrc_a(i), pairs[i].at_b);
        ASSERT_NE(pairs[i].a, nullptr) << i;
        ASSERT_NE(pairs[i].b, nullptr) << i;
    }
    ASSERT_NE(pairs[0].a->get_rtcp(), nullptr);
    std::function<void(std::unique_ptr<quorix::frame::rtcp_sender_report>)> report_hook = slow_report_hook;
    ASSERT_EQ(pairs[0].a->get_rtcp()->install_sender_hook(report_hook), RTP_OK);

    const auto until = std::chrono::steady_clock::now() + SOAK_TIME;
    std::atomic<uint64_t> failures{0}, pushed{0}, cycles{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < PAIRS; ++i) {
        threads.emplace_back([&, i] {
            for (uint32_t n = 0; std::chrono::steady_clock::now() < until; ++n) {
                bool from_a = n % 2 == 0;
                auto f = make_frame(from_a ? ssrc_a(i) : ssrc_b(i), n / 2);
                quorix::media_stream *m = from_a ? pairs[i].a : pairs[i].b;
                if (m->push_frame(f.data(), f.size(), RTP_NO_H26X_SCL) != RTP_OK)
                    ++failures;
                ++pushed;
            }
        });
    }
    for (int t = 0; t < CHURN_THREADS; ++t)
        threads.emplace_back(churn, std::ref(ctx_a), t, until, std::ref(failures), std::ref(cycles));
    for (auto &t : threads)
        t.join();

    std::this_thread::sleep_for(500ms); // the tail arrives
    ctx_a.destroy_session(sa);
    ctx_b.destroy_session(sb);

    uint64_t good = 0, bad = 0;
    for (int i = 0; i < PAIRS; ++i) {
        EXPECT_GT(pairs[i].at_a.good.load(), 0u) << "pair " << i;
        EXPECT_GT(pairs[i].at_b.good.load(), 0u) << "pair " << i;
        good += pairs[i].at_a.good + pairs[i].at_b.good;
        bad += pairs[i].at_a.bad + pairs[i].at_b.bad;
    }
    std::printf("soak: %llu frames pushed, %llu delivered exact, %llu bad, %llu streams created and destroyed, "
                "%llu sender reports\n",
                (unsigned long long)pushed.load(), (unsigned long long)good, (unsigned long long)bad,
                (unsigned long long)cycles.load(), (unsigned long long)sender_reports.load());
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_GT(cycles.load(), 0u);
}

} // namespace
