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

// Layout of the transaction's media header area while a unit is fragmented.
struct h264_headers {
    uint8_t fu_indicator[HEADER_SIZE_H264_INDICATOR];
    uint8_t fu_headers[3];
};

class h264 : public h26x {
public:
    h264(std::shared_ptr<socket> socket, std::shared_ptr<rtp> rtp, int rce_flags);
    ~h264() override;

protected:
    rtp_error_t add_aggregate_packet(uint8_t *data, size_t data_len) override;
    rtp_error_t finalize_aggregation_pkt() override;
    void clear_aggregation_info() override;
    rtp_error_t fu_division(uint8_t *data, size_t data_len, size_t payload_size) override;
    uint8_t get_nal_type(uint8_t *data) const override;
    uint8_t get_payload_header_size() const override { return HEADER_SIZE_H264_INDICATOR; }
    uint8_t get_nal_header_size() const override { return HEADER_SIZE_H264_NAL; }
    uint8_t get_fu_header_size() const override { return HEADER_SIZE_H264_FU; }
    uint8_t get_start_code_range() const override { return 1; }
    FRAG_TYPE get_fragment_type(frame::rtp_frame *frame) const override;
    NAL_TYPE classify_nal_header(const uint8_t *header) const override;
    void get_nal_header_from_fu_headers(size_t fptr, uint8_t *frame_payload, uint8_t *complete_payload) override;
    frame::rtp_frame *allocate_rtp_frame_with_startcode(bool add_start_code, frame::rtp_header &header,
                                                        size_t payload_size_without_startcode, size_t &fptr) override;
    void prepend_start_code(int rce_flags, frame::rtp_frame **out) override;

private:
    std::unique_ptr<aggregation_packet> aggr_pkt_info_;
};

} // namespace formats
} // namespace quorix
