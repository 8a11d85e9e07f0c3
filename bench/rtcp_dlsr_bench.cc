// SPDX-License-Identifier: BSD-2-Clause
// How late a receiver's DLSR is against the wire: a plain-socket peer sends RTP and sender reports to
// a quorix receive stream and takes the receiver reports it gets back with the kernel's arrival time
// (what a capture on the loopback interface would show). For each report block on the peer's SR,
// (report arrival - SR send) - DLSR is the time the receiver held the SR without counting it: its
// receive and send latencies plus two loopback transits. The reference, measured in the same run, is
// a plain UDP echo between two sockets: the same two transits with no library in between.
//
// Usage: rtcp_dlsr_bench [reports, default 300]

#include <quorix/quorix.hh>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t kStreamPort = 29320; // RTCP on 29321
constexpr uint16_t kPeerPort = 29322;   // RTCP on 29323
constexpr uint16_t kEchoPort = 29324;
constexpr uint32_t kPeerSsrc = 0x5e11de25;

double realtime_us()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

int udp_socket(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    return fd;
}

void send_to(int fd, uint16_t port, const std::vector<uint8_t> &bytes)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
}

// One datagram and its kernel arrival time in microseconds (CLOCK_REALTIME); empty on timeout.
std::vector<uint8_t> receive(int fd, int timeout_ms, double &arrival_us)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0)
        return {};
    std::vector<uint8_t> buf(2048);
    alignas(cmsghdr) char control[256];
    iovec iov{buf.data(), buf.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    ssize_t n = ::recvmsg(fd, &m, 0);
    arrival_us = realtime_us();
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
            timespec t;
            std::memcpy(&t, CMSG_DATA(c), sizeof(t));
            arrival_us = t.tv_sec * 1e6 + t.tv_nsec / 1e3;
        }
    }
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

void put32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        v.push_back(static_cast<uint8_t>(x >> shift));
}

uint32_t get32(const std::vector<uint8_t> &v, size_t off)
{
    return (static_cast<uint32_t>(v[off]) << 24) | (static_cast<uint32_t>(v[off + 1]) << 16) |
           (static_cast<uint32_t>(v[off + 2]) << 8) | v[off + 3];
}

std::vector<uint8_t> rtp(uint16_t seq)
{
    std::vector<uint8_t> p = {0x80, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    put32(p, seq * 90u);
    put32(p, kPeerSsrc);
    p.resize(p.size() + 200, 0x5a);
    return p;
}

// SR without blocks and an SDES with a CNAME; its NTP time is made up, only its middle 32 bits
// (the LSR that comes back) matter.
std::vector<uint8_t> sender_report(uint32_t n)
{
    std::vector<uint8_t> c = {0x80, 200, 0x00, 0x06};
    put32(c, kPeerSsrc);
    put32(c, 0xe0000000u + n);
    put32(c, 0);
    put32(c, n * 900u);
    put32(c, n);
    put32(c, n * 200u);
    const std::vector<uint8_t> sdes = {0x81, 202, 0x00, 0x02, 0x5e, 0x11, 0xde, 0x25, 1, 1, 'p', 0};
    c.insert(c.end(), sdes.begin(), sdes.end());
    return c;
}

struct figures {
    double median = 0, p90 = 0;
};

figures of(std::vector<double> v)
{
    figures f;
    if (v.empty())
        return f;
    std::sort(v.begin(), v.end());
    f.median = v[v.size() / 2];
    f.p90 = v[v.size() * 9 / 10];
    return f;
}

std::vector<double> held_beyond_dlsr(int reports)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *rx = s->create_stream(kStreamPort, kPeerPort, RTP_FORMAT_GENERIC, RCE_RTCP);
    if (!rx || rx->configure_ctx(RCC_SESSION_BANDWIDTH, 20000) != RTP_OK) {
        std::fprintf(stderr, "cannot create the receive stream\n");
        std::exit(1);
    }
    int media = udp_socket(kPeerPort), control = udp_socket(kPeerPort + 1);

    std::atomic<bool> stop{false};
    std::map<uint32_t, double> sr_sent_us; // by LSR
    std::mutex sr_lock;
    std::thread sender([&] {
        for (uint32_t n = 0; !stop; ++n) {
            send_to(media, kStreamPort, rtp(static_cast<uint16_t>(n)));
            if (n % 4 == 0) {
                std::vector<uint8_t> sr = sender_report(n);
                const uint32_t lsr = (get32(sr, 8) << 16) | (get32(sr, 12) >> 16);
                std::lock_guard<std::mutex> lock(sr_lock);
                sr_sent_us[lsr] = realtime_us();
                send_to(control, kStreamPort + 1, sr);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    std::vector<double> residual_us;
    while (static_cast<int>(residual_us.size()) < reports) {
        double arrival_us = 0;
        // The first report comes half the default interval after the start (2.5 s).
        std::vector<uint8_t> rr = receive(control, 4000, arrival_us);
        if (rr.empty())
            break;
        if (rr.size() < 32 || rr[1] != 201 || (rr[0] & 0x1f) == 0 || get32(rr, 8) != kPeerSsrc)
            continue;
        const uint32_t lsr = get32(rr, 24), dlsr = get32(rr, 28);
        std::lock_guard<std::mutex> lock(sr_lock);
        auto sent = sr_sent_us.find(lsr);
        if (lsr == 0 || sent == sr_sent_us.end())
            continue;
        residual_us.push_back(arrival_us - sent->second - dlsr * 1e6 / 65536.0);
    }
    stop = true;
    sender.join();
    ctx.destroy_session(s);
    ::close(media);
    ::close(control);
    return residual_us;
}

// Round trips of a plain UDP echo: the two loopback transits alone.
std::vector<double> plain_echo(int count)
{
    int a = udp_socket(kEchoPort), b = udp_socket(kEchoPort + 1);
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        while (!stop) {
            double t = 0;
            std::vector<uint8_t> d = receive(b, 100, t);
            if (!d.empty())
                send_to(b, kEchoPort, d);
        }
    });
    std::vector<double> rtt_us;
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> ping(64, static_cast<uint8_t>(i));
        double sent = realtime_us(), arrival = 0;
        send_to(a, kEchoPort + 1, ping);
        if (!receive(a, 1000, arrival).empty())
            rtt_us.push_back(arrival - sent);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    echo.join();
    ::close(a);
    ::close(b);
    return rtt_us;
}

} // namespace

int main(int argc, char **argv)
{
    const int reports = argc > 1 ? std::atoi(argv[1]) : 300;
    quorix::set_log_level(quorix::log_level::warning);
    figures held = of(held_beyond_dlsr(reports));
    figures echo = of(plain_echo(reports));
    std::printf("report blocks: %d\n", reports);
    std::printf("SR held beyond its DLSR, against the wire: median %.1f us, 90th percentile %.1f us\n", held.median,
                held.p90);
    std::printf("plain UDP echo (the two transits alone):  median %.1f us, 90th percentile %.1f us\n", echo.median,
                echo.p90);
    std::printf("the receiver's own part: median %.1f us (DLSR unit: 15.3 us)\n", held.median - echo.median);
    return 0;
}
