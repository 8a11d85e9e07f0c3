// SPDX-License-Identifier: BSD-2-Clause
// VP8, VP9, AV1 and Opus reception: a run of RTP datagrams through the RTP parser and the format's
// handler (descriptors, scalability structures, OBU elements, temporal-unit rewrite, dependency
// enforcement). Input: byte 0 picks the format (bits 0-1) and dependency enforcement (bit 2), bit
// 3 a tight reassembly window and byte bound; the rest is datagrams, each behind its 16-bit length.

#include "formats/av1.hh"
#include "formats/opus.hh"
#include "formats/vp8.hh"
#include "formats/vp9.hh"
#include "fuzz_util.hh"

namespace {

template <typename Format> void run(const uint8_t *data, size_t size, rtp_format_t fmt, int flags)
{
    using namespace quorix;
    auto ctx = std::make_shared<rtp>(fmt, std::make_shared<std::atomic<uint32_t>>(1), false);
    // Expiry runs on the wall clock; keep it out of a run's outcome.
    ctx->set_pkt_max_delay(60000);
    if (data[0] & 8) {
        ctx->set_reassembly_window(64);
        ctx->set_reassembly_bytes(size);
    }
    Format format(nullptr, ctx, flags);
    for (auto &d : quorix_fuzz::split_datagrams(data + 1, size - 1))
        quorix_fuzz::receive(*ctx, format, flags, d, [](frame::rtp_frame *f) { frame::dealloc_frame(f); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quorix;
    if (size < 1 || size > 65536)
        return 0;
    const int flags = (data[0] & 4) ? RCE_H26X_DEPENDENCY_ENFORCEMENT : 0;
    switch (data[0] & 3) {
    case 0:
        run<formats::vp8>(data, size, RTP_FORMAT_VP8, flags);
        break;
    case 1:
        run<formats::vp9>(data, size, RTP_FORMAT_VP9, flags);
        break;
    case 2:
        run<formats::av1>(data, size, RTP_FORMAT_AV1, flags);
        break;
    default:
        run<formats::opus>(data, size, RTP_FORMAT_OPUS, flags);
        break;
    }
    return 0;
}
