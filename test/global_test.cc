// SPDX-License-Identifier: BSD-2-Clause
#include "global.hh"
#include "socket.hh"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

// Payload sizes are derived from the MTU; these are the numbers every packetiser relies on.
static_assert(quorix::DEFAULT_MTU_SIZE == 1492);
// 1492 less 20 bytes of IPv4 header and 8 of UDP header.
static_assert(quorix::MAX_IPV4_PAYLOAD == 1464);
// The IPv6 header is 40 bytes, 20 more than the IPv4 one, hence 1492 - 40 - 8 = 1444.
static_assert(quorix::MAX_IPV6_PAYLOAD == 1444);
static_assert(quorix::MAX_IPV4_MEDIA_PAYLOAD == 1452);
static_assert(quorix::MAX_IPV6_MEDIA_PAYLOAD == 1432);
static_assert(quorix::MAX_BUFFER_COUNT == 256);
static_assert(quorix::PKT_MAX_DELAY_MS == 500);
// decltype of a constant keeps its const, so the qualifier is removed before the types are
// compared.
static_assert(std::is_same_v<std::remove_cv_t<decltype(quorix::MAX_IPV4_PAYLOAD)>, uint16_t>);
static_assert(std::is_same_v<std::remove_cv_t<decltype(quorix::RTP_HDR_SIZE)>, uint8_t>);

TEST(global, payload_limits_leave_room_for_headers)
{
    // The narrow operands are promoted to int before they are added, so the sum cannot wrap: 1452
    // + 12 + 8 + 20 = 1492.
    EXPECT_EQ(quorix::MAX_IPV4_MEDIA_PAYLOAD + quorix::RTP_HDR_SIZE + quorix::UDP_HDR_SIZE + quorix::IPV4_HDR_SIZE,
              quorix::DEFAULT_MTU_SIZE);
    EXPECT_EQ(quorix::MAX_IPV6_MEDIA_PAYLOAD + quorix::RTP_HDR_SIZE + quorix::UDP_HDR_SIZE + quorix::IPV6_HDR_SIZE,
              quorix::DEFAULT_MTU_SIZE);
}

} // namespace
