// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorix {

struct extension_bytes;

// The RTP timestamp, NTP sampling time and header extension bytes an application gave with one push;
// handed down the send path with the frame. Without a timestamp the clock stamps the frame.
struct frame_times {
    bool has_ts = false;
    uint32_t ts = 0;
    bool has_ntp = false;
    uint64_t ntp = 0;
    const extension_bytes *ext = nullptr; // valid for the push
    size_t ext_count = 0;
};

} // namespace quorix
