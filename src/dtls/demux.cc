// SPDX-License-Identifier: BSD-2-Clause
#include "dtls/demux.hh"

#include "byte_order.hh"
#include "debug.hh"
#include "zrtp/defines.hh"

namespace quorix {

/* First byte of a datagram (RFC 7983 section 7):
 *
 *   0..3     STUN              20..63   DTLS (content type)
 *   128..191 RTP and RTCP (version 2)
 *
 * This library's ZRTP packets start with 0x00 like STUN, so ZRTP is told apart first by its cookie:
 *
 *   0   first byte, top two bits 0     4..7  "ZRTP" (0x5a525450) */
datagram_kind classify_datagram(const uint8_t *data, size_t size)
{
    if (!data || size == 0)
        return datagram_kind::unknown;
    const uint8_t first = data[0];
    if (size >= 8 && (first >> 6) == 0 && read_u32_be(data + 4) == zrtp_msg::ZRTP_MAGIC)
        return datagram_kind::zrtp;
    if (first <= 3)
        return datagram_kind::stun;
    if (first >= 20 && first <= 63)
        return datagram_kind::dtls;
    if (first >= 128 && first <= 191)
        return datagram_kind::rtp_rtcp;
    return datagram_kind::unknown;
}

datagram_kind demux_datagram(const uint8_t *data, size_t size, demux_counters &counters)
{
    const datagram_kind kind = classify_datagram(data, size);
    if (kind == datagram_kind::stun) {
        counters.stun_dropped.fetch_add(1, std::memory_order_relaxed);
        LOG_DEBUG_LIMITED("Dropped a STUN datagram of %zu bytes: no ICE agent on this port", size);
    } else if (kind == datagram_kind::unknown) {
        counters.unknown_dropped.fetch_add(1, std::memory_order_relaxed);
        LOG_DEBUG_LIMITED("Dropped a datagram of %zu bytes that no protocol here claims", size);
    }
    return kind;
}

/* DTLS record header, 13 bytes, then length bytes of fragment:
 *
 *   0 type   1..2 version   3..4 epoch   5..10 sequence number   11..12 length */
bool dtls_records_complete(const uint8_t *data, size_t size)
{
    constexpr size_t HEADER = 13;
    if (!data || size == 0)
        return false;
    size_t at = 0;
    while (at < size) {
        if (size - at < HEADER || !is_dtls_first_byte(data[at]))
            return false;
        const size_t length = read_u16_be(data + at + 11);
        if (length > size - at - HEADER)
            return false;
        at += HEADER + length;
    }
    return true;
}

} // namespace quorix
