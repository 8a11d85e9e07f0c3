// SPDX-License-Identifier: BSD-2-Clause
#include "random.hh"

#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>
#include <vector>

namespace {

// Checks the 32-bit generator from one thread, then from four at once: zero must not come out, and
// concurrent callers must not share runs of values.
TEST(random, never_zero)
{
    for (int i = 0; i < 1000000; ++i)
        ASSERT_NE(quorix::random::generate_32(), 0u);
}

TEST(random, concurrent_callers_get_distinct_values)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50000;
    // Sized before any thread starts, and each thread fills only its own inner vector, so the
    // draws need no lock here.
    std::vector<std::vector<uint32_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&drawn, t] {
            drawn[t].reserve(kPerThread);
            for (int i = 0; i < kPerThread; ++i)
                drawn[t].push_back(quorix::random::generate_32());
        });
    // Joining first makes the reads of drawn below free of races.
    for (auto &th : threads)
        th.join();

    std::unordered_set<uint32_t> unique;
    // Both flags end up set only if the top bit varies between draws.
    bool high_half = false, low_half = false;
    for (auto &values : drawn)
        for (uint32_t v : values) {
            EXPECT_NE(v, 0u);
            unique.insert(v);
            (v >= 0x80000000u ? high_half : low_half) = true;
        }
    // 200000 draws from 2^32 values collide about five times; an engine raced by two threads repeats
    // whole runs of values.
    EXPECT_GT(unique.size(), static_cast<size_t>(kThreads * kPerThread - 100));
    EXPECT_TRUE(high_half && low_half);
}

} // namespace
