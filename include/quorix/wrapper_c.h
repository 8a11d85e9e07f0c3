#ifndef QUORIX_WRAPPER_C_H
#define QUORIX_WRAPPER_C_H

/* Plain C entry points: create a context, a session and H.265 streams, push frames, tear down.
 * Handles are opaque; a failed creation leaves a null handle. Results of the underlying calls are
 * visible only in the log. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void quorix_create_ctx(void **quorix_context);
void quorix_destroy_ctx(void *quorix_context);
void quorix_create_session(void *quorix_context, void **quorix_session, char *remote_address);
void quorix_destroy_session(void *quorix_context, void *quorix_session);
void quorix_create_stream(void *quorix_session, void **quorix_stream, uint16_t local_port, uint16_t remote_port,
                          int rce_flags);
void quorix_destroy_stream(void *quorix_session, void *quorix_stream);
void quorix_push_frame(void *quorix_stream, uint8_t *data, size_t data_len, int rtp_flags);

/* What RTCP knows about a stream (the C form of quorix::stream_stats, <quorix/stats.hh>). */
#define QUORIX_STATS_MAX_SOURCES 31

typedef struct quorix_source_stats {
    uint32_t ssrc;
    uint32_t packets_received;
    uint32_t octets_received;
    uint32_t cumulative_lost;
    uint8_t fraction_lost; /* of the last report interval, in 1/256 */
    uint32_t extended_highest_seq;
    uint32_t jitter;  /* RTP timestamp units */
    double jitter_ms; /* 0 while the clock rate is unknown */
    int rtt_valid;    /* round trip from the LSR/DLSR of this source's last block on our stream */
    double rtt_ms;
    uint32_t rtt_clamped;  /* impossible LSR/DLSR pairs, clamped to 0 */
    int sender_info_valid; /* from its last sender report */
    uint32_t sender_packet_count;
    uint32_t sender_octet_count;
} quorix_source_stats;

/* The caller sets size to sizeof(quorix_stream_stats) as it was compiled; the library fills at most
 * that many bytes, so fields added to the end later leave older callers intact. */
typedef struct quorix_stream_stats {
    size_t size;
    uint32_t ssrc;
    uint32_t packets_sent;
    uint32_t octets_sent;
    uint32_t rtcp_reports_sent;
    uint32_t source_count; /* entries used in sources[], ascending SSRC order */
    quorix_source_stats sources[QUORIX_STATS_MAX_SOURCES];
} quorix_stream_stats;

/* One instant of the stream's figures. 0 on success; negative (RTP_INVALID_VALUE) for a null handle
 * or record, or a size too small for the size field itself. */
int quorix_get_stats(void *quorix_stream, quorix_stream_stats *stats);

#ifdef __cplusplus
}
#endif

#ifndef __cplusplus
/* <quorix/util.hh> is C++ only; the flags a C program needs for the calls above, with the same
 * names and values. */
enum {
    RTP_NO_FLAGS = 0,
    RTP_NO_H26X_SCL = 4,
    RTP_H26X_DO_NOT_AGGR = 8,
    RCE_NO_FLAGS = 0,
    RCE_OBSOLETE = 1,
    RCE_SEND_ONLY = 1 << 1,
    RCE_RECEIVE_ONLY = 1 << 2,
    RCE_SRTP = 1 << 3,
    RCE_SRTP_KMNGMNT_ZRTP = 1 << 4,
    RCE_SRTP_KMNGMNT_USER = 1 << 5,
    RCE_NO_H26X_PREPEND_SC = 1 << 6,
    RCE_H26X_DEPENDENCY_ENFORCEMENT = 1 << 7,
    RCE_FRAGMENT_GENERIC = 1 << 8,
    RCE_SYSTEM_CALL_CLUSTERING = 1 << 9,
    RCE_SRTP_NULL_CIPHER = 1 << 10,
    RCE_SRTP_AUTHENTICATE_RTP = 1 << 11,
    RCE_SRTP_REPLAY_PROTECTION = 1 << 12,
    RCE_RTCP = 1 << 13,
    RCE_HOLEPUNCH_KEEPALIVE = 1 << 14,
    RCE_SRTP_KEYSIZE_192 = 1 << 15,
    RCE_SRTP_KEYSIZE_256 = 1 << 16,
    RCE_ZRTP_DIFFIE_HELLMAN_MODE = 1 << 17,
    RCE_ZRTP_MULTISTREAM_MODE = 1 << 18,
    RCE_FRAME_RATE = 1 << 19,
    RCE_PACE_FRAGMENT_SENDING = 1 << 20,
    RCE_RTCP_MUX = 1 << 21,
    RCE_SRTP_AUTH_KEY_160 = 1 << 22,
    RCE_LAST = 1 << 24
};
#endif

#endif
