// SPDX-License-Identifier: BSD-2-Clause
// A peer that never answers: the Hello schedule runs out and the run fails with RTP_TIMEOUT.

#include "zrtp_pair.hh"

#include <gtest/gtest.h>

using namespace quorix;
using namespace quorix_test;

TEST(zrtp_timeout, silent_peer_ends_the_run_after_the_hello_schedule)
{
    auto engine = std::make_shared<zrtp>();
    zrtp_endpoint a(engine, 1), silent(std::make_shared<zrtp>(), 2);
    a.start_receiving(nullptr);
    EXPECT_EQ(a.run(silent, true).get(), RTP_TIMEOUT);
    srtp_material k;
    EXPECT_EQ(fetch_keys(*engine, k), RTP_NOT_INITIALIZED);
}
