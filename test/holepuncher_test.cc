// SPDX-License-Identifier: BSD-2-Clause
#include "holepuncher.hh"

#include "test_util.hh"

#include <quorix/clock.hh>

#include <gtest/gtest.h>

using namespace quorix;
using namespace quorix_test;

namespace {
constexpr uint16_t REMOTE = 21400;

// Converts milliseconds to 64-bit NTP format. 1500 gives 1 in the high word and 500 * 2^32 / 1000
// = 0x80000000 in the low word. The division rounds down.
uint64_t ntp_ms(uint64_t ms)
{
    // Seconds in the high word, binary fraction in the low word.
    return ((ms / 1000) << 32) | (((ms % 1000) << 32) / 1000);
}
} // namespace

TEST(Holepuncher, KeepaliveDueAfterTwoIdleSeconds)
{
    // 3900000000 whole seconds still fit the 32-bit high word and leave the fraction at zero, so
    // adding an idle time brings no rounding of its own.
    const uint64_t base = ntp_ms(3900000000000ull);
    struct {
        uint64_t idle_ms;
        // The limit is inclusive: exactly 2000 ms is already due.
        bool due;
    } cases[] = {{0, false}, {500, false}, {1998, false}, {2000, true}, {2001, true}, {60000, true}};
    for (auto &c : cases)
        EXPECT_EQ(c.due, holepuncher::keepalive_due(base, base + ntp_ms(c.idle_ms))) << c.idle_ms;

    // Nothing sent yet: due at once.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(holepuncher::keepalive_due(0, clock::ntp::now()));
    testing::internal::GetCapturedStderr();
}

TEST(Holepuncher, SendsOneByteC0AndPausesWhileMediaFlows)
{
    capture remote(REMOTE);
    ASSERT_TRUE(remote.ok());
    auto sock = make_socket(0);
    ASSERT_TRUE(sock);

    holepuncher hp(sock);
    sockaddr_in addr = loopback(REMOTE);
    sockaddr_in6 addr6{};
    ASSERT_EQ(RTP_OK, hp.set_remote_address(addr, addr6));
    // Zero means that nothing has been sent, which is why the first keep-alive goes out without
    // waiting for two idle seconds.
    EXPECT_EQ(0u, hp.get_last_dgram_sent());

    testing::internal::CaptureStderr();
    ASSERT_EQ(RTP_OK, hp.start());
    auto d = remote.next(3000);
    ASSERT_EQ(1u, d.size());
    EXPECT_EQ(0xC0, d[0]);

    // Right after media went out no keep-alive is due.
    ASSERT_EQ(RTP_OK, hp.notify());
    EXPECT_FALSE(holepuncher::keepalive_due(hp.get_last_dgram_sent(), clock::ntp::now()));
    ASSERT_EQ(RTP_OK, hp.stop());
    // A second stop must succeed too, with nothing left running.
    ASSERT_EQ(RTP_OK, hp.stop());
    // Read only after stopping, so that the stop message is part of the captured text.
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("Starting holepuncher"));
    EXPECT_NE(std::string::npos, log.find("Sending keep-alive"));
    EXPECT_NE(std::string::npos, log.find("Stopping holepuncher"));
}
