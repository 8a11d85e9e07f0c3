// SPDX-License-Identifier: BSD-2-Clause
// Generic payloads (any bytes: audio, metadata, your own format) both ways on this machine. Frames
// larger than one packet are split and rebuilt because both streams have RCE_FRAGMENT_GENERIC; a
// receive hook checks every frame.
// Usage: quorix_generic_loopback [send port] [receive port]
#include <quorix/quorix.hh>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr int FRAMES = 50;

// Frame i is i * 300 + 1 bytes of the value i: from one byte to many packets.
std::vector<uint8_t> make_frame(int i)
{
    return std::vector<uint8_t>(static_cast<size_t>(i) * 300 + 1, static_cast<uint8_t>(i));
}

struct results {
    std::atomic<int> good{0};
    std::atomic<int> bad{0};
};

// Runs on a library thread: check, free the frame (it is ours now) and return.
void on_frame(void *arg, quorix::frame::rtp_frame *frame)
{
    auto *r = static_cast<results *>(arg);
    int i = frame->payload_len ? frame->payload[0] : -1;
    bool ok = i >= 0 && i < FRAMES &&
              make_frame(i) == std::vector<uint8_t>(frame->payload, frame->payload + frame->payload_len);
    (ok ? r->good : r->bad)++;
    quorix::frame::dealloc_frame(frame);
}

} // namespace

int main(int argc, char **argv)
{
    if (!std::getenv("QUORIX_LOG_LEVEL"))
        quorix::set_log_level(quorix::log_level::warning);
    uint16_t send_port = static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 8888);
    uint16_t receive_port = static_cast<uint16_t>(argc > 2 ? std::atoi(argv[2]) : 8890);

    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1", "127.0.0.1");
    int flags = RCE_FRAGMENT_GENERIC;
    quorix::media_stream *rx =
        s ? s->create_stream(receive_port, 0, RTP_FORMAT_GENERIC, flags | RCE_RECEIVE_ONLY) : nullptr;
    quorix::media_stream *tx =
        rx ? s->create_stream(send_port, receive_port, RTP_FORMAT_GENERIC, flags | RCE_SEND_ONLY) : nullptr;
    results r;
    rtp_error_t ret = tx ? rx->install_receive_hook(&r, on_frame) : rtp_errno;
    if (ret != RTP_OK) {
        std::fprintf(stderr, "cannot start: %s\n", quorix::error_string(ret));
        ctx.destroy_session(s);
        return 1;
    }
    // A dynamic payload type and the clock of the content; the receiver does not filter on them.
    tx->configure_ctx(RCC_DYN_PAYLOAD_TYPE, 96);
    tx->configure_ctx(RCC_CLOCK_RATE, 48000);

    for (int i = 0; i < FRAMES; ++i) {
        std::vector<uint8_t> frame = make_frame(i);
        // Every frame needs its own timestamp: the receiver rebuilds fragments per timestamp.
        ret = tx->push_frame(frame.data(), frame.size(), static_cast<uint32_t>(i) * 960, RTP_NO_FLAGS);
        if (ret != RTP_OK)
            std::fprintf(stderr, "frame %d: %s\n", i, quorix::error_string(ret));
    }
    for (int waited = 0; r.good + r.bad < FRAMES && waited < 200; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Destroying the session stops the hook before `r` goes away.
    ctx.destroy_session(s);
    std::printf("%d frames sent, %d received intact, %d damaged\n", FRAMES, r.good.load(), r.bad.load());
    return r.good == FRAMES ? 0 : 1;
}
