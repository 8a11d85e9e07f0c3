// SPDX-License-Identifier: BSD-2-Clause
// End-to-end throughput through the public API: one context, a sending stream and a receive-only
// stream on loopback. The sender pushes a fixed number of frames as fast as it can; a receive hook
// counts what arrives. One line per case: send rate, delivered share and receive rate.
//
// Usage: stream_bench [scale] [--nack | --twcc | --transport-cc]   (scale multiplies the frame counts)
//
// With --nack, each case runs as a two-way pair with RTCP, the sender without and with RCE_NACK (the
// send history copies every datagram), alternating five times; the medians and their ratio show what
// the history costs the sender, in send rate and in the sending thread's CPU time per frame (the
// steadier figure on a loaded machine). With --twcc the same, the sender without and with a registered
// transport-wide sequence number, per packet; with --transport-cc a two-way pair without and with
// RCE_TRANSPORT_CC on both ends (the send log and the feedback as well).

#include <quorix/quorix.hh>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

constexpr uint16_t kRecvPort = 27090;
constexpr uint16_t kSendPort = 27091;
constexpr uint16_t kPairSendPort = 27093; // with RTCP the pair also uses 27091 and 27094
constexpr int kNackRounds = 5;
constexpr size_t kPayloadSize = 1452; // default RTP payload size over IPv4
constexpr int kSocketBuffer = 32 * 1024 * 1024;
constexpr int kRingBuffer = 64 * 1024 * 1024;
constexpr double kMaxSendSeconds = 5.0; // per case, whatever the scale
constexpr double kDrainSeconds = 1.0;

struct bench_case {
    const char *name;
    rtp_format_t fmt;
    size_t size;   // bytes per push, start code included for H.265
    int flags;     // stream flags shared by both ends
    size_t frames; // at scale 1
};

struct receiver_counts {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> wrong_size{0};
    std::atomic<int64_t> last_ns{0};
    size_t expected_size = 0;
    clk::time_point t0;
};

void on_frame(void *arg, quorix::frame::rtp_frame *frame)
{
    auto *rc = static_cast<receiver_counts *>(arg);
    if (frame->payload_len != rc->expected_size)
        rc->wrong_size.fetch_add(1, std::memory_order_relaxed);
    rc->bytes.fetch_add(frame->payload_len, std::memory_order_relaxed);
    rc->last_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now() - rc->t0).count(),
                      std::memory_order_relaxed);
    // Counted last so that the drain loop sees the other fields of a frame it has counted.
    rc->frames.fetch_add(1, std::memory_order_release);
    quorix::frame::dealloc_frame(frame);
}

// A synthetic access unit: 00 00 00 01, an H.265 NAL header of type 1 (non-IDR slice), then random
// bytes with no two zeros in a row, so the start-code scan finds exactly one unit.
std::vector<uint8_t> make_h265_unit(size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> d(size);
    d[0] = 0;
    d[1] = 0;
    d[2] = 0;
    d[3] = 1;
    d[4] = 1 << 1; // forbidden bit 0, type 1, layer id 0
    d[5] = 1;      // temporal id plus 1
    for (size_t i = 6; i < size; ++i) {
        auto b = static_cast<uint8_t>(rng());
        if (b == 0 && d[i - 1] == 0)
            b = 0x5a;
        d[i] = b;
    }
    return d;
}

std::vector<uint8_t> make_generic(size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> d(size);
    for (auto &b : d)
        b = static_cast<uint8_t>(rng());
    return d;
}

size_t ceil_div(size_t a, size_t b)
{
    return (a + b - 1) / b;
}

// Packets per pushed frame, from the packetization rules with the default payload size less the
// bytes of a header extension block.
size_t packets_per_frame(const bench_case &c, size_t block = 0)
{
    const size_t payload = kPayloadSize - block;
    if (c.fmt == RTP_FORMAT_H265) {
        size_t nal = c.size - 4;
        if (nal <= payload)
            return 1;
        // Fragmentation units: 2-byte payload header and 1-byte FU header, NAL header not repeated.
        return ceil_div(nal - 2, payload - 3);
    }
    if ((c.flags & RCE_FRAGMENT_GENERIC) && c.size > payload)
        return ceil_div(c.size, payload);
    return 1;
}

long read_proc_long(const char *path)
{
    std::ifstream f(path);
    long v = -1;
    f >> v;
    return v;
}

bool configure(quorix::media_stream *s, int flag, ssize_t value, const char *what)
{
    rtp_error_t ret = s->configure_ctx(flag, value);
    if (ret != RTP_OK) {
        std::fprintf(stderr, "configure_ctx(%s, %zd) failed: %d\n", what, value, ret);
        return false;
    }
    return true;
}

// How the two streams of a case are made.
struct stream_mode {
    bool scc = false;
    bool rtcp_pair = false; // both ends with RTCP and both ports, as RCE_NACK needs
    int extra_flags = 0;
    bool twcc = false;      // the sender registers a transport-wide sequence number: an 8-byte block
    int rx_extra_flags = 0; // with rtcp_pair
    const char *label = "";
};

constexpr size_t kTwccBlock = 8;
const char *const kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

quorix::media_stream *make_receiver(quorix::session *s, const bench_case &c, const stream_mode &m)
{
    // The receiver is the same in both runs of a pair: only the sender's cost is compared.
    if (m.rtcp_pair)
        return s->create_stream(kRecvPort, kPairSendPort, c.fmt, c.flags | RCE_RTCP | m.rx_extra_flags);
    return s->create_stream(kRecvPort, c.fmt, c.flags | RCE_RECEIVE_ONLY);
}

quorix::media_stream *make_sender(quorix::session *s, const bench_case &c, const stream_mode &m)
{
    const int flags = c.flags | RCE_SEND_ONLY | (m.scc ? RCE_SYSTEM_CALL_CLUSTERING : 0);
    quorix::media_stream *tx = m.rtcp_pair
                                   ? s->create_stream(kPairSendPort, kRecvPort, c.fmt, flags | RCE_RTCP | m.extra_flags)
                                   : s->create_stream(kSendPort, kRecvPort, c.fmt, flags);
    // RCE_TRANSPORT_CC registers the number itself.
    if (tx && m.twcc && !(m.extra_flags & RCE_TRANSPORT_CC) && tx->register_extension(1, kTwccUri) != RTP_OK) {
        std::fprintf(stderr, "%s: cannot register the transport-wide sequence number\n", c.name);
        return nullptr;
    }
    return tx;
}

// CPU time of the calling thread: what a push costs, whatever else the machine runs.
double thread_cpu_ns()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Returns the frames per second pushed, 0 when the case could not run; `cpu_ns_per_frame`, when
// given, gets the sending thread's CPU time per pushed frame.
double run_case(quorix::context &ctx, const bench_case &c, const stream_mode &m, double scale,
                double *cpu_ns_per_frame = nullptr)
{
    const size_t frames = std::max<size_t>(1, static_cast<size_t>(static_cast<double>(c.frames) * scale));
    std::vector<uint8_t> data = c.fmt == RTP_FORMAT_H265 ? make_h265_unit(c.size, 1) : make_generic(c.size, 1);

    quorix::session *rx_session = ctx.create_session("127.0.0.1");
    quorix::session *tx_session = ctx.create_session("127.0.0.1");
    if (!rx_session || !tx_session) {
        std::fprintf(stderr, "%s: cannot create sessions\n", c.name);
        return 0;
    }
    quorix::media_stream *rx = make_receiver(rx_session, c, m);
    quorix::media_stream *tx = make_sender(tx_session, c, m);
    if (!rx || !tx) {
        std::fprintf(stderr, "%s: cannot create streams (ports %u/%u busy?)\n", c.name, kRecvPort, kSendPort);
        ctx.destroy_session(tx_session);
        ctx.destroy_session(rx_session);
        return 0;
    }

    receiver_counts counts;
    counts.expected_size = c.size;
    bool ok = configure(rx, RCC_UDP_RCV_BUF_SIZE, kSocketBuffer, "RCC_UDP_RCV_BUF_SIZE") &&
              configure(rx, RCC_RING_BUFFER_SIZE, kRingBuffer, "RCC_RING_BUFFER_SIZE") &&
              configure(tx, RCC_UDP_SND_BUF_SIZE, kSocketBuffer, "RCC_UDP_SND_BUF_SIZE") &&
              rx->install_receive_hook(&counts, on_frame) == RTP_OK;
    if (!ok) {
        ctx.destroy_session(tx_session);
        ctx.destroy_session(rx_session);
        return 0;
    }

    // Explicit timestamps, one per frame, as an encoder would give them: the automatic ones follow
    // the wall clock and would repeat between frames pushed within one clock tick.
    uint32_t ts = 1000;
    size_t sent = 0;
    size_t errors = 0;
    counts.t0 = clk::now();
    const double cpu0 = thread_cpu_ns();
    const auto deadline = counts.t0 + std::chrono::duration<double>(kMaxSendSeconds);
    for (size_t i = 0; i < frames; ++i) {
        if (tx->push_frame(data.data(), data.size(), ts, RTP_NO_FLAGS) == RTP_OK)
            ++sent;
        else
            ++errors;
        ts += 3000;
        if ((i & 255) == 255 && clk::now() > deadline)
            break;
    }
    const double send_s = std::chrono::duration<double>(clk::now() - counts.t0).count();
    if (cpu_ns_per_frame)
        *cpu_ns_per_frame = sent ? (thread_cpu_ns() - cpu0) / static_cast<double>(sent) : 0;

    const auto drain_end = clk::now() + std::chrono::duration<double>(kDrainSeconds);
    while (counts.frames.load(std::memory_order_acquire) < sent && clk::now() < drain_end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // The hook may still run until the receiving stream is gone; read the counts afterwards.
    ctx.destroy_session(tx_session);
    ctx.destroy_session(rx_session);

    const uint64_t got = counts.frames.load(std::memory_order_acquire);
    const double rx_s = static_cast<double>(counts.last_ns.load()) / 1e9;
    const double fps = static_cast<double>(sent) / send_s;
    const double mbps = fps * static_cast<double>(c.size) * 8 / 1e6;
    const double pps = fps * static_cast<double>(packets_per_frame(c, m.twcc ? kTwccBlock : 0));
    const double rx_fps = rx_s > 0 ? static_cast<double>(got) / rx_s : 0;
    const double loss = sent ? 100.0 * (1.0 - static_cast<double>(got) / static_cast<double>(sent)) : 0;

    const std::string name = std::string(c.name) + m.label;
    std::printf("%-26s %-3s %8zu %11.0f %9.1f %11.0f %11.0f %9llu/%-9zu %6.2f%%", name.c_str(), m.scc ? "on" : "off",
                sent, fps, mbps, pps, rx_fps, static_cast<unsigned long long>(got), sent, loss);
    if (errors)
        std::printf("  push errors %zu", errors);
    if (counts.wrong_size.load())
        std::printf("  wrong size %llu", static_cast<unsigned long long>(counts.wrong_size.load()));
    if (counts.bytes.load() != got * c.size && !counts.wrong_size.load())
        std::printf("  byte count mismatch");
    std::printf("\n");
    std::fflush(stdout);
    return fps;
}

// What one push pays for being serialised with the other pushes of its stream: one uncontended
// lock and unlock of a mutex.
double uncontended_lock_ns()
{
    std::mutex m;
    constexpr int rounds = 10000000;
    const auto t0 = clk::now();
    for (int i = 0; i < rounds; ++i) {
        m.lock();
        m.unlock();
    }
    return std::chrono::duration<double, std::nano>(clk::now() - t0).count() / rounds;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Each case in mode a and mode b, alternating so that both see the same machine; the sender's CPU
// per frame and per packet (blocks make a fragmented frame's packets more).
void run_comparison(quorix::context &ctx, const bench_case *cases, size_t count, double scale,
                    const stream_mode &a_mode, const stream_mode &b_mode, const char *what)
{
    std::vector<double> ratios, cpu_ratios;
    for (size_t i = 0; i < count; ++i) {
        std::vector<double> a, b, cpu_a, cpu_b;
        for (int round = 0; round < kNackRounds; ++round) {
            double cpu = 0;
            a.push_back(run_case(ctx, cases[i], a_mode, scale, &cpu));
            cpu_a.push_back(cpu / static_cast<double>(packets_per_frame(cases[i], a_mode.twcc ? kTwccBlock : 0)));
            b.push_back(run_case(ctx, cases[i], b_mode, scale, &cpu));
            cpu_b.push_back(cpu / static_cast<double>(packets_per_frame(cases[i], b_mode.twcc ? kTwccBlock : 0)));
        }
        const double ratio = median(a) > 0 ? median(b) / median(a) : 0;
        const double cpu_ratio = median(cpu_a) > 0 ? median(cpu_b) / median(cpu_a) : 0;
        ratios.push_back(ratio);
        cpu_ratios.push_back(cpu_ratio);
        std::printf("%-22s with %s / without: send rate %.3f (medians %.0f / %.0f frames/s), sender CPU per "
                    "packet %.3f (%.0f / %.0f ns)\n\n",
                    cases[i].name, what, ratio, median(b), median(a), cpu_ratio, median(cpu_b), median(cpu_a));
    }
    std::printf("%s, median over the cases: send rate ratio %.3f, sender CPU per packet ratio %.3f (1.0 = no "
                "cost)\n",
                what, median(ratios), median(cpu_ratios));
}

void run_nack_comparison(quorix::context &ctx, const bench_case *cases, size_t count, double scale)
{
    stream_mode plain, nack;
    plain.rtcp_pair = nack.rtcp_pair = true;
    plain.label = " rtcp";
    nack.label = " rtcp+nack";
    nack.extra_flags = RCE_NACK;
    run_comparison(ctx, cases, count, scale, plain, nack, "RCE_NACK");
}

// The transport-wide number should cost the sender at most 3 % more CPU per packet.
void run_twcc_comparison(quorix::context &ctx, const bench_case *cases, size_t count, double scale)
{
    stream_mode plain, twcc;
    plain.label = " plain";
    twcc.label = " twcc";
    twcc.twcc = true;
    run_comparison(ctx, cases, count, scale, plain, twcc, "a transport-wide number");
}

// RCE_TRANSPORT_CC on both ends: the sender's number, its send log and the feedback it takes in.
void run_transport_cc_comparison(quorix::context &ctx, const bench_case *cases, size_t count, double scale)
{
    stream_mode plain, tcc;
    plain.rtcp_pair = tcc.rtcp_pair = true;
    plain.label = " rtcp";
    tcc.label = " rtcp+transport-cc";
    tcc.extra_flags = tcc.rx_extra_flags = RCE_TRANSPORT_CC;
    tcc.twcc = true;
    run_comparison(ctx, cases, count, scale, plain, tcc, "RCE_TRANSPORT_CC");
}

} // namespace

int main(int argc, char **argv)
{
    double scale = 1.0;
    bool nack = false, twcc = false, transport_cc = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--nack") {
            nack = true;
            continue;
        }
        if (std::string(argv[i]) == "--twcc") {
            twcc = true;
            continue;
        }
        if (std::string(argv[i]) == "--transport-cc") {
            transport_cc = true;
            continue;
        }
        scale = std::atof(argv[i]);
        if (!(scale > 0) || scale > 100) {
            std::fprintf(
                stderr,
                "usage: %s [scale] [--nack|--twcc|--transport-cc]  (0 < scale <= 100, multiplies the frame counts)\n",
                argv[0]);
            return 1;
        }
    }

    const bench_case cases[] = {
        {"h265 1 KB", RTP_FORMAT_H265, 1024, RCE_NO_FLAGS, 150000},
        {"h265 10 KB", RTP_FORMAT_H265, 10 * 1024, RCE_NO_FLAGS, 20000},
        {"h265 100 KB", RTP_FORMAT_H265, 100 * 1024, RCE_NO_FLAGS, 2000},
        {"generic 1 KB", RTP_FORMAT_GENERIC, 1024, RCE_NO_FLAGS, 150000},
        {"generic 1 KB frag", RTP_FORMAT_GENERIC, 1024, RCE_FRAGMENT_GENERIC, 150000},
        {"generic 10 KB frag", RTP_FORMAT_GENERIC, 10 * 1024, RCE_FRAGMENT_GENERIC, 20000},
    };

    std::printf("quorix %s stream_bench, loopback 127.0.0.1:%u -> :%u, scale %g\n", quorix::get_version().c_str(),
                kSendPort, kRecvPort, scale);
    std::printf("requested: RCC_UDP_RCV_BUF_SIZE %d, RCC_UDP_SND_BUF_SIZE %d, RCC_RING_BUFFER_SIZE %d "
                "(%d slots of 1464 B)\n",
                kSocketBuffer, kSocketBuffer, kRingBuffer, kRingBuffer / 1464);
    std::printf("kernel caps: net.core.rmem_max %ld, net.core.wmem_max %ld\n",
                read_proc_long("/proc/sys/net/core/rmem_max"), read_proc_long("/proc/sys/net/core/wmem_max"));
    std::printf("packets/s is frames/s times packets per frame at a %zu-byte payload; Mbit/s counts frame bytes\n\n",
                kPayloadSize);
    std::printf("%-26s %-3s %8s %11s %9s %11s %11s %19s %7s\n", "case", "scc", "frames", "tx frames/s", "tx Mbit/s",
                "tx pkts/s", "rx frames/s", "received/sent", "loss");

    quorix::context ctx;
    if (nack) {
        run_nack_comparison(ctx, cases, sizeof(cases) / sizeof(cases[0]), scale);
        return 0;
    }
    if (twcc) {
        run_twcc_comparison(ctx, cases, sizeof(cases) / sizeof(cases[0]), scale);
        return 0;
    }
    if (transport_cc) {
        run_transport_cc_comparison(ctx, cases, sizeof(cases) / sizeof(cases[0]), scale);
        return 0;
    }
    stream_mode off, on;
    on.scc = true;
    double fastest = 0;
    for (const auto &c : cases) {
        fastest = std::max(fastest, run_case(ctx, c, off, scale));
        fastest = std::max(fastest, run_case(ctx, c, on, scale));
    }
    if (fastest > 0) {
        const double lock_ns = uncontended_lock_ns(), push_ns = 1e9 / fastest;
        std::printf("\nper-push stream lock: %.1f ns, %.2f%% of the fastest case's %.0f ns per push\n", lock_ns,
                    100 * lock_ns / push_ns, push_ns);
    }
    return 0;
}
