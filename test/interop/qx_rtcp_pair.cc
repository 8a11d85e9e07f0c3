// SPDX-License-Identifier: BSD-2-Clause
// Two-stream RTCP exchange over loopback, for dissecting with a capture tool: stream A sends
// media (so its reports are SRs) and APP packets, stream B only receives (RRs); both send
// SDES and end with a BYE when destroyed.
//
//   qx_rtcp_pair --addr ADDR --port-a PORT --port-b PORT [--max-ms N]
//
// RTP runs on the two ports, RTCP on each port + 1. The exchange goes on until A has seen
// three RRs and SDES packets from B and B three SRs and SDES packets and two APPs from A, or
// until --max-ms (default 20000) has passed, and B must have received the NAL units A sent;
// the exit status tells whether all of it happened.

#include <quorix/context.hh>
#include <quorix/media_stream.hh>
#include <quorix/quorix.hh>
#include <quorix/rtcp.hh>
#include <quorix/session.hh>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct seen {
    std::atomic<int> sr{0}, rr{0}, sdes{0}, app{0}, media{0};
};

void on_media(void *arg, quorix::frame::rtp_frame *f)
{
    static_cast<seen *>(arg)->media++;
    quorix::frame::dealloc_frame(f);
}

// Hooks run on library threads; they only count and release what they were given.
void install_counters(quorix::rtcp *r, seen &s)
{
    r->install_sender_hook([&s](std::unique_ptr<quorix::frame::rtcp_sender_report>) { s.sr++; });
    r->install_receiver_hook([&s](std::unique_ptr<quorix::frame::rtcp_receiver_report>) { s.rr++; });
    r->install_sdes_hook([&s](std::unique_ptr<quorix::frame::rtcp_sdes_packet> p) {
        quorix::frame::dealloc_sdes_packet(p.release());
        s.sdes++;
    });
    r->install_app_hook([&s](std::unique_ptr<quorix::frame::rtcp_app_packet> p) {
        quorix::frame::dealloc_app_packet(p.release());
        s.app++;
    });
}

} // namespace

int main(int argc, char **argv)
{
    std::string addr = "127.0.0.1";
    int port_a = 0, port_b = 0, max_ms = 20000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--addr")
            addr = v;
        else if (a == "--port-a")
            port_a = std::atoi(v.c_str());
        else if (a == "--port-b")
            port_b = std::atoi(v.c_str());
        else if (a == "--max-ms")
            max_ms = std::atoi(v.c_str());
        else {
            std::fprintf(stderr, "qx_rtcp_pair: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (port_a <= 0 || port_b <= 0) {
        std::fprintf(stderr, "qx_rtcp_pair: --port-a and --port-b are required\n");
        return 2;
    }

    quorix::context ctx;
    quorix::session *sa = ctx.create_session(addr);
    quorix::session *sb = ctx.create_session(addr);
    if (!sa || !sb)
        return 1;
    quorix::media_stream *a =
        sa->create_stream(static_cast<uint16_t>(port_a), static_cast<uint16_t>(port_b), RTP_FORMAT_H264, RCE_RTCP);
    quorix::media_stream *b =
        sb->create_stream(static_cast<uint16_t>(port_b), static_cast<uint16_t>(port_a), RTP_FORMAT_H264, RCE_RTCP);
    if (!a || !b || !a->get_rtcp() || !b->get_rtcp()) {
        std::fprintf(stderr, "qx_rtcp_pair: stream set-up failed (rtp_errno %d)\n", static_cast<int>(rtp_errno));
        return 1;
    }
    seen at_a, at_b;
    install_counters(a->get_rtcp(), at_a);
    install_counters(b->get_rtcp(), at_b);
    b->install_receive_hook(&at_b, on_media);

    // A small access unit: SPS, PPS (aggregated) and an IDR slice of two fragments.
    std::vector<uint8_t> au = {0, 0, 0,    1,    0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0,   0,
                               0, 1, 0x68, 0xCE, 0x3C, 0x80, 0,    0,    0,    1,    0x65, 0x88, 0x84};
    for (int i = 0; i < 2000; ++i)
        au.push_back(static_cast<uint8_t>(1 + (i * 7) % 250));
    const uint8_t app_payload[8] = {'q', 'u', 'o', 'r', 'i', 'x', '!', '!'};

    const auto start = std::chrono::steady_clock::now();
    bool done = false;
    int pushed = 0;
    for (int i = 0; !done; ++i, ++pushed) {
        a->push_frame(au.data(), au.size(), RTP_NO_FLAGS);
        if (i % 5 == 0)
            a->get_rtcp()->send_app_packet("QXAP", 1, sizeof(app_payload), app_payload);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        done = at_a.rr >= 3 && at_a.sdes >= 3 && at_b.sr >= 3 && at_b.sdes >= 3 && at_b.app >= 2;
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(max_ms))
            break;
    }
    // Every pushed access unit is three NAL units for B. RTCP source validation keeps the
    // second packet of a new source from the payload format, which costs the first IDR slice.
    const int want_media = 3 * pushed - 1;
    while (at_b.media < want_media && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(max_ms))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::fprintf(stderr, "qx_rtcp_pair: A saw RR %d SDES %d; B saw SR %d SDES %d APP %d, %d of %d NAL units\n",
                 at_a.rr.load(), at_a.sdes.load(), at_b.sr.load(), at_b.sdes.load(), at_b.app.load(), at_b.media.load(),
                 3 * pushed);
    done = done && at_b.media >= want_media;

    // Each destruction sends a last report with a BYE for the stream's own SSRC.
    a->get_rtcp()->remove_all_hooks();
    b->get_rtcp()->remove_all_hooks();
    sa->destroy_stream(a);
    sb->destroy_stream(b);
    ctx.destroy_session(sa);
    ctx.destroy_session(sb);
    return done ? 0 : 1;
}
