// SPDX-License-Identifier: BSD-2-Clause
// H.264, H.265, H.266 and V3C reception: a run of RTP datagrams through the RTP parser and the
// format's handler (duplicates, aggregation split, fragment join, dependency enforcement).
// Input: byte 0 picks the codec (bits 0-1) and the flags (bit 2 no start code, bit 3 dependency
// enforcement, bit 4 a tight reassembly window and byte bound); the rest is datagrams, each behind
// its 16-bit length.

#include "formats/h264.hh"
#include "formats/h265.hh"
#include "formats/h266.hh"
#include "formats/v3c.hh"
#include "fuzz_util.hh"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quorix;
    if (size < 1 || size > 16384)
        return 0;
    static const rtp_format_t kFormats[] = {RTP_FORMAT_H264, RTP_FORMAT_H265, RTP_FORMAT_H266, RTP_FORMAT_ATLAS};
    const rtp_format_t fmt = kFormats[data[0] & 3];
    const int flags =
        ((data[0] & 4) ? RCE_NO_H26X_PREPEND_SC : 0) | ((data[0] & 8) ? RCE_H26X_DEPENDENCY_ENFORCEMENT : 0);

    auto ctx = std::make_shared<rtp>(fmt, std::make_shared<std::atomic<uint32_t>>(1), false);
    // Garbage collection runs on the wall clock; keep it out of a run's outcome.
    ctx->set_pkt_max_delay(60000);
    // Bounds the input can reach: eviction from a small window, units outgrowing the size guessed
    // for them and giving way to the byte bound.
    if (data[0] & 16) {
        ctx->set_reassembly_window(64);
        ctx->set_reassembly_bytes(size);
    }
    std::unique_ptr<formats::h26x> format;
    switch (fmt) {
    case RTP_FORMAT_H264:
        format.reset(new formats::h264(nullptr, ctx, flags));
        break;
    case RTP_FORMAT_H265:
        format.reset(new formats::h265(nullptr, ctx, flags));
        break;
    case RTP_FORMAT_H266:
        format.reset(new formats::h266(nullptr, ctx, flags));
        break;
    default:
        format.reset(new formats::v3c(nullptr, ctx, flags));
        break;
    }

    for (auto &d : quorix_fuzz::split_datagrams(data + 1, size - 1))
        quorix_fuzz::receive(*ctx, *format, flags, d, [](frame::rtp_frame *f) { frame::dealloc_frame(f); });
    return 0;
}
