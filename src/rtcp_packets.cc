// SPDX-License-Identifier: BSD-2-Clause
#include "rtcp_packets.hh"

#include "debug.hh"
#include "srtp/tag_size.hh"

#include <cstring>

namespace quorix {

uint32_t get_rr_packet_size(int rce_flags, uint16_t reports)
{
    uint32_t size = RTCP_HEADER_SIZE + SSRC_CSRC_SIZE + static_cast<uint32_t>(REPORT_BLOCK_SIZE) * reports;
    if (rce_flags & RCE_SRTP)
        size += static_cast<uint32_t>(srtcp_trailer_size(rce_flags));
    return size;
}

uint32_t get_sr_packet_size(int rce_flags, uint16_t reports)
{
    return get_rr_packet_size(rce_flags, reports) + SENDER_INFO_SIZE;
}

// One chunk: SSRC, the items, then 1 to 4 zero bytes so that the chunk ends on a word boundary
// (RFC 3550 section 6.5). The header is counted in the 8 bytes together with the SSRC.
uint32_t get_sdes_packet_size(const std::vector<frame::rtcp_sdes_item> &items)
{
    uint32_t size = RTCP_HEADER_SIZE + SSRC_CSRC_SIZE;
    for (const auto &item : items)
        size += 2 + static_cast<uint32_t>(item.length);
    return (size & ~3u) + 4;
}

uint32_t get_app_packet_size(uint32_t payload_len)
{
    return RTCP_HEADER_SIZE + SSRC_CSRC_SIZE + APP_NAME_SIZE + payload_len;
}

uint32_t get_bye_packet_size(const std::vector<uint32_t> &ssrcs)
{
    return static_cast<uint32_t>(SSRC_CSRC_SIZE * (ssrcs.size() + 1));
}

/* Common header, RFC 3550 section 6.4.1:
 *
 *   0                   1                   2                   3
 *   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
 *  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 *  |V=2|P|  count  |      PT       |             length            |
 *  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 *
 * length = packet size in 32-bit words minus one. Padding is never written. */
bool construct_rtcp_header(uint8_t *frame, size_t &ptr, size_t packet_size, uint8_t secondField,
                           frame::RTCP_FRAME_TYPE type)
{
    if (packet_size >= 65536) {
        LOG_ERROR("RTCP receiver report packet size too large!");
        return false;
    }
    if (packet_size % 4 != 0) {
        LOG_ERROR("RTCP packet size should be measured in 32-bit words!");
        return false;
    }

    frame[ptr] = static_cast<uint8_t>(0x80 | secondField);
    frame[ptr + 1] = static_cast<uint8_t>(type);
    write_u16_be(frame + ptr + 2, static_cast<uint16_t>(packet_size / 4 - 1));
    ptr += RTCP_HEADER_SIZE;
    return true;
}

bool construct_ssrc(uint8_t *frame, size_t &ptr, uint32_t ssrc)
{
    write_u32_be(frame + ptr, ssrc);
    ptr += SSRC_CSRC_SIZE;
    return true;
}

/* Sender information, RFC 3550 section 6.4.1 (follows the sender SSRC):
 *
 *  0  NTP timestamp, most significant word (seconds since 1900)
 *  4  NTP timestamp, least significant word (fraction)
 *  8  RTP timestamp
 * 12  sender's packet count
 * 16  sender's octet count
 */
bool construct_sender_info(uint8_t *frame, size_t &ptr, uint64_t ntp_ts, uint64_t rtp_ts, uint32_t sent_packets,
                           uint32_t sent_bytes)
{
    write_u32_be(frame + ptr, static_cast<uint32_t>(ntp_ts >> 32));
    write_u32_be(frame + ptr + 4, static_cast<uint32_t>(ntp_ts & 0xffffffff));
    write_u32_be(frame + ptr + 8, static_cast<uint32_t>(rtp_ts & 0xffffffff));
    write_u32_be(frame + ptr + 12, sent_packets);
    write_u32_be(frame + ptr + 16, sent_bytes);
    ptr += SENDER_INFO_SIZE;
    return true;
}

/* Report block, RFC 3550 section 6.4.1:
 *
 *  0  SSRC of the source reported on
 *  4  fraction lost (8 bits) | cumulative number of packets lost (24 bits)
 *  8  extended highest sequence number: cycles (16) | highest sequence number (16)
 * 12  interarrival jitter
 * 16  last SR (LSR): middle 32 bits of the NTP timestamp of the source's last SR
 * 20  delay since last SR (DLSR), 1/65536 s
 *
 * The lost count is masked so that a large value never spills into the fraction byte. */
bool construct_report_block(uint8_t *frame, size_t &ptr, uint32_t ssrc, uint8_t fraction, uint32_t dropped_packets,
                            uint16_t seq_cycles, uint16_t max_seq, uint32_t jitter, uint32_t lsr, uint32_t dlsr)
{
    write_u32_be(frame + ptr, ssrc);
    write_u32_be(frame + ptr + 4, (static_cast<uint32_t>(fraction) << 24) | (dropped_packets & 0xffffff));
    write_u32_be(frame + ptr + 8, (static_cast<uint32_t>(seq_cycles) << 16) | max_seq);
    write_u32_be(frame + ptr + 12, jitter);
    write_u32_be(frame + ptr + 16, lsr);
    write_u32_be(frame + ptr + 20, dlsr);
    ptr += REPORT_BLOCK_SIZE;
    return true;
}

/* SDES chunk, RFC 3550 section 6.5:
 *
 *  0  SSRC/CSRC
 *  4  item: type (1) | length (1) | data (length bytes, not terminated)
 *     ... more items ...
 *     1..4 zero bytes: the end-of-list item and padding up to the next word boundary
 *
 * The zero bytes are skipped, not written: the compound buffer is zero-filled and chunks start on a
 * word boundary of it, so rounding the absolute offset yields the chunk padding. */
bool construct_sdes_chunk(uint8_t *frame, size_t &ptr, const frame::rtcp_sdes_chunk &chunk)
{
    bool have_cname = false;

    construct_ssrc(frame, ptr, chunk.ssrc);

    for (const auto &item : chunk.items) {
        if (item.type == 1)
            have_cname = true;

        frame[ptr] = item.type;
        frame[ptr + 1] = item.length;
        ptr += 2;
        if (item.length && item.data)
            std::memcpy(frame + ptr, item.data, item.length);
        ptr += item.length;
    }

    ptr = (ptr & ~static_cast<size_t>(3)) + 4;

    if (!have_cname) {
        LOG_ERROR("SDES chunk did not contain cname!");
        return false;
    }
    return true;
}

/* BYE, RFC 3550 section 6.6: header, then the leaving sources, 4 bytes each. No reason text. */
bool construct_bye_packet(uint8_t *frame, size_t &ptr, const std::vector<uint32_t> &ssrcs)
{
    for (uint32_t ssrc : ssrcs)
        construct_ssrc(frame, ptr, ssrc);
    return true;
}

/* APP, RFC 3550 section 6.7:
 *
 *  0  V=2 | P | subtype | PT=204 | length
 *  4  SSRC/CSRC
 *  8  name (4 ASCII bytes)
 * 12  application-dependent data (a multiple of 4 bytes)
 *
 * construct_app_packet writes from offset 8 on. */
bool construct_app_packet(uint8_t *frame, size_t &ptr, const char *name, std::unique_ptr<uint8_t[]> payload,
                          size_t payload_len)
{
    std::memcpy(frame + ptr, name, APP_NAME_SIZE);
    ptr += APP_NAME_SIZE;
    if (payload_len && payload)
        std::memcpy(frame + ptr, payload.get(), payload_len);
    ptr += payload_len;
    return true;
}

bool construct_app_block(uint8_t *frame, size_t &ptr, uint8_t sec_field, uint32_t ssrc, const char *name,
                         std::unique_ptr<uint8_t[]> payload, size_t payload_len)
{
    // Summed in size_t so that a huge payload length is refused as too large instead of wrapping.
    size_t packet_size = static_cast<size_t>(RTCP_HEADER_SIZE) + SSRC_CSRC_SIZE + APP_NAME_SIZE + payload_len;
    if (!construct_rtcp_header(frame, ptr, packet_size, sec_field, frame::RTCP_FT_APP))
        return false;
    if (!construct_ssrc(frame, ptr, ssrc))
        return false;
    return construct_app_packet(frame, ptr, name, std::move(payload), payload_len);
}

} // namespace quorix
