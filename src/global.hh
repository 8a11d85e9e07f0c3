// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorix {

constexpr uint16_t DEFAULT_MTU_SIZE = 1492;
constexpr uint8_t IPV4_HDR_SIZE = 20;
constexpr uint8_t IPV6_HDR_SIZE = 40;
constexpr uint8_t UDP_HDR_SIZE = 8;
constexpr uint8_t RTP_HDR_SIZE = 12;
constexpr uint16_t MAX_IPV4_PAYLOAD = DEFAULT_MTU_SIZE - IPV4_HDR_SIZE - UDP_HDR_SIZE;
constexpr uint16_t MAX_IPV6_PAYLOAD = DEFAULT_MTU_SIZE - IPV6_HDR_SIZE - UDP_HDR_SIZE;
constexpr uint16_t MAX_IPV4_MEDIA_PAYLOAD = MAX_IPV4_PAYLOAD - RTP_HDR_SIZE;
constexpr uint16_t MAX_IPV6_MEDIA_PAYLOAD = MAX_IPV6_PAYLOAD - RTP_HDR_SIZE;
// The largest datagram a 1500-byte Ethernet path carries over IPv4 (what FFmpeg sends by default):
// what a receiver takes without configuration.
constexpr uint16_t MAX_ETHERNET_UDP_PAYLOAD = 1500 - IPV4_HDR_SIZE - UDP_HDR_SIZE;
constexpr int PKT_MAX_DELAY_MS = 500;
// What a peer can make one stream's reassembly hold: packets (a power of two) and their payload
// bytes. 16384 packets hold an intra picture of over 20 MB; the byte bound keeps jumbo datagrams
// from making that much more.
constexpr uint32_t REASSEMBLY_WINDOW_PACKETS = 16384;
constexpr size_t REASSEMBLY_BYTES = size_t(64) << 20;

} // namespace quorix
