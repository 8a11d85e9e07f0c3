// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Which protocol a datagram on a shared media port belongs to (RFC 7983), so DTLS records reach the
// handshake and everything else the RTP path.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quorix {

enum class datagram_kind { zrtp, stun, dtls, rtp_rtcp, unknown };

// Pure: looks at the first byte, and for ZRTP at its cookie. Empty datagrams are unknown.
datagram_kind classify_datagram(const uint8_t *data, size_t size);

// Datagrams nothing here answers: STUN (no ICE agent) and unknown first bytes.
struct demux_counters {
    std::atomic<uint64_t> stun_dropped{0};
    std::atomic<uint64_t> unknown_dropped{0};
};

// The kind of the datagram, or unknown/stun after counting it as dropped.
datagram_kind demux_datagram(const uint8_t *data, size_t size, demux_counters &counters);

// The first byte of a DTLS record (RFC 7983): one compare for the receive path of every datagram.
inline bool is_dtls_first_byte(uint8_t first)
{
    return first >= 20 && first <= 63;
}

// Whether the datagram is a whole number of DTLS records, each header's length within what
// arrived (RFC 6347 section 4.1), so a cut or padded datagram never reaches the handshake.
bool dtls_records_complete(const uint8_t *data, size_t size);

} // namespace quorix
