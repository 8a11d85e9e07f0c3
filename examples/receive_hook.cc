// SPDX-License-Identifier: BSD-2-Clause
// Counts received H.265 NAL units in a receive hook for a while (ten seconds by default).
// Usage: quorix_receive_hook [local address] [port] [seconds]
#include <quorix/quorix.hh>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

struct counters {
    std::atomic<size_t> units{0};
    std::atomic<size_t> bytes{0};
};

// Runs on a library thread: keep it short, and free the frame, which is now ours.
void on_frame(void *arg, quorix::frame::rtp_frame *frame)
{
    auto *c = static_cast<counters *>(arg);
    c->units++;
    c->bytes += frame->payload_len;
    quorix::frame::dealloc_frame(frame);
}

} // namespace

int main(int argc, char **argv)
{
    // The library's own lines from warning up, unless QUORIX_LOG_LEVEL asks for another threshold.
    if (!std::getenv("QUORIX_LOG_LEVEL"))
        quorix::set_log_level(quorix::log_level::warning);
    std::string address = argc > 1 ? argv[1] : "127.0.0.1";
    uint16_t port = static_cast<uint16_t>(argc > 2 ? std::atoi(argv[2]) : 8888);

    quorix::context ctx;
    quorix::session *s = ctx.create_session(address);
    quorix::media_stream *stream = s ? s->create_stream(port, RTP_FORMAT_H265, RCE_RECEIVE_ONLY) : nullptr;
    int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
    counters c;
    rtp_error_t ret = stream ? stream->install_receive_hook(&c, on_frame) : rtp_errno;
    if (ret != RTP_OK) {
        std::fprintf(stderr, "cannot receive: %s\n", quorix::error_string(ret));
        ctx.destroy_session(s); // null is refused harmlessly
        return 1;
    }
    std::printf("receiving on %s:%u for %d s\n", address.c_str(), static_cast<unsigned>(port), seconds);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::printf("%zu NAL units, %zu bytes\n", c.units.load(), c.bytes.load());
    ctx.destroy_session(s);
    return 0;
}
