// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The buffer and packet types every sender shares: the payload formats and the frame queue build
// datagrams from them, SRTP and loss recovery rewrite or keep them, the socket sends them. Nothing
// here depends on the transport, so those layers need not include it.

#include <quorix/util.hh>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorix {

// The most buffers one datagram may have on the socket's single-datagram path.
constexpr int MAX_BUFFER_COUNT = 256;

typedef int socket_t;

// The buffers, in order, that together form one datagram.
typedef std::vector<std::pair<size_t, uint8_t *>> buf_vec;
// Several datagrams to the same destination.
typedef std::vector<buf_vec> pkt_vec;
// Send-side handler: may rewrite (SRTP) or observe (RTCP statistics) a datagram just before it leaves.
typedef rtp_error_t (*packet_handler_vec)(void *arg, buf_vec &packet);

// Whether a batched send may hand runs of equal-size datagrams to the kernel as one UDP
// segmentation offload buffer. Packets spread over the frame interval are never coalesced.
enum class send_coalescing { allowed, none };

} // namespace quorix
