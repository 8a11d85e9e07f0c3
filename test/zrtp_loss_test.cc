// SPDX-License-Identifier: BSD-2-Clause
// Each kind of ZRTP message lost once on the way: the retransmission schedules (and, for a lost
// Conf2ACK, the finished responder answering the repeated Confirm2) still complete the exchange.

#include "zrtp_pair.hh"

#include <gtest/gtest.h>

using namespace quorix;
using namespace quorix::zrtp_msg;
using namespace quorix_test;

namespace {

struct lost_message {
    const char *name;
    // Compared with the eight type bytes at offset 16, as zrtp_type_of reads them.
    uint64_t type;
};

class zrtp_loss : public ::testing::TestWithParam<lost_message> {};

} // namespace

TEST_P(zrtp_loss, exchange_completes_with_mirrored_keys)
{
    // Both endpoints get a copy of the link, so the counter is shared to allow one loss over both
    // directions together, and atomic because two receiver threads use it.
    auto left = std::make_shared<std::atomic<int>>(1);
    uint64_t type = GetParam().type;
    // Only a matching message reaches the counter. The first finds 1 and is dropped, the next
    // finds 0 and passes.
    zrtp_link_fn drop_once = [=](std::vector<uint8_t> &p) {
        return zrtp_type_of(p.data(), p.size()) != type || left->fetch_sub(1) <= 0;
    };

    auto ea = std::make_shared<zrtp>(), eb = std::make_shared<zrtp>();
    zrtp_endpoint a(ea, 0xa), b(eb, 0xb);
    a.start_receiving(drop_once);
    b.start_receiving(drop_once);
    auto fa = a.run(b, true);
    auto fb = b.run(a, true);
    ASSERT_EQ(fa.get(), RTP_OK);
    ASSERT_EQ(fb.get(), RTP_OK);
    // A counter still at 1 would mean that no message of this type crossed the link, so the
    // exchange proved nothing about its loss.
    EXPECT_LE(left->load(), 0) << "the message was never sent";

    srtp_material ka, kb;
    ASSERT_EQ(fetch_keys(*ea, ka), RTP_OK);
    ASSERT_EQ(fetch_keys(*eb, kb), RTP_OK);
    EXPECT_TRUE(keys_mirror(ka, kb));
}

// The name becomes part of the test's name, so it must be unique and use only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    each_kind, zrtp_loss,
    ::testing::Values(lost_message{"Hello", ZRTP_FT_HELLO}, lost_message{"HelloACK", ZRTP_FT_HELLO_ACK},
                      lost_message{"Commit", ZRTP_FT_COMMIT}, lost_message{"DHPart1", ZRTP_FT_DH_PART1},
                      lost_message{"DHPart2", ZRTP_FT_DH_PART2}, lost_message{"Confirm1", ZRTP_FT_CONFIRM1},
                      lost_message{"Confirm2", ZRTP_FT_CONFIRM2}, lost_message{"Conf2ACK", ZRTP_FT_CONF2_ACK}),
    [](const ::testing::TestParamInfo<lost_message> &info) { return info.param.name; });
