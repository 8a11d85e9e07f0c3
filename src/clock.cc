// SPDX-License-Identifier: BSD-2-Clause
#include <quorix/clock.hh>

#include "debug.hh"

#include <sys/time.h>

#include <cstdint>

namespace quorix {
namespace clock {

namespace {

constexpr uint64_t EPOCH = 2208988800ULL;          // seconds from 1900 to 1970
constexpr uint64_t NTP_SCALE_FRAC = 4294967296ULL; // one second in fraction units

// Whole milliseconds from older to newer. Reversed arguments are logged and saturate rather than
// being silently swapped, so a caller that mixes up its timestamps notices.
uint32_t ntp_diff_ms(uint64_t older, uint64_t newer)
{
    if (older > newer)
        LOG_ERROR("Older timestamp is actually newer");

    uint32_t s1 = static_cast<uint32_t>(older >> 32);
    uint32_t s2 = static_cast<uint32_t>(newer >> 32);
    uint64_t us1 = ((older & 0xffffffffULL) * 1000000ULL) >> 32;
    uint64_t us2 = ((newer & 0xffffffffULL) * 1000000ULL) >> 32;

    uint64_t r = (static_cast<uint64_t>(static_cast<uint32_t>(s2 - s1)) * 1000000ULL + (us2 - us1)) / 1000ULL;
    if (r > UINT32_MAX) {
        LOG_ERROR("NTP difference is too large: %llu. Limiting value", static_cast<unsigned long long>(r));
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(r);
}

} // namespace

uint64_t ntp::now()
{
    timeval tv;
    gettimeofday(&tv, nullptr);

    uint64_t seconds = static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) + EPOCH);
    // Single precision is enough here: RTCP only needs the fraction to a fraction of a microsecond.
    float scaled = static_cast<float>(static_cast<uint64_t>(tv.tv_usec) * NTP_SCALE_FRAC);
    uint64_t fraction = static_cast<uint64_t>(scaled / 1000000.0f);

    return (seconds << 32) | fraction;
}

uint64_t ntp::diff(uint64_t ntp1, uint64_t ntp2)
{
    return ntp_diff_ms(ntp1, ntp2);
}

uint64_t ntp::diff_now(uint64_t then)
{
    return ntp_diff_ms(then, ntp::now());
}

hrc::hrc_t hrc::now()
{
    return std::chrono::high_resolution_clock::now();
}

uint64_t hrc::diff(hrc_t hrc1, hrc_t hrc2)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(hrc1 - hrc2).count());
}

uint64_t hrc::diff_now(hrc_t then)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(hrc::now() - then).count());
}

uint64_t hrc::diff_now_us(hrc_t &then)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(hrc::now() - then).count());
}

uint64_t ms_to_jiffies(uint64_t ms)
{
    return static_cast<uint64_t>(ms / 1000.0 * 65536.0);
}

uint64_t jiffies_to_ms(uint64_t jiffies)
{
    return static_cast<uint64_t>(jiffies / 65536.0 * 1000.0);
}

} // namespace clock
} // namespace quorix
