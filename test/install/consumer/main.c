// SPDX-License-Identifier: BSD-2-Clause
/* A C program built against an installed quorix through pkg-config only, with warnings as errors. */
#include <quorix/wrapper_c.h>

#include <stdio.h>

int main(void)
{
    void *ctx = NULL, *session = NULL, *stream = NULL;
    uint8_t frame[] = {0, 0, 0, 1, 0x26, 0x01, 0x10};
    int ret;

    quorix_set_log_level(QUORIX_LOG_WARNING);
    quorix_create_ctx(&ctx);
    if (quorix_create_session_pair(ctx, &session, "127.0.0.1", NULL) != RTP_OK)
        return 1;
    ret = quorix_create_stream_format(session, &stream, 0, 24521, RTP_FORMAT_H265, RCE_SEND_ONLY);
    if (ret != RTP_OK) {
        fprintf(stderr, "%s\n", quorix_error_string(ret));
        return 2;
    }
    ret = quorix_stream_push(stream, frame, sizeof(frame), RTP_NO_FLAGS);
    quorix_destroy_session(ctx, session);
    quorix_destroy_ctx(ctx);
    return ret == RTP_OK ? 0 : 3;
}
