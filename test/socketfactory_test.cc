#include "socketfactory.hh"

#include "reception_flow.hh"
#include "rtcp_reader.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace quorix;

namespace {
constexpr uint16_t BASE = 21200;
}

TEST(SocketFactory, StreamsOnOnePortShareSocketAndFlow)
{
    auto sf = std::make_shared<socketfactory>(RCE_NO_FLAGS);
    ASSERT_EQ(RTP_OK, sf->set_local_interface("127.0.0.1"));
    EXPECT_FALSE(sf->get_ipv6());

    auto a = sf->get_socket_ptr(SOCKET_TYPE_RTP, BASE);
    auto b = sf->get_socket_ptr(SOCKET_TYPE_RTP, BASE);
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(sf->is_port_in_use(BASE));
    auto flow = sf->get_reception_flow_ptr(a);
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow, sf->get_reception_flow_ptr(b));

    // An RTCP request for a port the RTP socket holds gets the RTP socket.
    EXPECT_EQ(a, sf->get_socket_ptr(SOCKET_TYPE_RTCP, BASE));

    // Binding again on a used unicast port binds nothing and succeeds.
    auto other = sf->create_new_socket(0, 0);
    ASSERT_TRUE(other);
    EXPECT_EQ(RTP_OK, sf->bind_socket(other, BASE));
    EXPECT_EQ(RTP_OK, sf->bind_socket_anyip(other, BASE));
    EXPECT_EQ(a, sf->get_socket_ptr(SOCKET_TYPE_RTP, BASE));

    EXPECT_TRUE(sf->clear_port(BASE, a));
    EXPECT_FALSE(sf->is_port_in_use(BASE));
    EXPECT_EQ(nullptr, sf->get_reception_flow_ptr(a));

    // The port can be taken again once the last holder of the old socket lets go.
    a.reset();
    b.reset();
    flow.reset();
    auto again = sf->get_socket_ptr(SOCKET_TYPE_RTP, BASE);
    ASSERT_TRUE(again);
    EXPECT_TRUE(sf->is_port_in_use(BASE));
}

TEST(SocketFactory, UnboundSocketAndRtcpReader)
{
    socketfactory sf(RCE_NO_FLAGS);
    auto s = sf.create_new_socket(SOCKET_TYPE_RTP, 0);
    ASSERT_TRUE(s);
    EXPECT_TRUE(sf.get_reception_flow_ptr(s));
    EXPECT_FALSE(sf.is_port_in_use(0));

    auto r = sf.get_socket_ptr(SOCKET_TYPE_RTCP, BASE + 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(nullptr, sf.get_reception_flow_ptr(r));
    auto reader = sf.get_rtcp_reader(BASE + 1);
    EXPECT_TRUE(reader);
    EXPECT_EQ(nullptr, sf.get_rtcp_reader(BASE + 2));
    sf.clear_port(BASE + 1, r);
    EXPECT_EQ(nullptr, sf.get_rtcp_reader(BASE + 1));
    EXPECT_FALSE(sf.is_port_in_use(BASE + 1));
}

TEST(SocketFactory, LocalInterfaceSelectsTheFamily)
{
    socketfactory sf(RCE_NO_FLAGS);
    EXPECT_EQ(RTP_GENERIC_ERROR, sf.set_local_interface("localhost"));
    EXPECT_FALSE(sf.get_ipv6());
    ASSERT_EQ(RTP_OK, sf.set_local_interface("::1"));
    EXPECT_TRUE(sf.get_ipv6());
    auto s = sf.get_socket_ptr(SOCKET_TYPE_RTP, BASE + 3);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->is_ipv6());
    EXPECT_TRUE(sf.is_port_in_use(BASE + 3));
}

TEST(SocketFactory, ClusteringFollowsAnyStreamOnTheSocket)
{
    socketfactory sf(RCE_NO_FLAGS);
    sf.set_local_interface("127.0.0.1");
    auto s = sf.get_socket_ptr(SOCKET_TYPE_RTP, BASE + 4);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->get_rce_flags() & RCE_SYSTEM_CALL_CLUSTERING);
    sf.get_socket_ptr(SOCKET_TYPE_RTP, BASE + 4, RCE_SYSTEM_CALL_CLUSTERING);
    EXPECT_TRUE(s->get_rce_flags() & RCE_SYSTEM_CALL_CLUSTERING);
    // A later stream without the flag does not turn it off.
    sf.get_socket_ptr(SOCKET_TYPE_RTP, BASE + 4, RCE_NO_FLAGS);
    EXPECT_TRUE(s->get_rce_flags() & RCE_SYSTEM_CALL_CLUSTERING);

    auto own = sf.create_new_socket(SOCKET_TYPE_RTP, 0, RCE_SYSTEM_CALL_CLUSTERING | RCE_RTCP);
    ASSERT_TRUE(own);
    EXPECT_EQ(RCE_SYSTEM_CALL_CLUSTERING, own->get_rce_flags());
}

TEST(SocketFactory, MulticastAddressIsBoundEvenOnAUsedPort)
{
    socketfactory sf(RCE_NO_FLAGS);
    ASSERT_EQ(RTP_OK, sf.set_local_interface("224.0.0.1"));
    testing::internal::CaptureStderr();
    auto first = sf.create_new_socket(SOCKET_TYPE_RTP, BASE + 5);
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first);
    if (!sf.is_port_in_use(BASE + 5)) {
        GTEST_SKIP() << "the kernel refused to join 224.0.0.1: " << out;
    }
    EXPECT_NE(std::string::npos, out.find("[::bind_socket] The used address 224.0.0.1 is a multicast address\n"))
        << out;

    // Every receiver of the group binds the port again; the first socket keeps the port entry.
    auto second = sf.create_new_socket(SOCKET_TYPE_RTP, 0);
    ASSERT_TRUE(second);
    testing::internal::CaptureStderr();
    EXPECT_EQ(RTP_OK, sf.bind_socket(second, BASE + 5));
    out = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, out.find("Binding to address 224.0.0.1:" + std::to_string(BASE + 5))) << out;
    EXPECT_EQ(first, sf.get_socket_ptr(SOCKET_TYPE_RTP, BASE + 5));
}

// Streams of one session set up and torn down from several threads at once.
TEST(SocketFactory, ConcurrentSetupAndTeardown)
{
    auto sf = std::make_shared<socketfactory>(RCE_NO_FLAGS);
    sf->set_local_interface("127.0.0.1");
    constexpr int threads = 8;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            uint16_t own = BASE + 10 + t;
            uint16_t shared = BASE + 30;
            for (int i = 0; i < 100; ++i) {
                auto s = sf->get_socket_ptr(SOCKET_TYPE_RTP, own);
                if (!s || !sf->get_reception_flow_ptr(s) || !sf->is_port_in_use(own))
                    mismatches++;
                auto r = sf->get_socket_ptr(SOCKET_TYPE_RTCP, own + 100);
                sf->bind_socket_anyip(r, own + 100);
                sf->get_rtcp_reader(own + 100);
                auto sh = sf->get_socket_ptr(SOCKET_TYPE_RTP, shared);
                if (!sh)
                    mismatches++;
                sf->get_ipv6();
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
    auto sh = sf->get_socket_ptr(SOCKET_TYPE_RTP, BASE + 30);
    EXPECT_TRUE(sf->get_reception_flow_ptr(sh));
}
