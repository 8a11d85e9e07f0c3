// SPDX-License-Identifier: BSD-2-Clause
// Receive CPU per packet with coalesced reads (UDP GRO) against reading datagrams one by one, in
// the same run. A forked raw sender sends H.265 units of many fragments (the packets a quorix
// sender makes, renumbered per unit) as segmentation offload buffers at a fixed rate; the parent's
// receive-only stream takes them with RCC_UDP_GRO on or off. The sender is the same in both cases
// (for a socket without GRO the kernel splits its buffers on the way in), so the difference is the
// receiving side's. CPU is the receiving process's user + system time. The same again with a
// quorix batching stream as the sender (its own GSO), for quorix -> quorix, and with a raw
// sendmmsg sender, whose datagrams are never coalesced.
//
// Usage: gro_bench [--only=gro|--only=nogro] [seconds per case, default 2] [packets/s ...]
//        (default 100000 200000 400000); --only runs one side, e.g. under a profiler.

#include <quorix/quorix.hh>

#include "../test/udp_segment_sender.hh"
#include "gro_split.hh"

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

std::vector<uint8_t> make_unit()
{
    std::vector<uint8_t> unit = {0x26, 0x01};
    for (size_t i = 0; i < kUnitSize; ++i)
        unit.push_back(static_cast<uint8_t>(i * 131 + 7));
    return unit;
}

std::vector<std::vector<uint8_t>> capture_unit(const std::vector<uint8_t> &unit)
{
    quorix_test::capture wire(kCapturePort);
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *tx = s->create_stream(kSenderPort, kCapturePort, RTP_FORMAT_H265, RCE_SEND_ONLY);
    if (!tx || tx->push_frame(const_cast<uint8_t *>(unit.data()), unit.size(), RTP_NO_H26X_SCL) != RTP_OK)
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

// Sleeps, not spins, so that the sender's CPU time is the cost of sending.
void sleep_until(double t)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t);
    ts.tv_nsec = static_cast<long>((t - static_cast<double>(ts.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

double cpu_s()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

[[noreturn]] void finish_sender(int report_fd, double units)
{
    if (::write(report_fd, &units, sizeof(units)) != static_cast<ssize_t>(sizeof(units)))
        _exit(1);
    _exit(0);
}

// The raw child: renumbers the unit's packets for each unit and sends them paced, as GSO buffers
// of one size (the last, shorter packet ends its buffer). Everything is prepared before the fork.
[[noreturn]] void run_raw_sender(std::vector<std::vector<uint8_t>> packets, bool coalesce, double rate, double seconds,
                                 int report_fd)
{
    quorix_test::segment_sender sender;
    std::vector<uint8_t> buffer;
    buffer.reserve(65536);
    uint16_t seq = 1;
    uint32_t ts = 0;
    double start = now_s(), sent = 0, units = 0;
    while (now_s() - start < seconds) {
        ts += 3000;
        ++units;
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
            if (count > 1 && coalesce)
                sender.send(kRecvPort, buffer, static_cast<uint16_t>(segment));
            else if (count > 1)
                sender.send_each(kRecvPort, buffer, static_cast<uint16_t>(segment));
            else
                sender.send_plain(kRecvPort, buffer);
            sent += static_cast<double>(count);
            sleep_until(start + sent / rate);
        }
    }
    finish_sender(report_fd, units);
}

// The quorix child: a batching stream, which sends each unit's fragments as GSO buffers itself,
// pushing units paced to the same packet rate.
[[noreturn]] void run_quorix_sender(const std::vector<uint8_t> &unit, size_t packets_per_unit, double rate,
                                    double seconds, int report_fd)
{
    double units = 0;
    {
        quorix::context ctx;
        quorix::session *s = ctx.create_session("127.0.0.1");
        quorix::media_stream *tx =
            s->create_stream(kSenderPort, kRecvPort, RTP_FORMAT_H265, RCE_SEND_ONLY | RCE_SYSTEM_CALL_CLUSTERING);
        if (!tx)
            _exit(1);
        double start = now_s();
        while (now_s() - start < seconds) {
            if (tx->push_frame(const_cast<uint8_t *>(unit.data()), unit.size(), RTP_NO_H26X_SCL) == RTP_OK)
                ++units;
            sleep_until(start + units * static_cast<double>(packets_per_unit) / rate);
        }
        ctx.destroy_session(s);
    }
    finish_sender(report_fd, units);
}

struct result {
    double delivered = 0; // share of the units sent that arrived whole
    double cpu_us_per_packet = 0;
    double sender_us_per_packet = 0;
};

// raw_sendmmsg sends the same datagrams without offload: nothing is coalesced, which shows what
// asking for coalesced reads costs a receiver whose peer never coalesces.
enum class sender_kind { raw_gso, quorix, raw_sendmmsg };

void on_frame(void *arg, quorix::frame::rtp_frame *frame)
{
    static_cast<std::atomic<uint64_t> *>(arg)->fetch_add(1, std::memory_order_relaxed);
    quorix::frame::dealloc_frame(frame);
}

result run_case(const std::vector<uint8_t> &unit, const std::vector<std::vector<uint8_t>> &packets, sender_kind kind,
                bool gro, double rate, double seconds)
{
    int go[2], report[2];
    if (::pipe(go) != 0 || ::pipe(report) != 0)
        std::exit(1);
    pid_t child = fork();
    if (child == 0) {
        ::close(go[1]);
        ::close(report[0]);
        char start = 0;
        if (::read(go[0], &start, 1) != 1)
            _exit(1);
        if (kind != sender_kind::quorix)
            run_raw_sender(packets, kind == sender_kind::raw_gso, rate, seconds, report[1]);
        run_quorix_sender(unit, packets.size(), rate, seconds, report[1]);
    }
    ::close(go[0]);
    ::close(report[1]);

    std::atomic<uint64_t> frames{0};
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *rx = s->create_stream(kRecvPort, RTP_FORMAT_H265, RCE_RECEIVE_ONLY | RCE_NO_H26X_PREPEND_SC);
    if (!rx || rx->configure_ctx(RCC_UDP_RCV_BUF_SIZE, 4 << 20) != RTP_OK ||
        rx->configure_ctx(RCC_RING_BUFFER_SIZE, 32 << 20) != RTP_OK ||
        rx->configure_ctx(RCC_UDP_GRO, gro ? 1 : 0) != RTP_OK || rx->install_receive_hook(&frames, on_frame) != RTP_OK)
        std::exit(1);

    double cpu0 = cpu_s();
    char start = 1;
    if (::write(go[1], &start, 1) != 1)
        std::exit(1);
    double units = 0;
    if (::read(report[0], &units, sizeof(units)) != static_cast<ssize_t>(sizeof(units)))
        units = 0;
    int status = 0;
    rusage child_usage{};
    wait4(child, &status, 0, &child_usage);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // what is still queued
    double cpu = cpu_s() - cpu0;
    ::close(go[1]);
    ::close(report[0]);
    ctx.destroy_session(s);

    double got = static_cast<double>(frames.load()), per_unit = static_cast<double>(packets.size());
    double sender_cpu = static_cast<double>(child_usage.ru_utime.tv_sec + child_usage.ru_stime.tv_sec) +
                        static_cast<double>(child_usage.ru_utime.tv_usec + child_usage.ru_stime.tv_usec) * 1e-6;
    result r;
    r.delivered = units > 0 ? got / units : 0;
    r.cpu_us_per_packet = got > 0 ? cpu * 1e6 / (got * per_unit) : 0;
    r.sender_us_per_packet = units > 0 ? sender_cpu * 1e6 / (units * per_unit) : 0;
    return r;
}

// What the layout for coalesced reads costs a read that is not coalesced: recvmmsg of queued
// 1464-byte datagrams (no wake-ups involved) into one buffer each, against the slot plus spill
// area plus control message used with UDP_GRO on. Nanoseconds per datagram, best of several rounds.
double recvmmsg_ns_per_datagram(bool gro_layout)
{
    constexpr unsigned kBatch = 64, kRound = 512;
    constexpr size_t kSlot = 1472, kDatagram = 1464;
    int rx = ::socket(AF_INET, SOCK_DGRAM, 0), tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = 4 << 20, on = gro_layout ? 1 : 0;
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    ::setsockopt(rx, SOL_UDP, UDP_GRO, &on, sizeof(on));
    sockaddr_in at = quorix_test::loopback(kCapturePort);
    if (::bind(rx, reinterpret_cast<sockaddr *>(&at), sizeof(at)) != 0)
        return 0;
    std::vector<uint8_t> ring(kBatch * kSlot), spill(kBatch * quorix::GRO_STAGING_SIZE), datagram(kDatagram, 9);
    alignas(cmsghdr) uint8_t control[kBatch][CMSG_SPACE(sizeof(int))];
    double best = 1e9;
    for (int round = 0; round < 20; ++round) {
        for (unsigned i = 0; i < kRound; ++i)
            ::sendto(tx, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&at), sizeof(at));
        unsigned got = 0;
        double start = now_s();
        while (got < kRound) {
            mmsghdr msgs[kBatch] = {};
            iovec iov[kBatch][2];
            for (unsigned i = 0; i < kBatch; ++i) {
                iov[i][0] = {&ring[i * kSlot], kSlot};
                iov[i][1] = {&spill[i * quorix::GRO_STAGING_SIZE + kSlot], quorix::GRO_STAGING_SIZE - kSlot};
                msgs[i].msg_hdr.msg_iov = iov[i];
                msgs[i].msg_hdr.msg_iovlen = gro_layout ? 2 : 1;
                if (gro_layout) {
                    msgs[i].msg_hdr.msg_control = control[i];
                    msgs[i].msg_hdr.msg_controllen = sizeof(control[i]);
                }
            }
            int n = ::recvmmsg(rx, msgs, kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
            if (n <= 0)
                break;
            got += static_cast<unsigned>(n);
        }
        if (got > 0)
            best = std::min(best, (now_s() - start) * 1e9 / got);
    }
    ::close(rx);
    ::close(tx);
    return best;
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

    std::vector<uint8_t> unit = make_unit();
    std::vector<std::vector<uint8_t>> packets = capture_unit(unit);
    if (packets.size() < 2) {
        std::fprintf(stderr, "could not capture the sender's packets\n");
        return 1;
    }
    std::printf("H.265 unit of %zu bytes = %zu packets, sent as GSO buffers of up to %zu; %.1f s per case\n", kUnitSize,
                packets.size(), kMaxSegments, seconds);
    std::printf("receiving process CPU per packet of units delivered whole; sender CPU per packet sent\n");
    std::printf("%-11s %9s  %24s  %24s  %s\n", "sender", "pkt/s", "GRO: delivered us/pkt", "no GRO: delivered us/pkt",
                "GRO/no GRO  sender us/pkt");
    const char *names[] = {"raw GSO", "quorix GSO", "raw mmsg"};
    for (sender_kind kind : {sender_kind::raw_gso, sender_kind::quorix, sender_kind::raw_sendmmsg}) {
        for (double rate : rates) {
            result on = only != "nogro" ? run_case(unit, packets, kind, true, rate, seconds) : result{};
            result off = only != "gro" ? run_case(unit, packets, kind, false, rate, seconds) : result{};
            std::printf("%-11s %9.0f  %12.1f%% %10.2f  %12.1f%% %10.2f  %10.2f  %10.2f\n",
                        names[static_cast<int>(kind)], rate, 100 * on.delivered, on.cpu_us_per_packet,
                        100 * off.delivered, off.cpu_us_per_packet,
                        off.cpu_us_per_packet > 0 ? on.cpu_us_per_packet / off.cpu_us_per_packet : 0,
                        on.sender_us_per_packet > 0 ? on.sender_us_per_packet : off.sender_us_per_packet);
        }
    }
    std::printf("splitting a coalesced read into slots: %.0f ns per datagram\n", split_ns_per_datagram());
    double plain = recvmmsg_ns_per_datagram(false), layout = recvmmsg_ns_per_datagram(true);
    std::printf("recvmmsg of queued datagrams not coalesced: %.0f ns per datagram, %.0f ns with UDP_GRO on and the "
                "spill layout (%.2fx)\n",
                plain, layout, plain > 0 ? layout / plain : 0);
    return 0;
}
