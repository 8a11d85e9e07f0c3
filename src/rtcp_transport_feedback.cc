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
    const size_t total = minimal_head_size() + size;
    std::unique_ptr<uint8_t[]> frame(new (std::nothrow) uint8_t[total]());
    if (!frame)
        return RTP_MEMORY_ERROR;

    size_t ptr = 0;
    if (!write_minimal_head(frame.get(), ptr) || ptr + size > total) {
        LOG_ERROR_LIMITED("Failed to construct the transport-wide feedback compound");
        return RTP_GENERIC_ERROR;
    }
    std::memcpy(frame.get() + ptr, packets, size);
    rtcp_pkt_sent_count_++;
    return send_rtcp_packet_to_participants(frame.release(), static_cast<uint32_t>(total), true);
}

} // namespace quorix
