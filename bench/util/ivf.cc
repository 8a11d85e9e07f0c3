// SPDX-License-Identifier: BSD-2-Clause
#include "util/ivf.hh"

#include <cstring>

namespace {

// Finds the frames of an IVF file held in memory and tells key frames from inter frames by their
// first header bits, without decoding. read_ivf_frames walks the file and records where the
// payloads lie; classify_frame takes one frame's bytes and picks the parser for its format,
// handing formats other than VP9 and AV1 to classify_picture. The functions share no state, and
// sizes read from the data are compared with the bytes left before they are used.
uint32_t read_le32(const char *p)
{
    const auto *u = reinterpret_cast<const uint8_t *>(p);
    return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 | static_cast<uint32_t>(u[2]) << 16 |
           static_cast<uint32_t>(u[3]) << 24;
}

constexpr size_t IVF_FRAME_HEADER = 12;

// VP9 uncompressed header: frame_marker (2), profile bits (2, a reserved bit in profile 3),
// show_existing_frame, frame_type (0: key).
picture_class classify_vp9(const uint8_t *p, size_t len)
{
    if (len < 1 || (p[0] >> 6) != 2)
        return picture_class::none;
    unsigned bit = 2;
    const unsigned profile = ((p[0] >> 5) & 1) | (((p[0] >> 4) & 1) << 1);
    bit += 2 + (profile == 3 ? 1 : 0);
    auto get = [&](unsigned b) { return (p[b / 8] >> (7 - b % 8)) & 1; };
    // The two flags sit in bits 4 and 5, or 5 and 6 in profile 3. 0x82 has both clear and is
    // intra, 0x86 sets the second and is inter, 0x88 sets show_existing_frame and gives none.
    if (bit + 2 > 8 * len || get(bit))
        return picture_class::none;
    return get(bit + 1) ? picture_class::inter : picture_class::intra;
}

// leb128 of at most eight bytes; 0 when it runs past the end.
size_t leb128(const uint8_t *p, size_t len, uint64_t &v)
{
    v = 0;
    for (size_t i = 0; i < 8 && i < len; ++i) {
        // Seven bits per byte, lowest group first: 0x96 0x01 gives 22 + 128 = 150 and a return of
        // 2.
        v |= static_cast<uint64_t>(p[i] & 0x7f) << (7 * i);
        if (!(p[i] & 0x80))
            return i + 1;
    }
    return 0;
}

// The temporal unit's OBUs (each with its size field, as received); the first frame header or frame
// OBU decides: show_existing_frame and frame_type 0 (KEY_FRAME) is intra. A sequence with reduced
// still-picture headers has only key frames.
picture_class classify_av1(const uint8_t *p, size_t len)
{
    bool reduced_still = false;
    for (size_t at = 0; at < len;) {
        const uint8_t h = p[at];
        const size_t header = (h & 0x04) ? 2 : 1;
        // Without a size field the next OBU can't be located, so parsing stops; the second test
        // leaves at least one byte for the size.
        if (!(h & 0x02) || header >= len - at)
            return picture_class::none;
        uint64_t size = 0;
        const size_t n = leb128(p + at + header, len - at - header, size);
        if (!n || size > len - at - header - n)
            return picture_class::none;
        const uint8_t *payload = p + at + header + n;
        const unsigned type = (h >> 3) & 0x0f;
        if (type == 1 && size > 0)
            reduced_still = (payload[0] & 0x08) != 0;
        if (type == 3 || type == 6) {
            // Such a frame header carries neither show_existing_frame nor frame_type, so this must
            // come before the payload bits are read.
            if (reduced_still)
                return picture_class::intra;
            if (size == 0 || (payload[0] & 0x80))
                return picture_class::none;
            return (payload[0] & 0x60) == 0 ? picture_class::intra : picture_class::inter;
        }
        at += header + n + size;
    }
    return picture_class::none;
}

} // namespace

bool read_ivf_frames(const char *mem, size_t len, ivf_frames &out)
{
    if (!mem || len < 32 || std::memcmp(mem, "DKIF", 4) != 0)
        return false;
    size_t at = static_cast<uint8_t>(mem[6]) | static_cast<size_t>(static_cast<uint8_t>(mem[7])) << 8;
    while (at < len) {
        if (len - at < IVF_FRAME_HEADER)
            return false;
        const size_t size = read_le32(mem + at);
        at += IVF_FRAME_HEADER;
        if (size > len - at)
            return false;
        // Offsets point past the frame header. Entries are appended, and those found before a bad
        // frame stay in out when false is returned.
        out.offsets.push_back(at);
        out.sizes.push_back(size);
        at += size;
    }
    return !out.sizes.empty();
}

bool is_ivf_format(stream_format format)
{
    return format == stream_format::vp9 || format == stream_format::av1;
}

picture_class classify_frame(stream_format format, const uint8_t *payload, size_t len)
{
    if (!payload)
        return picture_class::none;
    switch (format) {
    case stream_format::vp9:
        return classify_vp9(payload, len);
    case stream_format::av1:
        return classify_av1(payload, len);
    default:
        return classify_picture(payload, len, format == stream_format::h266, format == stream_format::atlas);
    }
}
