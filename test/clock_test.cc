// SPDX-License-Identifier: BSD-2-Clause
#include <quorix/clock.hh>

#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstdint>
#include <string>

namespace {

using namespace quorix::clock;

// Checks the clock helpers with fixed inputs and against the system clock. An NTP timestamp here
// is 64 bits, with whole seconds in the upper 32 and the fraction in the lower 32, so one second
// is 1 << 32. The two difference functions take their arguments in opposite order: ntp::diff wants
// the older timestamp first, hrc::diff the newer time point first.
constexpr uint64_t kSecond = 1ULL << 32;
constexpr uint64_t kEpoch = 2208988800ULL;

TEST(ntp, diff_table)
{
    // Bases with an arbitrary fraction, so that carries from fraction into seconds are exercised.
    const uint64_t bases[] = {0, (3900000000ULL << 32) | 0x12345678u, (0xfffff000ULL << 32) | 0xfffffff0u};
    // One millisecond is 4294967.296 fraction units, so kSecond / 1000 alone (4294967) would fall
    // just short of it; the added unit makes the expected result 1.
    struct {
        uint64_t delta;
        uint64_t ms;
    } cases[] = {
        {0, 0},
        {kSecond, 1000},
        {kSecond / 2, 500},
        {10 * kSecond, 10000},
        {kSecond / 1000 + 1, 1},
        {3600 * kSecond, 3600000},
    };
    for (uint64_t base : bases)
        for (auto &c : cases)
            EXPECT_EQ(ntp::diff(base, base + c.delta), c.ms) << std::hex << base << " + " << c.delta;
}

TEST(ntp, reversed_arguments_saturate_with_both_errors)
{
    const uint64_t older = (3900000000ULL << 32) | 0x40000000u;
    // With equal seconds only the fraction tells the order: 0x40000000 + 0x100000 stays within the
    // same second.
    struct {
        const char *name;
        uint64_t newer;
    } cases[] = {{"different seconds", older + 5 * kSecond}, {"same second", older + 0x100000}};
    for (auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(ntp::diff(c.newer, older), 4294967295ULL) << c.name;
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find("[::ntp_diff_ms] Older timestamp is actually newer\n"), std::string::npos) << c.name;
        EXPECT_NE(out.find("NTP difference is too large: "), std::string::npos) << c.name;
        EXPECT_NE(out.find(". Limiting value\n"), std::string::npos) << c.name;
    }
}

TEST(ntp, too_large_forward_difference_is_limited)
{
    const uint64_t older = 1000ULL << 32;
    testing::internal::CaptureStderr();
    // 5000000 s is 5000000000 ms, above the 32-bit limit of 4294967295, although the arguments are
    // in the right order.
    EXPECT_EQ(ntp::diff(older, older + 5000000ULL * kSecond), 4294967295ULL);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("NTP difference is too large: 5000000000. Limiting value"), std::string::npos) << out;
    EXPECT_EQ(out.find("Older timestamp"), std::string::npos);
}

TEST(ntp, now_is_unix_time_plus_epoch)
{
    timeval before, after;
    gettimeofday(&before, nullptr);
    uint64_t now = ntp::now();
    gettimeofday(&after, nullptr);

    uint32_t seconds = static_cast<uint32_t>(now >> 32);
    EXPECT_GE(seconds, static_cast<uint32_t>(before.tv_sec + kEpoch));
    EXPECT_LE(seconds, static_cast<uint32_t>(after.tv_sec + kEpoch));
    // Across a second boundary the microseconds start again at 0, so fractions are compared only
    // within one second.
    if (before.tv_sec == after.tv_sec) {
        // Single-precision scaling is exact to a few hundred fraction units.
        uint64_t frac = now & 0xffffffffu;
        // The tolerance is added to the left side because subtracting it from an unsigned right
        // side would wrap when tv_usec is near 0.
        EXPECT_GE(frac + 512, (static_cast<uint64_t>(before.tv_usec) << 32) / 1000000);
        EXPECT_LE(frac, ((static_cast<uint64_t>(after.tv_usec) << 32) / 1000000) + 512);
    }
    EXPECT_LT(ntp::diff_now(now), 4294967295ULL);
}

TEST(hrc, differences_truncate_toward_zero)
{
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    hrc::hrc_t t = hrc::now();
    EXPECT_EQ(hrc::diff(t + milliseconds(1500), t), 1500u);
    EXPECT_EQ(hrc::diff(t + microseconds(999), t), 0u);
    EXPECT_EQ(hrc::diff(t + microseconds(2999), t), 2u);
    EXPECT_EQ(hrc::diff(t, t + milliseconds(1)), UINT64_MAX) << "negative comes back as two's complement";

    hrc::hrc_t past = hrc::now() - milliseconds(5);
    // Only lower bounds hold here, as a busy machine can add any delay.
    EXPECT_GE(hrc::diff_now(past), 5u);
    EXPECT_GE(hrc::diff_now_us(past), 5000u);
}

TEST(jiffies, conversions)
{
    // A jiffy is 1/65536 s, so 1 ms is 65.536 jiffies and truncates to 65.
    struct {
        uint64_t ms, jiffies;
    } to_jiffies[] = {{0, 0}, {1, 65}, {500, 32768}, {1000, 65536}, {2500, 163840}};
    for (auto &c : to_jiffies)
        EXPECT_EQ(ms_to_jiffies(c.ms), c.jiffies) << c.ms;

    // Truncation makes the round trip lossy: 65 * 1000 / 65536 is below 1 and gives 0, while 66
    // gives 1.
    struct {
        uint64_t jiffies, ms;
    } to_ms[] = {{0, 0}, {65, 0}, {66, 1}, {32768, 500}, {65536, 1000}};
    for (auto &c : to_ms)
        EXPECT_EQ(jiffies_to_ms(c.jiffies), c.ms) << c.jiffies;
}

} // namespace
