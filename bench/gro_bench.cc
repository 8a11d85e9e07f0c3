// SPDX-License-Identifier: BSD-2-Clause
// Receive CPU per packet with coalesced reads (UDP GRO) against reading datagrams one by one, in
// the same run. A forked raw sender sends H.265 units of many fragments (the packets a quorix
// sender makes, renumbered per unit) as segmentation offload buffers at a fixed rate; the parent's
// receive-only stream takes them with RCC_UDP_GRO on or off. The sender is the same in both cases
// (for a socket without GRO the kernel splits its buffers on the way in), so the difference is the
// receiving side's. CPU is the receiving process's user + system time.
//
// Usage: gro_bench [--only=gro|--only=nogro] [seconds per case, default 2] [packets/s ...]
//        (default 100000 200000 400000); --only runs one side, e.g. under a profiler.

#include <quorix/quorix.hh>

#include "../test/udp_segment_sender.hh"
#include "gro_split.hh"

#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t kCapturePort = 29300;
constexpr uint16_t kSenderPort = 29302;
constexpr uint16_t kRecvPort = 29304;
constexpr size_t kUnitSize = 100000;
constexpr size_t kMaxSegments = 44; // 64 KiB of 1464-byte datagrams

std::vector<std::vector<uint8_t>> capture_unit()
{
    std::vector<uint8_t> unit = {0x26, 0x01};
    for (size_t i = 0; i < kUnitSize; ++i)
        unit.push_back(static_cast<uint8_t>(i * 131 + 7));
    quorix_test::capture wire(kCapturePort);
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *tx = s->create_stream(kSenderPort, kCapturePort, RTP_FORMAT_H265, RCE_SEND_ONLY);
    if (!tx || tx->push_frame(unit.data(), unit.size(), RTP_NO_H26X_SCL) != RTP_OK)
        return {};
    auto packets = wire.all(SIZE_MAX, 300);
    ctx.destroy_session(s);
    return packets;
}

double now_s()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double cpu_s()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The child: renumbers the unit's packets for each unit and sends them paced, as GSO buffers of
// one size (the last, shorter packet ends its buffer). Everything is prepared before the fork.
[[noreturn]] void run_sender(std::vector<std::vector<uint8_t>> packets, double rate, double seconds, int go_fd)
{
    char go = 0;
    if (::read(go_fd, &go, 1) != 1)
        _exit(1);
    quorix_test::segment_sender sender;
    std::vector<uint8_t> buffer;
    buffer.reserve(65536);
    uint16_t seq = 1;
    uint32_t ts = 0;
    double start = now_s(), sent = 0;
    while (now_s() - start < seconds) {
        ts += 3000;
        size_t i = 0;
        while (i < packets.size()) {
            size_t segment = packets[i].size(), count = 0;
            buffer.clear();
            while (i < packets.size() && count < kMaxSegments && packets[i].size() <= segment) {
                std::vector<uint8_t> &p = packets[i++];
                p[2] = static_cast<uint8_t>(seq >> 8), p[3] = static_cast<uint8_t>(seq++);
                p[4] = static_cast<uint8_t>(ts >> 24), p[5] = static_cast<uint8_t>(ts >> 16);
                p[6] = static_cast<uint8_t>(ts >> 8), p[7] = static_cast<uint8_t>(ts);
                buffer.insert(buffer.end(), p.begin(), p.end());
                ++count;
                if (p.size() < segment)
                    break;
            }
            if (count > 1)
                sender.send(kRecvPort, buffer, static_cast<uint16_t>(segment));
            else
                sender.send_plain(kRecvPort, buffer);
            sent += static_cast<double>(count);
            while (now_s() < start + sent / rate) {
            }
        }
    }
    _exit(0);
}

struct result {
    double delivered = 0; // share of the units sent that arrived whole
    double cpu_us_per_packet = 0;
};

void on_frame(void *arg, quorix::frame::rtp_frame *frame)
{
    static_cast<std::atomic<uint64_t> *>(arg)->fetch_add(1, std::memory_order_relaxed);
    quorix::frame::dealloc_frame(frame);
}

result run_case(const std::vector<std::vector<uint8_t>> &packets, bool gro, double rate, double seconds)
{
    int go[2];
    if (::pipe(go) != 0)
        std::exit(1);
    pid_t child = fork();
    if (child == 0) {
        ::close(go[1]);
        run_sender(packets, rate, seconds, go[0]);
    }
    ::close(go[0]);

    std::atomic<uint64_t> frames{0};
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *rx = s->create_stream(kRecvPort, RTP_FORMAT_H265, RCE_RECEIVE_ONLY | RCE_NO_H26X_PREPEND_SC);
    if (!rx || rx->configure_ctx(RCC_UDP_RCV_BUF_SIZE, 4 << 20) != RTP_OK ||
        rx->configure_ctx(RCC_RING_BUFFER_SIZE, 32 << 20) != RTP_OK ||
        rx->configure_ctx(RCC_UDP_GRO, gro ? 1 : 0) != RTP_OK || rx->install_receive_hook(&frames, on_frame) != RTP_OK)
        std::exit(1);

    double cpu0 = cpu_s(), t0 = now_s();
    char start = 1;
    if (::write(go[1], &start, 1) != 1)
        std::exit(1);
    int status = 0;
    waitpid(child, &status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // what is still queued
    double cpu = cpu_s() - cpu0, wall = now_s() - t0 - 0.2;
    ::close(go[1]);
    ctx.destroy_session(s);

    double units_sent = rate * wall / static_cast<double>(packets.size());
    double got = static_cast<double>(frames.load());
    result r;
    r.delivered = units_sent > 0 ? got / units_sent : 0;
    double packets_got = got * static_cast<double>(packets.size());
    r.cpu_us_per_packet = packets_got > 0 ? cpu * 1e6 / packets_got : 0;
    return r;
}

// What splitting costs the receiving thread: one coalesced read of 44 datagrams copied from a
// staging area into consecutive slots of a 4 MiB ring, as the read path does, per datagram.
double split_ns_per_datagram()
{
    const size_t slot = 1472, segment = 1464, total = kMaxSegments * segment;
    std::vector<uint8_t> staging(quorix::GRO_STAGING_SIZE, 1), ring(4 << 20);
    size_t slots = ring.size() / slot, next = 0, datagrams = 0;
    volatile uint8_t sink = 0;
    double start = now_s();
    while (now_s() - start < 0.5) {
        for (int round = 0; round < 100; ++round) {
            quorix::gro_split_plan plan = quorix::plan_gro_split(total, total, segment, slot);
            for (size_t i = 0; i < plan.datagrams; ++i, next = (next + 1) % slots)
                std::memcpy(&ring[next * slot], &staging[plan.offset_of(i)], plan.size_of(i));
            datagrams += plan.datagrams;
            staging[round] = static_cast<uint8_t>(staging[round] + 1);
        }
        sink = ring[next * slot];
    }
    (void)sink;
    return (now_s() - start) * 1e9 / static_cast<double>(datagrams);
}

} // namespace

int main(int argc, char **argv)
{
    int arg = 1;
    std::string only = argc > arg && std::string(argv[arg]).rfind("--only=", 0) == 0 ? argv[arg++] + 7 : "";
    double seconds = argc > arg ? std::atof(argv[arg++]) : 2.0;
    std::vector<double> rates;
    for (int i = arg; i < argc; ++i)
        rates.push_back(std::atof(argv[i]));
    if (rates.empty())
        rates = {100000, 200000, 400000};
    quorix::set_log_level(quorix::log_level::warning);

    std::vector<std::vector<uint8_t>> packets = capture_unit();
    if (packets.size() < 2) {
        std::fprintf(stderr, "could not capture the sender's packets\n");
        return 1;
    }
    std::printf("H.265 unit of %zu bytes = %zu packets, sent as GSO buffers of up to %zu; %.1f s per case\n", kUnitSize,
                packets.size(), kMaxSegments, seconds);
    std::printf("%10s  %22s  %22s  %s\n", "pkt/s", "GRO: delivered, us/pkt", "no GRO: delivered, us/pkt",
                "CPU ratio GRO/no GRO");
    for (double rate : rates) {
        result on = only != "nogro" ? run_case(packets, true, rate, seconds) : result{};
        result off = only != "gro" ? run_case(packets, false, rate, seconds) : result{};
        std::printf("%10.0f  %10.1f%% %10.2f  %10.1f%% %10.2f  %8.2f\n", rate, 100 * on.delivered, on.cpu_us_per_packet,
                    100 * off.delivered, off.cpu_us_per_packet,
                    off.cpu_us_per_packet > 0 ? on.cpu_us_per_packet / off.cpu_us_per_packet : 0);
    }
    std::printf("splitting a coalesced read into slots: %.0f ns per datagram\n", split_ns_per_datagram());
    return 0;
}
