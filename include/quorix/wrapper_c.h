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

/* Logging (quorix/log.hh has the rules, thread safety included): the threshold is one of
 * QUORIX_LOG_ERROR to QUORIX_LOG_DEBUG; a threshold set here wins over QUORIX_LOG_LEVEL. The callback
 * gets the level, the library function's name and the message without colour codes or final newline;
 * it runs on library threads, must be thread-safe and must not call into the library. A null callback
 * restores standard error. */
enum { QUORIX_LOG_ERROR = 0, QUORIX_LOG_WARNING = 1, QUORIX_LOG_INFO = 2, QUORIX_LOG_DEBUG = 3 };
typedef void (*quorix_log_callback)(void *arg, int level, const char *function, const char *message);
/* RTP_OK, or RTP_INVALID_VALUE for a level outside QUORIX_LOG_ERROR..QUORIX_LOG_DEBUG. */
int quorix_set_log_level(int level);
int quorix_get_log_level(void);
void quorix_set_log_callback(quorix_log_callback callback, void *arg);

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
    RTP_OK = 0,
    RTP_INVALID_VALUE = -4,
    RCE_SEND_ONLY = 1 << 1,
    RCE_RECEIVE_ONLY = 1 << 2,
    RCE_RTCP = 1 << 13,
    RCE_RTCP_MUX = 1 << 21
};
#endif

#endif
