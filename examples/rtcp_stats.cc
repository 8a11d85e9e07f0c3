// Two streams on this host send each other H.265 units for a few seconds with RTCP on, and print
// what RTCP knows about each side once a second: what it sent, and per remote source the packets
// received, losses, jitter, round trip and the source's own counts from its sender reports.
// Usage: quorix_rtcp_stats [seconds] [port]
#include <quorix/quorix.hh>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

void drop_frame(void *, quorix::frame::rtp_frame *frame)
{
    quorix::frame::dealloc_frame(frame);
}

void print(const char *name, const quorix::stream_stats &s)
{
    std::printf("%s %08x sent %u packets, %u octets, %u reports\n", name, s.ssrc, s.packets_sent, s.octets_sent,
                s.rtcp_reports_sent);
    for (const quorix::source_stats &src : s.sources) {
        std::printf("  from %08x: %u received, %u lost (last interval %.1f %%), highest %u, jitter %u (%.3f ms)",
                    src.ssrc, src.packets_received, src.cumulative_lost, src.fraction_lost * 100.0 / 256,
                    src.extended_highest_seq, src.jitter, src.jitter_ms);
        if (src.rtt_valid)
            std::printf(", round trip %.3f ms", src.rtt_ms);
        if (src.sender_info_valid)
            std::printf(", it sent %u packets / %u octets", src.sender_packet_count, src.sender_octet_count);
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char **argv)
{
    int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    uint16_t port = static_cast<uint16_t>(argc > 2 ? std::atoi(argv[2]) : 8890);

    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *a =
        s ? s->create_stream(port, static_cast<uint16_t>(port + 2), RTP_FORMAT_H265, RCE_RTCP) : nullptr;
    quorix::media_stream *b =
        s ? s->create_stream(static_cast<uint16_t>(port + 2), port, RTP_FORMAT_H265, RCE_RTCP) : nullptr;
    if (!a || !b) {
        ctx.destroy_session(s);
        return 1;
    }
    // A higher session bandwidth shortens the report interval, so figures change every second.
    a->configure_ctx(RCC_SESSION_BANDWIDTH, 2000);
    b->configure_ctx(RCC_SESSION_BANDWIDTH, 2000);
    a->install_receive_hook(nullptr, drop_frame);
    b->install_receive_hook(nullptr, drop_frame);

    uint8_t unit[] = {0, 0, 0, 1, 0x26, 0x01, 0xaa, 0xbb, 0xcc, 0xdd};
    for (int i = 0; i < seconds * 50; ++i) {
        a->push_frame(unit, sizeof(unit), RTP_NO_FLAGS);
        b->push_frame(unit, sizeof(unit), RTP_NO_FLAGS);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (i % 50 == 49) {
            print("a", a->get_stats());
            print("b", b->get_stats());
        }
    }
    ctx.destroy_session(s);
    return 0;
}
