// SPDX-License-Identifier: BSD-2-Clause
#include "formats/vp8.hh"

#include "random.hh"

namespace quorix {
namespace formats {

namespace {

constexpr uint8_t X_BIT = 0x80, S_BIT = 0x10, PID_MASK = 0x07;
constexpr uint8_t I_BIT = 0x80, L_BIT = 0x40, T_BIT = 0x20, K_BIT = 0x10;
constexpr uint8_t M_BIT = 0x80;

} // namespace

vp8::vp8(std::shared_ptr<datagram_sender> sender, std::shared_ptr<rtp> rtp_ctx, int rce_flags)
    : framed_video(std::move(sender), std::move(rtp_ctx), rce_flags),
      picture_id_(static_cast<uint16_t>(random::generate_32() & 0x7fff))
{
}

/*
 * RFC 7741 section 4.2:
 *        0 1 2 3 4 5 6 7
 *       +-+-+-+-+-+-+-+-+
 *       |X|R|N|S|R| PID |  required
 *       +-+-+-+-+-+-+-+-+
 *  X:   |I|L|T|K| RSV   |  with X
 *       +-+-+-+-+-+-+-+-+
 *  I:   |M| PictureID   |  with I; M = 1: a second byte, 15 bits
 *       +-+-+-+-+-+-+-+-+
 *  L:   |   TL0PICIDX   |  with L
 *       +-+-+-+-+-+-+-+-+
 * T/K:  |TID|Y| KEYIDX  |  with T or K
 *       +-+-+-+-+-+-+-+-+
 * The payload follows; a frame begins where S = 1 and PID = 0, and there the payload header's
 * first byte ends in the P bit, 0 for a key frame (section 4.3).
 */
bool vp8::read_descriptor(uint8_t *payload, size_t len, packet_view &view)
{
    if (len < 1)
        return refuse("VP8 descriptor missing", len);
    size_t n = 1;
    const uint8_t first = payload[0];
    if (first & X_BIT) {
        if (len < 2)
            return refuse("VP8 extension byte missing", len);
        const uint8_t ext = payload[1];
        n = 2;
        if (ext & I_BIT)
            n += n < len && (payload[n] & M_BIT) ? 2 : 1;
        if (ext & L_BIT)
            ++n;
        if (ext & (T_BIT | K_BIT))
            ++n;
    }
    if (len <= n)
        return refuse("VP8 descriptor longer than the packet", len);
    view.data = payload + n;
    view.len = len - n;
    const bool begins = (first & S_BIT) && (first & PID_MASK) == 0;
    view.start = begins ? frame_start::yes : frame_start::no;
    view.key = begins && (view.data[0] & 0x01) == 0;
    return true;
}

void vp8::begin_frame(const uint8_t *data, size_t len)
{
    (void)data;
    (void)len;
    picture_id_ = static_cast<uint16_t>((picture_id_ + 1) & 0x7fff);
}

// X and a 15-bit picture ID on every packet; the whole frame as partition 0. N stays 0: the
// format does not know which frames others refer to.
size_t vp8::write_descriptor(piece_position pos, uint8_t *out)
{
    out[0] = static_cast<uint8_t>(X_BIT | (pos.first ? S_BIT : 0));
    out[1] = I_BIT;
    out[2] = static_cast<uint8_t>(M_BIT | (picture_id_ >> 8));
    out[3] = static_cast<uint8_t>(picture_id_);
    return 4;
}

} // namespace formats
} // namespace quorix
