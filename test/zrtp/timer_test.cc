// SPDX-License-Identifier: BSD-2-Clause
// Retransmission schedules computed from the timer, not measured.

#include "zrtp/timer.hh"

#include <gtest/gtest.h>

#include <vector>

using namespace quorix::zrtp_msg;

namespace {

// Deadlines of every transmission, then the give-up deadline last.
std::vector<uint64_t> schedule(retransmit_timer timer)
{
    std::vector<uint64_t> deadlines;
    while (!timer.exhausted()) {
        deadlines.push_back(timer.next_deadline_ms());
        timer.sent();
    }
    deadlines.push_back(timer.next_deadline_ms());
    return deadlines;
}

} // namespace

TEST(zrtp_timer, hello_goes_out_at_once_then_at_200_600_then_every_200_ms_for_20_transmissions)
{
    std::vector<uint64_t> expected = {0, 200, 600};
    for (uint64_t t = 800; t <= 4000; t += 200)
        expected.push_back(t);
    expected.push_back(4200); // one more interval for an answer to the last Hello
    EXPECT_EQ(schedule(hello_timer()), expected);
}

TEST(zrtp_timer, other_messages_go_out_at_once_then_at_600_1800_then_every_1200_ms_for_10_transmissions)
{
    std::vector<uint64_t> expected = {0, 600, 1800, 4800, 6000, 7200, 8400, 9600, 10800, 12000, 13200};
    EXPECT_EQ(schedule(message_timer()), expected);
}

TEST(zrtp_timer, the_first_transmission_is_due_at_once_a_retransmission_only_after_its_deadline)
{
    retransmit_timer timer = message_timer();
    EXPECT_TRUE(timer.due(0));
    timer.sent();
    EXPECT_FALSE(timer.due(600));
    EXPECT_TRUE(timer.due(601));
    timer.sent();
    EXPECT_FALSE(timer.due(1800));
    EXPECT_TRUE(timer.due(1801));
    EXPECT_EQ(timer.sends(), 2u);
}
