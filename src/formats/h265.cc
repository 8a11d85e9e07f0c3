// SPDX-License-Identifier: BSD-2-Clause
#include "formats/h265.hh"

#include <algorithm>

namespace quorix {
namespace formats {

h265::h265(std::shared_ptr<datagram_sender> sender, const std::shared_ptr<rtp> &rtp, int rce_flags)
    : h26x(std::move(sender), rtp, rce_flags,
           {HEADER_SIZE_H265_PAYLOAD, HEADER_SIZE_H265_NAL, HEADER_SIZE_H265_FU, 4, 4, 0, 1, 0x3F})
{
}

/*
 * Aggregation packet header (RFC 7798 4.4.2), derived from the aggregated units:
 *   0: F (OR of the units' F bits) | type 48 | top bit of the layer id
 *   1: rest of the layer id | TID + 1, both the lowest of the units
 * so a single-layer stream of TID 0 gets 0x60 0x01.
 */
size_t h265::write_aggregation_header(const buf_vec &units, uint8_t *header) const
{
    uint8_t f = 0, layer = 0x3F, tid = 0x07;
    for (auto &n : units) {
        if (n.first < HEADER_SIZE_H265_NAL)
            continue; // no whole NAL header to read
        const uint8_t *h = n.second;
        f |= h[0] & 0x80;
        layer = std::min<uint8_t>(layer, static_cast<uint8_t>(((h[0] & 0x01) << 5) | (h[1] >> 3)));
        tid = std::min<uint8_t>(tid, h[1] & 0x07);
    }
    if (layer == 0x3F && tid == 0x07)
        layer = 0, tid = 1; // no unit had a header
    header[0] = static_cast<uint8_t>(f | (H265_PKT_AGGR << 1) | (layer >> 5));
    header[1] = static_cast<uint8_t>(((layer & 0x1F) << 3) | tid);
    return HEADER_SIZE_H265_PAYLOAD;
}

/*
 * FU payload header (RFC 7798 4.4.3): 0x62 (F 0, type 49, top layer-id bit 0), then the unit's
 * second header byte. The FU header that follows is S | E | the unit's 6-bit type.
 */
void h265::write_fu_payload_header(const uint8_t *nal, uint8_t *header) const
{
    header[0] = H265_PKT_FRAG << 1;
    header[1] = nal[1];
}

// The F bit is part of the type read, so a payload with F set is never an AP or FU.
FRAG_TYPE h265::get_fragment_type(frame::rtp_frame *frame) const
{
    const uint8_t *p = frame->payload;
    const size_t len = frame->payload_len;
    if (len < 1)
        return FT_INVALID;

    switch (p[0] >> 1) {
    case H265_PKT_AGGR:
        return len < HEADER_SIZE_H265_PAYLOAD + 2u ? FT_INVALID : FT_AGGR;
    case H265_PKT_FRAG:
        if (len < HEADER_SIZE_H265_PAYLOAD + HEADER_SIZE_H265_FU)
            return FT_INVALID;
        return fu_kind(p[2]);
    default:
        return FT_NOT_FRAG;
    }
}

// Every intra random-access picture (BLA, IDR, CRA: types 16-21) can start decoding.
NAL_TYPE h265::classify_nal_header(const uint8_t *header) const
{
    const uint8_t type = (header[0] >> 1) & 0x3F;
    if (type >= H265_BLA_W_LP && type <= H265_CRA_NUT)
        return NT_INTRA;
    return type == H265_TRAIL_R ? NT_INTER : NT_OTHER;
}

} // namespace formats
} // namespace quorix
