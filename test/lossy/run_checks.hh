// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// What every lossy run must show whatever the link did to it: its figures on stdout, every pushed
// frame accepted, nothing corrupted, repeated or unknown delivered, and a live heap that plateaus.
// How much must arrive depends on the link and stays with each test.

#include "stream_run.hh"

#include <gtest/gtest.h>

#include <cstdio>

namespace lossy {

inline void check_run(const run_result &r, double max_growth)
{
    std::printf("units: %llu sent, %llu delivered, %llu lost\n", (unsigned long long)r.units.sent,
                (unsigned long long)r.units.delivered, (unsigned long long)(r.units.sent - r.units.delivered));
    std::printf("live heap after the first quarter: %lld blocks, %lld bytes; at the end: %lld blocks, %lld bytes\n",
                r.quarter.count, r.quarter.bytes, r.end.count, r.end.bytes);

    EXPECT_EQ(r.push_failures, 0u);
    EXPECT_EQ(r.units.corrupted, 0u);
    EXPECT_EQ(r.units.twice, 0u);
    EXPECT_EQ(r.units.unknown_ts, 0u);
    EXPECT_LT(growth(r.quarter.count, r.end.count), max_growth);
    EXPECT_LT(growth(r.quarter.bytes, r.end.bytes), max_growth);
}

} // namespace lossy
