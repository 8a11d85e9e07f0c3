// SPDX-License-Identifier: BSD-2-Clause
#include "formats/h266.hh"

namespace quorix {
namespace formats {

h266::h266(std::shared_ptr<datagram_sender> sender, const std::shared_ptr<rtp> &rtp, int rce_flags)
    : h26x(std::move(sender), rtp, rce_flags,
           {HEADER_SIZE_H266_PAYLOAD, HEADER_SIZE_H266_NAL, HEADER_SIZE_H266_FU, 4, 4, 1, 3, 0x1F})
{
}

/*
 * Aggregation packet header of this library: 0x38 0x01, type 28 in bits 6-1 of byte 0 (the H.265
 * type position, not the H.266 one; peers of this library recognise it by that first byte).
 */
size_t h266::write_aggregation_header(const buf_vec &units, uint8_t *header) const
{
    (void)units;
    header[0] = H266_PKT_AGGR << 1;
    header[1] = 0x01;
    return HEADER_SIZE_H266_PAYLOAD;
}

/*
 * FU payload header (RFC 9328 4.3.3): the unit's first header byte (F, Z, layer id), then type 29
 * in bits 7-3 and the unit's TID + 1. The FU header that follows is S | E | P=0 | the 5-bit type.
 */
void h266::write_fu_payload_header(const uint8_t *nal, uint8_t *header) const
{
    header[0] = nal[0];
    header[1] = static_cast<uint8_t>((nal[1] & 0x07) | (H266_PKT_FRAG << 3));
}

FRAG_TYPE h266::get_fragment_type(frame::rtp_frame *frame) const
{
    const uint8_t *p = frame->payload;
    const size_t len = frame->payload_len;
    if (len < 1)
        return FT_INVALID;

    // This library's aggregation header carries type 28 where H.265 has its type; RFC 9328's
    // where H.266 has it. Both are split.
    const bool rfc_aggregation = len >= HEADER_SIZE_H266_PAYLOAD && (p[1] >> 3) == H266_PKT_AGGR;
    if ((p[0] >> 1) == H266_PKT_AGGR || rfc_aggregation)
        return len < HEADER_SIZE_H266_PAYLOAD + 2u ? FT_INVALID : FT_AGGR;

    if (len >= HEADER_SIZE_H266_PAYLOAD && (p[1] >> 3) == H266_PKT_FRAG) {
        if (len < HEADER_SIZE_H266_PAYLOAD + HEADER_SIZE_H266_FU)
            return FT_INVALID;
        return fu_kind(p[2]);
    }
    return FT_NOT_FRAG;
}

// Every intra random-access picture (IDR_W_RADL, IDR_N_LP, CRA, GDR: types 7-10) can start decoding.
NAL_TYPE h266::classify_nal_header(const uint8_t *header) const
{
    const uint8_t type = header[1] >> 3;
    if (type >= H266_IDR_W_RADL && type <= H266_GDR_NUT)
        return NT_INTRA;
    return type == H266_TRAIL_NUT ? NT_INTER : NT_OTHER;
}

} // namespace formats
} // namespace quorix
