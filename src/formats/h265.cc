#include "formats/h265.hh"

#include "debug.hh"

namespace quorix {
namespace formats {

h265::h265(std::shared_ptr<socket> socket, std::shared_ptr<rtp> rtp, int rce_flags)
    : h26x(socket, rtp, rce_flags), aggr_pkt_info_(new aggregation_packet())
{
}

h265::~h265()
{
    aggr_pkt_info_.reset();
}

uint8_t h265::get_nal_type(uint8_t *data) const
{
    return (data[0] >> 1) & 0x3F;
}

rtp_error_t h265::add_aggregate_packet(uint8_t *data, size_t data_len)
{
    aggr_pkt_info_->nalus.emplace_back(data_len, data);
    return RTP_OK;
}

void h265::clear_aggregation_info()
{
    aggr_pkt_info_->clear();
}

/*
 * Aggregation packet (RFC 7798 4.4.2):
 *   0-1: 0x60 0x01 (F 0, type 48, layer id 0, TID + 1 = 1) whatever the units carry
 *   2-3: size of unit 1 (big-endian), then unit 1 with its NAL header, and so on.
 */
rtp_error_t h265::finalize_aggregation_pkt()
{
    auto &info = *aggr_pkt_info_;
    info.header[0] = H265_PKT_AGGR << 1;
    info.header[1] = 0x01;
    return enqueue_aggregation_pkt(info, HEADER_SIZE_H265_PAYLOAD, 65535, "NALU too large",
                                   "Failed to enqueue buffers of an aggregation packet!");
}

/*
 * FU (RFC 7798 4.4.3):
 *   0: 0x62 (F 0, type 49, top layer-id bit 0)   1: the unit's second header byte
 *   2: FU header, S | E | the unit's 6-bit type
 */
rtp_error_t h265::fu_division(uint8_t *data, size_t data_len, size_t payload_size)
{
    auto *h = static_cast<h265_headers *>(fqueue_->get_media_headers());
    h->payload_header[0] = H265_PKT_FRAG << 1;
    h->payload_header[1] = data[1];
    return send_fus(data, data_len, payload_size, h->payload_header, h->fu_headers);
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

void h265::get_nal_header_from_fu_headers(size_t fptr, uint8_t *frame_payload, uint8_t *complete_payload)
{
    complete_payload[fptr] = static_cast<uint8_t>((frame_payload[0] & 0x81) | ((frame_payload[2] & 0x3F) << 1));
    complete_payload[fptr + 1] = frame_payload[1];
}

} // namespace formats
} // namespace quorix
