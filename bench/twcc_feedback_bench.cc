// SPDX-License-Identifier: BSD-2-Clause
// What transport-wide feedback costs the reverse path: a paced 20 Mbit/s stream (1200-byte payloads)
// from one RCE_TRANSPORT_CC stream to another on loopback for a few seconds, the receiver's RTCP
// through a relay that counts the bytes of the datagrams carrying TWCC (or RFC 8888) feedback and of
// the rest. One row per configuration: feedback bit rate and its share of the media bit rate.
//
// Usage: twcc_feedback_bench [seconds]   (default 3)

#include <quorix/quorix.hh>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

constexpr uint16_t kSendPort = 27400;     // its RTCP on 27401
constexpr uint16_t kRecvPort = 27410;     // its RTCP on 27411
constexpr uint16_t kRecvPeerPort = 27420; // the receiver sends no media; its RTCP goes to 27421:
constexpr uint16_t kRelayPort = 27421;    // the relay, which forwards to 27401
constexpr size_t kPayload = 1200;
constexpr double kMediaBitrate = 20e6;

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// RTCP from the receiver to the sender's RTCP port, counted by kind on the way.
class counting_relay {
public:
    counting_relay()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in a = loopback(kRelayPort);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) == 0;
        if (ok_)
            thread_ = std::thread([this] { run(); });
    }
    ~counting_relay()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return ok_; }
    uint64_t feedback_bytes() const { return feedback_; }
    uint64_t other_bytes() const { return other_; }

private:
    // A compound that holds an RTPFB packet of FMT 15 or 11 (with the UDP and IPv4 headers).
    static bool carries_transport_feedback(const uint8_t *p, size_t n)
    {
        for (size_t at = 0; at + 4 <= n;) {
            if (p[at + 1] == 205 && ((p[at] & 0x1f) == 15 || (p[at] & 0x1f) == 11))
                return true;
            at += 4 * (static_cast<size_t>(p[at + 2] << 8 | p[at + 3]) + 1);
        }
        return false;
    }

    void run()
    {
        std::vector<uint8_t> buf(65536);
        const sockaddr_in to = loopback(kSendPort + 1);
        while (!stop_) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0)
                continue;
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n <= 0)
                continue;
            const size_t wire = static_cast<size_t>(n) + 28;
            (carries_transport_feedback(buf.data(), static_cast<size_t>(n)) ? feedback_ : other_) += wire;
            (void)::sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr *>(&to),
                           sizeof(to));
        }
    }

    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> feedback_{0}, other_{0};
    std::thread thread_;
};

struct row {
    const char *name;
    bool rfc8888;
    int interval_ms;
};

void run_row(const row &r, double seconds)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    counting_relay relay;
    const int flags = RCE_RTCP | RCE_TRANSPORT_CC;
    quorix::media_stream *rx = s->create_stream(kRecvPort, kRecvPeerPort, RTP_FORMAT_GENERIC, flags);
    quorix::media_stream *tx = s->create_stream(kSendPort, kRecvPort, RTP_FORMAT_GENERIC, flags);
    if (!relay.ok() || !rx || !tx) {
        std::fprintf(stderr, "%s: cannot set up (ports %u-%u busy?)\n", r.name, kSendPort, kRelayPort);
        ctx.destroy_session(s);
        return;
    }
    for (quorix::media_stream *m : {rx, tx}) {
        m->configure_ctx(RCC_TRANSPORT_CC_RFC8888, r.rfc8888 ? 1 : 0);
        m->configure_ctx(RCC_TRANSPORT_CC_INTERVAL, r.interval_ms);
        m->configure_ctx(RCC_SESSION_BANDWIDTH, 20000);
    }
    std::vector<uint8_t> payload(kPayload, 0x33);
    const double pps = kMediaBitrate / (8.0 * kPayload);
    const auto gap = std::chrono::duration<double>(1.0 / pps);
    const auto t0 = clk::now();
    size_t sent = 0;
    while (clk::now() - t0 < std::chrono::duration<double>(seconds)) {
        // Ten packets at a time, each burst on its own schedule: the rate without a sleep per packet.
        for (int i = 0; i < 10; ++i, ++sent)
            (void)tx->push_frame(payload.data(), payload.size(), RTP_NO_FLAGS);
        std::this_thread::sleep_until(t0 + std::chrono::duration_cast<clk::duration>(gap * static_cast<double>(sent)));
    }
    const double elapsed = std::chrono::duration<double>(clk::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const quorix::stream_stats got = tx->get_stats();
    const quorix::stream_stats fed = rx->get_stats();
    ctx.destroy_session(s);

    const double media_bps = static_cast<double>(sent) * static_cast<double>(kPayload) * 8 / elapsed;
    const double fb_bps = static_cast<double>(relay.feedback_bytes()) * 8 / elapsed;
    const double other_bps = static_cast<double>(relay.other_bytes()) * 8 / elapsed;
    std::printf("%-24s %10.2f %12.1f %9.3f%% %12.1f %8llu %10llu/%llu/%zu\n", r.name, media_bps / 1e6, fb_bps / 1e3,
                100 * fb_bps / media_bps, other_bps / 1e3, static_cast<unsigned long long>(fed.feedback.reports_sent),
                static_cast<unsigned long long>(got.feedback.packets_reported_received),
                static_cast<unsigned long long>(got.feedback.packets_reported_lost), sent);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    if (!(seconds > 0) || seconds > 60) {
        std::fprintf(stderr, "usage: %s [seconds]  (0 < seconds <= 60)\n", argv[0]);
        return 1;
    }
    quorix::set_log_level(quorix::log_level::warning);
    std::printf("quorix %s twcc_feedback_bench: %.0f Mbit/s of %zu-byte payloads for %.1f s on loopback; bytes with "
                "UDP and IPv4 headers (goal: feedback <= 2 %% of the media bit rate)\n\n",
                quorix::get_version().c_str(), kMediaBitrate / 1e6, kPayload, seconds);
    std::printf("%-24s %10s %12s %10s %12s %8s %s\n", "case", "media Mb/s", "feedback kb/s", "share", "other RTCP kb/s",
                "reports", "received/lost/sent");
    const row rows[] = {
        {"twcc every 50 ms", false, 50},   {"twcc every 100 ms", false, 100},   {"twcc every 10 ms", false, 10},
        {"rfc8888 every 50 ms", true, 50}, {"rfc8888 every 100 ms", true, 100},
    };
    for (const row &r : rows)
        run_row(r, seconds);
    return 0;
}
