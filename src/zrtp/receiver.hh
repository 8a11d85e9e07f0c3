// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Recognition and validation of a received ZRTP datagram (RFC 6189 section 5): size, header,
// the type's length field, the fixed layout and the CRC, all before any field is trusted.

#include "zrtp/defines.hh"

#include <quorix/util.hh>

#include <cstddef>
#include <cstdint>

namespace quorix {
namespace zrtp_msg {

// What a checked packet is.
enum class zrtp_packet_kind {
    not_zrtp, // RTP_PKT_NOT_HANDLED
    rejected, // length rule or layout broken: RTP_INVALID_VALUE
    bad_crc,  // RTP_NOT_SUPPORTED
    logged,   // recognised, logged, nothing kept: RTP_OK
    ignored,  // unknown type: RTP_OK
    kept,     // one of the eight kinds the engine takes
};

struct zrtp_packet_check {
    zrtp_packet_kind kind;
    uint64_t type;
    rtp_error_t result;
};

zrtp_packet_check check_zrtp_packet(const uint8_t *packet, size_t size);

} // namespace zrtp_msg
} // namespace quorix
