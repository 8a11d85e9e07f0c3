// SPDX-License-Identifier: BSD-2-Clause
// Receive cost per packet of VP8, VP9 and AV1 against H.265 in the same run: datagrams built in
// memory, parsed as the RTP handler does and handed to each format's handler (no socket, no
// threads), frames of the same sizes cut into packets of the same payload size. H.265 as FUs, VP8
// and VP9 behind their descriptors, AV1 as one OBU cut into W = 1 elements (rewritten into a
// temporal unit on completion). Each figure is the fastest of a few runs; the ratio column is the
// format's cost over H.265's for the same frame size. Arguments: frame sizes in bytes (default 1000,
// 10000, 100000, 1000000).

#include "formats/av1.hh"
#include "formats/h265.hh"
#include "formats/vp8.hh"
#include "formats/vp9.hh"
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
#include <vector>

namespace {

using namespace quorix;
using clk = std::chrono::steady_clock;

constexpr size_t kPayload = 1200;
constexpr size_t kPacketsPerSize = 60000;
constexpr size_t kBatchPackets = 2048;
constexpr int kRuns = 5; // the fastest run of each row counts: the machine is shared

typedef std::vector<uint8_t> datagram;
typedef std::vector<uint8_t> bytes;

datagram make_packet(uint16_t seq, uint32_t ts, bool marker, const bytes &hdr, size_t data_len)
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
    d.resize(RTP_HDR_SIZE + hdr.size() + data_len, static_cast<uint8_t>((seq & 0x7F) + 1));
    std::copy(hdr.begin(), hdr.end(), d.begin() + RTP_HDR_SIZE);
    return d;
}

// A frame of `size` bytes in pieces behind a per-packet header: header(first, last, index).
template <typename Header>
void cut(std::vector<datagram> &out, uint16_t &seq, uint32_t ts, size_t size, size_t hdr_len, Header header)
{
    const size_t piece = kPayload - hdr_len;
    size_t left = size;
    for (size_t i = 0; left; ++i) {
        const size_t n = std::min(left, piece);
        left -= n;
        out.push_back(make_packet(seq++, ts, left == 0, header(i == 0, left == 0, i), n));
    }
}

void h265_packets(std::vector<datagram> &out, uint16_t &seq, uint32_t ts, size_t size)
{
    if (size <= kPayload) {
        out.push_back(make_packet(seq++, ts, true, {0x02, 0x01}, size - 2));
        return;
    }
    cut(out, seq, ts, size - 2, 3, [](bool first, bool last, size_t) {
        return bytes{0x62, 0x01, static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | 1)};
    });
}

void vp8_packets(std::vector<datagram> &out, uint16_t &seq, uint32_t ts, size_t size)
{
    cut(out, seq, ts, size, 4, [ts](bool first, bool, size_t) {
        return bytes{static_cast<uint8_t>(0x80 | (first ? 0x10 : 0)), 0x80, static_cast<uint8_t>(0x80 | (ts >> 16)),
                     static_cast<uint8_t>(ts >> 8)};
    });
}

void vp9_packets(std::vector<datagram> &out, uint16_t &seq, uint32_t ts, size_t size)
{
    cut(out, seq, ts, size, 3, [ts](bool first, bool last, size_t) {
        return bytes{static_cast<uint8_t>(0xc0 | (first ? 0x08 : 0) | (last ? 0x04 : 0)),
                     static_cast<uint8_t>(0x80 | (ts >> 16)), static_cast<uint8_t>(ts >> 8)};
    });
}

// One frame OBU (header 0x30, no size field) across packets, the header in the first; the first
// unit begins a sequence (N).
void av1_packets(std::vector<datagram> &out, uint16_t &seq, uint32_t ts, size_t size)
{
    const bool sequence = ts == 0;
    cut(out, seq, ts, size - 1, 2, [sequence](bool first, bool last, size_t) {
        const uint8_t h =
            static_cast<uint8_t>((first ? 0 : 0x80) | (last ? 0 : 0x40) | 0x10 | (first && sequence ? 0x08 : 0));
        return first ? bytes{h, 0x30} : bytes{h};
    });
}

struct result {
    double ns_per_packet;
    size_t delivered;
};

frame::rtp_frame *parse(rtp &parser, packet_record &rec, datagram &d)
{
    frame::rtp_frame *f = nullptr;
    return parser.packet_handler(&rec, 0, d.data(), d.size(), &f) == RTP_PKT_MODIFIED ? f : nullptr;
}

template <typename Format> size_t deliver(rtp_error_t ret, const packet_record &rec, frame::rtp_frame *f, Format &fmt)
{
    size_t n = 0;
    if (ret == RTP_PKT_READY && f && !rec.is(f)) {
        frame::dealloc_frame(f);
        n = 1;
    } else if (ret == RTP_MULTIPLE_PKTS_READY) {
        frame::rtp_frame *q = nullptr;
        while (fmt.frame_getter(&q) == RTP_PKT_READY) {
            frame::dealloc_frame(q);
            ++n;
        }
    }
    return n;
}

// Feeds frames of `size` bytes until about kPacketsPerSize packets have passed; only the handler
// calls and the release of delivered frames are timed, a batch of frames at a time so that reading
// the clock does not weigh on small frames.
template <typename Format>
result run_once(rtp_format_t fmt_id, void (*build)(std::vector<datagram> &, uint16_t &, uint32_t, size_t), size_t size)
{
    auto ctx = std::make_shared<rtp>(fmt_id, std::make_shared<std::atomic<uint32_t>>(1), false);
    Format fmt(nullptr, ctx, 0);
    packet_record rec;
    std::vector<datagram> pkts;
    uint16_t seq = 1000;
    uint32_t ts = 0;
    size_t packets = 0, delivered = 0;
    clk::duration spent{};
    while (packets < kPacketsPerSize) {
        pkts.clear();
        while (pkts.size() < kBatchPackets) {
            build(pkts, seq, ts, size);
            ts += 3000;
        }
        auto t0 = clk::now();
        for (auto &d : pkts) {
            frame::rtp_frame *p = parse(*ctx, rec, d);
            rtp_error_t ret = fmt.packet_handler(nullptr, 0, d.data(), d.size(), &p);
            delivered += deliver(ret, rec, p, fmt);
        }
        spent += clk::now() - t0;
        packets += pkts.size();
    }
    return {std::chrono::duration<double, std::nano>(spent).count() / static_cast<double>(packets), delivered};
}

template <typename Format>
result fastest(rtp_format_t fmt_id, void (*build)(std::vector<datagram> &, uint16_t &, uint32_t, size_t), size_t size)
{
    result best = run_once<Format>(fmt_id, build, size);
    for (int r = 1; r < kRuns; ++r) {
        result again = run_once<Format>(fmt_id, build, size);
        if (again.ns_per_packet < best.ns_per_packet)
            best = again;
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    std::printf("Receive cost per packet (ns), %zu-byte payloads, fastest of %d runs; ratio to H.265\n", kPayload,
                kRuns);
    std::printf("%10s %10s %10s %7s %10s %7s %10s %7s\n", "frame", "h265", "vp8", "ratio", "vp9", "ratio", "av1",
                "ratio");
    // Frame sizes from the command line, or these.
    std::vector<size_t> sizes = {1000, 10000, 100000, 1000000};
    if (argc > 1)
        sizes.clear();
    for (int i = 1; i < argc; ++i)
        sizes.push_back(static_cast<size_t>(std::strtoul(argv[i], nullptr, 10)));
    for (size_t size : sizes) {
        if (size < 2) {
            std::fprintf(stderr, "frame sizes are at least 2 bytes\n");
            return 2;
        }
        result h = fastest<formats::h265>(RTP_FORMAT_H265, h265_packets, size);
        result v8 = fastest<formats::vp8>(RTP_FORMAT_VP8, vp8_packets, size);
        result v9 = fastest<formats::vp9>(RTP_FORMAT_VP9, vp9_packets, size);
        result a = fastest<formats::av1>(RTP_FORMAT_AV1, av1_packets, size);
        if (!h.delivered || !v8.delivered || !v9.delivered || !a.delivered) {
            std::fprintf(stderr, "a format delivered nothing at %zu bytes\n", size);
            return 1;
        }
        std::printf("%10zu %10.1f %10.1f %7.2f %10.1f %7.2f %10.1f %7.2f\n", size, h.ns_per_packet, v8.ns_per_packet,
                    v8.ns_per_packet / h.ns_per_packet, v9.ns_per_packet, v9.ns_per_packet / h.ns_per_packet,
                    a.ns_per_packet, a.ns_per_packet / h.ns_per_packet);
    }
    return 0;
}
