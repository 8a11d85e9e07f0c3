// SPDX-License-Identifier: BSD-2-Clause
#include "formats/v3c.hh"

namespace quorix {
namespace formats {

v3c::v3c(std::shared_ptr<datagram_sender> sender, const std::shared_ptr<rtp> &rtp, int rce_flags)
    : h26x(std::move(sender), rtp, rce_flags,
           {HEADER_SIZE_V3C_PAYLOAD, HEADER_SIZE_V3C_NAL, HEADER_SIZE_V3C_FU, 4, 4, 0, 1, 0x3F})
{
}

/*
 * FU payload header: F and top layer-id bit of the unit with type 57 in bits 6-1,
 * (byte 0 & 0x81) | 0x72, then the unit's second header byte. The FU header that follows is
 * S | E | the unit's type.
 */
void v3c::write_fu_payload_header(const uint8_t *nal, uint8_t *header) const
{
    header[0] = static_cast<uint8_t>((nal[0] & 0x81) | (V3C_PKT_FRAG << 1));
    header[1] = nal[1];
}

FRAG_TYPE v3c::get_fragment_type(frame::rtp_frame *frame) const
{
    const uint8_t *p = frame->payload;
    const size_t len = frame->payload_len;
    if (len < 1)
        return FT_INVALID;
    if ((p[0] >> 1) != V3C_PKT_FRAG)
        return FT_NOT_FRAG;
    if (len < HEADER_SIZE_V3C_PAYLOAD + HEADER_SIZE_V3C_FU)
        return FT_INVALID;
    return fu_kind(p[2]);
}

// Layer id 0 is the independent layer; every other layer refers to it.
NAL_TYPE v3c::classify_nal_header(const uint8_t *header) const
{
    const uint8_t layer_id = static_cast<uint8_t>(((header[0] & 0x01) << 5) | (header[1] >> 3));
    return layer_id == 0 ? NT_INTRA : NT_INTER;
}

} // namespace formats
} // namespace quorix
