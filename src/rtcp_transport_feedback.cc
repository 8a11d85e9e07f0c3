// SPDX-License-Identifier: BSD-2-Clause
// RTCP's side of transport-wide feedback: sending the receiver's packets in a minimal compound.
// Received TWCC and RFC 8888 packets go to the stream's transport_cc from dispatch_packet.

#include "debug.hh"
#include "rtcp.hh"
#include "rtcp_packets.hh"

#include <cstring>
#include <new>

namespace quorix {

/*   RR without report blocks (8) | SDES, our chunk | TWCC / RFC 8888 ... [| SRTCP trailer room] */
rtp_error_t rtcp_impl::send_transport_feedback(const uint8_t *packets, size_t size)
{
    if (!packets || size == 0)
        return RTP_INVALID_VALUE;
    std::lock_guard<std::mutex> lock(packet_mutex_);
    if (!started_ || !active_)
        return RTP_NOT_READY;
    const size_t head = get_rr_packet_size(rce_flags_, 0) + get_sdes_packet_size(ourItems_);
    const size_t total = head + size;
    std::unique_ptr<uint8_t[]> frame(new (std::nothrow) uint8_t[total]());
    if (!frame)
        return RTP_MEMORY_ERROR;

    size_t ptr = 0;
    const uint32_t ssrc = ssrc_->load();
    frame::rtcp_sdes_chunk chunk;
    chunk.ssrc = ssrc;
    chunk.items = ourItems_;
    if (!construct_rtcp_header(frame.get(), ptr, RTCP_HEADER_SIZE + SSRC_CSRC_SIZE, 0, frame::RTCP_FT_RR) ||
        !construct_ssrc(frame.get(), ptr, ssrc) ||
        !construct_rtcp_header(frame.get(), ptr, get_sdes_packet_size(ourItems_), 1, frame::RTCP_FT_SDES) ||
        !construct_sdes_chunk(frame.get(), ptr, chunk) || ptr + size > total) {
        LOG_ERROR_LIMITED("Failed to construct the transport-wide feedback compound");
        return RTP_GENERIC_ERROR;
    }
    std::memcpy(frame.get() + ptr, packets, size);
    rtcp_pkt_sent_count_++;
    return send_rtcp_packet_to_participants(frame.release(), static_cast<uint32_t>(total), true);
}

} // namespace quorix
