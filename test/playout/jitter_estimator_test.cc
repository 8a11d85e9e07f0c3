// SPDX-License-Identifier: BSD-2-Clause
// The adaptive delay's measure: the spread of the frames' transit, and what senders whose
// timestamps lie do to it.

#include "playout/jitter_estimator.hh"

#include <gtest/gtest.h>

using namespace quorix::playout;

namespace {

struct spread_case {
    const char *name;
    uint32_t ts_per_frame;    // 3000 at 90 kHz is 33 ms, what the frames' arrivals are spaced by
    int64_t (*extra_ms)(int); // added to frame i's arrival
    int64_t low, high;        // the spread expected
};

struct spread : testing::TestWithParam<spread_case> {};

TEST_P(spread, FollowsTheFramesDelayVariation)
{
    const spread_case &c = GetParam();
    jitter_estimator j;
    j.set_clock_rate(90000);
    for (int i = 0; i < 1000; ++i) {
        const int64_t at = 1000 + i * 33 + c.extra_ms(i);
        const uint32_t ts = 77 + static_cast<uint32_t>(i) * c.ts_per_frame;
        j.on_packet(ts, at);
        j.on_packet(ts, at + 1); // later packets of a frame do not count
    }
    EXPECT_GE(j.spread_ms(), c.low);
    EXPECT_LE(j.spread_ms(), c.high);
}

INSTANTIATE_TEST_SUITE_P(Cases, spread,
                         testing::Values(spread_case{"steady", 2970, [](int) -> int64_t { return 0; }, 0, 2},
                                         spread_case{"every_tenth_40ms_late", 2970,
                                                     [](int i) -> int64_t { return i % 10 ? 0 : 40; }, 38, 42},
                                         // Timestamps running at twice the announced rate drift the transit by 33 ms a
                                         // frame: the window bounds what it can add up to.
                                         spread_case{"clock_rate_lies", 5940, [](int) -> int64_t { return 0; }, 1000,
                                                     int64_t{33} * jitter_estimator::WINDOW}),
                         [](const testing::TestParamInfo<spread_case> &i) { return i.param.name; });

// Jumps no frame rate explains start the window over instead of entering it.
TEST(jitter_estimator, TimestampsJumpingBackAndForthAreNotMeasured)
{
    jitter_estimator j;
    j.set_clock_rate(90000);
    for (int i = 0; i < 1000; ++i)
        j.on_packet(i % 2 ? 0u : 0x80000000u, 1000 + i);
    EXPECT_LT(j.samples(), 2u);
    EXPECT_EQ(j.spread_ms(), 0);
}

} // namespace
