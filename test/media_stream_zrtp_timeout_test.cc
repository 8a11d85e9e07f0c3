// SPDX-License-Identifier: BSD-2-Clause
// A multistream stream waits for a Diffie-Hellman stream of its session, polling every 10 ms,
// and gives up with RTP_TIMEOUT once more than 10 whole seconds have passed.

#include "crypto_required.hh"
#include "socketfactory.hh"
#include "zrtp.hh"

#include "media_stream_impl.hh"

#include <gtest/gtest.h>

#include <chrono>

TEST(media_stream_zrtp_timeout, multistream_stream_without_a_finished_diffie_hellman_stream_times_out)
{
    auto sfp = std::make_shared<quorix::socketfactory>(0);
    quorix::stream_access::impl stream("zrtp@test", "127.0.0.1", "", 28200, 28202, RTP_FORMAT_H265, sfp,
                                       RCE_SRTP | RCE_SRTP_KMNGMNT_ZRTP | RCE_ZRTP_MULTISTREAM_MODE);
    auto engine = std::make_shared<quorix::zrtp>();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stream.init_auto_zrtp(engine), RTP_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(11));
    EXPECT_FALSE(engine->is_zrtp_busy());
}
