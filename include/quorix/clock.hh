#pragma once

#include <chrono>
#include <cstdint>

namespace quorix {
namespace clock {

namespace ntp {
// Seconds since 1900 in the high 32 bits, binary fraction of a second in the low 32.
uint64_t now();
// Milliseconds from ntp1 (older) to ntp2 (newer).
uint64_t diff(uint64_t ntp1, uint64_t ntp2);
uint64_t diff_now(uint64_t then);
} // namespace ntp

namespace hrc {
typedef std::chrono::high_resolution_clock::time_point hrc_t;
hrc_t now();
uint64_t diff(hrc_t hrc1, hrc_t hrc2);
uint64_t diff_now(hrc_t then);
uint64_t diff_now_us(hrc_t &then);
} // namespace hrc

// 1/65536-second units, as in RTCP delay fields.
uint64_t ms_to_jiffies(uint64_t ms);
uint64_t jiffies_to_ms(uint64_t jiffies);

} // namespace clock
} // namespace quorix
