// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// V3C atlas payload format: NAL units with an H.265-like two-byte header, one unit per pushed
// frame, no aggregation, its own FU type, and no start code on received units.

#include "formats/h26x.hh"

namespace quorix {
namespace formats {

enum V3C_PKT_TYPES {
    V3C_PKT_AGGR = 56, // named only: neither built nor recognised
    V3C_PKT_FRAG = 57,
};

constexpr uint8_t HEADER_SIZE_V3C_PAYLOAD = 2;
constexpr uint8_t HEADER_SIZE_V3C_NAL = 2;
constexpr uint8_t HEADER_SIZE_V3C_FU = 1;

class v3c : public h26x {
public:
    v3c(std::shared_ptr<datagram_sender> sender, const std::shared_ptr<rtp> &rtp, int rce_flags);

protected:
    void write_fu_payload_header(const uint8_t *nal, uint8_t *header) const override;
    FRAG_TYPE get_fragment_type(frame::rtp_frame *frame) const override;
    NAL_TYPE classify_nal_header(const uint8_t *header) const override;
};

} // namespace formats
} // namespace quorix
