#include "formats/h264.hh"

#include "debug.hh"

#include <cstring>
#include <new>

namespace quorix {
namespace formats {

h264::h264(std::shared_ptr<socket> socket, std::shared_ptr<rtp> rtp, int rce_flags)
    : h26x(socket, rtp, rce_flags), aggr_pkt_info_(new aggregation_packet())
{
}

h264::~h264()
{
    aggr_pkt_info_.reset();
}

uint8_t h264::get_nal_type(uint8_t *data) const
{
    return data[0] & 0x1F;
}

rtp_error_t h264::add_aggregate_packet(uint8_t *data, size_t data_len)
{
    aggr_pkt_info_->nalus.emplace_back(data_len, data);
    return RTP_OK;
}

void h264::clear_aggregation_info()
{
    aggr_pkt_info_->clear();
}

/*
 * STAP-A (RFC 6184 5.7.1):
 *   0: F=0 | NRI (largest of the units) | type 24
 *   1: size of unit 1 (16 bits, big-endian), then unit 1 with its NAL header, and so on.
 */
rtp_error_t h264::finalize_aggregation_pkt()
{
    auto &info = *aggr_pkt_info_;
    uint8_t nri = 0;
    for (auto &n : info.nalus) {
        if (n.first == 0)
            continue; // an empty unit has no header byte to read
        const uint8_t v = (n.second[0] >> 5) & 0x03;
        if (v > nri)
            nri = v;
    }
    info.header[0] = static_cast<uint8_t>((nri << 5) | H264_STAP_A);
    return enqueue_aggregation_pkt(info, HEADER_SIZE_H264_INDICATOR, 65536, "NAL unit is too large",
                                   "Failed to enqueue NALUs of an aggregation packet!");
}

/*
 * FU-A (RFC 6184 5.8):
 *   0: FU indicator, F and NRI of the unit, type 28
 *   1: FU header, S | E | R=0 | the unit's type
 */
rtp_error_t h264::fu_division(uint8_t *data, size_t data_len, size_t payload_size)
{
    auto *h = static_cast<h264_headers *>(fqueue_->get_media_headers());
    h->fu_indicator[0] = static_cast<uint8_t>((data[0] & 0xE0) | H264_PKT_FRAG);
    return send_fus(data, data_len, payload_size, h->fu_indicator, h->fu_headers);
}

FRAG_TYPE h264::get_fragment_type(frame::rtp_frame *frame) const
{
    const uint8_t *p = frame->payload;
    const size_t len = frame->payload_len;
    if (len < HEADER_SIZE_H264_NAL)
        return FT_INVALID;

    switch (p[0] & 0x1F) {
    case H264_STAP_A:
        // At least one size field after the header.
        return len < HEADER_SIZE_H264_INDICATOR + 2u ? FT_INVALID : FT_AGGR;
    case H264_STAP_B:
        // Header, 16-bit decoding order number, at least one size field.
        return len < HEADER_SIZE_H264_INDICATOR + 4u ? FT_INVALID : FT_STAP_B;
    case H264_PKT_FRAG:
        if (len < HEADER_SIZE_H264_INDICATOR + HEADER_SIZE_H264_FU)
            return FT_INVALID;
        return fu_kind(p[1]);
    default:
        return FT_NOT_FRAG;
    }
}

NAL_TYPE h264::classify_nal_header(const uint8_t *header) const
{
    switch (header[0] & 0x1F) {
    case H264_IDR:
        return NT_INTRA;
    case H264_NON_IDR:
        return NT_INTER;
    default:
        return NT_OTHER;
    }
}

void h264::get_nal_header_from_fu_headers(size_t fptr, uint8_t *frame_payload, uint8_t *complete_payload)
{
    complete_payload[fptr] = static_cast<uint8_t>((frame_payload[0] & 0xE0) | (frame_payload[1] & 0x1F));
}

// H.264 receivers get the three-byte start code 00 00 01.
frame::rtp_frame *h264::allocate_rtp_frame_with_startcode(bool add_start_code, frame::rtp_header &header,
                                                          size_t payload_size_without_startcode, size_t &fptr)
{
    const size_t sc = add_start_code ? 3 : 0;
    frame::rtp_frame *f = frame::alloc_rtp_frame(payload_size_without_startcode + sc);
    if (!f)
        return nullptr;

    f->header = header;
    if (add_start_code) {
        f->payload[0] = 0x00;
        f->payload[1] = 0x00;
        f->payload[2] = 0x01;
        fptr += 3;
    }
    return f;
}

void h264::prepend_start_code(int rce_flags, frame::rtp_frame **out)
{
    if (rce_flags & RCE_NO_H26X_PREPEND_SC)
        return;

    frame::rtp_frame *f = *out;
    uint8_t *pl = new (std::nothrow) uint8_t[f->payload_len + 3];
    if (!pl)
        return;
    pl[0] = 0x00;
    pl[1] = 0x00;
    pl[2] = 0x01;
    if (f->payload_len)
        std::memcpy(pl + 3, f->payload, f->payload_len);

    delete[] f->payload;
    f->payload = pl;
    f->payload_len += 3;
}

} // namespace formats
} // namespace quorix
