// SPDX-License-Identifier: BSD-2-Clause
// Built against an installed quorix: creates a stream, pushes a frame and tears down.
#include <quorix/quorix.hh>

#include <cstdio>

int main()
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    if (!s)
        return 1;
    quorix::media_stream *m = s->create_stream(24520, RTP_FORMAT_H265, RCE_SEND_ONLY);
    if (!m)
        return 2;
    uint8_t frame[] = {0, 0, 0, 1, 0x26, 0x01, 0x10};
    rtp_error_t ret = m->push_frame(frame, sizeof(frame), RTP_NO_FLAGS);
    ctx.destroy_session(s);
    std::printf("quorix %s\n", quorix::get_version().c_str());
    return ret == RTP_OK ? 0 : 3;
}
