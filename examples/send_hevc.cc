// SPDX-License-Identifier: BSD-2-Clause
// Sends an H.265 Annex B file to a peer, one access unit (one picture) per push, at the frame rate it
// announces: each access unit gets its own RTP timestamp, 90 kHz / fps apart, and is pushed on time.
// Usage: quorix_send_hevc <file.hevc> [address] [port] [fps]
#include "annexb.hh"

#include <quorix/quorix.hh>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char **argv)
{
    // The library's own lines from warning up, unless QUORIX_LOG_LEVEL asks for another threshold.
    if (!std::getenv("QUORIX_LOG_LEVEL"))
        quorix::set_log_level(quorix::log_level::warning);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file.hevc> [address] [port] [fps]\n", argv[0]);
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<annexb::span> aus = annexb::access_units(data, false);
    if (aus.empty()) {
        std::fprintf(stderr, "no H.265 access units in %s\n", argv[1]);
        return 1;
    }
    std::string address = argc > 2 ? argv[2] : "127.0.0.1";
    uint16_t port = static_cast<uint16_t>(argc > 3 ? std::atoi(argv[3]) : 8888);
    int fps = argc > 4 ? std::atoi(argv[4]) : 30;
    if (fps <= 0 || fps > 1000) {
        std::fprintf(stderr, "fps must be 1 to 1000\n");
        return 1;
    }

    quorix::context ctx;
    quorix::session *s = ctx.create_session(address);
    quorix::media_stream *stream = s ? s->create_stream(port, RTP_FORMAT_H265, RCE_SEND_ONLY) : nullptr;
    if (!stream) {
        std::fprintf(stderr, "cannot create the stream: %s\n", quorix::error_string(rtp_errno));
        ctx.destroy_session(s);
        return 1;
    }

    // Video's RTP clock runs at 90 kHz (RCC_CLOCK_RATE).
    const uint32_t ticks_per_frame = 90000 / static_cast<uint32_t>(fps);
    const auto interval = std::chrono::microseconds(1000000 / fps);
    auto next = std::chrono::steady_clock::now();
    int failed = 0;
    for (size_t i = 0; i < aus.size(); ++i) {
        std::this_thread::sleep_until(next);
        next += interval;
        uint8_t *au = data.data() + aus[i].begin;
        rtp_error_t ret =
            stream->push_frame(au, aus[i].end - aus[i].begin, static_cast<uint32_t>(i) * ticks_per_frame, RTP_NO_FLAGS);
        if (ret != RTP_OK) {
            std::fprintf(stderr, "access unit %zu: %s\n", i, quorix::error_string(ret));
            ++failed;
        }
    }
    std::printf("%zu access units sent at %d fps\n", aus.size(), fps);
    ctx.destroy_session(s);
    return failed ? 1 : 0;
}
