// SPDX-License-Identifier: BSD-2-Clause
#include "playout/key_picture.hh"

#include <cstddef>
#include <cstdint>

namespace quorix {
namespace playout {

namespace {

// The NAL unit header behind an optional 3- or 4-byte start code, or null when `need` bytes of it
// are not there.
const uint8_t *nal_header(const uint8_t *p, size_t len, size_t need)
{
    size_t at = 0;
    if (len >= 3 && p[0] == 0 && p[1] == 0)
        at = p[2] == 1 ? 3 : (len >= 4 && p[2] == 0 && p[3] == 1 ? 4 : 0);
    return len >= at + need ? p + at : nullptr;
}

bool h264_key(const uint8_t *p, size_t len)
{
    const uint8_t *h = nal_header(p, len, 1);
    return h && (h[0] & 0x1f) == 5; // IDR slice
}

bool h265_key(const uint8_t *p, size_t len)
{
    const uint8_t *h = nal_header(p, len, 2);
    const unsigned type = h ? (h[0] >> 1) & 0x3f : 0;
    return h && type >= 16 && type <= 21; // IRAP: BLA, IDR, CRA
}

bool h266_key(const uint8_t *p, size_t len)
{
    const uint8_t *h = nal_header(p, len, 2);
    const unsigned type = h ? h[1] >> 3 : 0;
    return h && type >= 7 && type <= 10; // IDR, CRA, GDR
}

} // namespace

key_test key_test_for(rtp_format_t fmt)
{
    switch (fmt) {
    case RTP_FORMAT_H264:
        return h264_key;
    case RTP_FORMAT_H265:
        return h265_key;
    case RTP_FORMAT_H266:
        return h266_key;
    default:
        return nullptr;
    }
}

} // namespace playout
} // namespace quorix
