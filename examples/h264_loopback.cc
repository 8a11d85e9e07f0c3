// SPDX-License-Identifier: BSD-2-Clause
// H.264 both ways on this machine: one stream sends an Annex B file access unit by access unit, a
// receive-only stream on another port pulls the NAL units back (each with its 3-byte start code).
// Usage: quorix_h264_loopback <file.h264> [send port] [receive port]
#include "annexb.hh"

#include <quorix/quorix.hh>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

size_t count_nal_units(const std::vector<uint8_t> &d)
{
    size_t n = 0;
    for (size_t i = 0; i + 2 < d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)
            ++n;
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    if (!std::getenv("QUORIX_LOG_LEVEL"))
        quorix::set_log_level(quorix::log_level::warning);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file.h264> [send port] [receive port]\n", argv[0]);
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<annexb::span> aus = annexb::access_units(data, true);
    uint16_t send_port = static_cast<uint16_t>(argc > 2 ? std::atoi(argv[2]) : 8888);
    uint16_t receive_port = static_cast<uint16_t>(argc > 3 ? std::atoi(argv[3]) : 8890);

    // One session for both ends: 127.0.0.1 is the peer of the sender and the local address of the
    // receiver.
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1", "127.0.0.1");
    quorix::media_stream *rx = s ? s->create_stream(receive_port, 0, RTP_FORMAT_H264, RCE_RECEIVE_ONLY) : nullptr;
    quorix::media_stream *tx = rx ? s->create_stream(send_port, receive_port, RTP_FORMAT_H264, RCE_SEND_ONLY) : nullptr;
    if (!tx || aus.empty()) {
        std::fprintf(stderr, "cannot start: %s\n",
                     aus.empty() ? "no access units in the file" : quorix::error_string(rtp_errno));
        ctx.destroy_session(s);
        return 1;
    }

    // 30 pictures per second of a 90 kHz clock. No pacing is needed on loopback; a real sender would
    // push each access unit when it is due (see send_hevc.cc).
    for (size_t i = 0; i < aus.size(); ++i) {
        rtp_error_t ret = tx->push_frame(data.data() + aus[i].begin, aus[i].end - aus[i].begin,
                                         static_cast<uint32_t>(i) * 3000, RTP_NO_FLAGS);
        if (ret != RTP_OK)
            std::fprintf(stderr, "access unit %zu: %s\n", i, quorix::error_string(ret));
    }

    size_t units = 0, expected = count_nal_units(data);
    while (units < expected) {
        quorix::frame::rtp_frame *f = rx->pull_frame(2000);
        if (!f)
            break;
        ++units;
        quorix::frame::dealloc_frame(f);
    }
    std::printf("%zu access units sent, %zu of %zu NAL units received\n", aus.size(), units, expected);
    ctx.destroy_session(s);
    return units == expected ? 0 : 1;
}
