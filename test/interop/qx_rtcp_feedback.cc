// SPDX-License-Identifier: BSD-2-Clause
// Two streams with RTCP feedback (RCE_NACK) over loopback, for dissecting with a capture tool:
// stream A sends media; stream B asks A for packets 100, 101, 103 and 140 (one Generic NACK of two
// FCIs), for a key picture (PLI, the public request_key_picture) and for a full intra picture (FIR).
//
//   qx_rtcp_feedback --addr ADDR --port-a PORT --port-b PORT [--max-ms N]
//
// RTP runs on the two ports, RTCP on each port + 1. Unlike the other helpers this one reaches past
// the public headers for the NACK and FIR calls, which only the recovery code makes. It goes on until
// A has seen the NACK (with exactly those numbers), a PLI and a FIR, or until --max-ms (default
// 15000); the exit status tells whether it did.

#include "rtcp.hh"

#include <quorix/context.hh>
#include <quorix/media_stream.hh>
#include <quorix/quorix.hh>
#include <quorix/session.hh>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::vector<uint16_t> kLost = {100, 101, 103, 140};

struct seen_at_a : quorix::feedback_sink {
    std::atomic<int> nacks{0}, plis{0}, firs{0};
    std::atomic<bool> nack_exact{true};

    void on_nack(uint32_t, uint32_t, const uint16_t *seqs, size_t count) override
    {
        if (std::vector<uint16_t>(seqs, seqs + count) != kLost)
            nack_exact = false;
        nacks++;
    }
    void on_key_picture_request(uint32_t, uint32_t, bool full_intra) override
    {
        if (full_intra)
            firs++;
        else
            plis++;
    }
};

int option(int argc, char **argv, const std::string &name, int fallback)
{
    for (int i = 1; i + 1 < argc; i += 2)
        if (name == argv[i])
            return std::atoi(argv[i + 1]);
    return fallback;
}

} // namespace

int main(int argc, char **argv)
{
    std::string addr = "127.0.0.1";
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--addr")
            addr = argv[i + 1];
    const int port_a = option(argc, argv, "--port-a", 0), port_b = option(argc, argv, "--port-b", 0);
    const int max_ms = option(argc, argv, "--max-ms", 15000);
    if (port_a <= 0 || port_b <= 0) {
        std::fprintf(stderr, "qx_rtcp_feedback: --port-a and --port-b are required\n");
        return 2;
    }

    quorix::context ctx;
    quorix::session *sa = ctx.create_session(addr);
    quorix::session *sb = ctx.create_session(addr);
    if (!sa || !sb)
        return 1;
    const int flags = RCE_RTCP | RCE_NACK;
    quorix::media_stream *a =
        sa->create_stream(static_cast<uint16_t>(port_a), static_cast<uint16_t>(port_b), RTP_FORMAT_H265, flags);
    quorix::media_stream *b =
        sb->create_stream(static_cast<uint16_t>(port_b), static_cast<uint16_t>(port_a), RTP_FORMAT_H265, flags);
    if (!a || !b) {
        std::fprintf(stderr, "qx_rtcp_feedback: stream set-up failed (rtp_errno %d)\n", static_cast<int>(rtp_errno));
        return 1;
    }
    seen_at_a seen;
    quorix::rtcp_impl_of(*a->get_rtcp()).set_feedback_sink(&seen);
    quorix::rtcp_impl &b_rtcp = quorix::rtcp_impl_of(*b->get_rtcp());
    const uint32_t a_ssrc = a->get_ssrc();

    std::vector<uint8_t> unit = {0, 0, 0, 1, 0x26, 0x01};
    for (int i = 0; i < 1500; ++i)
        unit.push_back(static_cast<uint8_t>(1 + (i * 7) % 250));

    const auto start = std::chrono::steady_clock::now();
    bool done = false;
    for (int i = 0; !done && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(max_ms); ++i) {
        a->push_frame(unit.data(), unit.size(), RTP_NO_FLAGS);
        if (quorix::frame::rtp_frame *f = b->pull_frame(5))
            quorix::frame::dealloc_frame(f);
        // One kind per turn, each turn further apart than the early-feedback interval.
        if (seen.nacks == 0 && i % 3 == 0)
            b_rtcp.send_nack(a_ssrc, kLost.data(), kLost.size());
        else if (seen.plis == 0 && i % 3 == 1)
            b->request_key_picture();
        else if (seen.firs == 0 && i % 3 == 2)
            b_rtcp.send_fir(a_ssrc);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        done = seen.nacks > 0 && seen.plis > 0 && seen.firs > 0;
    }
    std::fprintf(stderr, "qx_rtcp_feedback: A saw NACK %d (%s), PLI %d, FIR %d\n", seen.nacks.load(),
                 seen.nack_exact ? "exact" : "other numbers", seen.plis.load(), seen.firs.load());

    quorix::rtcp_impl_of(*a->get_rtcp()).set_feedback_sink(nullptr);
    sa->destroy_stream(a);
    sb->destroy_stream(b);
    ctx.destroy_session(sa);
    ctx.destroy_session(sb);
    return done && seen.nack_exact ? 0 : 1;
}
