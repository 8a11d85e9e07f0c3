// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// H.264 payload format (RFC 6184): single NAL unit packets, STAP-A, FU-A; STAP-B on reception.

#include "formats/h26x.hh"

namespace quorix {
namespace formats {

enum H264_NAL_TYPES {
    H264_NON_IDR = 1,
    H264_IDR = 5,
    H264_STAP_A = 24,
    H264_STAP_B = 25,
    H264_PKT_FRAG = 28,
};

constexpr uint8_t HEADER_SIZE_H264_NAL = 1;
constexpr uint8_t HEADER_SIZE_H264_INDICATOR = 1;
constexpr uint8_t HEADER_SIZE_H264_FU = 1;

class h264 : public h26x {
public:
    h264(std::shared_ptr<datagram_sender> sender, const std::shared_ptr<rtp> &rtp, int rce_flags);

protected:
    void write_fu_payload_header(const uint8_t *nal, uint8_t *header) const override;
    size_t write_aggregation_header(const buf_vec &units, uint8_t *header) const override;
    aggregation_limits get_aggregation_limits() const override;
    FRAG_TYPE get_fragment_type(frame::rtp_frame *frame) const override;
    NAL_TYPE classify_nal_header(const uint8_t *header) const override;
};

} // namespace formats
} // namespace quorix
