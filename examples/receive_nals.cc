// SPDX-License-Identifier: BSD-2-Clause
// Receives H.265 and writes every NAL unit, with its start code, to a file until nothing has
// arrived for five seconds.
// Usage: quorix_receive_nals <out.hevc> [local address] [port]
#include <quorix/quorix.hh>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    // The library's own lines from warning up, unless QUORIX_LOG_LEVEL asks for another threshold.
    if (!std::getenv("QUORIX_LOG_LEVEL"))
        quorix::set_log_level(quorix::log_level::warning);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <out.hevc> [local address] [port]\n", argv[0]);
        return 1;
    }
    std::FILE *out = std::fopen(argv[1], "wb");
    if (!out)
        return 1;
    std::string address = argc > 2 ? argv[2] : "127.0.0.1";
    uint16_t port = static_cast<uint16_t>(argc > 3 ? std::atoi(argv[3]) : 8888);

    quorix::context ctx;
    quorix::session *s = ctx.create_session(address);
    quorix::media_stream *stream = s ? s->create_stream(port, RTP_FORMAT_H265, RCE_RECEIVE_ONLY) : nullptr;
    if (!stream) {
        std::fprintf(stderr, "cannot create the stream: %s\n", quorix::error_string(rtp_errno));
        std::fclose(out);
        ctx.destroy_session(s);
        return 1;
    }
    std::printf("receiving on %s:%u\n", address.c_str(), static_cast<unsigned>(port));
    std::fflush(stdout);
    size_t units = 0;
    while (quorix::frame::rtp_frame *frame = stream->pull_frame(5000)) {
        std::fwrite(frame->payload, 1, frame->payload_len, out);
        quorix::frame::dealloc_frame(frame);
        ++units;
    }
    std::printf("%zu NAL units written to %s\n", units, argv[1]);
    ctx.destroy_session(s);
    std::fclose(out);
    return 0;
}
