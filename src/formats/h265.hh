// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// H.265 payload format (RFC 7798): single NAL unit packets, aggregation packets, FUs.

#include "formats/h26x.hh"

namespace quorix {
namespace formats {

// Supplies the H.265 numbers and header rules that the shared h26x code needs to pack, fragment
// and classify units.
enum H265_NAL_TYPES {
    H265_TRAIL_R = 1,
    // Lower bound of the range 16 to 21 that classify_nal_header reports as intra; H265_CRA_NUT is
    // the upper.
    H265_BLA_W_LP = 16,
    H265_IDR_W_RADL = 19,
    H265_CRA_NUT = 21,
    H265_PKT_AGGR = 48,
    H265_PKT_FRAG = 49,
};

constexpr uint8_t HEADER_SIZE_H265_NAL = 2;
constexpr uint8_t HEADER_SIZE_H265_PAYLOAD = 2;
// Follows the two payload header bytes, so a fragment under 3 bytes is invalid.
constexpr uint8_t HEADER_SIZE_H265_FU = 1;

class h265 : public h26x {
public:
    h265(std::shared_ptr<datagram_sender> sender, const std::shared_ptr<rtp> &rtp, int rce_flags);

protected:
    void write_fu_payload_header(const uint8_t *nal, uint8_t *header) const override;
    size_t write_aggregation_header(const buf_vec &units, uint8_t *header) const override;
    FRAG_TYPE get_fragment_type(frame::rtp_frame *frame) const override;
    NAL_TYPE classify_nal_header(const uint8_t *header) const override;
};

} // namespace formats
} // namespace quorix
