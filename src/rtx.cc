// SPDX-License-Identifier: BSD-2-Clause
#include "rtx.hh"

#include "byte_order.hh"
#include "random.hh"

#include <cstring>

namespace quorix {
namespace rtx {
namespace {

constexpr uint8_t VERSION_2 = 0x80;
constexpr uint8_t PADDING_BIT = 0x20;
constexpr uint8_t EXTENSION_BIT = 0x10;
constexpr uint8_t CSRC_COUNT_MASK = 0x0F;
constexpr uint8_t MARKER_BIT = 0x80;

bool is_version_2(const uint8_t *p)
{
    return (p[0] & 0xC0) == VERSION_2;
}

// Fixed header, CSRCs and extension of an RTP datagram; 0 when they run past its end.
size_t header_length(const uint8_t *p, size_t len)
{
    size_t n = RTP_HEADER_SIZE + 4 * static_cast<size_t>(p[0] & CSRC_COUNT_MASK);
    if (n > len)
        return 0;
    if (p[0] & EXTENSION_BIT) {
        if (n + 4 > len)
            return 0;
        n += 4 + 4 * static_cast<size_t>(read_u16_be(p + n + 2));
        if (n > len)
            return 0;
    }
    return n;
}

} // namespace

/*
 * RFC 4588 section 4:
 *
 *  0                   1                   2                   3
 *  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
 * +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 * |V=2|P|X|  CC   |M|  RTX PT     |     RTX sequence number       |
 * +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 * |                 timestamp (the original's)                    |
 * +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 * |                          RTX SSRC                             |
 * +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 * |  CSRCs and extension of the original, if any                  |
 * +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 * |     original sequence number  |  original payload (and its    |
 * +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+  padding) ...                 |
 */
rtp_error_t build(const uint8_t *original, size_t len, const rtx_header &rtx, uint8_t *out, size_t out_cap,
                  size_t *out_len)
{
    if (!original || !out || !out_len || len < RTP_HEADER_SIZE || !is_version_2(original) || rtx.payload_type > 127)
        return RTP_INVALID_VALUE;
    size_t header = header_length(original, len);
    if (header == 0)
        return RTP_INVALID_VALUE;
    if (out_cap < len + OSN_SIZE)
        return RTP_MEMORY_ERROR;

    std::memcpy(out, original, header);
    out[1] = static_cast<uint8_t>((original[1] & MARKER_BIT) | rtx.payload_type);
    write_u16_be(out + 2, rtx.sequence);
    write_u32_be(out + 8, rtx.ssrc);
    std::memcpy(out + header, original + 2, OSN_SIZE);
    std::memcpy(out + header + OSN_SIZE, original + header, len - header);
    *out_len = len + OSN_SIZE;
    return RTP_OK;
}

rtp_error_t unwrap(uint8_t *packet, size_t size, uint32_t media_ssrc, uint8_t media_pt, uint8_t **original,
                   size_t *original_size)
{
    if (!packet || !original || !original_size || size < RTP_HEADER_SIZE + OSN_SIZE || !is_version_2(packet))
        return RTP_INVALID_VALUE;
    if (packet[0] & (PADDING_BIT | CSRC_COUNT_MASK))
        return RTP_INVALID_VALUE;
    const size_t header = header_length(packet, size);
    if (header == 0 || size - header < OSN_SIZE)
        return RTP_INVALID_VALUE;

    uint8_t osn[OSN_SIZE];
    std::memcpy(osn, packet + header, OSN_SIZE);
    std::memmove(packet + OSN_SIZE, packet, header);
    uint8_t *p = packet + OSN_SIZE;
    p[1] = static_cast<uint8_t>((p[1] & MARKER_BIT) | (media_pt & 0x7F));
    std::memcpy(p + 2, osn, OSN_SIZE);
    write_u32_be(p + 8, media_ssrc);
    *original = p;
    *original_size = size - OSN_SIZE;
    return RTP_OK;
}

// RFC 4588 section 4: the RTX stream's sequence numbers start at random, as any RTP stream's.
stream::stream(std::shared_ptr<std::atomic<uint32_t>> media_ssrc)
    : media_ssrc_(std::move(media_ssrc)), sequence_(static_cast<uint16_t>(random::generate_32()))
{
}

uint32_t stream::get_ssrc() const
{
    uint32_t ssrc = ssrc_;
    return ssrc ? ssrc : media_ssrc_->load() + DEFAULT_SSRC_OFFSET;
}

rtp_error_t stream::wrap(const uint8_t *original, size_t len, uint8_t *out, size_t out_cap, size_t *out_len)
{
    uint8_t pt = payload_type_;
    if (pt == 0)
        return RTP_INVALID_VALUE;
    rtp_error_t ret = build(original, len, rtx_header{pt, get_ssrc(), sequence_}, out, out_cap, out_len);
    // A packet that was not built takes no number: the RTX stream has no gaps of its own.
    if (ret == RTP_OK)
        ++sequence_;
    return ret;
}

} // namespace rtx
} // namespace quorix
