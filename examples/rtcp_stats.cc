// SPDX-License-Identifier: BSD-2-Clause
// RTCP statistics: two streams on this machine send H.265 units to each other with RTCP on; each
// side then reads what RTCP knows (media_stream::get_stats): packets and octets received, loss,
// jitter and, once a report came back, the round trip.
// Usage: quorix_rtcp_stats [port A] [port B]   (RTCP uses each port + 1)
#include <quorix/quorix.hh>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

void print(const char *name, const quorix::stream_stats &s)
{
    std::printf("%s (SSRC %08x): sent %u packets, %llu octets, %u RTCP reports\n", name, s.ssrc, s.packets_sent,
                static_cast<unsigned long long>(s.octets_sent), s.rtcp_reports_sent);
    for (const quorix::source_stats &src : s.sources) {
        std::printf("  from %08x: %u packets, %llu octets, %u lost (%.1f %% last interval), jitter %.3f ms", src.ssrc,
                    src.packets_received, static_cast<unsigned long long>(src.octets_received), src.cumulative_lost,
                    100.0 * src.fraction_lost / 256.0, src.jitter_ms);
        if (src.left)
            std::printf(", %s", src.timed_out ? "timed out" : "left");
        if (src.rtt_valid)
            std::printf(", round trip %.3f ms", src.rtt_ms);
        if (src.sender_info_valid)
            std::printf(", it sent %u packets / %u octets", src.sender_packet_count, src.sender_octet_count);
        std::printf("\n");
    }
}

// Both sides know the other and have a round trip: each sent and received reports.
bool complete(const quorix::stream_stats &s)
{
    return !s.sources.empty() && s.sources[0].packets_received > 0 && s.sources[0].rtt_valid;
}

void drain(quorix::media_stream *m)
{
    while (quorix::frame::rtp_frame *f = m->pull_frame(0))
        quorix::frame::dealloc_frame(f);
}

} // namespace

int main(int argc, char **argv)
{
    if (!std::getenv("QUORIX_LOG_LEVEL"))
        quorix::set_log_level(quorix::log_level::warning);
    uint16_t pa = static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 8888);
    uint16_t pb = static_cast<uint16_t>(argc > 2 ? std::atoi(argv[2]) : 8890);

    // Two contexts stand for two programs; each stream sends to the other's port.
    quorix::context ctx_a, ctx_b;
    quorix::session *sa = ctx_a.create_session("127.0.0.1", "127.0.0.1");
    quorix::session *sb = ctx_b.create_session("127.0.0.1", "127.0.0.1");
    quorix::media_stream *a = sa ? sa->create_stream(pa, pb, RTP_FORMAT_H265, RCE_RTCP) : nullptr;
    quorix::media_stream *b = sb ? sb->create_stream(pb, pa, RTP_FORMAT_H265, RCE_RTCP) : nullptr;
    if (!a || !b) {
        std::fprintf(stderr, "cannot create the streams: %s\n", quorix::error_string(rtp_errno));
        ctx_a.destroy_session(sa);
        ctx_b.destroy_session(sb);
        return 1;
    }

    // A higher session bandwidth (kbit/s) shortens the report interval.
    a->configure_ctx(RCC_SESSION_BANDWIDTH, 2000);
    b->configure_ctx(RCC_SESSION_BANDWIDTH, 2000);

    // One small H.265 unit (a TRAIL_R slice header) every 20 ms each way, until reports have gone
    // both ways or ten seconds have passed. Reports follow RFC 3550's randomised interval.
    uint8_t unit[] = {0x02, 0x01, 0xd0, 0x10, 0x22};
    for (int i = 0; i < 500 && !(complete(a->get_stats()) && complete(b->get_stats())); ++i) {
        a->push_frame(unit, sizeof(unit), RTP_NO_H26X_SCL);
        b->push_frame(unit, sizeof(unit), RTP_NO_H26X_SCL);
        drain(a);
        drain(b);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    quorix::stream_stats stats_a = a->get_stats(), stats_b = b->get_stats();
    print("A", stats_a);
    print("B", stats_b);
    ctx_a.destroy_session(sa);
    ctx_b.destroy_session(sb);
    return complete(stats_a) && complete(stats_b) ? 0 : 1;
}
