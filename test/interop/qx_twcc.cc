// SPDX-License-Identifier: BSD-2-Clause
// Interop peer for transport-wide feedback: one quorix stream with RCE_TRANSPORT_CC, as a receiver
// that sends feedback or as a sender that takes it in, printing its feedback figures at the end.
//
//   qx_twcc recv --port LOCAL --peer REMOTE [--ms N] [--rfc8888 1] [--interval MS] [--ready FILE]
//   qx_twcc send --port LOCAL --peer REMOTE --packets N [--size BYTES] [--rfc8888 1] [--pps N]
//
// recv runs for --ms (default 5000) and sends feedback about what arrives. send pushes N generic
// packets of --size bytes (default 1000) at --pps a second (default 500), then waits up to 5 s until
// every packet sent is reported received or lost. Both print one line:
//   qx_twcc: sent S reported_received R reported_lost L reports_sent A reports_received B rejected J
//            frames F

#include <quorix/quorix.hh>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct options {
    std::string mode;
    uint16_t port = 0, peer = 0;
    long ms = 5000, packets = 0, size = 1000, pps = 500, interval = 0;
    bool rfc8888 = false;
    std::string ready; // created once the stream is configured
};

bool parse(int argc, char **argv, options &o)
{
    if (argc < 2)
        return false;
    o.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--ready") {
            o.ready = argv[i + 1];
            continue;
        }
        const long v = std::strtol(argv[i + 1], nullptr, 10);
        if (k == "--port")
            o.port = static_cast<uint16_t>(v);
        else if (k == "--peer")
            o.peer = static_cast<uint16_t>(v);
        else if (k == "--ms")
            o.ms = v;
        else if (k == "--packets")
            o.packets = v;
        else if (k == "--size")
            o.size = v;
        else if (k == "--pps")
            o.pps = v;
        else if (k == "--interval")
            o.interval = v;
        else if (k == "--rfc8888")
            o.rfc8888 = v != 0;
        else
            return false;
    }
    return (o.mode == "recv" || o.mode == "send") && o.port && o.peer;
}

void print(const quorix::stream_stats &s, size_t frames)
{
    const quorix::transport_feedback_stats &f = s.feedback;
    std::printf("qx_twcc: sent %u reported_received %llu reported_lost %llu reports_sent %llu reports_received %llu "
                "rejected %llu frames %zu\n",
                s.packets_sent, static_cast<unsigned long long>(f.packets_reported_received),
                static_cast<unsigned long long>(f.packets_reported_lost),
                static_cast<unsigned long long>(f.reports_sent), static_cast<unsigned long long>(f.reports_received),
                static_cast<unsigned long long>(f.feedback_rejected), frames);
    std::fflush(stdout);
}

size_t receive(quorix::media_stream *m, long ms)
{
    size_t frames = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (quorix::frame::rtp_frame *f = m->pull_frame(50)) {
            ++frames;
            quorix::frame::dealloc_frame(f);
        }
    }
    return frames;
}

void send(quorix::media_stream *m, const options &o)
{
    std::vector<uint8_t> payload(static_cast<size_t>(o.size), 0x42);
    const auto gap = std::chrono::microseconds(1000000 / (o.pps > 0 ? o.pps : 500));
    auto next = std::chrono::steady_clock::now();
    for (long i = 0; i < o.packets; ++i) {
        (void)m->push_frame(payload.data(), payload.size(), RTP_NO_FLAGS);
        next += gap;
        std::this_thread::sleep_until(next);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        const quorix::stream_stats s = m->get_stats();
        if (s.feedback.packets_reported_received + s.feedback.packets_reported_lost >= s.packets_sent)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a repeated report would show now
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: qx_twcc recv|send --port LOCAL --peer REMOTE [options]\n");
        return 2;
    }
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1", "127.0.0.1");
    quorix::media_stream *m =
        s ? s->create_stream(o.port, o.peer, RTP_FORMAT_GENERIC, RCE_RTCP | RCE_TRANSPORT_CC | RCE_FRAGMENT_GENERIC)
          : nullptr;
    if (!m) {
        std::fprintf(stderr, "qx_twcc: no stream\n");
        return 1;
    }
    if (m->configure_ctx(RCC_TRANSPORT_CC_RFC8888, o.rfc8888 ? 1 : 0) != RTP_OK ||
        (o.interval && m->configure_ctx(RCC_TRANSPORT_CC_INTERVAL, o.interval) != RTP_OK) ||
        m->configure_ctx(RCC_SESSION_BANDWIDTH, 20000) != RTP_OK) {
        std::fprintf(stderr, "qx_twcc: configuration refused\n");
        return 1;
    }
    // A packet that came before the mode was set would have been noted in the other mode, and dropped.
    if (!o.ready.empty()) {
        if (FILE *f = std::fopen(o.ready.c_str(), "w"))
            std::fclose(f);
    }
    size_t frames = 0;
    if (o.mode == "recv")
        frames = receive(m, o.ms);
    else
        send(m, o);
    print(m->get_stats(), frames);
    s->destroy_stream(m);
    ctx.destroy_session(s);
    return 0;
}
