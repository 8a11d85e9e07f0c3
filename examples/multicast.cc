// SPDX-License-Identifier: BSD-2-Clause
// Multicast: one sender, receivers that joined a group. The group here is ff01::1:5e1, an IPv6
// interface-local group: its packets are looped back to this machine's members and never put on a
// network, so the example is safe to run anywhere. For a site, use e.g. ff05::... or 239.x.y.z and
// the receivers' machines.
// Usage: quorix_multicast [port] [group]
#include <quorix/quorix.hh>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    if (!std::getenv("QUORIX_LOG_LEVEL"))
        quorix::set_log_level(quorix::log_level::warning);
    uint16_t port = static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 8888);
    std::string group = argc > 2 ? argv[2] : "ff01::1:5e1";

    quorix::context ctx;
    // A receiver joins the group by using it as its local address; the sender just sends to it.
    quorix::session *members = ctx.create_session(std::string(), group);
    quorix::session *source = ctx.create_session(group, std::string());
    quorix::media_stream *rx = members ? members->create_stream(port, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY) : nullptr;
    quorix::media_stream *tx = source ? source->create_stream(port, RTP_FORMAT_GENERIC, RCE_SEND_ONLY) : nullptr;
    int status = 1;
    if (rx && tx) {
        uint8_t hello[] = "hello, group";
        rtp_error_t ret = tx->push_frame(hello, sizeof(hello), RTP_NO_FLAGS);
        quorix::frame::rtp_frame *f = ret == RTP_OK ? rx->pull_frame(2000) : nullptr;
        if (ret != RTP_OK)
            std::fprintf(stderr, "no multicast route to %s: %s\n", group.c_str(), quorix::error_string(ret));
        else if (!f)
            std::fprintf(stderr, "nothing arrived from %s\n", group.c_str());
        else
            std::printf("received \"%.*s\" through %s\n", static_cast<int>(f->payload_len) - 1, f->payload,
                        group.c_str());
        status = f ? 0 : 1;
        quorix::frame::dealloc_frame(f);
    } else {
        // The library logs why; most often the machine has no multicast route (no interface with
        // multicast on).
        std::fprintf(stderr, "cannot join %s or send to it: no multicast route?\n", group.c_str());
    }
    ctx.destroy_session(source);
    ctx.destroy_session(members);
    return status;
}
