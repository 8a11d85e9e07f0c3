// lagecho: the echoing peer of lagprobe. Every frame that arrives on its stream is sent back on the same
// stream, in the same payload format, until SIGINT/SIGTERM or an optional idle time-out.
//
// The receive hook runs on the library's processing thread, which must not be blocked by our own sends:
// it only queues the frame, and a sender thread pushes the copies back.

#include "util/util.hh"

#include <quorix/context.hh>
#include <quorix/frame.hh>
#include <quorix/log.hh>
#include <quorix/media_stream.hh>
#include <quorix/session.hh>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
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

struct echo_queue {
    std::mutex mtx;
    std::condition_variable cv;
    std::deque<rtp_frame *> frames;
    bool stopping = false;
    std::atomic<int64_t> last_arrival_ms{0};
    std::atomic<uint64_t> received{0};
};

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Library thread: take ownership of the frame and hand it to the sender thread.
void echo_hook(void *arg, rtp_frame *frame)
{
    if (!frame)
        return;
    auto *q = static_cast<echo_queue *>(arg);
    q->last_arrival_ms = steady_ms();
    ++q->received;
    {
        std::lock_guard<std::mutex> lock(q->mtx);
        q->frames.push_back(frame);
    }
    q->cv.notify_one();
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

uint64_t echo_loop(echo_queue &q, quorix::media_stream *stream, bool atlas)
{
    uint64_t echoed = 0;
    for (;;) {
        rtp_frame *frame = nullptr;
        {
            std::unique_lock<std::mutex> lock(q.mtx);
            q.cv.wait(lock, [&] { return q.stopping || !q.frames.empty(); });
            if (q.stopping)
                return echoed;
            frame = q.frames.front();
            q.frames.pop_front();
        }

        size_t skip = atlas ? 0 : start_code_length(frame->payload, frame->payload_len);
        size_t len = frame->payload_len - skip;
        if (len > 0) {
            // The stream frees its owning buffer once the push completes; the frame is ours to free now.
            std::unique_ptr<uint8_t[]> copy(new uint8_t[len]);
            std::memcpy(copy.get(), frame->payload + skip, len);
            rtp_error_t ret = stream->push_frame(std::move(copy), len, RTP_NO_H26X_SCL);
            if (ret == RTP_OK)
                ++echoed;
            else
                std::cerr << "lagecho: push_frame() failed (" << ret << ")" << std::endl;
        }
        quorix::frame::dealloc_frame(frame);
    }
}

void usage()
{
    fprintf(stderr, "usage: lagecho <local address> <local port> <remote address> <remote port> <format> <srtp> "
                    "[idle-timeout-seconds]\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 7 && argc != 8) {
        usage();
        return 1;
    }
    // The library's own lines from warning up, unless QUORIX_LOG_LEVEL asks for another threshold.
    if (!std::getenv("QUORIX_LOG_LEVEL"))
        quorix::set_log_level(quorix::log_level::warning);

    std::string local_address = argv[1];
    uint16_t local_port = static_cast<uint16_t>(atoi(argv[2]));
    std::string remote_address = argv[3];
    uint16_t remote_port = static_cast<uint16_t>(atoi(argv[4]));
    std::string format = argv[5];
    bool srtp = get_srtp_state(argv[6]);
    double idle_timeout_s = 0.0;
    if (argc == 8) {
        char *end = nullptr;
        idle_timeout_s = strtod(argv[7], &end);
        if (end == argv[7] || *end != '\0' || !(idle_timeout_s > 0.0)) {
            std::cerr << "lagecho: the idle time-out must be a positive number of seconds: " << argv[7] << std::endl;
            return 1;
        }
    }

    bool atlas = get_atlas_state(format);
    bool vvc = get_vvc_state(format);
    rtp_format_t fmt = atlas ? RTP_FORMAT_ATLAS : (vvc ? RTP_FORMAT_H266 : RTP_FORMAT_H265);

    std::vector<uint8_t> key, salt;
    if (srtp && !load_srtp_master_key(key, salt))
        return 1;

    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    int flags = srtp ? (RCE_SRTP | RCE_SRTP_KMNGMNT_USER) : RCE_NO_FLAGS;

    quorix::context ctx;
    quorix::session *sess = ctx.create_session(remote_address, local_address);
    if (!sess) {
        std::cerr << "lagecho: failed to create a session toward " << remote_address << std::endl;
        return 1;
    }
    quorix::media_stream *stream = sess->create_stream(local_port, remote_port, fmt, flags);
    if (!stream) {
        std::cerr << "lagecho: failed to create the media stream " << local_address << ":" << local_port << " -> "
                  << remote_address << ":" << remote_port << std::endl;
        ctx.destroy_session(sess);
        return 1;
    }
    if (srtp && stream->add_srtp_ctx(key.data(), salt.data()) != RTP_OK) {
        std::cerr << "lagecho: failed to install the SRTP master key" << std::endl;
        sess->destroy_stream(stream);
        ctx.destroy_session(sess);
        return 1;
    }

    stream->configure_ctx(RCC_UDP_RCV_BUF_SIZE, 40000000);
    stream->configure_ctx(RCC_RING_BUFFER_SIZE, 40000000);
    stream->configure_ctx(RCC_UDP_SND_BUF_SIZE, 40000000);
    stream->configure_ctx(RCC_PKT_MAX_DELAY, 1000);
    stream->configure_ctx(RCC_POLL_TIMEOUT, 1000);

    echo_queue q;
    q.last_arrival_ms = steady_ms();
    if (stream->install_receive_hook(&q, echo_hook) != RTP_OK) {
        std::cerr << "lagecho: failed to install the receive hook" << std::endl;
        sess->destroy_stream(stream);
        ctx.destroy_session(sess);
        return 1;
    }

    uint64_t echoed = 0;
    std::thread sender([&] { echoed = echo_loop(q, stream, atlas); });

    std::cout << "lagecho: echoing " << local_address << ":" << local_port << " -> " << remote_address << ":"
              << remote_port << std::endl;

    int64_t idle_ms = static_cast<int64_t>(idle_timeout_s * 1000.0);
    while (!stop_requested) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (idle_ms > 0 && steady_ms() - q.last_arrival_ms.load() >= idle_ms)
            break;
    }

    // Stop our pushes before the stream goes; the hook may still queue frames until then.
    {
        std::lock_guard<std::mutex> lock(q.mtx);
        q.stopping = true;
    }
    q.cv.notify_one();
    sender.join();

    sess->destroy_stream(stream);
    ctx.destroy_session(sess);

    for (rtp_frame *frame : q.frames)
        quorix::frame::dealloc_frame(frame);
    q.frames.clear();

    std::cout << "lagecho: received " << q.received.load() << " frames, echoed " << echoed << std::endl;
    return 0;
}
