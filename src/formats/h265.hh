#pragma once

// H.265 payload format (RFC 7798): single NAL unit packets, aggregation packets, FUs.

#include "formats/h26x.hh"

namespace quorix {
namespace formats {

enum H265_NAL_TYPES {
    H265_TRAIL_R = 1,
    H265_BLA_W_LP = 16,
    H265_IDR_W_RADL = 19,
    H265_CRA_NUT = 21,
    H265_PKT_AGGR = 48,
    H265_PKT_FRAG = 49,
};

constexpr uint8_t HEADER_SIZE_H265_NAL = 2;
constexpr uint8_t HEADER_SIZE_H265_PAYLOAD = 2;
constexpr uint8_t HEADER_SIZE_H265_FU = 1;

struct h265_headers {
    uint8_t payload_header[HEADER_SIZE_H265_PAYLOAD];
    uint8_t fu_headers[3];
};

class h265 : public h26x {
public:
    h265(std::shared_ptr<socket> socket, std::shared_ptr<rtp> rtp, int rce_flags);
    ~h265() override;

protected:
    rtp_error_t add_aggregate_packet(uint8_t *data, size_t data_len) override;
    rtp_error_t finalize_aggregation_pkt() override;
    void clear_aggregation_info() override;
    rtp_error_t fu_division(uint8_t *data, size_t data_len, size_t payload_size) override;
    uint8_t get_nal_type(uint8_t *data) const override;
    uint8_t get_payload_header_size() const override { return HEADER_SIZE_H265_PAYLOAD; }
    uint8_t get_nal_header_size() const override { return HEADER_SIZE_H265_NAL; }
    uint8_t get_fu_header_size() const override { return HEADER_SIZE_H265_FU; }
    uint8_t get_start_code_range() const override { return 4; }
    FRAG_TYPE get_fragment_type(frame::rtp_frame *frame) const override;
    NAL_TYPE classify_nal_header(const uint8_t *header) const override;
    void get_nal_header_from_fu_headers(size_t fptr, uint8_t *frame_payload, uint8_t *complete_payload) override;

private:
    std::unique_ptr<aggregation_packet> aggr_pkt_info_;
};

} // namespace formats
} // namespace quorix
