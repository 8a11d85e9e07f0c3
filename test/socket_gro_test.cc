// SPDX-License-Identifier: BSD-2-Clause
// The coalescing switch of a socket shared by streams.
#include "socket.hh"

#include "test_util.hh"

#include <gtest/gtest.h>

#include <netinet/udp.h>

using namespace quorix_test;

namespace {

bool kernel_gro(quorix::socket &s)
{
    int value = -1;
    socklen_t length = sizeof(value);
    return ::getsockopt(s.get_raw_socket(), SOL_UDP, UDP_GRO, &value, &length) == 0 && value == 1;
}

TEST(socket_gro, off_while_any_stream_wants_it_off)
{
    auto s = make_socket(0);
    ASSERT_TRUE(s);
    auto a = std::make_shared<std::atomic<uint32_t>>(1), b = std::make_shared<std::atomic<uint32_t>>(2);

    // Off until reception asks for it, whatever the streams want.
    EXPECT_FALSE(s->udp_gro_on());
    s->set_udp_gro(a, false);
    ASSERT_FALSE(s->request_udp_gro());
    EXPECT_FALSE(kernel_gro(*s));

    s->set_udp_gro(b, false);
    s->set_udp_gro(a, true);
    EXPECT_FALSE(s->udp_gro_on()) << "b still wants it off";
    EXPECT_TRUE(s->udp_gro_wanted(a));
    EXPECT_FALSE(s->udp_gro_wanted(b));

    // A leaving stream's choice goes with it.
    s->remove_handler(b);
    EXPECT_TRUE(s->udp_gro_on());
    EXPECT_TRUE(kernel_gro(*s));

    s->set_udp_gro(a, false);
    EXPECT_FALSE(kernel_gro(*s));

    // Refused (the receiver could not map its staging): off for good.
    s->set_udp_gro(a, true);
    s->refuse_udp_gro();
    EXPECT_FALSE(s->udp_gro_on());
    EXPECT_FALSE(s->request_udp_gro());
    EXPECT_FALSE(kernel_gro(*s));
}

} // namespace
