// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <cstdint>

namespace quorix {

// The RTP timestamp and NTP sampling time an application gave with one push; handed down the send
// path with the frame. Without a timestamp the clock stamps the frame.
struct frame_times {
    bool has_ts = false;
    uint32_t ts = 0;
    bool has_ntp = false;
    uint64_t ntp = 0;
};

} // namespace quorix
