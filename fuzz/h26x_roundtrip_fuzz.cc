// SPDX-License-Identifier: BSD-2-Clause
// Invariant: a frame of NAL units sent by the H.264 or H.265 sender at a small payload size comes out
// of the receiver as the same units, in order, no packet's payload exceeds the payload size, and the
// marker bit stands on the frame's last packet only.
// Input: byte 0 bit 0 picks the codec, bits 1-7 the payload size (8-135 bytes); byte 1 bit 0 forbids
// aggregation; then NAL units, each behind its 16-bit length, made valid below.

#include "formats/h264.hh"
#include "formats/h265.hh"
#include "fuzz_util.hh"
#include "global.hh"
#include "socket.hh"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

namespace {

using namespace quorix;
using bytes = std::vector<uint8_t>;

std::vector<bytes> sent;

// Stands in for the kernel: keeps every datagram, sends nothing.
int capture(int, mmsghdr *msgs, unsigned int count, int)
{
    for (unsigned int i = 0; i < count; ++i) {
        bytes d;
        for (size_t j = 0; j < msgs[i].msg_hdr.msg_iovlen; ++j) {
            auto *base = static_cast<uint8_t *>(msgs[i].msg_hdr.msg_iov[j].iov_base);
            d.insert(d.end(), base, base + msgs[i].msg_hdr.msg_iov[j].iov_len);
        }
        sent.push_back(std::move(d));
    }
    return static_cast<int>(count);
}

// Keeps the unit's bytes but makes it one the formats carry unchanged: no start-code emulation (no
// two zero bytes in a row, no trailing zero), and a header the receiver reads as a single unit. The
// H.265 FU payload header is fixed at 0x62, so F and the top layer-id bit cannot travel in an FU.
bool make_valid(bytes &n, bool h265)
{
    if (n.size() < (h265 ? 2u : 1u))
        return false; // a unit is at least its NAL header
    if (h265) {
        n[0] &= 0x7e;
        if ((n[0] >> 1) == 48 || (n[0] >> 1) == 49)
            n[0] = 0x02; // TRAIL_R
    } else if ((n[0] & 0x1f) >= 24) {
        n[0] = static_cast<uint8_t>((n[0] & 0xe0) | (n[0] & 0x0f));
    }
    for (size_t i = 1; i < n.size(); ++i)
        if (n[i] == 0 && n[i - 1] == 0)
            n[i] = 0x03;
    if (n.back() == 0)
        n.back() = 0x80;
    return true;
}

[[noreturn]] void fail(const char *what, size_t a, size_t b)
{
    std::fprintf(stderr, "round trip broken: %s (%zu, %zu)\n", what, a, b);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    const bool h265 = data[0] & 1;
    const size_t payload_size = 8 + (data[0] >> 1);
    const int rtp_flags = (data[1] & 1) ? RTP_H26X_DO_NOT_AGGR : 0;
    const rtp_format_t fmt = h265 ? RTP_FORMAT_H265 : RTP_FORMAT_H264;

    std::vector<bytes> units;
    bytes frame;
    for (auto &d : quorix_fuzz::split_datagrams(data + 2, size - 2)) {
        bytes n(d.data.get(), d.data.get() + d.size);
        if (!make_valid(n, h265))
            continue;
        frame.insert(frame.end(), {0, 0, 0, 1});
        frame.insert(frame.end(), n.begin(), n.end());
        units.push_back(std::move(n));
    }
    if (units.empty())
        return 0;

    static std::shared_ptr<quorix::socket> sock = [] {
        auto s = std::make_shared<quorix::socket>(0);
        s->init(AF_INET, SOCK_DGRAM, 0);
        s->set_sendmmsg_function(capture);
        return s;
    }();
    auto ssrc = std::make_shared<std::atomic<uint32_t>>(0x5eed);
    auto tx_ctx = std::make_shared<rtp>(fmt, ssrc, false);
    tx_ctx->set_payload_size(payload_size);
    std::unique_ptr<formats::h26x> tx;
    if (h265)
        tx.reset(new formats::h265(sock, tx_ctx, 0));
    else
        tx.reset(new formats::h264(sock, tx_ctx, 0));

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    sockaddr_in6 addr6{};
    sent.clear();
    if (tx->push_frame(addr, addr6, frame.data(), frame.size(), rtp_flags, ssrc->load()) != RTP_OK)
        fail("push_frame failed", frame.size(), units.size());

    const int flags = RCE_NO_H26X_PREPEND_SC;
    auto rx_ctx = std::make_shared<rtp>(fmt, std::make_shared<std::atomic<uint32_t>>(1), false);
    rx_ctx->set_pkt_max_delay(60000);
    std::unique_ptr<formats::h26x> rx;
    if (h265)
        rx.reset(new formats::h265(nullptr, rx_ctx, flags));
    else
        rx.reset(new formats::h264(nullptr, rx_ctx, flags));

    std::vector<bytes> delivered;
    for (size_t k = 0; k < sent.size(); ++k) {
        const bytes &p = sent[k];
        if (p.size() < RTP_HDR_SIZE || p.size() - RTP_HDR_SIZE > payload_size)
            fail("packet size against payload size", p.size(), payload_size);
        // The frame is one access unit: its last packet, and only that one, has the marker bit.
        if (((p[1] & 0x80) != 0) != (k + 1 == sent.size()))
            fail("marker bit", k, sent.size());
        quorix_fuzz::datagram d;
        d.data.reset(new uint8_t[p.size()]);
        std::memcpy(d.data.get(), p.data(), p.size());
        d.size = p.size();
        quorix_fuzz::receive(*rx_ctx, *rx, flags, d, [&](frame::rtp_frame *f) {
            delivered.emplace_back(f->payload, f->payload + f->payload_len);
            frame::dealloc_frame(f);
        });
    }

    if (delivered.size() != units.size())
        fail("unit count", delivered.size(), units.size());
    for (size_t i = 0; i < units.size(); ++i)
        if (delivered[i] != units[i])
            fail("unit differs", i, units[i].size());
    return 0;
}
