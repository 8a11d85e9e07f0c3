// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Cuts an Annex B byte stream (H.264 or H.265) into access units, so that each push is one picture
// with its own RTP timestamp. An access unit starts at a delimiter, a parameter set or SEI, or the
// first slice of a picture, once the current one holds a picture.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace annexb {

struct span {
    size_t begin; // first byte of the start code
    size_t end;
};

inline std::vector<span> access_units(const std::vector<uint8_t> &d, bool h264)
{
    std::vector<span> aus;
    bool open = false, has_picture = false;
    for (size_t i = 0; i + 3 < d.size(); ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1)
            continue;
        size_t unit = i + 3;
        size_t start = (i > 0 && d[i - 1] == 0) ? i - 1 : i;
        unsigned type = h264 ? (d[unit] & 0x1F) : ((d[unit] >> 1) & 0x3F);
        size_t header = h264 ? 1 : 2;
        bool picture = h264 ? (type >= 1 && type <= 5) : (type < 32);
        bool first_slice = picture && unit + header < d.size() && (d[unit + header] & 0x80);
        bool opens = h264 ? (type >= 6 && type <= 9) : (type >= 32 && type <= 35) || type == 39;
        if (!open) {
            aus.push_back({start, d.size()});
            open = true;
        } else if (has_picture && (opens || first_slice)) {
            aus.back().end = start;
            aus.push_back({start, d.size()});
            has_picture = false;
        }
        has_picture = has_picture || picture;
        i = unit;
    }
    return aus;
}

} // namespace annexb
