// SPDX-License-Identifier: BSD-2-Clause
// Dispatch of received datagrams by the reception flow: stream selection by SSRC, multiplexed RTCP,
// ZRTP and hole-punch recognition, then each stream's real chain (RTP parser, RTCP statistics, payload
// format, frame getter) and delivery to a hook or the frame queue. Input: byte 0 bit 0 adds a second
// stream, bit 1 installs receive hooks, bits 2-5 pick the flow's flags, bit 6 gives the streams RTX
// payload types (97 and 98), bit 7 passes the datagrams through the ring as read from the socket
// (frames of one packet then keep their ring slot, up to the flow's count, until freed at the end);
// then datagrams, each behind its 16-bit length.

#include "formats/h265.hh"
#include "formats/media.hh"
#include "fuzz_util.hh"
#include "reception_flow.hh"
#include "rtcp.hh"

#include <quorix/rtcp.hh>

#include <functional>

namespace {

using namespace quorix;
using namespace std::placeholders;

void free_frame(void *, frame::rtp_frame *f)
{
    frame::dealloc_frame(f);
}

// One stream's objects and its handler set; `media` is an H.265 receiver, or generic reassembly.
struct stream {
    std::shared_ptr<std::atomic<uint32_t>> remote;
    std::shared_ptr<rtp> ctx;
    std::unique_ptr<formats::media> media;
    rtcp rtcp_;

    stream(uint32_t ssrc, bool h265)
        : remote(std::make_shared<std::atomic<uint32_t>>(ssrc)),
          ctx(std::make_shared<rtp>(h265 ? RTP_FORMAT_H265 : RTP_FORMAT_GENERIC,
                                    std::make_shared<std::atomic<uint32_t>>(0x1000 + ssrc), false)),
          rtcp_(ctx, std::make_shared<std::atomic<uint32_t>>(0x1000 + ssrc), remote, "fuzz@host", nullptr, RCE_RTCP)
    {
        ctx->set_pkt_max_delay(60000);
        if (h265)
            media.reset(new formats::h265(nullptr, ctx, 0));
        else
            media.reset(new formats::media(nullptr, ctx, RCE_FRAGMENT_GENERIC));
    }

    void install(reception_flow &flow, bool h265)
    {
        flow.install_handler(HANDLER_RTP, remote, std::bind(&rtp::packet_handler, ctx.get(), _1, _2, _3, _4, _5),
                             nullptr);
        flow.install_handler(HANDLER_RTCP, remote,
                             std::bind(&rtcp_impl::handle_incoming_packet, &rtcp_impl_of(rtcp_), _1, _2, _3, _4, _5),
                             nullptr);
        flow.install_handler(HANDLER_RTCP_COMMON, remote, rtcp_impl::recv_packet_handler_common, &rtcp_impl_of(rtcp_));
        if (h265) {
            auto *h = static_cast<formats::h265 *>(media.get());
            flow.install_handler(HANDLER_MEDIA, remote,
                                 std::bind(&formats::h265::packet_handler, h, _1, _2, _3, _4, _5), nullptr);
            flow.install_getter(remote, std::bind(&formats::h265::frame_getter, h, _1));
        } else {
            flow.install_handler(HANDLER_MEDIA, remote,
                                 std::bind(&formats::media::packet_handler, media.get(), _1, _2, _3, _4, _5),
                                 media->get_media_frame_info());
            flow.install_getter(remote, std::bind(&formats::media::frame_getter, media.get(), _1));
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 16384)
        return 0;
    // The flow's ring is sized once; streams are installed anew for every input.
    static reception_flow *flow = [] {
        auto *f = new reception_flow(false);
        f->set_buffer_size(65536);
        return f;
    }();
    static const int kFlags[] = {RCE_RTCP, RCE_RTCP_MUX, RCE_FRAGMENT_GENERIC, RCE_NO_H26X_PREPEND_SC};
    int flags = 0;
    for (int i = 0; i < 4; ++i)
        if (data[0] & (4 << i))
            flags |= kFlags[i];

    stream a(0xA, true);
    a.install(*flow, true);
    std::unique_ptr<stream> b;
    if (data[0] & 1) {
        b.reset(new stream(0xB, false));
        b->install(*flow, false);
    }
    if (data[0] & 2) {
        flow->install_receive_hook(nullptr, free_frame, 0xA);
        flow->install_receive_hook(nullptr, free_frame, 0xB);
    }

    if (data[0] & 0x40) {
        flow->install_rtx_route(a.remote, 97, 107);
        if (b)
            flow->install_rtx_route(b->remote, 98, 96);
    }

    for (auto &d : quorix_fuzz::split_datagrams(data + 1, size - 1)) {
        if (data[0] & 0x80)
            (void)flow->process_datagram_in_ring(d.data.get(), d.size, flags);
        else
            flow->process_datagram(d.data.get(), d.size, flags);
    }

    while (frame::rtp_frame *f = flow->pull_frame(static_cast<ssize_t>(0)))
        frame::dealloc_frame(f);
    flow->clear_stream_from_flow(a.remote);
    flow->clear_stream_from_flow(b ? b->remote : std::make_shared<std::atomic<uint32_t>>(0xB));
    return 0;
}
