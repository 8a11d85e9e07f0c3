// SPDX-License-Identifier: BSD-2-Clause
#include "formats/h264.hh"

#include "debug.hh"

#include <algorithm>

namespace quorix {
namespace formats {

// The scan's window moves one byte at a time; received units get the three-byte start code.
h264::h264(std::shared_ptr<datagram_sender> sender, const std::shared_ptr<rtp> &rtp, int rce_flags)
    : h26x(std::move(sender), rtp, rce_flags,
           {HEADER_SIZE_H264_INDICATOR, HEADER_SIZE_H264_NAL, HEADER_SIZE_H264_FU, 1, 3, 0, 0, 0x1F})
{
}

/*
 * STAP-A header (RFC 6184 5.7.1):
 *   0: F (OR of the units' F bits) | NRI (the largest of the units) | type 24
 */
size_t h264::write_aggregation_header(const buf_vec &units, uint8_t *header) const
{
    uint8_t f = 0, nri = 0;
    for (auto &n : units) {
        if (n.first == 0)
            continue; // an empty unit has no header byte to read
        f |= n.second[0] & 0x80;
        nri = std::max<uint8_t>(nri, n.second[0] & 0x60);
    }
    header[0] = static_cast<uint8_t>(f | nri | H264_STAP_A);
    return HEADER_SIZE_H264_INDICATOR;
}

aggregation_limits h264::get_aggregation_limits() const
{
    return {65536, "NAL unit is too large", "Failed to enqueue NALUs of an aggregation packet!"};
}

/*
 * FU indicator of FU-A (RFC 6184 5.8): F and NRI of the unit, type 28. The FU header that follows
 * is S | E | R=0 | the unit's type.
 */
void h264::write_fu_payload_header(const uint8_t *nal, uint8_t *header) const
{
    header[0] = static_cast<uint8_t>((nal[0] & 0xE0) | H264_PKT_FRAG);
}

FRAG_TYPE h264::get_fragment_type(frame::rtp_frame *frame) const
{
    const uint8_t *p = frame->payload;
    const size_t len = frame->payload_len;
    if (len < HEADER_SIZE_H264_NAL)
        return FT_INVALID;

    switch (p[0] & 0x1F) {
    case H264_STAP_A:
        // At least one size field after the header.
        return len < HEADER_SIZE_H264_INDICATOR + 2u ? FT_INVALID : FT_AGGR;
    case H264_STAP_B:
        // Header, 16-bit decoding order number, at least one size field.
        return len < HEADER_SIZE_H264_INDICATOR + 4u ? FT_INVALID : FT_STAP_B;
    case H264_PKT_FRAG:
        if (len < HEADER_SIZE_H264_INDICATOR + HEADER_SIZE_H264_FU)
            return FT_INVALID;
        return fu_kind(p[1]);
    default:
        return FT_NOT_FRAG;
    }
}

NAL_TYPE h264::classify_nal_header(const uint8_t *header) const
{
    switch (header[0] & 0x1F) {
    case H264_IDR:
        return NT_INTRA;
    case H264_NON_IDR:
        return NT_INTER;
    default:
        return NT_OTHER;
    }
}

} // namespace formats
} // namespace quorix
