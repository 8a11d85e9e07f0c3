// SPDX-License-Identifier: BSD-2-Clause
/* The C interface end to end: an H.265 clip goes out of one stream and comes back into another, by pull
 * and by receive hook, and every NAL unit must arrive unchanged and in order. Also: every new call
 * refuses null handles with RTP_INVALID_VALUE, and key-picture requests pass between two streams. UDP
 * ports 24520-24539, 24540-24547 and 29640-29647. */

#include <quorix/wrapper_c.h>

#include "check.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MAX_UNITS 1024

/* A NAL unit of the source: its bytes after the start code. */
struct unit {
    const uint8_t *data;
    size_t len;
};

// The units point into bytes, so that buffer must outlive every use of the table; main frees it
// last.
struct clip {
    uint8_t *bytes;
    size_t size;
    struct unit units[MAX_UNITS];
    size_t n_units;
};

// Returns the length of the start code at i, or 0 if there is none. The size tests come first in
// each condition, so nothing is read past the end. For 00 00 00 01 the first test fails on the
// third byte and the second returns 4; with the 3-byte test alone the code would be found one byte
// later and its leading zero would be counted into the unit before.
static size_t start_code_at(const uint8_t *p, size_t i, size_t size)
{
    if (i + 3 <= size && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)
        return 3;
    if (i + 4 <= size && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1)
        return 4;
    return 0;
}

/* Splits the byte stream at its start codes; a 4-byte code's leading zero is not part of the unit before. */
static int load_clip(const char *path, struct clip *c)
{
    FILE *f = fopen(path, "rb");
    size_t i = 0, sc;
    if (!f)
        return -1;
    fseek(f, 0, SEEK_END);
    c->size = (size_t)ftell(f);
    fseek(f, 0, SEEK_SET);
    c->bytes = malloc(c->size);
    // A short read counts as failure, since the scan below trusts size for the whole buffer.
    if (!c->bytes || fread(c->bytes, 1, c->size, f) != c->size) {
        fclose(f);
        return -1;
    }
    fclose(f);
    c->n_units = 0;
    while (i < c->size) {
        sc = start_code_at(c->bytes, i, c->size);
        if (!sc) {
            ++i;
            continue;
        }
        if (c->n_units > 0) {
            struct unit *prev = &c->units[c->n_units - 1];
            // The previous unit was given everything up to the end of the file; now that the next
            // code is known it is cut back to end there. In the ten bytes 00 00 00 01 40 01 00 00
            // 01 42 the first unit starts at 4 with length 6, and the code found at 6 cuts it to
            // 2. The last unit keeps its provisional length, here 1.
            prev->len = (size_t)(c->bytes + i - prev->data);
        }
        // A start code beyond the table's capacity fails the load instead of writing past the
        // array.
        if (c->n_units == MAX_UNITS)
            return -1;
        c->units[c->n_units].data = c->bytes + i + sc;
        c->units[c->n_units].len = c->size - (i + sc);
        c->n_units++;
        // Skipping the whole code keeps its own bytes from being matched again.
        i += sc;
    }
    return 0;
}

// The type is the six bits below the top bit of the first H.265 header byte: 0x46 >> 1 is 35, a
// delimiter. An empty unit gives -1, which matches no type and avoids reading a byte that is not
// there.
static int nal_type(const struct unit *u)
{
    return u->len ? (u->data[0] >> 1) & 0x3f : -1;
}

static void sleep_ms(long ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    // The remainder goes into nanoseconds, which must stay below one second: 1500 ms becomes 1 s
    // and 500000000 ns.
    ts.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&ts, NULL);
}

/* Pushes one access unit (from one delimiter, type 35, to the next) per push, each with its own timestamp. */
static void send_clip(void *stream, const struct clip *c)
{
    size_t first = 0, i;
    uint32_t ts = 0;
    // Starts at 1 so that a delimiter in front does not cause an empty push, and runs to n_units
    // inclusive so that the last access unit, which no delimiter follows, is sent too. With types
    // 35, 32, 19, 35, 1 it pushes units 0 to 2 at i = 3 and units 3 to 4 at i = 5.
    for (i = 1; i <= c->n_units; ++i) {
        if (i < c->n_units && nal_type(&c->units[i]) != 35)
            continue;
        /* From the start code of the first unit to the end of the last. */
        {
            const uint8_t *begin = c->units[first].data - 4;
            const uint8_t *end = c->units[i - 1].data + c->units[i - 1].len;
            // The table does not record the length of the start code, so four bytes are tried
            // first. If that lies before the buffer, or the byte there is not zero, the code has
            // three bytes. The bounds test must come before the read.
            if (begin < c->bytes || begin[0] != 0)
                begin = c->units[first].data - 3;
            CHECK(quorix_stream_push_ts(stream, (uint8_t *)begin, (size_t)(end - begin), ts, RTP_NO_FLAGS) == RTP_OK);
        }
        // On the 90 kHz clock of H.265 over RTP, 3000 ticks are a thirtieth of a second. The pause
        // below is just 2 ms, so the clip goes out faster than its timestamps say.
        ts += 3000;
        first = i;
        sleep_ms(2);
    }
}

/* Compares one received frame with the next source unit. */
static void check_unit(const struct clip *c, size_t index, const uint8_t *payload, size_t len)
{
    static const uint8_t sc[4] = {0, 0, 0, 1};
    CHECK(index < c->n_units);
    // A surplus frame is already counted as a failure; returning keeps it from indexing past the
    // units that were filled in.
    if (index >= c->n_units)
        return;
    // Received frames are expected with a 4-byte start code whatever the source had, so a unit
    // that followed a 3-byte code is also compared as its length plus 4.
    CHECK(len == c->units[index].len + 4);
    // The contents are compared only when the lengths agree, so that memcmp stays inside the
    // received payload.
    if (len == c->units[index].len + 4) {
        CHECK(memcmp(payload, sc, 4) == 0);
        CHECK(memcmp(payload + 4, c->units[index].data, c->units[index].len) == 0);
    }
}

// Shared between the receive hook and the waiting test. The lock covers received and mismatches;
// clip is set before the hook is installed and not changed afterwards.
struct hook_state {
    pthread_mutex_t lock;
    const struct clip *clip;
    size_t received;
    int mismatches;
};

static void on_frame(void *arg, quorix_frame *frame)
{
    struct hook_state *s = (struct hook_state *)arg;
    int before = failures;
    pthread_mutex_lock(&s->lock);
    check_unit(s->clip, s->received, frame->payload, frame->payload_len);
    // One unit can fail several checks, but it adds a single mismatch.
    if (failures != before)
        s->mismatches++;
    // Counted after the comparison and under the same lock, so a waiter that sees the full count
    // knows the last unit has been checked.
    s->received++;
    pthread_mutex_unlock(&s->lock);
    // The hook has to release each frame it is given, and does so once the payload is no longer
    // needed.
    quorix_frame_release(frame);
}

static void receive_by_pull(void *session, const struct clip *c)
{
    void *tx = NULL, *rx = NULL;
    quorix_frame f;
    size_t n = 0;
    CHECK(quorix_create_stream_format(session, &rx, 24522, 0, RTP_FORMAT_H265, RCE_RECEIVE_ONLY) == RTP_OK);
    CHECK(quorix_create_stream_format(session, &tx, 24520, 24522, RTP_FORMAT_H265, RCE_SEND_ONLY) == RTP_OK);
    if (!tx || !rx)
        return;
    // The whole clip is sent before the first pull, so the receiving stream has to hold the units
    // until they are fetched.
    send_clip(tx, c);
    while (quorix_stream_pull(rx, 2000, &f) == RTP_OK) {
        check_unit(c, n++, f.payload, f.payload_len);
        CHECK(f.payload_type == RTP_FORMAT_H265);
        CHECK(quorix_frame_release(&f) == RTP_OK);
        // Release must clear the pointers in the caller's record, so that a released frame cannot
        // be mistaken for a live one.
        CHECK(f.payload == NULL && f.internal == NULL);
        // Stops at the last expected unit instead of waiting out the timeout for a frame that
        // should not come.
        if (n == c->n_units)
            break;
    }
    CHECK(n == c->n_units);
    // With every unit taken, a pull that does not wait must find nothing: a duplicate or surplus
    // frame would turn up here.
    CHECK(quorix_stream_pull(rx, 0, &f) == RTP_TIMEOUT);
    CHECK(quorix_destroy_stream_result(session, tx) == RTP_OK);
    CHECK(quorix_destroy_stream_result(session, rx) == RTP_OK);
}

static void receive_by_hook(void *session, const struct clip *c)
{
    void *tx = NULL, *rx = NULL;
    struct hook_state s;
    int waited = 0;
    size_t got;
    memset(&s, 0, sizeof(s));
    pthread_mutex_init(&s.lock, NULL);
    s.clip = c;
    CHECK(quorix_create_stream_format(session, &rx, 24526, 0, RTP_FORMAT_H265, RCE_RECEIVE_ONLY) == RTP_OK);
    CHECK(quorix_create_stream_format(session, &tx, 24524, 24526, RTP_FORMAT_H265, RCE_SEND_ONLY) == RTP_OK);
    if (!tx || !rx)
        return;
    // Installed before anything is sent, so that the hook sees the first unit and its position
    // count starts at 0.
    CHECK(quorix_stream_install_receive_hook(rx, &s, on_frame) == RTP_OK);
    send_clip(tx, c);
    /* Only a limit for a broken build; loopback delivers everything long before. */
    do {
        pthread_mutex_lock(&s.lock);
        got = s.received;
        pthread_mutex_unlock(&s.lock);
        if (got >= c->n_units)
            break;
        // 1000 rounds of 10 ms limit the wait to about ten seconds.
        sleep_ms(10);
    } while (++waited < 1000);
    /* Destroying the receiving stream stops its hook before the state goes out of scope. */
    quorix_destroy_stream(session, rx);
    quorix_destroy_stream(session, tx);
    CHECK(s.received == c->n_units);
    CHECK(s.mismatches == 0);
    pthread_mutex_destroy(&s.lock);
}

static void refuse_null_handles(void *ctx, void *session)
{
    // Pointing out at itself gives it a value that is certainly not null, so the checks for NULL
    // prove that the refused call cleared it.
    void *out = &out;
    uint8_t byte = 0;
    quorix_frame f;
    int64_t value;
    uint32_t ssrc;
    CHECK(quorix_create_session_pair(NULL, &out, "127.0.0.1", NULL) == RTP_INVALID_VALUE && out == NULL);
    CHECK(quorix_create_session_pair(ctx, NULL, "127.0.0.1", NULL) == RTP_INVALID_VALUE);
    CHECK(quorix_create_session_pair(ctx, &out, NULL, NULL) == RTP_INVALID_VALUE && out == NULL);
    // Made non-null again, because the calls above have left it NULL and the next check would
    // otherwise prove nothing.
    out = &out;
    CHECK(quorix_create_stream_format(NULL, &out, 1, 2, RTP_FORMAT_H265, 0) == RTP_INVALID_VALUE && out == NULL);
    CHECK(quorix_create_stream_format(session, NULL, 1, 2, RTP_FORMAT_H265, 0) == RTP_INVALID_VALUE);
    /* A format the library does not have. */
    CHECK(quorix_create_stream_format(session, &out, 24530, 24532, 50, 0) != RTP_OK && out == NULL);
    CHECK(quorix_destroy_stream_result(NULL, NULL) == RTP_INVALID_VALUE);
    CHECK(quorix_destroy_stream_result(session, NULL) == RTP_INVALID_VALUE);
    CHECK(quorix_stream_push(NULL, &byte, 1, 0) == RTP_INVALID_VALUE);
    CHECK(quorix_stream_push_ts(NULL, &byte, 1, 0, 0) == RTP_INVALID_VALUE);
    // f was never initialised, so a null internal shows that even a refused pull clears the
    // record.
    CHECK(quorix_stream_pull(NULL, 0, &f) == RTP_INVALID_VALUE && f.internal == NULL);
    CHECK(quorix_frame_release(NULL) == RTP_INVALID_VALUE);
    CHECK(quorix_stream_install_receive_hook(NULL, NULL, on_frame) == RTP_INVALID_VALUE);
    CHECK(quorix_stream_configure(NULL, RCC_MTU_SIZE, 1400) == RTP_INVALID_VALUE);
    CHECK(quorix_stream_get_configuration(NULL, RCC_MTU_SIZE, &value) == RTP_INVALID_VALUE);
    CHECK(quorix_stream_get_ssrc(NULL, &ssrc) == RTP_INVALID_VALUE);
    CHECK(quorix_stream_add_srtp_ctx(NULL, &byte, &byte) == RTP_INVALID_VALUE);
    CHECK(quorix_stream_write_sdp(NULL, 0, NULL, 0, NULL) == RTP_INVALID_VALUE);
    CHECK(quorix_stream_install_key_picture_hook(NULL, NULL, NULL) == RTP_INVALID_VALUE);
    CHECK(quorix_stream_request_key_picture(NULL) == RTP_INVALID_VALUE);
    CHECK(quorix_context_dtls_fingerprint(NULL, NULL, 0, NULL) == RTP_INVALID_VALUE);
    CHECK(quorix_context_set_dtls_certificate(ctx, NULL, "") == RTP_INVALID_VALUE);
    CHECK(quorix_stream_set_dtls_peer(NULL, "", QUORIX_DTLS_ACTIVE) == RTP_INVALID_VALUE);
    CHECK(quorix_stream_start_dtls(NULL, 1) == RTP_INVALID_VALUE);
    CHECK(quorix_stream_start_dtls_async(NULL) == RTP_INVALID_VALUE);
    CHECK(quorix_stream_wait_dtls(NULL, 1) == RTP_INVALID_VALUE);
    CHECK(quorix_stream_install_target_bitrate_hook(NULL, NULL, NULL) == RTP_INVALID_VALUE);
    /* The original calls tolerate null handles too. */
    quorix_create_ctx(NULL);
    quorix_create_stream(NULL, &out, 1, 2, 0);
    CHECK(out == NULL);
    quorix_destroy_stream(NULL, NULL);
    quorix_push_frame(NULL, &byte, 1, 0);
}

/* The description of a generic stream whose payload type was set to 96. */
static void check_sdp(void *s)
{
    char sdp[512];
    size_t len = 0;
    // With no buffer the call is refused but still reports the length, so a caller can ask for the
    // size first.
    CHECK(quorix_stream_write_sdp(s, 0, NULL, 0, &len) == RTP_INVALID_VALUE && len > 0);
    // A buffer of exactly the reported length is refused as well: the length leaves out the
    // terminating NUL, so one byte more is needed. The last argument may be null.
    CHECK(quorix_stream_write_sdp(s, 0, sdp, len, NULL) == RTP_INVALID_VALUE);
    CHECK(quorix_stream_write_sdp(s, 0, sdp, sizeof(sdp), &len) == RTP_OK && strlen(sdp) == len);
    // The port is the remote one given in configure_through_c, and 96 is the payload type set
    // there.
    CHECK(strstr(sdp, "m=audio 24536 RTP/AVP 96\r\n") != NULL);
    CHECK(strstr(sdp, "a=crypto") == NULL);
    CHECK(quorix_stream_write_sdp(s, 1, sdp, sizeof(sdp), &len) == RTP_NOT_SUPPORTED);
}

/* VP8, VP9, AV1 and Opus streams describe themselves by their encoding names and clock rates. */
static void codec_descriptions(void *session)
{
    static const struct {
        int format;
        const char *rtpmap;
    } rows[] = {
        {RTP_FORMAT_VP8, "a=rtpmap:110 VP8/90000\r\n"},
        {RTP_FORMAT_VP9, "a=rtpmap:111 VP9/90000\r\n"},
        {RTP_FORMAT_AV1, "a=rtpmap:112 AV1/90000\r\n"},
        {RTP_FORMAT_OPUS, "a=rtpmap:105 opus/48000/2\r\n"},
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        void *s = NULL;
        char sdp[512];
        size_t len = 0;
        // Each row gets its own even port, 24540 for the first and 24546 for the fourth.
        uint16_t port = (uint16_t)(24540 + 2 * i);
        CHECK(quorix_create_stream_format(session, &s, port, port, rows[i].format, RCE_SEND_ONLY) == RTP_OK);
        if (!s)
            continue;
        CHECK(quorix_stream_write_sdp(s, 0, sdp, sizeof(sdp), &len) == RTP_OK);
        // No payload type was configured on these streams, so the numbers in the table are the
        // library's defaults for each format.
        CHECK(strstr(sdp, rows[i].rtpmap) != NULL);
        CHECK(quorix_destroy_stream_result(session, s) == RTP_OK);
    }
}

static void configure_through_c(void *session)
{
    void *s = NULL;
    int64_t value = 0;
    uint32_t ssrc = 0;
    CHECK(quorix_create_stream_format(session, &s, 24534, 24536, RTP_FORMAT_GENERIC, RCE_NO_FLAGS) == RTP_OK);
    if (!s)
        return;
    CHECK(quorix_stream_configure(s, RCC_DYN_PAYLOAD_TYPE, 96) == RTP_OK);
    CHECK(quorix_stream_get_configuration(s, RCC_DYN_PAYLOAD_TYPE, &value) == RTP_OK && value == 96);
    CHECK(quorix_stream_configure(s, RCC_NO_FLAGS, 1) == RTP_INVALID_VALUE);
    // The top bit is set on purpose. The value must come back through the 64-bit setting as
    // 2147483649; a sign extension on the way would make it -2147483647.
    CHECK(quorix_stream_configure(s, RCC_SSRC, 0x80000001) == RTP_OK);
    CHECK(quorix_stream_get_configuration(s, RCC_SSRC, &value) == RTP_OK && value == 0x80000001);
    CHECK(quorix_stream_get_ssrc(s, &ssrc) == RTP_OK && ssrc == 0x80000001u);
    check_sdp(s);
    CHECK(quorix_destroy_stream_result(session, s) == RTP_OK);
    // Destroying the same handle again must be answered with an error: the session no longer knows
    // the stream.
    CHECK(quorix_destroy_stream_result(session, s) == RTP_NOT_FOUND);
    // Compares the 13 characters of the name and leaves any text after it open.
    CHECK(strncmp(quorix_error_string(RTP_NOT_FOUND), "RTP_NOT_FOUND", 13) == 0);
}

// Filled by the hook and read by the test, with the lock guarding both fields.
struct key_requests {
    pthread_mutex_t lock;
    uint32_t from;
    int count;
};

static void on_key_request(void *arg, uint32_t ssrc, bool full_intra)
{
    struct key_requests *k = arg;
    pthread_mutex_lock(&k->lock);
    k->from = ssrc;
    // The two kinds of request share one counter: a full-intra request adds 100 and a picture-loss
    // request 1, so a total from 1 to 99 means that only the latter arrived.
    k->count += full_intra ? 100 : 1;
    pthread_mutex_unlock(&k->lock);
}

static int key_requests_seen(struct key_requests *k)
{
    int n;
    pthread_mutex_lock(&k->lock);
    n = k->count;
    pthread_mutex_unlock(&k->lock);
    return n;
}

/* A stream that went away said BYE: its peer's record keeps its last figures, marked as left. */
static void departed_source_kept(void *stream, uint32_t ssrc)
{
    quorix_stream_stats s;
    uint32_t i = 0;
    int found = 0, tries;
    for (tries = 0; tries < 100 && !found; ++tries) {
        // The size tells the library how much of the record it may fill, so it is set before the
        // call.
        s.size = sizeof(s);
        CHECK(quorix_get_stats(stream, &s) == RTP_OK);
        // The increment still runs after the round that finds the source, so i ends one past it: a
        // match at index 0 leaves i at 1. The decrement after the loop undoes this.
        for (i = 0; i < s.source_count && !found; ++i)
            found = s.sources[i].ssrc == ssrc && s.source_departures[i].left;
        if (!found)
            sleep_ms(20);
    }
    CHECK(found);
    if (!found)
        return;
    --i;
    // The source must have left by its own goodbye, with the time noted, and not by falling silent
    // until a timeout.
    CHECK(s.source_departures[i].timed_out == 0 && s.source_departures[i].left_ntp != 0);
    CHECK(s.sources[i].packets_received > 0 && s.sources[i].octets_received > 0);
    CHECK(s.source_octets_received_64[i] == s.sources[i].octets_received);
}

/* A receiver's key-picture request (PLI) reaches the sender's hook. UDP ports 29640-29643. */
static void key_picture_through_c(void *session)
{
    static const uint8_t unit[] = {0, 0, 0, 1, 0x26, 0x01, 0xaf, 0x10, 0x22};
    struct key_requests k = {PTHREAD_MUTEX_INITIALIZER, 0, 0};
    void *a = NULL, *b = NULL, *plain = NULL;
    uint32_t a_ssrc = 0, b_ssrc = 0;
    quorix_frame f;
    int i;
    CHECK(quorix_create_stream_format(session, &a, 29640, 29642, RTP_FORMAT_H265, RCE_RTCP | RCE_NACK) == RTP_OK);
    CHECK(quorix_create_stream_format(session, &b, 29642, 29640, RTP_FORMAT_H265, RCE_RTCP | RCE_NACK) == RTP_OK);
    if (!a || !b)
        return;
    // Both identifiers are read while the streams exist; a_ssrc is needed after a has been
    // destroyed.
    CHECK(quorix_stream_get_ssrc(a, &a_ssrc) == RTP_OK);
    CHECK(quorix_stream_get_ssrc(b, &b_ssrc) == RTP_OK);
    CHECK(quorix_stream_install_key_picture_hook(a, &k, on_key_request) == RTP_OK);
    // Repeats until the first request reaches the hook, since a single packet or report may come
    // too early. Each round sends a unit, lets b take it and asks again.
    for (i = 0; i < 500 && key_requests_seen(&k) == 0; ++i) {
        int ret;
        CHECK(quorix_stream_push(a, (uint8_t *)unit, sizeof(unit), RTP_NO_FLAGS) == RTP_OK);
        if (quorix_stream_pull(b, 10, &f) == RTP_OK)
            quorix_frame_release(&f);
        ret = quorix_stream_request_key_picture(b);
        // Not ready is an accepted answer while b cannot send a request yet.
        CHECK(ret == RTP_OK || ret == RTP_NOT_READY);
        sleep_ms(20);
    }
    CHECK(key_requests_seen(&k) >= 1 && key_requests_seen(&k) < 100);
    // The hook must name the stream that asked, not the one that received the request.
    CHECK(k.from == b_ssrc);
    {
        quorix_stream_stats sa, sb;
        sa.size = sb.size = sizeof(quorix_stream_stats);
        // The counters must mirror each other: a received requests and sent none, while b sent
        // them.
        CHECK(quorix_get_stats(a, &sa) == RTP_OK && sa.recovery.plis_received >= 1 && sa.recovery.plis_sent == 0);
        CHECK(quorix_get_stats(b, &sb) == RTP_OK && sb.recovery.plis_sent >= 1 && sb.recovery.feedback_rejected == 0);
    }
    CHECK(quorix_stream_install_key_picture_hook(a, NULL, NULL) == RTP_OK);

    // This stream lacks RCE_NACK, the one flag that a and b have in addition, and so both
    // key-picture calls must refuse it.
    CHECK(quorix_create_stream_format(session, &plain, 29644, 29646, RTP_FORMAT_H265, RCE_RTCP) == RTP_OK);
    CHECK(quorix_stream_install_key_picture_hook(plain, &k, on_key_request) == RTP_INVALID_VALUE);
    CHECK(quorix_stream_request_key_picture(plain) == RTP_INVALID_VALUE);
    CHECK(quorix_destroy_stream_result(session, plain) == RTP_OK);
    // Destroyed before b, because the next check looks for a's departure in b's statistics.
    CHECK(quorix_destroy_stream_result(session, a) == RTP_OK);
    departed_source_kept(b, a_ssrc);
    CHECK(quorix_destroy_stream_result(session, b) == RTP_OK);
}

/* Two streams keyed by a DTLS-SRTP handshake, on the context's one certificate; a unit crosses.
 * UDP ports 29650-29653. Without the crypto build the fingerprint is refused and nothing runs. */
static void dtls_through_c(void *ctx, void *session)
{
    static const uint8_t unit[] = {0, 0, 0, 1, 0x26, 0x01, 0xaf, 0x10, 0x22};
    const int flags = RCE_SRTP | RCE_SRTP_KMNGMNT_DTLS;
    char fp[128];
    size_t len = 0;
    void *a = NULL, *b = NULL;
    quorix_frame f;
    if (quorix_context_dtls_fingerprint(ctx, fp, sizeof(fp), &len) == RTP_NOT_SUPPORTED)
        return;
    CHECK(strlen(fp) == len && strncmp(fp, "sha-256 ", 8) == 0);
    // As with the session description, the reported length does not count the terminating NUL, so
    // a buffer of that size is too small.
    CHECK(quorix_context_dtls_fingerprint(ctx, fp, len, NULL) == RTP_INVALID_VALUE);
    CHECK(quorix_create_stream_format(session, &a, 29650, 29652, RTP_FORMAT_H265, flags) == RTP_OK);
    CHECK(quorix_create_stream_format(session, &b, 29652, 29650, RTP_FORMAT_H265, flags) == RTP_OK);
    if (!a || !b)
        return;
    // 7 is neither the active nor the passive role.
    CHECK(quorix_stream_set_dtls_peer(a, fp, 7) == RTP_INVALID_VALUE);
    // A handshake cannot start before the peer's fingerprint has been set.
    CHECK(quorix_stream_start_dtls_async(a) == RTP_NOT_READY);
    // Both streams use the context's certificate, so the same fingerprint is the right peer for
    // each of them.
    CHECK(quorix_stream_set_dtls_peer(a, fp, QUORIX_DTLS_ACTIVE) == RTP_OK);
    CHECK(quorix_stream_set_dtls_peer(b, fp, QUORIX_DTLS_PASSIVE) == RTP_OK);
    // The passive side starts without blocking, because both ends run from this one thread: a
    // blocking start here would wait for a peer that has not begun. The active side then blocks
    // until it is done, and the wait on b collects the result of the other end.
    CHECK(quorix_stream_start_dtls_async(b) == RTP_OK);
    CHECK(quorix_stream_start_dtls(a, 3000) == RTP_OK);
    CHECK(quorix_stream_wait_dtls(b, 3000) == RTP_OK);
    CHECK(quorix_stream_push(a, (uint8_t *)unit, sizeof(unit), RTP_NO_FLAGS) == RTP_OK);
    // All 9 bytes must come back, the 4-byte start code included.
    CHECK(quorix_stream_pull(b, 3000, &f) == RTP_OK && f.payload_len == sizeof(unit));
    quorix_frame_release(&f);
    CHECK(quorix_destroy_stream_result(session, a) == RTP_OK);
    CHECK(quorix_destroy_stream_result(session, b) == RTP_OK);
}

// The store is volatile to match the variable in target_through_c, which is read again after the
// sending loop.
static void on_target(void *arg, uint64_t bps)
{
    *(volatile uint64_t *)arg = bps;
}

/* A congestion-controlled sender tells its target through the hook and the statistics, never 0; a
 * stream without the flag refuses the hook. UDP ports 29660-29663. */
static void target_through_c(void *session)
{
    static const uint8_t frame[1000] = {1};
    volatile uint64_t heard = 0;
    void *tx = NULL, *rx = NULL;
    quorix_stream_stats st;
    int i;
    CHECK(quorix_create_stream_format(session, &tx, 29660, 29662, RTP_FORMAT_GENERIC,
                                      RCE_RTCP | RCE_CONGESTION_CONTROL | RCE_SEND_ONLY) == RTP_OK);
    // The receiver returns the transport-wide feedback that the sender's congestion control works
    // from. It has no congestion control of its own, which is why its hook is refused below.
    CHECK(quorix_create_stream_format(session, &rx, 29662, 29660, RTP_FORMAT_GENERIC,
                                      RCE_RTCP | RCE_TRANSPORT_CC | RCE_RECEIVE_ONLY) == RTP_OK);
    if (!tx || !rx)
        return;
    CHECK(quorix_stream_install_target_bitrate_hook(tx, (void *)&heard, on_target) == RTP_OK);
    CHECK(quorix_stream_install_target_bitrate_hook(rx, (void *)&heard, on_target) == RTP_INVALID_VALUE);
    // 20 frames at 30 ms apart give the sender about 600 ms of traffic and feedback to form a
    // target.
    for (i = 0; i < 20; ++i) {
        CHECK(quorix_stream_push(tx, (uint8_t *)frame, sizeof(frame), RTP_NO_FLAGS) == RTP_OK);
        sleep_ms(30);
    }
    st.size = sizeof(quorix_stream_stats);
    CHECK(quorix_get_stats(tx, &st) == RTP_OK && st.congestion.target_bitrate > 0 && heard > 0);
    // Packets must be paced above the target rate.
    CHECK(st.congestion.pacing_bitrate > st.congestion.target_bitrate);
    CHECK(quorix_stream_install_target_bitrate_hook(tx, NULL, NULL) == RTP_OK);
    CHECK(quorix_destroy_stream_result(session, tx) == RTP_OK);
    CHECK(quorix_destroy_stream_result(session, rx) == RTP_OK);
}

int main(void)
{
    // Static storage keeps the table of 1024 units off the stack.
    static struct clip c;
    void *ctx = NULL, *session = NULL;

    quorix_set_log_level(QUORIX_LOG_WARNING);
    // Too few units also end the test here, before any library object exists, since a nearly empty
    // clip would let the comparisons pass without showing much.
    if (load_clip(QUORIX_TEST_DATA_DIR "/testsrc2_320x240.h265", &c) != 0 || c.n_units < 60) {
        fprintf(stderr, "cannot read the test clip\n");
        return 1;
    }
    quorix_create_ctx(&ctx);
    CHECK(quorix_create_session_pair(ctx, &session, "127.0.0.1", "127.0.0.1") == RTP_OK);
    // Without a session the tests are skipped, but the check above has already counted the
    // failure.
    if (session) {
        receive_by_pull(session, &c);
        receive_by_hook(session, &c);
        configure_through_c(session);
        codec_descriptions(session);
        key_picture_through_c(session);
        dtls_through_c(ctx, session);
        target_through_c(session);
        refuse_null_handles(ctx, session);
    }
    // The session goes before the context it was created from.
    quorix_destroy_session(ctx, session);
    quorix_destroy_ctx(ctx);
    free(c.bytes);
    return checks_result();
}
