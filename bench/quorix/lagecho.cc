// SPDX-License-Identifier: BSD-2-Clause
// lagecho: the echoing peer of lagprobe. Every frame that arrives on its stream is sent back on the same
// stream, in the same payload format, until SIGINT/SIGTERM or an optional idle time-out.
//
// The frame goes back from the receive hook itself: a queue and a sender thread would add a thread
// wake-up to every round trip. The hook runs on the thread that read the frame's last datagram, and
// the push is synchronous; datagrams that arrive meanwhile are read by the port's other thread.

#include "util/util.hh"

#include <quorix/context.hh>
#include <quorix/frame.hh>
#include <quorix/log.hh>
#include <quorix/media_stream.hh>
#include <quorix/session.hh>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using quorix::frame::rtp_frame;

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_signal(int)
{
    stop_requested = 1;
}

struct echo_state {
    quorix::media_stream *stream = nullptr;
    bool atlas = false;
    std::atomic<int64_t> last_arrival_ms{0};
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> echoed{0};
};

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// H.265/H.266 frames arrive as one NAL unit behind the start code the receiver prepended; atlas units
// arrive bare. Either way one NAL unit goes back, without a start code.
size_t start_code_length(const uint8_t *p, size_t len)
{
    if (len >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1)
        return 4;
    if (len >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1)
        return 3;
    return 0;
}

// Library thread: push the unit straight back, then free the frame.
void echo_hook(void *arg, rtp_frame *frame)
{
    if (!frame)
        return;
    auto *e = static_cast<echo_state *>(arg);
    e->last_arrival_ms = steady_ms();
    ++e->received;
    size_t skip = e->atlas ? 0 : start_code_length(frame->payload, frame->payload_len);
    size_t len = frame->payload_len - skip;
    if (len > 0) {
        // The push sends before it returns, so the frame's own bytes can be sent without a copy.
        rtp_error_t ret = e->stream->push_frame(frame->payload + skip, len, RTP_NO_H26X_SCL);
        if (ret == RTP_OK)
            ++e->echoed;
        else
            std::cerr << "lagecho: push_frame() failed (" << ret << ")" << std::endl;
    }
    quorix::frame::dealloc_frame(frame);
}

void usage()
{
    fprintf(stderr, "usage: lagecho <local address> <local port> <remote address> <remote port> <format> <srtp> "
                    "[idle-timeout-seconds]\n");
}

struct echo_args {
    std::string local_address, remote_address;
    stream_format format = stream_format::h265;
    uint16_t local_port = 0, remote_port = 0;
    bool srtp = false;
    double idle_timeout_s = 0.0;
};

bool parse_args(int argc, char **argv, echo_args &a)
{
    if (argc != 7 && argc != 8) {
        usage();
        return false;
    }
    a.local_address = argv[1];
    a.local_port = static_cast<uint16_t>(atoi(argv[2]));
    a.remote_address = argv[3];
    a.remote_port = static_cast<uint16_t>(atoi(argv[4]));
    // An echo of a format lagprobe cannot send would wait for frames that never come.
    if (!get_stream_format(argv[5], a.format)) {
        std::cerr << "lagecho: echoes hevc/h265/vpcc, vvc/h266, atlas, vp9 or av1" << std::endl;
        return false;
    }
    a.srtp = get_srtp_state(argv[6]);
    if (argc == 8) {
        char *end = nullptr;
        a.idle_timeout_s = strtod(argv[7], &end);
        if (end == argv[7] || *end != '\0' || !(a.idle_timeout_s > 0.0)) {
            std::cerr << "lagecho: the idle time-out must be a positive number of seconds: " << argv[7] << std::endl;
            return false;
        }
    }
    return true;
}

void install_signal_handlers()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// The echoing stream with its buffers and keys set, or null with the reason on standard error.
quorix::media_stream *open_stream(quorix::session *sess, const echo_args &a, rtp_format_t fmt)
{
    std::vector<uint8_t> key, salt;
    if (a.srtp && !load_srtp_master_key(key, salt))
        return nullptr;

    // A frame's datagrams go back in one sendmmsg, so the probe's socket wakes its reader once for
    // them rather than once per datagram.
    // SRTP is authenticated, as lagprobe's: a peer with another key is refused, not echoed as garbage.
    int srtp_flags = RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_AUTHENTICATE_RTP;
    int flags = RCE_SYSTEM_CALL_CLUSTERING | (a.srtp ? srtp_flags : RCE_NO_FLAGS);
    // LAGPROBE_CC=1: the echo is congestion controlled too, and its feedback drives lagprobe's estimate.
    if (const char *cc = std::getenv("LAGPROBE_CC"); cc && std::strcmp(cc, "1") == 0)
        flags |= RCE_RTCP | RCE_CONGESTION_CONTROL;
    quorix::media_stream *stream = sess->create_stream(a.local_port, a.remote_port, fmt, flags);
    if (!stream) {
        std::cerr << "lagecho: failed to create the media stream " << a.local_address << ":" << a.local_port << " -> "
                  << a.remote_address << ":" << a.remote_port << std::endl;
        return nullptr;
    }
    if (a.srtp && stream->add_srtp_ctx(key.data(), salt.data()) != RTP_OK) {
        std::cerr << "lagecho: failed to install the SRTP master key" << std::endl;
        sess->destroy_stream(stream);
        return nullptr;
    }

    stream->configure_ctx(RCC_UDP_RCV_BUF_SIZE, 40000000);
    stream->configure_ctx(RCC_RING_BUFFER_SIZE, 40000000);
    stream->configure_ctx(RCC_UDP_SND_BUF_SIZE, 40000000);
    stream->configure_ctx(RCC_PKT_MAX_DELAY, 1000);
    stream->configure_ctx(RCC_POLL_TIMEOUT, 1000);
    stream->configure_ctx(RCC_REALTIME_SCHEDULING, realtime_scheduling_setting());
    stream->configure_ctx(RCC_PLAYOUT_DELAY, playout_delay_setting());
    return stream;
}

void wait_for_stop(const echo_state &e, double idle_timeout_s)
{
    int64_t idle_ms = static_cast<int64_t>(idle_timeout_s * 1000.0);
    while (!stop_requested) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (idle_ms > 0 && steady_ms() - e.last_arrival_ms.load() >= idle_ms)
            break;
    }
}

} // namespace

int main(int argc, char **argv)
{
    echo_args a;
    if (!parse_args(argc, argv, a))
        return 1;
    // The library's own lines from warning up, unless QUORIX_LOG_LEVEL asks for another threshold.
    if (!std::getenv("QUORIX_LOG_LEVEL"))
        quorix::set_log_level(quorix::log_level::warning);

    echo_state e;
    e.atlas = a.format == stream_format::atlas;
    rtp_format_t fmt =
        e.atlas ? RTP_FORMAT_ATLAS : (a.format == stream_format::h266 ? RTP_FORMAT_H266 : RTP_FORMAT_H265);
    if (a.format == stream_format::vp9 || a.format == stream_format::av1)
        fmt = a.format == stream_format::vp9 ? RTP_FORMAT_VP9 : RTP_FORMAT_AV1;
    install_signal_handlers();

    quorix::context ctx;
    quorix::session *sess = ctx.create_session(a.remote_address, a.local_address);
    if (!sess) {
        std::cerr << "lagecho: failed to create a session toward " << a.remote_address << std::endl;
        return 1;
    }
    e.stream = open_stream(sess, a, fmt);
    if (!e.stream) {
        ctx.destroy_session(sess);
        return 1;
    }
    e.last_arrival_ms = steady_ms();
    if (e.stream->install_receive_hook(&e, echo_hook) != RTP_OK) {
        std::cerr << "lagecho: failed to install the receive hook" << std::endl;
        sess->destroy_stream(e.stream);
        ctx.destroy_session(sess);
        return 1;
    }

    std::cout << "lagecho: echoing " << a.local_address << ":" << a.local_port << " -> " << a.remote_address << ":"
              << a.remote_port << std::endl;
    wait_for_stop(e, a.idle_timeout_s);

    uint64_t refused = e.stream->get_stats().security.srtp_auth_failures;
    // Destroying the stream stops its threads, so no hook runs after this.
    sess->destroy_stream(e.stream);
    ctx.destroy_session(sess);

    std::cout << "lagecho: received " << e.received.load() << " frames, echoed " << e.echoed.load();
    // A peer with another key: its packets fail authentication and nothing is echoed.
    if (a.srtp)
        std::cout << "; refused " << refused << " SRTP packets that failed authentication";
    std::cout << std::endl;
    return 0;
}
