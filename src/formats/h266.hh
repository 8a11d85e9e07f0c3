#pragma once

// H.266 payload format (RFC 9328): single NAL unit packets and FUs, plus this library's own
// aggregation packet (header 0x38 0x01).

#include "formats/h26x.hh"

namespace quorix {
namespace formats {

enum H266_NAL_TYPES {
    H266_TRAIL_NUT = 0,
    H266_IDR_W_RADL = 7,
    H266_PKT_AGGR = 28,
    H266_PKT_FRAG = 29,
};

constexpr uint8_t HEADER_SIZE_H266_NAL = 2;
constexpr uint8_t HEADER_SIZE_H266_PAYLOAD = 2;
constexpr uint8_t HEADER_SIZE_H266_FU = 1;

class h266 : public h26x {
public:
    using h26x::h26x;

protected:
    void write_fu_payload_header(const uint8_t *nal, uint8_t *header) const override;
    size_t write_aggregation_header(const buf_vec &units, uint8_t *header) const override;
    uint8_t get_nal_type(uint8_t *data) const override;
    uint8_t get_payload_header_size() const override { return HEADER_SIZE_H266_PAYLOAD; }
    uint8_t get_nal_header_size() const override { return HEADER_SIZE_H266_NAL; }
    uint8_t get_fu_header_size() const override { return HEADER_SIZE_H266_FU; }
    uint8_t get_start_code_range() const override { return 4; }
    FRAG_TYPE get_fragment_type(frame::rtp_frame *frame) const override;
    NAL_TYPE get_nal_type(frame::rtp_frame *frame) const override;
    void get_nal_header_from_fu_headers(size_t fptr, uint8_t *frame_payload, uint8_t *complete_payload) override;
};

} // namespace formats
} // namespace quorix
