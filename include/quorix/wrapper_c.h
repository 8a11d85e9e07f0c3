// SPDX-License-Identifier: BSD-2-Clause
#ifndef QUORIX_WRAPPER_C_H
#define QUORIX_WRAPPER_C_H

/** \file
 * The C interface: contexts, sessions and streams of every payload format, sending, receiving by pull
 * or hook, configuration, statistics, session descriptions, logging and error texts. Handles are
 * opaque pointers; ownership is that of the C++ interface (a session owns its streams, the context is
 * destroyed last).
 *
 * The first seven functions are the original sending-only set; they return nothing, create H.265
 * streams only and report failures as null handles and log lines. Every other function returns a
 * result code (RTP_OK or a negative RTP_* value, see quorix_error_string). No function dereferences a
 * null handle or a null out-parameter: such a call logs one line naming the function and the argument
 * and, where it has a result, returns RTP_INVALID_VALUE.
 *
 * Thread safety is that of the objects behind the handles: pushes to one stream may come from several
 * threads; streams may be created and destroyed from several threads; a handle must not be used after
 * the call that destroys it. Strings passed in are only read, and copied where kept. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The original set ---- */

/** Creates a context and stores it in *quorix_context (null if it could not be allocated). */
void quorix_create_ctx(void **quorix_context);
/** Destroys the context; null is ignored. Destroy its sessions first. */
void quorix_destroy_ctx(void *quorix_context);
/** Creates a session toward remote_address (a numeric address or a host name, see
 * quorix::context::create_session); *quorix_session is null on failure. */
void quorix_create_session(void *quorix_context, void **quorix_session, char *remote_address);
/** Destroys the session and the streams it holds; null handles are ignored. */
void quorix_destroy_session(void *quorix_context, void *quorix_session);
/** An H.265 stream from local_port to remote_port with the given RCE_* flags; null on failure. */
void quorix_create_stream(void *quorix_session, void **quorix_stream, uint16_t local_port, uint16_t remote_port,
                          int rce_flags);
/** Destroys a stream of the session (see quorix_destroy_stream_result for the result). */
void quorix_destroy_stream(void *quorix_session, void *quorix_stream);
/** Sends one frame; the caller keeps data. Use quorix_stream_push to learn the result. */
void quorix_push_frame(void *quorix_stream, uint8_t *data, size_t data_len, int rtp_flags);

/* ---- Sessions and streams ---- */

/** A session from a local to a remote address (numeric IPv4 or IPv6, or host names); either may be
 * null or empty, not both. */
int quorix_create_session_pair(void *quorix_context, void **quorix_session, const char *remote_address,
                               const char *local_address);
/** A stream of any payload format (RTP_FORMAT_*) with any RCE_* flags. With RCE_RECEIVE_ONLY only
 * local_port is used, with RCE_SEND_ONLY only remote_port. On failure *quorix_stream is null and the
 * reason is returned. */
int quorix_create_stream_format(void *quorix_session, void **quorix_stream, uint16_t local_port, uint16_t remote_port,
                                int format, int rce_flags);
/** Stops and destroys a stream; RTP_NOT_FOUND for a stream that the session does not hold. */
int quorix_destroy_stream_result(void *quorix_session, void *quorix_stream);

/* ---- Sending ---- */

/** Sends one frame synchronously (RTP_* push flags); the caller keeps data. For H.26x a frame is an
 * access unit with start codes; RTP_INVALID_VALUE for null data or zero length. */
int quorix_stream_push(void *quorix_stream, uint8_t *data, size_t data_len, int rtp_flags);
/** As quorix_stream_push with the RTP timestamp of the frame given (clock-rate units). */
int quorix_stream_push_ts(void *quorix_stream, uint8_t *data, size_t data_len, uint32_t timestamp, int rtp_flags);

/* ---- Header extensions (RFC 8285) ---- */

/** Element header forms (quorix::extension_form) and where application elements go
 * (quorix::extension_placement). */
enum { QUORIX_EXT_ONE_BYTE = 0, QUORIX_EXT_TWO_BYTE = 1 };
enum { QUORIX_EXT_FIRST_PACKET = 0, QUORIX_EXT_EVERY_PACKET = 1 };

/** The bytes of one registered application element for one push. */
typedef struct quorix_extension_bytes {
    uint8_t id;          /**< the registered ID */
    const uint8_t *data; /**< the element's bytes */
    size_t len;          /**< their number, the registered length */
} quorix_extension_bytes;

/** media_stream::register_extension for a built-in URI (transport-wide number, abs-send-time,
 * ntp-64); form is QUORIX_EXT_ONE_BYTE or QUORIX_EXT_TWO_BYTE. Before the first push only. */
int quorix_stream_register_extension(void *quorix_stream, unsigned id, const char *uri, int form);
/** An application element of length bytes, placed QUORIX_EXT_FIRST_PACKET or QUORIX_EXT_EVERY_PACKET. */
int quorix_stream_register_app_extension(void *quorix_stream, unsigned id, const char *uri, size_t length,
                                         int placement, int form);
/** As quorix_stream_push with count application elements' bytes (null and 0 for none). */
int quorix_stream_push_ext(void *quorix_stream, uint8_t *data, size_t data_len, const quorix_extension_bytes *ext,
                           size_t count, int rtp_flags);

/* ---- Receiving ---- */

/** A received frame. For H.26x formats each frame is one NAL unit, with its start code unless the
 * stream has RCE_NO_H26X_PREPEND_SC. */
typedef struct quorix_frame {
    uint8_t *payload;     /**< the media; the library's memory, valid until quorix_frame_release */
    size_t payload_len;   /**< bytes in payload */
    uint32_t timestamp;   /**< RTP timestamp */
    uint32_t ssrc;        /**< sender's SSRC */
    uint16_t seq;         /**< sequence number of the (first) packet */
    uint8_t payload_type; /**< RTP payload type */
    uint8_t marker;       /**< marker bit of the (first) packet */
    void *internal;       /**< the library's record; do not touch */
} quorix_frame;

/** Waits up to timeout_ms milliseconds (0: return at once) for a frame and fills *frame.
 * RTP_OK with a frame, RTP_TIMEOUT when none arrived, RTP_NOT_INITIALIZED for a stream whose set-up
 * is not complete or whose reception stopped. */
int quorix_stream_pull(void *quorix_stream, size_t timeout_ms, quorix_frame *frame);
/** Frees the frame's payload and record and clears *frame; a cleared frame is ignored. */
int quorix_frame_release(quorix_frame *frame);

/** A receive hook. It runs on a library thread for each completed frame: return promptly and do not
 * call into the library from it. The record is valid during the call only; the frame is the hook's:
 * copy the record (*frame) to keep it and call quorix_frame_release on the copy, or release it before
 * returning. */
typedef void (*quorix_receive_hook)(void *arg, quorix_frame *frame);
/** Installs hook(arg, frame) for every frame of the stream; a stream has one hook, installing another
 * replaces it. */
int quorix_stream_install_receive_hook(void *quorix_stream, void *arg, quorix_receive_hook hook);

/* ---- Key pictures (RTCP feedback, RCE_NACK with RCE_RTCP) ---- */

/** A key-picture request hook: runs on a library thread when the peer asks for a key picture of our
 * stream, a PLI (full_intra false) or a new FIR (full_intra true; a repeated FIR sequence number is the
 * same request); ssrc is the asking peer's. Under a flood of requests it runs at most once per 100 ms.
 * Return promptly and do not call into the library from it. */
typedef void (*quorix_key_picture_hook)(void *arg, uint32_t ssrc, bool full_intra);
/** Installs hook(arg, ssrc, full_intra), replacing the previous one; a null hook removes it.
 * RTP_INVALID_VALUE for a stream without RCE_NACK and RCE_RTCP. */
int quorix_stream_install_key_picture_hook(void *quorix_stream, void *arg, quorix_key_picture_hook hook);
/** Asks the remote sender for a key picture with a PLI (media_stream::request_key_picture): RTP_OK when
 * queued for sending, RTP_NOT_READY within 200 ms of the last request or before any remote source is
 * known, RTP_INVALID_VALUE without RCE_NACK and RCE_RTCP. */
int quorix_stream_request_key_picture(void *quorix_stream);
/** With RCE_CONGESTION_CONTROL: hook(arg, bps) hears the target payload bit rate on a library thread of
 * its own, at most four times a second (media_stream::install_target_bitrate_hook). */
typedef void (*quorix_target_bitrate_hook)(void *arg, uint64_t bps);
/** Installs hook(arg, bps), replacing the previous one; a null hook removes it. RTP_INVALID_VALUE for
 * a stream without RCE_CONGESTION_CONTROL. */
int quorix_stream_install_target_bitrate_hook(void *quorix_stream, void *arg, quorix_target_bitrate_hook hook);

/* ---- Configuration ---- */

/** Sets an RCC_* key; the keys, units and when a value takes effect are those of
 * media_stream::configure_ctx. RTP_INVALID_VALUE for an unknown key or a value out of range. */
int quorix_stream_configure(void *quorix_stream, int rcc_flag, ssize_t value);
/** Current value of an RCC_* key in *value (SSRCs as unsigned 32-bit numbers). */
int quorix_stream_get_configuration(void *quorix_stream, int rcc_flag, int64_t *value);
/** The stream's own SSRC in *ssrc. */
int quorix_stream_get_ssrc(void *quorix_stream, uint32_t *ssrc);
/** SRTP master key (16, 24 or 32 bytes by RCE_SRTP_KEYSIZE_*) and 14-byte salt (12 bytes with
 * RCE_SRTP_AES_GCM) for a stream created with RCE_SRTP | RCE_SRTP_KMNGMNT_USER. The bytes are copied. */
int quorix_stream_add_srtp_ctx(void *quorix_stream, const uint8_t *key, const uint8_t *salt);

/** The session description (SDP) with which a receiver such as `ffmpeg -i x.sdp` receives this stream
 * (media_stream::write_sdp). include_crypto_line non-zero asks for an a=crypto line with the SRTP
 * master key in the clear; 0 never writes key material. The text and a terminating NUL go to buf;
 * *sdp_len (may be null) receives the text's length. RTP_INVALID_VALUE, with *sdp_len set, when
 * buf_len is too small; buf may then be null to ask for the length. */
int quorix_stream_write_sdp(void *quorix_stream, int include_crypto_line, char *buf, size_t buf_len, size_t *sdp_len);

/* DTLS-SRTP (RCE_SRTP | RCE_SRTP_KMNGMNT_DTLS), as the C++ calls of the same names. */
enum { QUORIX_DTLS_ACTIVE = 0, QUORIX_DTLS_PASSIVE = 1 };
/** The context's certificate fingerprint ("sha-256 AB:CD:...") and a NUL to buf, its length to
 * *len (may be null); RTP_INVALID_VALUE, with *len set, when buf_len is too small (buf may then be
 * null), RTP_NOT_SUPPORTED without the crypto build. */
int quorix_context_dtls_fingerprint(void *quorix_context, char *buf, size_t buf_len, size_t *len);
/** The application's certificate and private key (NUL-terminated PEM); the key text is not kept. */
int quorix_context_set_dtls_certificate(void *quorix_context, const char *cert_pem, const char *key_pem);
/** The peer's a=fingerprint and this side's role, QUORIX_DTLS_ACTIVE (client) or QUORIX_DTLS_PASSIVE. */
int quorix_stream_set_dtls_peer(void *quorix_stream, const char *fingerprint, int role);
/** Runs the handshake until keyed or failed (media_stream::start_dtls). */
int quorix_stream_start_dtls(void *quorix_stream, size_t timeout_ms);
/** Starts the handshake (a 10-second time-out) and returns at once (media_stream::start_dtls_async). */
int quorix_stream_start_dtls_async(void *quorix_stream);
/** The outcome of quorix_stream_start_dtls_async, or RTP_TIMEOUT while it still runs after timeout_ms. */
int quorix_stream_wait_dtls(void *quorix_stream, size_t timeout_ms);

/* ---- Results and logging ---- */

/** The result's name and meaning, e.g. "RTP_INVALID_VALUE: invalid argument"; static, never null. */
const char *quorix_error_string(int result);

/** Log levels, most severe first (quorix/log.hh has the rules, thread safety included). */
enum {
    QUORIX_LOG_ERROR = 0,   /**< failures */
    QUORIX_LOG_WARNING = 1, /**< unusual events and misuse the library works around */
    QUORIX_LOG_INFO = 2,    /**< progress */
    QUORIX_LOG_DEBUG = 3    /**< detail */
};
/** The application's log receiver: the level, the library function's name and the message without
 * colour codes or final newline. It runs on library threads, must be thread-safe and must not call
 * into the library. */
typedef void (*quorix_log_callback)(void *arg, int level, const char *function, const char *message);
/** Sets the threshold, which wins over QUORIX_LOG_LEVEL: RTP_OK, or RTP_INVALID_VALUE for a level
 * outside QUORIX_LOG_ERROR..QUORIX_LOG_DEBUG. */
int quorix_set_log_level(int level);
/** The threshold in force. */
int quorix_get_log_level(void);
/** Sends the lines at or above the threshold to callback(arg, ...); null restores standard error. */
void quorix_set_log_callback(quorix_log_callback callback, void *arg);

/* ---- Statistics ---- */

/** Most remote sources a quorix_stream_stats holds. */
#define QUORIX_STATS_MAX_SOURCES 31

/** What RTCP knows about one remote source (the C form of quorix::source_stats). */
typedef struct quorix_source_stats {
    uint32_t ssrc;                 /**< the source */
    uint32_t packets_received;     /**< packets received from it, probation included */
    uint32_t octets_received;      /**< payload octets of those packets, low 32 bits (see source_octets_received_64) */
    uint32_t cumulative_lost;      /**< expected - received, never below 0 */
    uint8_t fraction_lost;         /**< of the last report interval, in 1/256 */
    uint32_t extended_highest_seq; /**< highest sequence number with its wrap count */
    uint32_t jitter;               /**< RTP timestamp units */
    double jitter_ms;              /**< 0 while the clock rate is unknown */
    int rtt_valid;                 /**< round trip from the LSR/DLSR of this source's last block on our stream */
    double rtt_ms;                 /**< that round trip, milliseconds */
    uint32_t rtt_clamped;          /**< impossible LSR/DLSR pairs, clamped to 0 */
    int sender_info_valid;         /**< the counts below are from its last sender report */
    uint32_t sender_packet_count;  /**< packets it says it sent */
    uint32_t sender_octet_count;   /**< payload octets it says it sent */
} quorix_source_stats;

/** Whether a source of quorix_stream_stats left (the C form of the departure fields of
 * quorix::source_stats). */
typedef struct quorix_source_departure {
    int left;          /**< it left (BYE or time-out): its figures are its last ones, kept */
    int timed_out;     /**< it left by timing out rather than by a BYE */
    uint64_t left_ntp; /**< when it left, NTP format (32.32); 0 while present */
} quorix_source_departure;

/** Loss recovery of a stream with RCE_NACK, all 0 without it (the C form of quorix::recovery_stats). */
typedef struct quorix_recovery_stats {
    uint32_t nacks_sent;              /**< Generic NACK packets sent */
    uint32_t nacks_received;          /**< Generic NACK packets received about our stream */
    uint32_t packets_retransmitted;   /**< packets sent again on a NACK */
    uint32_t retransmissions_refused; /**< packets asked for and not sent again (not kept, or over the rate) */
    uint32_t packets_recovered;       /**< packets we asked for that arrived and were used */
    uint32_t packets_given_up;        /**< packets we asked for that never arrived in time */
    uint32_t plis_sent;               /**< picture loss indications sent */
    uint32_t plis_received;           /**< picture loss indications received about our stream */
    uint32_t firs_sent;               /**< full intra requests sent */
    uint32_t firs_received;           /**< full intra requests received about our stream */
    uint32_t feedback_rejected;       /**< feedback packets or items refused as malformed or not ours */
    uint32_t duplicates_dropped;      /**< packets that arrived a second time, dropped */
} quorix_recovery_stats;

/** Refused SRTP packets, ZRTP messages and DTLS records (the C form of quorix::security_stats). */
typedef struct quorix_security_stats {
    uint64_t srtp_auth_failures;    /**< SRTP/SRTCP packets whose tag did not verify */
    uint64_t srtp_replays;          /**< SRTP/SRTCP packets refused by replay protection */
    uint64_t srtp_own_ssrc_dropped; /**< received SRTP/SRTCP packets bearing the stream's own SSRC */
    uint64_t zrtp_messages_dropped; /**< ZRTP messages dropped: forged, stale, out of phase, from a stranger */
    uint64_t dtls_records_dropped;  /**< DTLS datagrams dropped, and failed handshakes (RCE_SRTP_KMNGMNT_DTLS) */
} quorix_security_stats;

/** Transport-wide congestion feedback (the C form of quorix::transport_feedback_stats). */
typedef struct quorix_transport_feedback_stats {
    uint64_t reports_sent;              /**< feedback packets sent as a receiver */
    uint64_t reports_received;          /**< feedback packets about this stream's packets */
    uint64_t packets_reported_received; /**< sent packets reported as received */
    uint64_t packets_reported_lost;     /**< sent packets reported as lost */
    uint64_t feedback_rejected;         /**< transport-wide feedback refused */
} quorix_transport_feedback_stats;

/** The congestion controller's view (the C form of quorix::congestion_stats). */
typedef struct quorix_congestion_stats {
    uint64_t target_bitrate;          /**< payload bit/s the application may push */
    uint64_t delay_based_bitrate;     /**< delay-based estimate, bit/s */
    uint64_t loss_based_bitrate;      /**< loss-based bound, bit/s */
    uint64_t pacing_bitrate;          /**< pacer rate, bit/s */
    double queue_delay_ms;            /**< what the pacer holds, milliseconds */
    uint64_t frames_dropped_by_pacer; /**< frames the pacer dropped */
} quorix_congestion_stats;

/** Ordered delivery and access units (the C form of quorix::playout_stats). */
typedef struct quorix_playout_stats {
    double delay_ms;                  /**< the playout delay in force, milliseconds */
    uint64_t frames_given_up;         /**< frames skipped at their deadline */
    uint64_t frames_late;             /**< frames completed after their deadline, dropped */
    uint64_t access_units_incomplete; /**< access units with a NAL unit missing */
} quorix_playout_stats;

/** Forward error correction (the C form of quorix::fec_stats). */
typedef struct quorix_fec_stats {
    uint64_t fec_packets_sent;     /**< FEC packets sent */
    uint64_t fec_packets_received; /**< FEC packets received */
    uint64_t packets_rebuilt;      /**< lost media packets rebuilt */
    uint64_t fec_packets_refused;  /**< FEC or RED packets refused */
} quorix_fec_stats;

/** What RTCP knows about a stream (the C form of quorix::stream_stats). The caller sets size to
 * sizeof(quorix_stream_stats) as it was compiled; the library fills at most that many bytes, so
 * fields added to the end later leave older callers intact. */
typedef struct quorix_stream_stats {
    size_t size;                /**< set by the caller, see above */
    uint32_t ssrc;              /**< our own SSRC */
    uint32_t packets_sent;      /**< RTP packets sent */
    uint32_t octets_sent;       /**< their payload octets, low 32 bits */
    uint32_t rtcp_reports_sent; /**< RTCP compound reports sent */
    uint32_t source_count;      /**< entries used in sources[], ascending SSRC order; when present and departed
                                     sources exceed QUORIX_STATS_MAX_SOURCES, the earliest departures are left out */
    quorix_source_stats sources[QUORIX_STATS_MAX_SOURCES];               /**< the remote sources */
    quorix_recovery_stats recovery;                                      /**< loss recovery (RCE_NACK) */
    quorix_security_stats security;                                      /**< refused SRTP packets and ZRTP messages */
    uint64_t octets_sent_64;                                             /**< octets_sent in full */
    uint64_t source_octets_received_64[QUORIX_STATS_MAX_SOURCES];        /**< sources[i].octets_received in full */
    quorix_source_departure source_departures[QUORIX_STATS_MAX_SOURCES]; /**< whether sources[i] left */
    quorix_transport_feedback_stats feedback;                            /**< RCE_TRANSPORT_CC */
    quorix_congestion_stats congestion;                                  /**< RCE_CONGESTION_CONTROL */
    uint32_t recovery_repeats_ignored;                                   /**< recovery: early repeats not answered */
    quorix_playout_stats playout; /**< RCC_PLAYOUT_DELAY, RCE_H26X_ACCESS_UNITS */
    quorix_fec_stats fec;         /**< forward error correction */
    uint64_t payloads_refused;    /**< received packets the payload format refused as malformed */
} quorix_stream_stats;

/** One instant of the stream's figures. 0 on success; negative (RTP_INVALID_VALUE) for a null handle
 * or record, or a size too small for the size field itself. */
int quorix_get_stats(void *quorix_stream, quorix_stream_stats *stats);

#ifdef __cplusplus
}
#endif

/* <quorix/util.hh> is C++ only; these are its constants with the same names and values (a C++ test
 * compares them by defining QUORIX_C_CONSTANTS_NAMESPACE). */
#if !defined(__cplusplus) || defined(QUORIX_C_CONSTANTS_NAMESPACE)
#ifdef __cplusplus
namespace QUORIX_C_CONSTANTS_NAMESPACE {
#endif

/* Result codes: non-negative statuses, negative failures. */
enum {
    RTP_MULTIPLE_PKTS_READY = 6,
    RTP_PKT_READY = 5,
    RTP_PKT_MODIFIED = 4,
    RTP_PKT_NOT_HANDLED = 3,
    RTP_INTERRUPTED = 2,
    RTP_NOT_READY = 1,
    RTP_OK = 0,
    RTP_GENERIC_ERROR = -1,
    RTP_SOCKET_ERROR = -2,
    RTP_BIND_ERROR = -3,
    RTP_INVALID_VALUE = -4,
    RTP_SEND_ERROR = -5,
    RTP_MEMORY_ERROR = -6,
    RTP_SSRC_COLLISION = -7,
    RTP_INITIALIZED = -8,
    RTP_NOT_INITIALIZED = -9,
    RTP_NOT_SUPPORTED = -10,
    RTP_RECV_ERROR = -11,
    RTP_TIMEOUT = -12,
    RTP_NOT_FOUND = -13,
    RTP_AUTH_TAG_MISMATCH = -14
};

/* Payload formats; the value is also the default RTP payload type. */
enum {
    RTP_FORMAT_GENERIC = 0,
    RTP_FORMAT_PCMU = 0,
    RTP_FORMAT_GSM = 3,
    RTP_FORMAT_G723 = 4,
    RTP_FORMAT_DVI4_32 = 5,
    RTP_FORMAT_DVI4_64 = 6,
    RTP_FORMAT_LPC = 7,
    RTP_FORMAT_PCMA = 8,
    RTP_FORMAT_G722 = 9,
    RTP_FORMAT_L16_STEREO = 10,
    RTP_FORMAT_L16_MONO = 11,
    RTP_FORMAT_G728 = 15,
    RTP_FORMAT_DVI4_441 = 16,
    RTP_FORMAT_DVI4_882 = 17,
    RTP_FORMAT_G729 = 18,
    RTP_FORMAT_G726_40 = 96,
    RTP_FORMAT_G726_32 = 97,
    RTP_FORMAT_G726_24 = 98,
    RTP_FORMAT_G726_16 = 99,
    RTP_FORMAT_G729D = 100,
    RTP_FORMAT_G729E = 101,
    RTP_FORMAT_GSM_EFR = 102,
    RTP_FORMAT_L8 = 103,
    RTP_FORMAT_VDVI = 104,
    RTP_FORMAT_OPUS = 105,
    RTP_FORMAT_H264 = 106,
    RTP_FORMAT_H265 = 107,
    RTP_FORMAT_H266 = 108,
    RTP_FORMAT_ATLAS = 109,
    RTP_FORMAT_VP8 = 110,
    RTP_FORMAT_VP9 = 111,
    RTP_FORMAT_AV1 = 112
};

/* Push flags, per frame. */
enum { RTP_NO_FLAGS = 0, RTP_OBSOLETE = 1, RTP_SLICE = 1, RTP_COPY = 2, RTP_NO_H26X_SCL = 4, RTP_H26X_DO_NOT_AGGR = 8 };

/* Enable flags, per stream at creation. */
enum {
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
    RCE_NACK = 1 << 23,
    RCE_TRANSPORT_CC = 1 << 24,
    RCE_CONGESTION_CONTROL = 1 << 25,
    RCE_H26X_ACCESS_UNITS = 1 << 26,
    RCE_SRTP_AES_GCM = 1 << 27,
    RCE_SRTP_KMNGMNT_DTLS = 1 << 28,
    RCE_LAST = 1 << 29
};

/* Configuration keys of quorix_stream_configure. */
enum {
    RCC_NO_FLAGS = 0,
    RCC_UDP_RCV_BUF_SIZE = 1,
    RCC_UDP_SND_BUF_SIZE = 2,
    RCC_RING_BUFFER_SIZE = 3,
    RCC_PKT_MAX_DELAY = 4,
    RCC_DYN_PAYLOAD_TYPE = 5,
    RCC_CLOCK_RATE = 6,
    RCC_MTU_SIZE = 7,
    RCC_FPS_NUMERATOR = 8,
    RCC_FPS_DENOMINATOR = 9,
    RCC_SSRC = 10,
    RCC_REMOTE_SSRC = 11,
    RCC_SESSION_BANDWIDTH = 12,
    RCC_POLL_TIMEOUT = 13,
    RCC_BUSY_POLL = 14,
    RCC_INLINE_PROCESSING = 15,
    RCC_REASSEMBLY_WINDOW = 16,
    RCC_REASSEMBLY_BYTES = 17,
    RCC_UDP_GSO = 18,
    RCC_UDP_GRO = 19,
    RCC_NACK_HISTORY_PACKETS = 20,
    RCC_NACK_HISTORY_MS = 21,
    RCC_NACK_REORDER_WAIT = 22,
    RCC_RTX_PAYLOAD_TYPE = 23,
    RCC_RTX_SSRC = 24,
    RCC_REALTIME_SCHEDULING = 25,
    RCC_SHARED_THREADS = 26,
    RCC_PLAYOUT_DELAY = 27,
    RCC_TRANSPORT_CC_INTERVAL = 28,
    RCC_TRANSPORT_CC_RFC8888 = 29,
    RCC_TRANSPORT_CC_EXT_ID = 30,
    RCC_MIN_BITRATE = 31,
    RCC_START_BITRATE = 32,
    RCC_MAX_BITRATE = 33,
    RCC_PACER_MAX_DELAY = 34,
    RCC_PLAYOUT_DELAY_MIN = 35,
    RCC_PLAYOUT_DELAY_MAX = 36,
    RCC_INCOMPLETE_ACCESS_UNITS = 37,
    RCC_PLAYOUT_MAX_FRAMES = 38,
    RCC_ULPFEC_PAYLOAD_TYPE = 39,
    RCC_RED_PAYLOAD_TYPE = 40,
    RCC_FEC_PERCENT = 41,
    RCC_FEC_MASK = 42,
    RCC_ST2022_1_COLUMNS = 43,
    RCC_ST2022_1_ROWS = 44,
    RCC_LENT_RING_SLOTS = 45,
    RCC_LAST = 46
};

#ifdef __cplusplus
} /* namespace QUORIX_C_CONSTANTS_NAMESPACE */
#endif
#endif

#endif
