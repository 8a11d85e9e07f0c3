// SPDX-License-Identifier: BSD-2-Clause
#include "poll.hh"

#include "test_util.hh"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorix;
using namespace quorix_test;

namespace {
// These tests drive the two receive calls of poll, one over a list of sockets and one on a single
// socket, and check return code, byte count and data together. Datagrams come from a capture
// object on a third port, and the receiving socket has to be bound before the send. The count
// holds a non-zero value before each timeout case, so the zero found afterwards was written by the
// call.
constexpr uint16_t A = 21300, B = 21301, PEER = 21302;
}

TEST(Poll, RefusesBadArgumentsAndTooManySockets)
{
    std::vector<std::shared_ptr<quorix::socket>> socks;
    // The list begins at MULTICAST_MAX_PEERS sockets, which is already refused; removing one gives
    // the longest list accepted.
    for (int i = 0; i < MULTICAST_MAX_PEERS; ++i)
        socks.push_back(make_socket(0));
    uint8_t buf[16];
    int n = 7;
    EXPECT_EQ(RTP_INVALID_VALUE, poll::poll(socks, nullptr, 16, 0, &n));
    EXPECT_EQ(RTP_INVALID_VALUE, poll::poll(socks, buf, 0, 0, &n));

    testing::internal::CaptureStderr();
    EXPECT_EQ(RTP_INVALID_VALUE, poll::poll(socks, buf, sizeof(buf), 0, &n));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Too many participants!"));

    socks.pop_back(); // 63 can be polled
    EXPECT_EQ(RTP_INTERRUPTED, poll::poll(socks, buf, sizeof(buf), 0, &n));
    EXPECT_EQ(0, n);

    EXPECT_EQ(RTP_INVALID_VALUE, poll::blocked_recv(socks[0], nullptr, 16, 0, &n));
    EXPECT_EQ(RTP_INVALID_VALUE, poll::blocked_recv(socks[0], buf, 0, 0, &n));
}

TEST(Poll, FirstReadableInVectorOrderWins)
{
    auto a = make_socket(A), b = make_socket(B);
    ASSERT_TRUE(a && b);
    capture peer(PEER);
    const uint8_t to_a[] = {'a', 'a'}, to_b[] = {'b', 'b', 'b'};
    ASSERT_TRUE(peer.send_to(A, to_a, sizeof(to_a)));
    ASSERT_TRUE(peer.send_to(B, to_b, sizeof(to_b)));

    // The socket b stands first although its datagram was sent second, so getting 3 bytes before 2
    // shows that position decides, not arrival.
    std::vector<std::shared_ptr<quorix::socket>> order{b, a};
    uint8_t buf[64];
    int n = 0;
    ASSERT_EQ(RTP_OK, poll::poll(order, buf, sizeof(buf), 2000, &n));
    EXPECT_EQ(3, n);
    EXPECT_EQ('b', buf[0]);
    ASSERT_EQ(RTP_OK, poll::poll(order, buf, sizeof(buf), 2000, &n));
    EXPECT_EQ(2, n);
    EXPECT_EQ('a', buf[0]);
    EXPECT_EQ(RTP_INTERRUPTED, poll::poll(order, buf, sizeof(buf), 10, &n));
    EXPECT_EQ(0, n);
}

TEST(Poll, BlockedReceive)
{
    // 1500 ms splits into 1 s and 500 * 1000 us, while 999 ms stays below a full second.
    timeval tv = poll::timeout_to_timeval(1500);
    EXPECT_EQ(1, tv.tv_sec);
    EXPECT_EQ(500000, tv.tv_usec);
    tv = poll::timeout_to_timeval(999);
    EXPECT_EQ(0, tv.tv_sec);
    EXPECT_EQ(999000, tv.tv_usec);

    auto a = make_socket(A);
    ASSERT_TRUE(a);
    uint8_t buf[8];
    int n = -5;
    EXPECT_EQ(RTP_INTERRUPTED, poll::blocked_recv(a, buf, sizeof(buf), 10, &n));
    EXPECT_EQ(0, n);

    capture peer(PEER);
    const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_TRUE(peer.send_to(A, data, sizeof(data)));
    ASSERT_EQ(RTP_OK, poll::blocked_recv(a, buf, sizeof(buf), 2000, &n));
    EXPECT_EQ(8, n); // cut to the buffer
    EXPECT_EQ(8, buf[7]);
}
