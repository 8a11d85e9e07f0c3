// SPDX-License-Identifier: BSD-2-Clause
// RTCP compound reception: SR, RR, SDES, BYE, APP and (with RCE_NACK) feedback parsing, participant
// bookkeeping and the hand-over of parsed packets to hooks, the feedback sink or the getters. Input:
// byte 0 bit 0 installs hooks (otherwise the stored packets are fetched), bit 1 sets RCE_NACK; the
// rest is datagrams, each behind its 16-bit length. With RCE_NACK the sink checks an invariant: the
// sequence numbers of every NACK, packed again into FCIs, name exactly the same numbers.

#include "fuzz_util.hh"
#include "rtcp.hh"
#include "rtcp_fb_packets.hh"

#include <quorix/rtcp.hh>

#include <cstdlib>
#include <set>
#include <vector>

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

void free_fb(frame::rtcp_fb_packet *p)
{
    delete p;
}

struct repacking_sink : feedback_sink {
    void on_nack(uint32_t, uint32_t, const uint16_t *seqs, size_t count) override
    {
        std::vector<nack_fci> fcis(count);
        fcis.resize(pack_nack_fcis(seqs, count, fcis.data(), fcis.size()));
        std::set<uint16_t> named;
        for (const auto &fci : fcis) {
            uint16_t out[NACK_FCI_SEQS];
            size_t n = expand_nack_fci(fci, out);
            named.insert(out, out + n);
        }
        if (named != std::set<uint16_t>(seqs, seqs + count))
            std::abort();
    }
    void on_key_picture_request(uint32_t, uint32_t, bool) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 16384)
        return 0;
    auto ssrc = std::make_shared<std::atomic<uint32_t>>(0x11111111);
    auto ctx = std::make_shared<rtp>(RTP_FORMAT_GENERIC, ssrc, false);
    const int flags = RCE_RTCP | ((data[0] & 2) ? RCE_NACK : 0);
    rtcp r(ctx, ssrc, std::make_shared<std::atomic<uint32_t>>(0x22222222), "fuzz@host", nullptr, flags);
    repacking_sink sink;
    rtcp_impl_of(r).set_feedback_sink(&sink);
    const bool hooks = data[0] & 1;
    if (hooks) {
        r.install_feedback_hook(free_fb);
        r.install_sender_hook(free_sr);
        r.install_receiver_hook(free_rr);
        r.install_sdes_hook(free_sdes);
        r.install_app_hook(free_app);
    }

    for (auto &d : quorix_fuzz::split_datagrams(data + 1, size - 1)) {
        rtcp_impl_of(r).handle_incoming_packet(nullptr, 0, d.data.get(), d.size, nullptr);
        if (hooks)
            continue;
        for (uint32_t s : r.get_participants()) {
            free_sr(r.get_sender_packet(s));
            free_rr(r.get_receiver_packet(s));
            free_sdes(r.get_sdes_packet(s));
            free_app(r.get_app_packet(s));
        }
    }
    rtcp_impl_of(r).set_feedback_sink(nullptr);
    return 0;
}
