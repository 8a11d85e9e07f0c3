// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// H.266 payload format (RFC 9328): single NAL unit packets and FUs, plus this library's own
// aggregation packet (header 0x38 0x01).

#include "formats/h26x.hh"

namespace quorix {
namespace formats {

enum H266_NAL_TYPES {
    H266_TRAIL_NUT = 0,
    H266_IDR_W_RADL = 7,
    H266_GDR_NUT = 10,
    H266_PKT_AGGR = 28,
    H266_PKT_FRAG = 29,
};

constexpr uint8_t HEADER_SIZE_H266_NAL = 2;
constexpr uint8_t HEADER_SIZE_H266_PAYLOAD = 2;
constexpr uint8_t HEADER_SIZE_H266_FU = 1;

class h266 : public h26x {
public:
    h266(std::shared_ptr<datagram_sender> sender, const std::shared_ptr<rtp> &rtp, int rce_flags);

protected:
    void write_fu_payload_header(const uint8_t *nal, uint8_t *header) const override;
    size_t write_aggregation_header(const buf_vec &units, uint8_t *header) const override;
    FRAG_TYPE get_fragment_type(frame::rtp_frame *frame) const override;
    NAL_TYPE classify_nal_header(const uint8_t *header) const override;
};

} // namespace formats
} // namespace quorix
