// SPDX-License-Identifier: BSD-2-Clause
// Receive-side cost per packet, by frame size: datagrams built in memory are parsed as the RTP
// handler does (into a packet record borrowing the datagram) and handed to the format, H.265
// fragmentation units joined by the H.26x handler and generic fragments (RCE_FRAGMENT_GENERIC) by
// the media handler; no socket, no threads. Each row also prints its cost against the 10 KB row of
// the same run: a flat reassembly keeps that ratio near 1 up to the largest frames. Beside it, the
// cost of the least any reassembly does for the same datagrams (parse, keep a pointer, one copy into
// a frame of the final size). Each figure is the fastest of a few runs.

#include "formats/h265.hh"
#include "formats/media.hh"
#include "packet_record.hh"
#include "rtp.hh"

#include <quorix/frame.hh>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quorix;
using clk = std::chrono::steady_clock;

constexpr size_t kPayload = 1452;
constexpr size_t kPacketsPerSize = 60000;
constexpr int kRuns = 5; // the fastest run of each row counts: the machine is shared

typedef std::vector<uint8_t> datagram;

datagram make_packet(uint16_t seq, uint32_t ts, bool marker, const uint8_t *hdr, size_t hdr_len, size_t data_len)
{
    datagram d = {0x80,
                  static_cast<uint8_t>(marker ? 0x80 | 96 : 96),
                  static_cast<uint8_t>(seq >> 8),
                  static_cast<uint8_t>(seq),
                  static_cast<uint8_t>(ts >> 24),
                  static_cast<uint8_t>(ts >> 16),
                  static_cast<uint8_t>(ts >> 8),
                  static_cast<uint8_t>(ts),
                  0,
                  0,
                  0,
                  1};
    d.resize(RTP_HDR_SIZE + hdr_len + data_len, static_cast<uint8_t>((seq & 0x7F) + 1));
    if (hdr_len)
        std::memcpy(d.data() + RTP_HDR_SIZE, hdr, hdr_len);
    return d;
}

// One H.265 TRAIL_R unit of `size` bytes as FUs; one packet when it fits.
void h265_packets(std::vector<datagram> &out, uint16_t &seq, uint32_t ts, size_t size)
{
    const uint8_t single[2] = {0x02, 0x01};
    if (size <= kPayload) {
        out.push_back(make_packet(seq++, ts, true, single, 2, size - 2));
        return;
    }
    size_t left = size - 2;
    const size_t piece = kPayload - 3;
    bool first = true;
    while (left) {
        const size_t n = std::min(left, piece);
        left -= n;
        const uint8_t fu[3] = {0x62, 0x01, static_cast<uint8_t>((first ? 0x80 : 0) | (left ? 0 : 0x40) | 1)};
        out.push_back(make_packet(seq++, ts, left == 0, fu, 3, n));
        first = false;
    }
}

void generic_packets(std::vector<datagram> &out, uint16_t &seq, uint32_t ts, size_t size)
{
    size_t left = size;
    while (left) {
        const size_t n = std::min(left, kPayload);
        left -= n;
        out.push_back(make_packet(seq++, ts, left == 0, nullptr, 0, n));
    }
}

struct result {
    double ns_per_packet;
    size_t frames;
    size_t delivered;
};

// Feeds frames of `size` bytes until about kPacketsPerSize packets have passed; only the handler
// calls and the release of delivered frames are timed.
template <typename Build, typename Handle> result run(size_t size, Build build, Handle handle)
{
    std::vector<datagram> pkts;
    uint16_t seq = 1000;
    uint32_t ts = 0;
    size_t packets = 0, frames = 0, delivered = 0;
    clk::duration spent{};
    while (packets < kPacketsPerSize) {
        pkts.clear();
        build(pkts, seq, ts, size);
        ts += 3000;
        auto t0 = clk::now();
        for (auto &p : pkts)
            delivered += handle(p);
        spent += clk::now() - t0;
        packets += pkts.size();
        ++frames;
    }
    return {std::chrono::duration<double, std::nano>(spent).count() / static_cast<double>(packets), frames, delivered};
}

// Parses the datagram into `rec`, as the reception flow's RTP handler does.
frame::rtp_frame *parse(rtp &parser, packet_record &rec, datagram &d)
{
    frame::rtp_frame *f = nullptr;
    return parser.packet_handler(&rec, 0, d.data(), d.size(), &f) == RTP_PKT_MODIFIED ? f : nullptr;
}

size_t deliver(rtp_error_t ret, const packet_record &rec, frame::rtp_frame *f, formats::h26x *fmt)
{
    size_t n = 0;
    if (ret == RTP_PKT_READY && f && !rec.is(f)) {
        frame::dealloc_frame(f);
        n = 1;
    } else if (ret == RTP_MULTIPLE_PKTS_READY && fmt) {
        frame::rtp_frame *q = nullptr;
        while (fmt->frame_getter(&q) == RTP_PKT_READY) {
            frame::dealloc_frame(q);
            ++n;
        }
    }
    return n;
}

result bench_h265(size_t size)
{
    auto ctx = std::make_shared<rtp>(RTP_FORMAT_H265, std::make_shared<std::atomic<uint32_t>>(1), false);
    formats::h265 fmt(nullptr, ctx, 0);
    packet_record rec;
    return run(size, h265_packets, [&](datagram &d) {
        frame::rtp_frame *p = parse(*ctx, rec, d);
        rtp_error_t ret = fmt.packet_handler(nullptr, 0, d.data(), d.size(), &p);
        return deliver(ret, rec, p, &fmt);
    });
}

result bench_generic(size_t size)
{
    auto ctx = std::make_shared<rtp>(RTP_FORMAT_GENERIC, std::make_shared<std::atomic<uint32_t>>(1), false);
    formats::media fmt(nullptr, ctx, RCE_FRAGMENT_GENERIC);
    packet_record rec;
    return run(size, generic_packets, [&](datagram &d) {
        frame::rtp_frame *p = parse(*ctx, rec, d);
        rtp_error_t ret = fmt.packet_handler(fmt.get_media_frame_info(), RCE_FRAGMENT_GENERIC, d.data(), d.size(), &p);
        return deliver(ret, rec, p, nullptr);
    });
}

// The least any reassembly does, as a reference: packets arrive in order, are parsed, and are kept
// by pointer into their datagrams; the marker's arrival allocates the frame at its size and copies
// every payload once. Its cost per packet grows with the frame too (the copy leaves the caches).
result bench_copy_reference(size_t size)
{
    rtp parser(RTP_FORMAT_GENERIC, std::make_shared<std::atomic<uint32_t>>(1), false);
    packet_record rec;
    std::vector<std::pair<const uint8_t *, size_t>> held;
    size_t bytes = 0;
    return run(size, generic_packets, [&](datagram &d) -> size_t {
        frame::rtp_frame *p = parse(parser, rec, d);
        held.emplace_back(p->payload, p->payload_len);
        bytes += p->payload_len;
        if (!p->header.marker)
            return 0;
        frame::rtp_frame *f = frame::alloc_rtp_frame(bytes);
        size_t off = 0;
        for (auto &h : held) {
            std::memcpy(f->payload + off, h.first, h.second);
            off += h.second;
        }
        held.clear();
        bytes = 0;
        frame::dealloc_frame(f);
        return 1;
    });
}

result fastest(result (*bench)(size_t), size_t size)
{
    result best = bench(size);
    for (int r = 1; r < kRuns; ++r) {
        result again = bench(size);
        if (again.ns_per_packet < best.ns_per_packet)
            best = again;
    }
    return best;
}

void table(const char *name, result (*bench)(size_t), size_t only)
{
    std::vector<size_t> sizes = {1000, 10000, 100000, 1000000, 4000000};
    if (only)
        sizes = {10000, only};
    std::vector<result> rows, refs;
    for (size_t s : sizes) {
        rows.push_back(fastest(bench, s));
        refs.push_back(fastest(bench_copy_reference, s));
    }
    const size_t at10k = sizes[0] == 10000 ? 0 : 1;
    const double ref = rows[at10k].ns_per_packet;
    std::printf("%-8s %10s %10s %9s %12s %10s %12s\n", name, "frame", "ns/packet", "vs 10 KB", "copy ns/pkt", "vs copy",
                "delivered");
    for (size_t i = 0; i < rows.size(); ++i)
        std::printf("%-8s %8zu B %10.0f %8.2fx %12.0f %9.2fx %6zu/%zu\n", "", sizes[i], rows[i].ns_per_packet,
                    rows[i].ns_per_packet / ref, refs[i].ns_per_packet, rows[i].ns_per_packet / refs[i].ns_per_packet,
                    rows[i].delivered, rows[i].frames);
}

} // namespace

// Optional arguments: "h265" or "generic" for one table, then a frame size for one row (to profile).
int main(int argc, char **argv)
{
    const std::string which = argc > 1 ? argv[1] : "";
    const size_t only = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
    if (which.empty() || which == "h265")
        table("h265", bench_h265, only);
    if (which.empty() || which == "generic")
        table("generic", bench_generic, only);
    return 0;
}
