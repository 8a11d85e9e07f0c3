// SPDX-License-Identifier: BSD-2-Clause
/* The C entry points: create, push and tear down, with a plain UDP peer checking that every
 * frame goes out as H.265. UDP ports 24500-24519. */

#include <quorix/wrapper_c.h>

#include "check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* The flags keep the values of <quorix/util.hh>; the ones fixed for peers and scripts are checked. */
_Static_assert(RCE_SRTP_AUTH_KEY_160 == 4194304, "RCE_SRTP_AUTH_KEY_160 is 1 << 22");
_Static_assert(RCE_TRANSPORT_CC == 16777216, "RCE_TRANSPORT_CC is 1 << 24");
_Static_assert(RCE_CONGESTION_CONTROL == 33554432, "RCE_CONGESTION_CONTROL is 1 << 25");
_Static_assert(RCE_H26X_ACCESS_UNITS == 67108864, "RCE_H26X_ACCESS_UNITS is 1 << 26");
_Static_assert(RCE_SRTP_AES_GCM == 134217728, "RCE_SRTP_AES_GCM is 1 << 27");
_Static_assert(RCE_SRTP_KMNGMNT_DTLS == 268435456, "RCE_SRTP_KMNGMNT_DTLS is 1 << 28");
_Static_assert(RCE_LAST == 536870912, "RCE_LAST is 1 << 29");

#define PEER_PORT 24500
#define LOCAL_PORT 24502

static int open_peer(void)
{
    struct sockaddr_in a;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(PEER_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0)
        return -1;
    return fd;
}

/* Standard output of the calls in between goes to a temporary file. */
static int saved_stdout = -1;
static FILE *captured = NULL;

static void begin_capture(void)
{
    fflush(stdout);
    captured = tmpfile();
    saved_stdout = dup(STDOUT_FILENO);
    if (captured && saved_stdout >= 0)
        dup2(fileno(captured), STDOUT_FILENO);
}

/* What was written, at most len - 1 bytes, NUL-terminated. */
static void end_capture(char *out, size_t len)
{
    size_t n = 0;
    fflush(stdout);
    if (saved_stdout >= 0) {
        dup2(saved_stdout, STDOUT_FILENO);
        close(saved_stdout);
        saved_stdout = -1;
    }
    if (captured) {
        rewind(captured);
        n = fread(out, 1, len - 1, captured);
        fclose(captured);
        captured = NULL;
    }
    out[n] = '\0';
}

static int receive(int fd, uint8_t *buf, size_t len)
{
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    if (poll(&p, 1, 3000) <= 0)
        return -1;
    return (int)recv(fd, buf, len, 0);
}

struct log_capture {
    int calls;
    int level;
    char function[64];
    char message[256];
};

static void capture_log(void *arg, int level, const char *function, const char *message)
{
    struct log_capture *c = (struct log_capture *)arg;
    c->calls++;
    c->level = level;
    snprintf(c->function, sizeof(c->function), "%s", function);
    snprintf(c->message, sizeof(c->message), "%s", message);
}

#ifdef __RTP_CRYPTO__
/* An AES-GCM stream keyed through the C call with a 12-byte salt (a heap block of exactly that size,
 * so a sanitizer build sees any read past it): every packet 16 bytes longer, its payload encrypted. */
static void check_aes_gcm(void *session, int fd)
{
    void *stream = NULL;
    uint8_t frame[] = {0, 0, 0, 1, 0x26, 0x01, 0xaa, 0xbb, 0xcc};
    uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t *salt = (uint8_t *)malloc(12);
    uint8_t buf[2048];
    int n;
    CHECK(salt != NULL);
    if (!salt)
        return;
    memset(salt, 0x5c, 12);
    quorix_create_stream(session, &stream, LOCAL_PORT + 2, PEER_PORT,
                         RCE_SEND_ONLY | RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_AES_GCM);
    CHECK(stream != NULL);
    if (stream) {
        CHECK(quorix_stream_add_srtp_ctx(stream, key, salt) == RTP_OK);
        quorix_push_frame(stream, frame, sizeof(frame), RTP_NO_FLAGS);
        n = receive(fd, buf, sizeof(buf));
        CHECK(n == 12 + 5 + 16);
        CHECK(n > 17 && memcmp(buf + 12, frame + 4, 5) != 0);
        quorix_destroy_stream(session, stream);
    }
    free(salt);
}
#endif

/* Header extensions through the C calls: a registered transport-wide number and an application
 * element put a one-byte block on the packet, and the SDP names them. */
static void check_extensions(void *session, int fd)
{
    void *stream = NULL;
    uint8_t frame[] = {0, 0, 0, 1, 0x26, 0x01, 0xaa}; /* one H.265 unit of three bytes */
    const uint8_t app[2] = {0xab, 0xcd};
    quorix_extension_bytes bytes;
    uint8_t buf[2048];
    char sdp[1024];
    int n;
    bytes.id = 2;
    bytes.data = app;
    bytes.len = sizeof(app);
    quorix_create_stream(session, &stream, LOCAL_PORT + 4, PEER_PORT, RCE_SEND_ONLY);
    CHECK(stream != NULL);
    if (!stream)
        return;
    CHECK(quorix_stream_register_extension(stream, 1,
                                           "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
                                           QUORIX_EXT_ONE_BYTE) == RTP_OK);
    CHECK(quorix_stream_register_app_extension(stream, 2, "urn:example:c", 2, QUORIX_EXT_EVERY_PACKET,
                                               QUORIX_EXT_ONE_BYTE) == RTP_OK);
    CHECK(quorix_stream_register_extension(stream, 15, "urn:ietf:params:rtp-hdrext:ntp-64", QUORIX_EXT_ONE_BYTE) ==
          RTP_INVALID_VALUE);
    CHECK(quorix_stream_write_sdp(stream, 0, sdp, sizeof(sdp), NULL) == RTP_OK);
    CHECK(strstr(sdp, "a=extmap:2 urn:example:c\r\n") != NULL);
    CHECK(quorix_stream_push_ext(stream, frame, sizeof(frame), &bytes, 1, RTP_NO_FLAGS) == RTP_OK);
    n = receive(fd, buf, sizeof(buf));
    /* header, block header, element 1 (1 + 2 bytes), element 2 (1 + 2 bytes), 2 bytes padding, payload */
    CHECK(n == 12 + 4 + 8 + 3);
    CHECK(n > 24 && (buf[0] & 0x10) && buf[12] == 0xBE && buf[13] == 0xDE && buf[19] == 0x21 && buf[20] == 0xab);
    quorix_destroy_stream(session, stream);
}

/* The threshold and the callback through the C calls. */
static void check_logging(void)
{
    struct log_capture c;
    memset(&c, 0, sizeof(c));
    CHECK(quorix_set_log_level(QUORIX_LOG_DEBUG + 1) == RTP_INVALID_VALUE);
    CHECK(quorix_set_log_level(QUORIX_LOG_ERROR) == RTP_OK);
    CHECK(quorix_get_log_level() == QUORIX_LOG_ERROR);
    quorix_set_log_callback(capture_log, &c);
    CHECK(quorix_set_log_level(-1) == RTP_INVALID_VALUE);
    CHECK(c.calls == 1 && c.level == QUORIX_LOG_ERROR);
    CHECK(strcmp(c.function, "set_log_level") == 0);
    CHECK(strchr(c.message, '\x1b') == NULL && strchr(c.message, '\n') == NULL);
    quorix_set_log_callback(NULL, NULL);
    CHECK(quorix_set_log_level(QUORIX_LOG_WARNING) == RTP_OK);
}

int main(void)
{
    void *ctx = NULL, *session = NULL, *stream = NULL, *refused = NULL;
    uint8_t frame[] = {0, 0, 0, 1, 0x26, 0x01, 0xaa, 0xbb, 0xcc};
    uint8_t buf[2048];
    char address[] = "127.0.0.1";
    char empty[] = "";
    char printed[128];
    int fd = open_peer(), n;

    CHECK(fd >= 0);
    check_logging();

    /* Null handles are tolerated where documented. */
    quorix_destroy_ctx(NULL);
    quorix_destroy_session(NULL, NULL);

    /* Standard output is the application's: creating a context or a session prints nothing. */
    begin_capture();
    quorix_create_ctx(&ctx);
    end_capture(printed, sizeof(printed));
    CHECK(ctx != NULL);
    CHECK(strcmp(printed, "") == 0);
    quorix_destroy_session(ctx, NULL);

    begin_capture();
    quorix_create_session(ctx, &session, address);
    end_capture(printed, sizeof(printed));
    CHECK(session != NULL);
    CHECK(strcmp(printed, "") == 0);

    /* No address at all is refused like an empty one. */
    refused = &refused;
    quorix_create_session(ctx, &refused, NULL);
    CHECK(refused == NULL);
    refused = &refused;
    quorix_create_session(ctx, &refused, empty);
    CHECK(refused == NULL);

    /* Contradictory flags leave a null handle. */
    refused = &refused;
    quorix_create_stream(session, &refused, LOCAL_PORT, PEER_PORT, RCE_SEND_ONLY | RCE_RECEIVE_ONLY);
    CHECK(refused == NULL);

    quorix_create_stream(session, &stream, LOCAL_PORT, PEER_PORT, RCE_NO_FLAGS);
    CHECK(stream != NULL);
    if (stream && fd >= 0) {
        quorix_push_frame(stream, frame, sizeof(frame), RTP_NO_FLAGS);
        n = receive(fd, buf, sizeof(buf));
        /* One single-NAL packet: RTP header, then the NAL unit without its start code. */
        CHECK(n == 12 + 5);
        CHECK(n > 12 && (buf[1] & 0x7f) == 107);
        CHECK(n == 17 && memcmp(buf + 12, frame + 4, 5) == 0);
        /* The caller keeps the buffer. */
        CHECK(frame[4] == 0x26);

        /* The statistics record: what was sent, and never more bytes than the caller's size says. */
        {
            quorix_stream_stats stats;
            memset(&stats, 0xee, sizeof(stats));
            stats.size = sizeof(stats);
            CHECK(quorix_get_stats(stream, &stats) == 0);
            CHECK(stats.size == sizeof(stats));
            CHECK(stats.packets_sent == 1);
            CHECK(stats.octets_sent == 5);
            CHECK(stats.octets_sent_64 == 5);
            CHECK(stats.source_count == 0);

            memset(&stats, 0xee, sizeof(stats));
            stats.size = offsetof(quorix_stream_stats, octets_sent); /* an older, shorter record */
            CHECK(quorix_get_stats(stream, &stats) == 0);
            CHECK(stats.packets_sent == 1);
            CHECK(stats.octets_sent == 0xeeeeeeeeu);

            stats.size = 0;
            CHECK(quorix_get_stats(stream, &stats) < 0);
            CHECK(quorix_get_stats(NULL, &stats) < 0);
        }
        quorix_destroy_stream(session, stream);
    }
    if (fd >= 0)
        check_extensions(session, fd);
#ifdef __RTP_CRYPTO__
    if (fd >= 0)
        check_aes_gcm(session, fd);
#endif

    quorix_destroy_session(ctx, session);
    quorix_destroy_ctx(ctx);
    if (fd >= 0)
        close(fd);

    return checks_result();
}
