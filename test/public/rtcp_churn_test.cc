// SPDX-License-Identifier: BSD-2-Clause
// Streams with RTCP and loss recovery created and destroyed by four threads while a hostile peer
// sprays their ports with RTP and RTCP of one SSRC: a record parsed while its source or its stream
// goes away must be freed either way (a sanitizer build reports any leak at exit). UDP ports
// 31200-31239.

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t PORT_BASE = 31200;
constexpr int THREADS = 4;
constexpr int CYCLES = 250;
constexpr uint32_t HOSTILE_SSRC = 0x5eed5eed;

uint16_t local_port(int thread)
{
    return static_cast<uint16_t>(PORT_BASE + 8 * thread);
}

void put32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        v.push_back(static_cast<uint8_t>(x >> shift));
}

// SR with one report block, SDES with a CNAME, APP: one record of each stored kind.
std::vector<uint8_t> hostile_compound()
{
    std::vector<uint8_t> c = {0x81, 200, 0x00, 0x0c};
    put32(c, HOSTILE_SSRC);
    for (uint32_t word : {0xe0000000u, 0u, 1000u, 10u, 1000u})
        put32(c, word);
    for (uint32_t word : {0x1u, 0u, 0u, 0u, 0u, 0u})
        put32(c, word);
    const std::vector<uint8_t> sdes = {0x81, 202, 0x00, 0x02, 0x5e, 0xed, 0x5e, 0xed, 1, 1, 'x', 0};
    c.insert(c.end(), sdes.begin(), sdes.end());
    const std::vector<uint8_t> app = {0x81, 204, 0x00, 0x02, 0x5e, 0xed, 0x5e, 0xed, 'S', 'P', 'A', 'M'};
    c.insert(c.end(), app.begin(), app.end());
    return c;
}

std::vector<uint8_t> hostile_rtp(uint16_t seq)
{
    std::vector<uint8_t> p = {0x80, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    put32(p, seq * 3000u);
    put32(p, HOSTILE_SSRC);
    p.resize(p.size() + 100, 0xab);
    return p;
}

void spray(std::atomic<bool> &stop)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> rtcp = hostile_compound();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (uint16_t seq = 0; !stop; ++seq) {
        for (int t = 0; t < THREADS; ++t) {
            const std::vector<uint8_t> rtp = hostile_rtp(seq);
            to.sin_port = htons(local_port(t));
            ::sendto(fd, rtp.data(), rtp.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
            to.sin_port = htons(static_cast<uint16_t>(local_port(t) + 1));
            ::sendto(fd, rtcp.data(), rtcp.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::close(fd);
}

} // namespace

TEST(rtcp_churn, streams_come_and_go_under_a_hostile_spray)
{
    quorix::context ctx;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread sprayer(spray, std::ref(stop));

    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&, t] {
            quorix::session *s = ctx.create_session("127.0.0.1");
            if (!s) {
                ++failures;
                return;
            }
            for (int n = 0; n < CYCLES; ++n) {
                quorix::media_stream *m = s->create_stream(local_port(t), static_cast<uint16_t>(local_port(t) + 2),
                                                           RTP_FORMAT_GENERIC, RCE_RTCP | RCE_NACK);
                if (!m) {
                    ++failures;
                    continue;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1 + n % 3));
                (void)m->get_stats();
                if (s->destroy_stream(m) != RTP_OK)
                    ++failures;
            }
            ctx.destroy_session(s);
        });
    }
    for (auto &w : workers)
        w.join();
    stop = true;
    sprayer.join();
    EXPECT_EQ(failures, 0);
}
