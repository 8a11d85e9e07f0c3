// SPDX-License-Identifier: BSD-2-Clause
#pragma once

/// \file
/// NTP and monotonic clocks. Thread-safe.

#include <chrono>
#include <cstdint>

/// The library's namespace.
namespace quorix {
/// Clocks of the library: NTP wall-clock time and a monotonic high-resolution clock.
namespace clock {

/// NTP timestamps: seconds since 1900 in the high 32 bits, the binary fraction of a second in
/// the low 32.
namespace ntp {
/// The current wall-clock time as an NTP timestamp.
uint64_t now();
/// Milliseconds from ntp1 (older) to ntp2 (newer).
uint64_t diff(uint64_t ntp1, uint64_t ntp2);
/// Milliseconds from then to now.
uint64_t diff_now(uint64_t then);
} // namespace ntp

/// The monotonic high-resolution clock.
namespace hrc {
/// A point in time of the clock.
typedef std::chrono::high_resolution_clock::time_point hrc_t;
/// Now.
hrc_t now();
/// Milliseconds from hrc1 (older) to hrc2 (newer).
uint64_t diff(hrc_t hrc1, hrc_t hrc2);
/// Milliseconds from then to now.
uint64_t diff_now(hrc_t then);
/// Microseconds from then to now.
uint64_t diff_now_us(hrc_t &then);
} // namespace hrc

/// Milliseconds to 1/65536-second units (RTCP delay fields).
uint64_t ms_to_jiffies(uint64_t ms);
/// 1/65536-second units to milliseconds.
uint64_t jiffies_to_ms(uint64_t jiffies);

} // namespace clock
} // namespace quorix
