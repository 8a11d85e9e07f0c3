// SPDX-License-Identifier: BSD-2-Clause
// Generic frame reassembly (RCE_FRAGMENT_GENERIC): packets of one timestamp joined by sequence number
// up to the marker, reordering, duplicates and stale frames. Input: byte 0 is how many milliseconds
// the clock moves between datagrams; the rest is datagrams, each behind its 16-bit length.

#include "formats/media.hh"
#include "fuzz_util.hh"

#include <chrono>

namespace {

std::chrono::steady_clock::time_point fake_time;
std::chrono::steady_clock::time_point fake_now()
{
    return fake_time;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quorix;
    if (size < 1 || size > 16384)
        return 0;
    const int flags = RCE_FRAGMENT_GENERIC;
    auto ctx = std::make_shared<rtp>(RTP_FORMAT_GENERIC, std::make_shared<std::atomic<uint32_t>>(1), false);
    // Room for every frame the input holds, but not for the sizes the in-place writing guesses.
    ctx->set_reassembly_bytes(2 * size);
    formats::media format(nullptr, ctx, flags);
    format.get_media_frame_info()->now = &fake_now;
    fake_time = std::chrono::steady_clock::time_point(std::chrono::hours(1));

    for (auto &d : quorix_fuzz::split_datagrams(data + 1, size - 1)) {
        fake_time += std::chrono::milliseconds(data[0] * 4);
        packet_record rec;
        frame::rtp_frame *f = nullptr;
        if (ctx->packet_handler(&rec, flags, d.data.get(), d.size, &f) != RTP_PKT_MODIFIED || !f)
            continue;
        // The handler reads its state from the argument, as the reception flow installs it.
        if (format.packet_handler(format.get_media_frame_info(), flags, d.data.get(), d.size, &f) ==
            RTP_MULTIPLE_PKTS_READY) {
            frame::rtp_frame *q = nullptr;
            while (format.frame_getter(&q) == RTP_PKT_READY)
                frame::dealloc_frame(q);
        }
        if (f && !rec.is(f))
            frame::dealloc_frame(f);
    }
    return 0;
}
