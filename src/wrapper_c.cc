#include <quorix/context.hh>
#include <quorix/media_stream.hh>
#include <quorix/session.hh>
#include <quorix/wrapper_c.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

extern "C" {

void quorix_create_ctx(void **quorix_context)
{
    auto *ctx = new (std::nothrow) quorix::context();
    std::printf("%p\n", static_cast<void *>(ctx));
    *quorix_context = ctx;
}

void quorix_destroy_ctx(void *quorix_context)
{
    if (quorix_context)
        delete static_cast<quorix::context *>(quorix_context);
}

void quorix_create_session(void *quorix_context, void **quorix_session, char *remote_address)
{
    std::printf("%p\n", quorix_context);
    quorix::session *s = nullptr;
    try {
        // A null C string cannot become a std::string; it is no address, refused like an empty one.
        s = static_cast<quorix::context *>(quorix_context)
                ->create_session(remote_address ? std::string(remote_address) : std::string());
    } catch (...) {
        s = nullptr;
    }
    *quorix_session = s;
}

void quorix_destroy_session(void *quorix_context, void *quorix_session)
{
    if (quorix_context && quorix_session)
        static_cast<quorix::context *>(quorix_context)->destroy_session(static_cast<quorix::session *>(quorix_session));
}

void quorix_create_stream(void *quorix_session, void **quorix_stream, uint16_t local_port, uint16_t remote_port,
                          int rce_flags)
{
    *quorix_stream = static_cast<quorix::session *>(quorix_session)
                         ->create_stream(local_port, remote_port, RTP_FORMAT_H265, rce_flags);
}

void quorix_destroy_stream(void *quorix_session, void *quorix_stream)
{
    static_cast<quorix::session *>(quorix_session)->destroy_stream(static_cast<quorix::media_stream *>(quorix_stream));
}

void quorix_push_frame(void *quorix_stream, uint8_t *data, size_t data_len, int rtp_flags)
{
    static_cast<quorix::media_stream *>(quorix_stream)->push_frame(data, data_len, rtp_flags);
}

} // extern "C"

namespace {

quorix_source_stats to_c(const quorix::source_stats &s)
{
    quorix_source_stats c;
    std::memset(&c, 0, sizeof(c));
    c.ssrc = s.ssrc;
    c.packets_received = s.packets_received;
    c.octets_received = s.octets_received;
    c.cumulative_lost = s.cumulative_lost;
    c.fraction_lost = s.fraction_lost;
    c.extended_highest_seq = s.extended_highest_seq;
    c.jitter = s.jitter;
    c.jitter_ms = s.jitter_ms;
    c.rtt_valid = s.rtt_valid;
    c.rtt_ms = s.rtt_ms;
    c.rtt_clamped = s.rtt_clamped;
    c.sender_info_valid = s.sender_info_valid;
    c.sender_packet_count = s.sender_packet_count;
    c.sender_octet_count = s.sender_octet_count;
    return c;
}

} // namespace

extern "C" int quorix_get_stats(void *quorix_stream, quorix_stream_stats *stats)
{
    if (!quorix_stream || !stats || stats->size < sizeof(stats->size))
        return RTP_INVALID_VALUE;

    quorix::stream_stats s = static_cast<quorix::media_stream *>(quorix_stream)->get_stats();
    quorix_stream_stats full;
    std::memset(&full, 0, sizeof(full));
    full.ssrc = s.ssrc;
    full.packets_sent = s.packets_sent;
    full.octets_sent = s.octets_sent;
    full.rtcp_reports_sent = s.rtcp_reports_sent;
    full.source_count = static_cast<uint32_t>(std::min<size_t>(s.sources.size(), QUORIX_STATS_MAX_SOURCES));
    for (uint32_t i = 0; i < full.source_count; ++i)
        full.sources[i] = to_c(s.sources[i]);

    // The caller's size field stays as it was: it says what the caller's record holds.
    size_t size = stats->size;
    std::memcpy(reinterpret_cast<char *>(stats) + sizeof(size_t), reinterpret_cast<char *>(&full) + sizeof(size_t),
                std::min(size, sizeof(full)) - sizeof(size_t));
    return RTP_OK;
}
