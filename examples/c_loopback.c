// SPDX-License-Identifier: BSD-2-Clause
/* The C interface both ways on this machine: an H.265 stream sends three NAL units, a receive-only
 * stream pulls them back, and a log callback shows the library's warnings in the program's own format.
 * Usage: quorix_c_loopback [send port] [receive port] */
#include <quorix/wrapper_c.h>

#include <stdio.h>
#include <stdlib.h>

static void log_line(void *arg, int level, const char *function, const char *message)
{
    (void)arg;
    fprintf(stderr, "quorix %s in %s: %s\n", level == QUORIX_LOG_ERROR ? "error" : "warning", function, message);
}

int main(int argc, char **argv)
{
    uint16_t send_port = (uint16_t)(argc > 1 ? atoi(argv[1]) : 8888);
    uint16_t receive_port = (uint16_t)(argc > 2 ? atoi(argv[2]) : 8890);
    /* Three NAL units of one access unit: VPS, SPS and an IDR slice (shortened). */
    uint8_t au[] = {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0, 0, 0, 1, 0x26, 0x01, 0xaf, 0x13};
    void *ctx = NULL, *session = NULL, *tx = NULL, *rx = NULL;
    quorix_frame frame;
    int ret, received = 0;

    quorix_set_log_level(QUORIX_LOG_WARNING);
    quorix_set_log_callback(log_line, NULL);
    quorix_create_ctx(&ctx);
    ret = quorix_create_session_pair(ctx, &session, "127.0.0.1", "127.0.0.1");
    if (ret == RTP_OK)
        ret = quorix_create_stream_format(session, &rx, receive_port, 0, RTP_FORMAT_H265, RCE_RECEIVE_ONLY);
    if (ret == RTP_OK)
        ret = quorix_create_stream_format(session, &tx, send_port, receive_port, RTP_FORMAT_H265, RCE_SEND_ONLY);
    if (ret == RTP_OK)
        ret = quorix_stream_push_ts(tx, au, sizeof(au), 90000, RTP_NO_FLAGS);
    if (ret != RTP_OK)
        fprintf(stderr, "cannot send: %s\n", quorix_error_string(ret));

    /* Each frame is one NAL unit with a 4-byte start code; release every frame you receive. */
    while (ret == RTP_OK && received < 3 && quorix_stream_pull(rx, 2000, &frame) == RTP_OK) {
        printf("NAL unit of type %d, %zu bytes, timestamp %u\n", (frame.payload[4] >> 1) & 0x3f, frame.payload_len,
               (unsigned)frame.timestamp);
        ++received;
        quorix_frame_release(&frame);
    }
    quorix_destroy_session(ctx, session); /* destroys its streams */
    quorix_destroy_ctx(ctx);
    quorix_set_log_callback(NULL, NULL);
    return received == 3 ? 0 : 1;
}
