// The dropped-timestamp memory against a plain model: same answers for every timestamp through a
// long run of drops whose timestamps crowd the same index slots, and earliest-dropped eviction.

#include "formats/dropped_timestamps.hh"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <set>

namespace {

using quorix::formats::dropped_timestamps;

TEST(dropped_timestamps, agrees_with_a_model_through_collisions_and_evictions)
{
    dropped_timestamps d;
    std::deque<uint32_t> model; // drop order, oldest first
    std::set<uint32_t> held;
    std::mt19937 rng(16);
    // Few distinct values, many sharing index slots: repeats, long probe runs and erases inside them.
    std::uniform_int_distribution<uint32_t> pick(0, 1500);
    for (int step = 0; step < 20000; ++step) {
        uint32_t ts = pick(rng) * 1024;
        d.remember(ts);
        if (held.insert(ts).second) {
            model.push_back(ts);
            if (model.size() > dropped_timestamps::CAPACITY) {
                held.erase(model.front());
                model.pop_front();
            }
        }
        ASSERT_EQ(d.size(), model.size());
        if (step % 97 == 0) {
            for (uint32_t v = 0; v <= 1500; ++v) {
                ASSERT_EQ(d.contains(v * 1024), held.count(v * 1024) == 1) << "step " << step << " ts " << v * 1024;
            }
        }
    }
}

TEST(dropped_timestamps, forgets_the_earliest_dropped_not_the_smallest)
{
    dropped_timestamps d;
    EXPECT_FALSE(d.contains(0));
    // Timestamps just before and after a wrap: the numerically smallest are the newest.
    const uint32_t base = 0xffffff00u;
    for (uint32_t i = 0; i < dropped_timestamps::CAPACITY + 10; ++i)
        d.remember(base + i * 3000);
    EXPECT_EQ(d.size(), dropped_timestamps::CAPACITY);
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_FALSE(d.contains(base + i * 3000)) << i;
    for (uint32_t i = 10; i < dropped_timestamps::CAPACITY + 10; ++i)
        EXPECT_TRUE(d.contains(base + i * 3000)) << i;
}

} // namespace
