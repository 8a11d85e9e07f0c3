// SPDX-License-Identifier: BSD-2-Clause
#include "socketfactory.hh"

#include "reception_flow.hh"
#include "rtcp_reader.hh"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace quorix;

namespace {
constexpr uint16_t BASE = 21200;
const local_endpoint LOOPBACK{false, "127.0.0.1"};
const local_endpoint ANY4{false, ""};
} // namespace

TEST(SocketFactory, StreamsOnOnePortShareSocketAndFlow)
{
    auto sf = std::make_shared<socketfactory>(RCE_NO_FLAGS);

    auto a = sf->get_socket_ptr(SOCKET_TYPE_RTP, BASE, LOOPBACK);
    auto b = sf->get_socket_ptr(SOCKET_TYPE_RTP, BASE, LOOPBACK);
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(sf->is_port_in_use(BASE));
    auto flow = sf->get_reception_flow_ptr(a);
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow, sf->get_reception_flow_ptr(b));

    // An RTCP request for a port the RTP socket holds gets the RTP socket.
    EXPECT_EQ(a, sf->get_socket_ptr(SOCKET_TYPE_RTCP, BASE, LOOPBACK));

    // Binding again on a used unicast port binds nothing and succeeds.
    auto other = sf->create_new_socket(0, 0, LOOPBACK);
    ASSERT_TRUE(other);
    EXPECT_EQ(RTP_OK, sf->bind_socket(other, BASE, "127.0.0.1"));
    EXPECT_EQ(RTP_OK, sf->bind_socket_anyip(other, BASE));
    EXPECT_EQ(a, sf->get_socket_ptr(SOCKET_TYPE_RTP, BASE, LOOPBACK));

    EXPECT_TRUE(sf->clear_port(BASE, a));
    EXPECT_FALSE(sf->is_port_in_use(BASE));
    EXPECT_EQ(nullptr, sf->get_reception_flow_ptr(a));

    // The port can be taken again once the last holder of the old socket lets go.
    a.reset();
    b.reset();
    flow.reset();
    auto again = sf->get_socket_ptr(SOCKET_TYPE_RTP, BASE, LOOPBACK);
    ASSERT_TRUE(again);
    EXPECT_TRUE(sf->is_port_in_use(BASE));
}

TEST(SocketFactory, UnboundSocketAndRtcpReader)
{
    socketfactory sf(RCE_NO_FLAGS);
    auto s = sf.create_new_socket(SOCKET_TYPE_RTP, 0, ANY4);
    ASSERT_TRUE(s);
    EXPECT_TRUE(sf.get_reception_flow_ptr(s));
    EXPECT_FALSE(sf.is_port_in_use(0));

    auto r = sf.get_socket_ptr(SOCKET_TYPE_RTCP, BASE + 1, LOOPBACK);
    ASSERT_TRUE(r);
    EXPECT_EQ(nullptr, sf.get_reception_flow_ptr(r));
    auto reader = sf.get_rtcp_reader(BASE + 1);
    EXPECT_TRUE(reader);
    EXPECT_EQ(nullptr, sf.get_rtcp_reader(BASE + 2));
    sf.clear_port(BASE + 1, r);
    EXPECT_EQ(nullptr, sf.get_rtcp_reader(BASE + 1));
    EXPECT_FALSE(sf.is_port_in_use(BASE + 1));
}

// Each stream brings its family and local address: IPv4 and IPv6 sockets come from one factory
// side by side, and a stream without a local address binds the wildcard address whatever an
// earlier stream used.
TEST(SocketFactory, EachStreamBringsItsFamilyAndAddress)
{
    socketfactory sf(RCE_NO_FLAGS);
    auto v6 = sf.get_socket_ptr(SOCKET_TYPE_RTP, BASE + 3, {true, "::1"});
    ASSERT_TRUE(v6);
    EXPECT_TRUE(v6->is_ipv6());
    EXPECT_TRUE(sf.is_port_in_use(BASE + 3));

    auto v4 = sf.get_socket_ptr(SOCKET_TYPE_RTP, BASE + 6, LOOPBACK);
    ASSERT_TRUE(v4);
    EXPECT_FALSE(v4->is_ipv6());
    EXPECT_TRUE(sf.is_port_in_use(BASE + 6));

    // The other family cannot share a port's socket.
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, sf.get_socket_ptr(SOCKET_TYPE_RTP, BASE + 3, LOOPBACK));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("in use by an IPv6 socket"));

    // Without a local address the wildcard is bound: another local address can reach the port.
    auto any = sf.get_socket_ptr(SOCKET_TYPE_RTP, BASE + 7, ANY4);
    ASSERT_TRUE(any);
    int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(BASE + 7);
    inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
    EXPECT_NE(0, ::bind(probe, reinterpret_cast<sockaddr *>(&addr), sizeof(addr))) << "the wildcard holds the port";
    ::close(probe);
}

TEST(SocketFactory, ClusteringFollowsAnyStreamOnTheSocket)
{
    socketfactory sf(RCE_NO_FLAGS);
    auto s = sf.get_socket_ptr(SOCKET_TYPE_RTP, BASE + 4, LOOPBACK);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->get_rce_flags() & RCE_SYSTEM_CALL_CLUSTERING);
    sf.get_socket_ptr(SOCKET_TYPE_RTP, BASE + 4, LOOPBACK, RCE_SYSTEM_CALL_CLUSTERING);
    EXPECT_TRUE(s->get_rce_flags() & RCE_SYSTEM_CALL_CLUSTERING);
    // A later stream without the flag does not turn it off.
    sf.get_socket_ptr(SOCKET_TYPE_RTP, BASE + 4, LOOPBACK, RCE_NO_FLAGS);
    EXPECT_TRUE(s->get_rce_flags() & RCE_SYSTEM_CALL_CLUSTERING);

    auto own = sf.create_new_socket(SOCKET_TYPE_RTP, 0, LOOPBACK, RCE_SYSTEM_CALL_CLUSTERING | RCE_RTCP);
    ASSERT_TRUE(own);
    EXPECT_EQ(RCE_SYSTEM_CALL_CLUSTERING, own->get_rce_flags());
}

TEST(SocketFactory, MulticastAddressIsBoundEvenOnAUsedPort)
{
    socketfactory sf(RCE_NO_FLAGS);
    const local_endpoint group{false, "224.0.0.1"};
    testing::internal::CaptureStderr();
    auto first = sf.create_new_socket(SOCKET_TYPE_RTP, BASE + 5, group);
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first);
    if (!sf.is_port_in_use(BASE + 5)) {
        GTEST_SKIP() << "the kernel refused to join 224.0.0.1: " << out;
    }
    EXPECT_NE(std::string::npos, out.find("[::bind_socket] The used address 224.0.0.1 is a multicast address\n"))
        << out;

    // Every receiver of the group binds the port again; the first socket keeps the port entry.
    auto second = sf.create_new_socket(SOCKET_TYPE_RTP, 0, group);
    ASSERT_TRUE(second);
    testing::internal::CaptureStderr();
    EXPECT_EQ(RTP_OK, sf.bind_socket(second, BASE + 5, "224.0.0.1"));
    out = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, out.find("Binding to address 224.0.0.1:" + std::to_string(BASE + 5))) << out;
    EXPECT_EQ(first, sf.get_socket_ptr(SOCKET_TYPE_RTP, BASE + 5, group));
}

// Streams of one session set up and torn down from several threads at once.
TEST(SocketFactory, ConcurrentSetupAndTeardown)
{
    auto sf = std::make_shared<socketfactory>(RCE_NO_FLAGS);
    constexpr int threads = 8;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            uint16_t own = BASE + 10 + t;
            uint16_t shared = BASE + 30;
            for (int i = 0; i < 100; ++i) {
                auto s = sf->get_socket_ptr(SOCKET_TYPE_RTP, own, LOOPBACK);
                if (!s || !sf->get_reception_flow_ptr(s) || !sf->is_port_in_use(own))
                    mismatches++;
                auto r = sf->get_socket_ptr(SOCKET_TYPE_RTCP, own + 100, LOOPBACK);
                sf->bind_socket_anyip(r, own + 100);
                sf->get_rtcp_reader(own + 100);
                auto sh = sf->get_socket_ptr(SOCKET_TYPE_RTP, shared, LOOPBACK);
                if (!sh)
                    mismatches++;
                sf->clear_port(own + 100, r);
                sf->clear_port(own, s);
            }
        });
    }
    for (auto &th : pool)
        th.join();
    EXPECT_EQ(0, mismatches.load());
    for (int t = 0; t < threads; ++t) {
        EXPECT_FALSE(sf->is_port_in_use(BASE + 10 + t));
        EXPECT_FALSE(sf->is_port_in_use(BASE + 110 + t));
    }
    auto sh = sf->get_socket_ptr(SOCKET_TYPE_RTP, BASE + 30, LOOPBACK);
    EXPECT_TRUE(sf->get_reception_flow_ptr(sh));
}
