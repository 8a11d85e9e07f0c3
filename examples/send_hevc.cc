// Sends an H.265 Annex B file to a peer, one chunk per push, paced at 30 frames per second.
// Usage: quorix_send_hevc <file.hevc> [address] [port]
#include <quorix/quorix.hh>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    // The library's own lines from warning up, unless QUORIX_LOG_LEVEL asks for another threshold.
    if (!std::getenv("QUORIX_LOG_LEVEL"))
        quorix::set_log_level(quorix::log_level::warning);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file.hevc> [address] [port]\n", argv[0]);
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.empty()) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::string address = argc > 2 ? argv[2] : "127.0.0.1";
    uint16_t port = static_cast<uint16_t>(argc > 3 ? std::atoi(argv[3]) : 8888);

    quorix::context ctx;
    quorix::session *s = ctx.create_session(address);
    quorix::media_stream *stream =
        s ? s->create_stream(port, RTP_FORMAT_H265, RCE_SEND_ONLY | RCE_FRAME_RATE) : nullptr;
    if (!stream)
        return 1;
    stream->configure_ctx(RCC_FPS_NUMERATOR, 30);

    // Each push is cut at a start code at least 64 KiB on, so no NAL unit is split between pushes.
    const size_t chunk = 65536;
    size_t off = 0;
    while (off < data.size()) {
        size_t end = off + chunk;
        while (end + 3 <= data.size() && !(data[end] == 0 && data[end + 1] == 0 && data[end + 2] == 1))
            ++end;
        if (end + 3 > data.size())
            end = data.size();
        else if (end > off && data[end - 1] == 0)
            --end; // keep a four-byte start code whole
        if (stream->push_frame(data.data() + off, end - off, RTP_NO_FLAGS) != RTP_OK)
            std::fprintf(stderr, "push failed at offset %zu\n", off);
        off = end;
    }
    ctx.destroy_session(s);
    return 0;
}
