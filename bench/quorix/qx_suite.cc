// SPDX-License-Identifier: BSD-2-Clause
// qx_suite: the quorix side of the benchmark suite (bench/run_suite.sh), through the public API.
//
//   qx_suite send --port P --frame BYTES (or --clip FILE) --seconds S [--rate PKT/S] [--gso 0|1] [--sleep 1]
//                 [--units 1]
//                 H.265 pushes as fast as they go (or paced to about PKT/S datagrams), batched;
//                 --clip pushes the NAL units of an H.265 byte stream in turn; --gso 0 sets
//                 RCC_UDP_GSO 0 (sendmmsg, one message per datagram); --sleep 1 sleeps between
//                 paced pushes instead of spinning; --units 1 pushes NAL units without start codes
//   qx_suite recv --port P [--streams N] [--idle MS] [--seconds S] [--busy US] [--inline 1] [--gro 0|1]
//                 N receive-only H.265 streams on ports P.., counting delivered units in a hook
//   qx_suite idle --port P --streams N [--shared 1]   RSS per idle receive-only stream (defaults)
//   qx_suite echo --port P --peer Q [--seconds S] [--busy US] [--inline 1]
//                 returns every delivered unit from the hook itself
//   qx_suite rtt  --port P --peer Q --frame BYTES --count K (or --chunks FILE) [--busy US] [--inline 1]
//   qx_suite teardown [--poll-timeout MS]                  time to destroy a stream with RTCP and keep-alive
//   Every stream mode also takes --shared 1 (RCC_SHARED_THREADS) and --realtime 0
//   (RCC_REALTIME_SCHEDULING).
//
// Every mode prints one line of key=value pairs; cpu_us is the process's user+system time.

#include <quorix/quorix.hh>

#include "util/suite_util.hh"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;
using quorix::frame::rtp_frame;

struct options {
    std::string mode;
    int port = 0, peer = 0, streams = 1, idle_ms = 300, count = 100, busy_us = 0, poll_timeout = 100;
    int gso = 1, gro = 1;
    bool inline_processing = false, sleep = false, units = false, shared_threads = false, realtime = true;
    size_t frame = 10000;
    double seconds = 1, rate = 0;
    std::string chunks, clip;
};

options parse(int argc, char **argv)
{
    options o;
    o.mode = argc > 1 ? argv[1] : "";
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        int n = std::atoi(v.c_str());
        if (k == "--port")
            o.port = n;
        else if (k == "--peer")
            o.peer = n;
        else if (k == "--streams")
            o.streams = n;
        else if (k == "--idle")
            o.idle_ms = n;
        else if (k == "--count")
            o.count = n;
        else if (k == "--busy")
            o.busy_us = n;
        else if (k == "--inline")
            o.inline_processing = n != 0;
        else if (k == "--shared")
            o.shared_threads = n != 0;
        else if (k == "--realtime")
            o.realtime = n != 0;
        else if (k == "--poll-timeout")
            o.poll_timeout = n;
        else if (k == "--frame")
            o.frame = std::strtoul(v.c_str(), nullptr, 10);
        else if (k == "--seconds")
            o.seconds = std::atof(v.c_str());
        else if (k == "--chunks")
            o.chunks = v;
        else if (k == "--clip")
            o.clip = v;
        else if (k == "--rate")
            o.rate = std::atof(v.c_str());
        else if (k == "--gso")
            o.gso = n;
        else if (k == "--gro")
            o.gro = n;
        else if (k == "--sleep")
            o.sleep = n != 0;
        else if (k == "--units")
            o.units = n != 0;
    }
    return o;
}

// One H.265 NAL unit of type 1 behind a start code, bytes free of start-code patterns.
std::unique_ptr<uint8_t[]> make_unit(size_t size)
{
    std::unique_ptr<uint8_t[]> d(new uint8_t[size]);
    std::memset(d.get(), 0x5a, size);
    d[0] = 0, d[1] = 0, d[2] = 0, d[3] = 1, d[4] = 1 << 1, d[5] = 1;
    return d;
}

void tune(quorix::media_stream *s, const options &o)
{
    s->configure_ctx(RCC_UDP_RCV_BUF_SIZE, 4 << 20);
    s->configure_ctx(RCC_UDP_SND_BUF_SIZE, 4 << 20);
    s->configure_ctx(RCC_RING_BUFFER_SIZE, 32 << 20);
    s->configure_ctx(RCC_BUSY_POLL, o.busy_us);
    s->configure_ctx(RCC_INLINE_PROCESSING, o.inline_processing ? 1 : 0);
    s->configure_ctx(RCC_UDP_GSO, o.gso);
    // Refused by a library without coalesced reads; the stream then reads datagram by datagram.
    s->configure_ctx(RCC_UDP_GRO, o.gro);
    s->configure_ctx(RCC_REALTIME_SCHEDULING, o.realtime ? 1 : 0);
    s->configure_ctx(RCC_SHARED_THREADS, o.shared_threads ? 1 : 0);
}

// Datagrams quorix sends for a NAL unit of `size` bytes at the default MTU: one packet, or
// fragments of 1449 bytes of the unit's body behind a 3-byte payload header.
size_t packets_of(size_t size)
{
    constexpr size_t PAYLOAD = 1452;
    return size <= PAYLOAD ? 1 : (size - 2 + PAYLOAD - 4) / (PAYLOAD - 3);
}

int run_send(const options &o)
{
    quorix::context ctx;
    quorix::session *sess = ctx.create_session("127.0.0.1");
    quorix::media_stream *s = sess->create_stream(o.port + 1, o.port, RTP_FORMAT_H265, RCE_SYSTEM_CALL_CLUSTERING);
    if (!s)
        return 1;
    tune(s, o);
    // Each unit behind a four-byte start code, which the library looks for as in any push; with
    // --units 1 the units alone (RTP_NO_H26X_SCL), as an encoder hands them out and raw_udp sends them.
    const size_t prefix = o.units ? 0 : 4;
    const int flags = o.units ? RTP_NO_H26X_SCL : RTP_NO_FLAGS;
    std::vector<std::vector<uint8_t>> units;
    if (!o.clip.empty()) {
        for (auto &u : clip_units(o.clip)) {
            units.push_back(std::vector<uint8_t>(prefix, 0));
            if (prefix)
                units.back().back() = 1;
            units.back().insert(units.back().end(), u.begin(), u.end());
        }
    } else {
        auto unit = make_unit(o.frame);
        units.emplace_back(unit.get() + 4 - prefix, unit.get() + o.frame);
    }
    if (units.empty())
        return 1;
    uint64_t frames = 0, packets = 0;
    double c0 = cpu_us();
    auto t0 = clk::now();
    auto end = t0 + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(o.seconds));
    auto next = t0;
    while (clk::now() < end) {
        auto &u = units[frames % units.size()];
        size_t n = packets_of(u.size() - prefix);
        if (o.rate > 0) {
            next += std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(n / o.rate));
            wait_until(next, o.sleep);
        }
        if (s->push_frame(u.data(), u.size(), flags) == RTP_OK) {
            ++frames;
            packets += n;
        }
    }
    double secs = std::chrono::duration<double>(clk::now() - t0).count();
    double cpu = cpu_us() - c0;
    std::printf("frames=%llu packets=%llu seconds=%.4f pps=%.0f cpu_us=%.0f\n", static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(packets), secs, packets / secs, cpu);
    ctx.destroy_session(sess);
    return 0;
}

struct counts {
    std::atomic<uint64_t> frames{0}, bytes{0};
    std::atomic<int64_t> last_ns{0}, first_ns{0};
};

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now().time_since_epoch()).count();
}

void count_hook(void *arg, rtp_frame *f)
{
    auto *c = static_cast<counts *>(arg);
    int64_t t = now_ns();
    int64_t zero = 0;
    c->first_ns.compare_exchange_strong(zero, t);
    c->last_ns = t;
    c->bytes += f->payload_len;
    ++c->frames;
    quorix::frame::dealloc_frame(f);
}

long rss_kb()
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof(line), f))
        if (std::sscanf(line, "VmRSS: %ld", &kb) == 1)
            break;
    std::fclose(f);
    return kb;
}

// Memory at rest: N receive-only streams with the library's defaults, nothing arriving.
int run_idle(const options &o)
{
    quorix::context ctx;
    quorix::session *sess = ctx.create_session("", "127.0.0.1");
    std::vector<quorix::media_stream *> streams;
    // The first stream brings the library's own start-up allocations; the rest are what a port costs.
    quorix::media_stream *first = sess->create_stream(o.port, RTP_FORMAT_H265, RCE_RECEIVE_ONLY);
    if (!first)
        return 1;
    first->configure_ctx(RCC_SHARED_THREADS, o.shared_threads ? 1 : 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long before = rss_kb();
    for (int i = 1; i <= o.streams; ++i) {
        quorix::media_stream *s = sess->create_stream(o.port + i, RTP_FORMAT_H265, RCE_RECEIVE_ONLY);
        if (!s)
            return 1;
        s->configure_ctx(RCC_SHARED_THREADS, o.shared_threads ? 1 : 0);
        streams.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = rss_kb();
    std::printf("streams=%d rss_kb=%ld rss_kb_per_stream=%.1f\n", o.streams, after, double(after - before) / o.streams);
    std::fflush(stdout);
    ctx.destroy_session(sess);
    return 0;
}

int run_recv(const options &o)
{
    quorix::context ctx;
    quorix::session *sess = ctx.create_session("", "127.0.0.1");
    std::vector<quorix::media_stream *> streams;
    counts c;
    for (int i = 0; i < o.streams; ++i) {
        quorix::media_stream *s = sess->create_stream(o.port + i, RTP_FORMAT_H265, RCE_RECEIVE_ONLY);
        if (!s)
            return 1;
        tune(s, o);
        s->install_receive_hook(&c, count_hook);
        streams.push_back(s);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    double c0 = cpu_us();
    auto end = clk::now() + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(o.seconds));
    while (clk::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (c.frames && now_ns() - c.last_ns > int64_t(o.idle_ms) * 1000000)
            break;
    }
    // Busy polling spends the idle wait too; it is part of what that mode costs.
    double cpu = cpu_us() - c0;
    double secs = (c.last_ns - c.first_ns) / 1e9;
    std::printf("frames=%llu bytes=%llu seconds=%.4f cpu_us=%.0f\n", static_cast<unsigned long long>(c.frames.load()),
                static_cast<unsigned long long>(c.bytes.load()), secs, cpu);
    std::fflush(stdout);
    ctx.destroy_session(sess);
    return 0;
}

struct echo_state {
    quorix::media_stream *stream = nullptr;
};

// Straight from the hook: no queue and no thread hop between arrival and the push back.
void echo_hook(void *arg, rtp_frame *f)
{
    auto *e = static_cast<echo_state *>(arg);
    size_t skip = f->payload_len >= 4 && f->payload[2] == 0 ? 4 : 3;
    if (f->payload_len > skip)
        e->stream->push_frame(f->payload + skip, f->payload_len - skip, RTP_NO_H26X_SCL);
    quorix::frame::dealloc_frame(f);
}

int run_echo(const options &o)
{
    quorix::context ctx;
    quorix::session *sess = ctx.create_session("127.0.0.1");
    echo_state e;
    e.stream = sess->create_stream(o.port, o.peer, RTP_FORMAT_H265, RCE_SYSTEM_CALL_CLUSTERING);
    if (!e.stream)
        return 1;
    tune(e.stream, o);
    e.stream->install_receive_hook(&e, echo_hook);
    std::printf("ready\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    ctx.destroy_session(sess);
    return 0;
}

// The next frame goes out from the hook that saw the last one back, as the raw client sends right
// after its read: the main thread only waits for the end.
struct rtt_state {
    quorix::media_stream *stream = nullptr;
    const uint8_t *unit = nullptr; // the largest frame; smaller ones are its first bytes
    std::vector<size_t> sizes;
    std::mutex m;
    // A frame given up as lost goes out from the main thread: a late echo must not push beside it.
    std::mutex push_m;
    std::condition_variable cv;
    size_t next = 0, want = 0, bytes = 0;
    clk::time_point t0;
    std::vector<double> rtts;

    bool done() const { return next == sizes.size() && want == 0; }

    // Under m on entry; releases it for the push.
    void push_next(std::unique_lock<std::mutex> &l)
    {
        want = 0;
        if (next == sizes.size()) {
            cv.notify_one();
            return;
        }
        want = sizes[next++];
        bytes = 0;
        t0 = clk::now();
        size_t size = want;
        std::lock_guard<std::mutex> p(push_m);
        l.unlock();
        stream->push_frame(const_cast<uint8_t *>(unit), size, RTP_NO_FLAGS);
    }
};

void rtt_hook(void *arg, rtp_frame *f)
{
    auto *r = static_cast<rtt_state *>(arg);
    std::unique_lock<std::mutex> l(r->m);
    r->bytes += f->payload_len;
    // The echo comes back as one unit behind a start code of 4 bytes, as it left.
    if (r->want && r->bytes >= r->want) {
        r->rtts.push_back(std::chrono::duration<double, std::micro>(clk::now() - r->t0).count());
        r->push_next(l);
    }
    quorix::frame::dealloc_frame(f);
}

int run_rtt(const options &o)
{
    quorix::context ctx;
    quorix::session *sess = ctx.create_session("127.0.0.1");
    quorix::media_stream *s = sess->create_stream(o.port, o.peer, RTP_FORMAT_H265, RCE_SYSTEM_CALL_CLUSTERING);
    if (!s)
        return 1;
    tune(s, o);
    rtt_state r;
    r.stream = s;
    for (size_t size : frame_sizes(o.chunks, o.count, o.frame))
        r.sizes.push_back(std::max<size_t>(size, 8));
    auto unit = make_unit(r.sizes.empty() ? 8 : *std::max_element(r.sizes.begin(), r.sizes.end()));
    r.unit = unit.get();
    s->install_receive_hook(&r, rtt_hook);
    std::unique_lock<std::mutex> l(r.m);
    r.push_next(l);
    for (;;) {
        if (!l.owns_lock())
            l.lock();
        if (r.done())
            break;
        size_t at = r.next;
        // A frame not back within a second is lost: the next one goes out from here.
        if (!r.cv.wait_for(l, std::chrono::seconds(1), [&] { return r.done() || r.next != at; }))
            r.push_next(l);
    }
    l.unlock();
    print_rtts(r.rtts);
    ctx.destroy_session(sess);
    return 0;
}

int run_teardown(const options &o)
{
    quorix::context ctx;
    quorix::session *sess = ctx.create_session("127.0.0.1");
    quorix::media_stream *s = sess->create_stream(o.port ? o.port : 29500, o.port ? o.port + 2 : 29502, RTP_FORMAT_H265,
                                                  RCE_RTCP | RCE_HOLEPUNCH_KEEPALIVE);
    if (!s)
        return 1;
    s->configure_ctx(RCC_POLL_TIMEOUT, o.poll_timeout);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = clk::now();
    sess->destroy_stream(s);
    double ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
    std::printf("teardown_ms=%.3f\n", ms);
    ctx.destroy_session(sess);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    options o = parse(argc, argv);
    if (o.mode == "send")
        return run_send(o);
    if (o.mode == "recv")
        return run_recv(o);
    if (o.mode == "echo")
        return run_echo(o);
    if (o.mode == "idle")
        return run_idle(o);
    if (o.mode == "rtt")
        return run_rtt(o);
    if (o.mode == "teardown")
        return run_teardown(o);
    std::fprintf(stderr, "usage: qx_suite send|recv|idle|echo|rtt|teardown ...\n");
    return 2;
}
