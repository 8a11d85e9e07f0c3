// SPDX-License-Identifier: BSD-2-Clause
// A sender that follows the congestion controller's target: with RCE_CONGESTION_CONTROL the
// stream tells the application, through a hook, the payload bit rate the path can carry now, and
// a generic source sizes its frames by that rate and its frame rate. The receiver sends the
// transport-wide feedback the estimate is made of (RCE_TRANSPORT_CC). Once a second it prints
// the target, what was pushed and what arrived.
// Usage: quorix_follow_target [send port] [receive port] [seconds]
#include <quorix/quorix.hh>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr int FPS = 30;

// Runs on a library thread of its own, at most a few times a second: only store the value.
void on_target(void *arg, uint64_t bps)
{
    static_cast<std::atomic<uint64_t> *>(arg)->store(bps);
}

void on_frame(void *arg, quorix::frame::rtp_frame *frame)
{
    static_cast<std::atomic<uint64_t> *>(arg)->fetch_add(frame->payload_len);
    quorix::frame::dealloc_frame(frame);
}

} // namespace

int main(int argc, char **argv)
{
    if (!std::getenv("QUORIX_LOG_LEVEL"))
        quorix::set_log_level(quorix::log_level::warning);
    uint16_t send_port = static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 8888);
    uint16_t receive_port = static_cast<uint16_t>(argc > 2 ? std::atoi(argv[2]) : 8890);
    int seconds = argc > 3 ? std::atoi(argv[3]) : 3;

    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1", "127.0.0.1");
    const int flags = RCE_FRAGMENT_GENERIC | RCE_RTCP;
    quorix::media_stream *rx =
        s ? s->create_stream(receive_port, send_port, RTP_FORMAT_GENERIC, flags | RCE_TRANSPORT_CC | RCE_RECEIVE_ONLY)
          : nullptr;
    quorix::media_stream *tx = rx ? s->create_stream(send_port, receive_port, RTP_FORMAT_GENERIC,
                                                     flags | RCE_CONGESTION_CONTROL | RCE_SEND_ONLY)
                                  : nullptr;
    std::atomic<uint64_t> target{0}, received{0};
    rtp_error_t ret = tx ? rx->install_receive_hook(&received, on_frame) : rtp_errno;
    if (ret == RTP_OK)
        ret = tx->install_target_bitrate_hook(&target, on_target);
    if (ret != RTP_OK) {
        std::fprintf(stderr, "cannot start: %s\n", quorix::error_string(ret));
        ctx.destroy_session(s);
        return 1;
    }
    // From 500 kbit/s; a loopback path carries far more, so the estimate climbs to the maximum.
    tx->configure_ctx(RCC_START_BITRATE, 500000);
    tx->configure_ctx(RCC_MAX_BITRATE, 10000000);

    std::vector<uint8_t> frame;
    uint64_t pushed = 0, last_received = 0;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < seconds * FPS; ++i) {
        // The hook has been called once with the start rate before the first frame; the statistics
        // hold the same value.
        uint64_t bps = target.load();
        if (bps == 0)
            bps = tx->get_stats().congestion.target_bitrate;
        frame.assign(static_cast<size_t>(bps / 8 / FPS), static_cast<uint8_t>(i));
        // The stream copies the frame into its pacer: the buffer is ours again on return.
        if (tx->push_frame(frame.data(), frame.size(), RTP_NO_FLAGS) == RTP_OK)
            pushed += frame.size();
        if ((i + 1) % FPS == 0) {
            quorix::stream_stats st = tx->get_stats();
            uint64_t now_received = received.load();
            std::printf("%2d s: target %6.0f kbit/s, pushed %6.0f kbit/s, received %6.0f kbit/s, pacer queue %4.0f ms, "
                        "%llu frames dropped\n",
                        (i + 1) / FPS, st.congestion.target_bitrate / 1e3, pushed * 8 / 1e3,
                        (now_received - last_received) * 8 / 1e3, st.congestion.queue_delay_ms,
                        static_cast<unsigned long long>(st.congestion.frames_dropped_by_pacer));
            pushed = 0;
            last_received = now_received;
        }
        next += std::chrono::microseconds(1000000 / FPS);
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t final_target = tx->get_stats().congestion.target_bitrate;
    ctx.destroy_session(s);
    return received.load() > 0 && final_target > 0 ? 0 : 1;
}
