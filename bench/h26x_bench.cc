// SPDX-License-Identifier: BSD-2-Clause
// Throughput of the H.26x start-code scan (GB/s) and of H.265 packetization (packets/s).
//
// The packetization figures include handing the packets to the kernel: they go to a loopback
// port whose socket is never read, so the kernel drops them once its buffer is full.

#include "formats/h264.hh"
#include "formats/h265.hh"
#include "rtp.hh"
#include "socket.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace quorix;
using clk = std::chrono::steady_clock;

constexpr uint16_t kSinkPort = 22002;

// find_h26x_start_code is public; the frame queue and socket are never used by the scan.
struct scanner {
    explicit scanner(rtp_format_t fmt)
        : ssrc(std::make_shared<std::atomic<uint32_t>>(1)), sock(std::make_shared<quorix::socket>(0)),
          ctx(std::make_shared<rtp>(fmt, ssrc, false))
    {
        if (fmt == RTP_FORMAT_H264)
            format.reset(new formats::h264(sock, ctx, 0));
        else
            format.reset(new formats::h265(sock, ctx, 0));
    }
    std::shared_ptr<std::atomic<uint32_t>> ssrc;
    std::shared_ptr<quorix::socket> sock;
    std::shared_ptr<rtp> ctx;
    std::unique_ptr<formats::h26x> format;
};

// Random slice-like data (zero bytes included, but no start codes) with a start code every
// `spacing` bytes on average.
std::vector<uint8_t> make_stream(size_t size, size_t spacing)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> d(size);
    for (size_t i = 0; i < size; ++i) {
        uint8_t b = static_cast<uint8_t>(rng());
        // Emulation prevention keeps 00 00 0x (x <= 3) out of coded data.
        if (i >= 2 && d[i - 1] == 0 && d[i - 2] == 0 && b <= 3)
            b = 3 + (b & 0x70);
        d[i] = b;
    }
    for (size_t i = spacing; i + 4 < size; i += spacing / 2 + rng() % spacing) {
        d[i] = 0;
        d[i + 1] = 0;
        d[i + 2] = 0;
        d[i + 3] = 1;
    }
    return d;
}

void bench_scan(rtp_format_t fmt, const char *name, const std::vector<uint8_t> &stream, size_t spacing)
{
    scanner s(fmt);
    auto *data = const_cast<uint8_t *>(stream.data());
    const int rounds = 5;
    size_t found = 0;

    auto t0 = clk::now();
    for (int r = 0; r < rounds; ++r) {
        uint8_t start_len = 0;
        ssize_t off = s.format->find_h26x_start_code(data, stream.size(), 0, start_len);
        while (off >= 0) {
            ++found;
            off = s.format->find_h26x_start_code(data, stream.size(), static_cast<size_t>(off), start_len);
        }
    }
    const double secs = std::chrono::duration<double>(clk::now() - t0).count();
    const double gbps = static_cast<double>(stream.size()) * rounds / secs / 1e9;
    std::printf("start-code scan  %-6s  %4zu MiB, code every ~%6zu B: %6.2f GB/s (%zu codes per pass)\n", name,
                stream.size() >> 20, spacing, gbps, found / rounds);
}

// Access units of a 30 fps H.265 stream: every 30th an intra picture with parameter sets.
std::vector<std::vector<uint8_t>> make_access_units()
{
    auto unit = [](uint8_t h0, size_t size) {
        std::vector<uint8_t> u = {0, 0, 0, 1, h0, 0x01};
        for (size_t i = 2; i < size; ++i)
            u.push_back(static_cast<uint8_t>(i % 251 + 1));
        return u;
    };
    std::vector<std::vector<uint8_t>> aus;
    for (int i = 0; i < 30; ++i) {
        std::vector<uint8_t> au = unit(0x46, 3); // access unit delimiter
        if (i == 0) {
            for (auto &u : {unit(0x40, 24), unit(0x42, 40), unit(0x44, 8), unit(0x26, 60000)})
                au.insert(au.end(), u.begin(), u.end());
        } else {
            auto u = unit(0x02, 6000);
            au.insert(au.end(), u.begin(), u.end());
        }
        aus.push_back(au);
    }
    return aus;
}

void bench_packetize(bool clustering)
{
    const int flags = clustering ? RCE_SYSTEM_CALL_CLUSTERING : 0;
    auto ssrc = std::make_shared<std::atomic<uint32_t>>(0xbe9c4000u);
    auto sock = std::make_shared<quorix::socket>(flags);
    if (sock->init(AF_INET, SOCK_DGRAM, 0) != RTP_OK) {
        std::printf("socket init failed\n");
        return;
    }
    int big = 4 * 1024 * 1024;
    sock->setsockopt(SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    auto ctx = std::make_shared<rtp>(RTP_FORMAT_H265, ssrc, false);
    formats::h265 format(sock, ctx, flags);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kSinkPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 addr6{};

    auto aus = make_access_units();
    const int seconds_of_video = 100;
    size_t bytes = 0;
    const size_t sent_before = ctx->get_sent_pkts();

    auto t0 = clk::now();
    for (int s = 0; s < seconds_of_video; ++s) {
        for (auto &au : aus) {
            format.push_frame(addr, addr6, au.data(), au.size(), 0, ssrc->load());
            bytes += au.size();
        }
    }
    const double secs = std::chrono::duration<double>(clk::now() - t0).count();
    const size_t packets = ctx->get_sent_pkts() - sent_before;
    std::printf("h265 packetize   %-10s  %zu frames, %zu packets: %10.0f packets/s, %8.0f frames/s, %.2f Gbit/s\n",
                clustering ? "clustered" : "default", aus.size() * seconds_of_video, packets, packets / secs,
                aus.size() * seconds_of_video / secs, bytes * 8 / secs / 1e9);
}

} // namespace

int main()
{
    // A bound socket that is never read: the kernel drops once its buffer fills, without ICMP.
    int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kSinkPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(sink, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
        std::perror("bind sink");

    const auto dense = make_stream(64u << 20, 1500);
    const auto sparse = make_stream(64u << 20, 50000);
    bench_scan(RTP_FORMAT_H265, "H.265", dense, 1500);
    bench_scan(RTP_FORMAT_H265, "H.265", sparse, 50000);
    bench_scan(RTP_FORMAT_H264, "H.264", dense, 1500);
    bench_scan(RTP_FORMAT_H264, "H.264", sparse, 50000);

    bench_packetize(false);
    bench_packetize(true);

    ::close(sink);
    return 0;
}
