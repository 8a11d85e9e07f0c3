// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// What the layers above the transport need of a socket to send: the frame queue, RTCP and ZRTP
// hand datagrams to a sender without knowing how it binds, reads or batches.

#include "buffers.hh"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorix {

class datagram_sender {
public:
    virtual ~datagram_sender() = default;

    // The destination is addr for an IPv4 sender and addr6 for an IPv6 one.
    // One datagram as it is, past the send-side handlers.
    virtual rtp_error_t sendto(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *buf, size_t len, int flags) = 0;
    // One datagram of the stream with this SSRC, after its send-side handlers.
    virtual rtp_error_t sendto(uint32_t ssrc, sockaddr_in &addr, sockaddr_in6 &addr6, buf_vec &packet, int flags) = 0;
    // Several datagrams of the stream, each after its send-side handlers, in batches.
    virtual rtp_error_t sendto(uint32_t ssrc, sockaddr_in &addr, sockaddr_in6 &addr6, pkt_vec &packets, int flags,
                               int *bytes_sent, send_coalescing coalescing) = 0;

    // The destination of the sender's family as text, for log lines.
    virtual std::string destination_text(const sockaddr_in &addr, const sockaddr_in6 &addr6) const = 0;
};

} // namespace quorix
