// SPDX-License-Identifier: BSD-2-Clause
// RTCP compound reception: SR, RR, SDES, BYE and APP parsing, participant bookkeeping and the hand-over
// of parsed packets to hooks or to the getters. Input: byte 0 bit 0 installs hooks (otherwise the
// stored packets are fetched); the rest is datagrams, each behind its 16-bit length.

#include "fuzz_util.hh"
#include "rtcp.hh"

#include <quorix/rtcp.hh>

namespace {

using namespace quorix;

void free_sr(frame::rtcp_sender_report *p)
{
    delete p;
}
void free_rr(frame::rtcp_receiver_report *p)
{
    delete p;
}
void free_sdes(frame::rtcp_sdes_packet *p)
{
    frame::dealloc_sdes_packet(p);
}
void free_app(frame::rtcp_app_packet *p)
{
    frame::dealloc_app_packet(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 16384)
        return 0;
    auto ssrc = std::make_shared<std::atomic<uint32_t>>(0x11111111);
    auto ctx = std::make_shared<rtp>(RTP_FORMAT_GENERIC, ssrc, false);
    rtcp r(ctx, ssrc, std::make_shared<std::atomic<uint32_t>>(0x22222222), "fuzz@host", nullptr, RCE_RTCP);
    const bool hooks = data[0] & 1;
    if (hooks) {
        r.install_sender_hook(free_sr);
        r.install_receiver_hook(free_rr);
        r.install_sdes_hook(free_sdes);
        r.install_app_hook(free_app);
    }

    for (auto &d : quorix_fuzz::split_datagrams(data + 1, size - 1)) {
        r.handle_incoming_packet(nullptr, 0, d.data.get(), d.size, nullptr);
        if (hooks)
            continue;
        for (uint32_t s : r.get_participants()) {
            free_sr(r.get_sender_packet(s));
            free_rr(r.get_receiver_packet(s));
            free_sdes(r.get_sdes_packet(s));
            free_app(r.get_app_packet(s));
        }
    }
    return 0;
}
