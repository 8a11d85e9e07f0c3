// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace quorix {

// Loss recovery keeps its times as monotonic milliseconds, so its logic runs on a fake clock in tests.
inline int64_t steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The same clock at its coarse resolution (a few ms), for times read once per datagram (the send
// history's ages, the reassembly collector's gate), where the precise clock costs more than the copy
// on some virtual machines.
inline int64_t coarse_steady_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

} // namespace quorix
