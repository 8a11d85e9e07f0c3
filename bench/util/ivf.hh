// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// IVF files (VP9, AV1) for the latency benchmark: where each frame lies, and the picture class of a
// frame as the echoing peer returns it.

#include "util/util.hh"

#include <cstddef>
#include <cstdint>
#include <vector>

struct ivf_frames {
    std::vector<uint64_t> offsets, sizes;
};

// The frames of an IVF file ("DKIF", its header length at byte 6, then a 12-byte header per frame).
// False when the header is missing or a frame runs past the end.
bool read_ivf_frames(const char *mem, size_t len, ivf_frames &out);

// Whether a format's input is an IVF file.
bool is_ivf_format(stream_format format);

// VP9: the first frame's uncompressed header (key or inter; a shown existing frame is "none").
// AV1: the first frame header of the temporal unit (KEY_FRAME intra, others inter).
// The other formats as classify_picture.
picture_class classify_frame(stream_format format, const uint8_t *payload, size_t len);
