// SPDX-License-Identifier: BSD-2-Clause
#include "formats/vp9.hh"

#include "random.hh"

namespace quorix {
namespace formats {

namespace {

constexpr uint8_t I_BIT = 0x80, P_BIT = 0x40, L_BIT = 0x20, F_BIT = 0x10, B_BIT = 0x08, E_BIT = 0x04, V_BIT = 0x02;
constexpr uint8_t M_BIT = 0x80;
constexpr unsigned MAX_P_DIFF = 3;

// Bounds-checked cursor over one descriptor.
struct cursor {
    const uint8_t *p;
    size_t len, pos = 0;
    bool take(size_t n, const uint8_t **at)
    {
        if (n > len - pos)
            return false;
        *at = p + pos;
        pos += n;
        return true;
    }
};

/*
 * RFC 9628 section 4.2.1, the scalability structure:
 *       +-+-+-+-+-+-+-+-+
 * V:    | N_S |Y|G|-|-|-|
 *       +-+-+-+-+-+-+-+-+              -\
 * Y:    |     WIDTH     | (16 bits)      } N_S + 1 times
 *       |     HEIGHT    | (16 bits)      }
 *       +-+-+-+-+-+-+-+-+              -/
 * G:    |      N_G      |
 *       +-+-+-+-+-+-+-+-+              -\
 * N_G:  | TID |U| R |-|-|                } N_G times
 *       +-+-+-+-+-+-+-+-+     -\         }
 *       |    P_DIFF     |      } R times }
 *       +-+-+-+-+-+-+-+-+     -/       -/
 * Returns the spatial layer count, 0 when the structure runs past the packet.
 */
unsigned read_scalability_structure(cursor &c)
{
    const uint8_t *b = nullptr;
    if (!c.take(1, &b))
        return 0;
    const uint8_t head = b[0];
    const unsigned layers = (head >> 5) + 1u;
    if ((head & 0x10) && !c.take(size_t{4} * layers, &b))
        return 0;
    if (head & 0x08) {
        const uint8_t *g = nullptr;
        if (!c.take(1, &g))
            return 0;
        for (unsigned i = 0; i < g[0]; ++i) {
            const uint8_t *entry = nullptr;
            const uint8_t *diffs = nullptr;
            if (!c.take(1, &entry) || !c.take((entry[0] >> 2) & 0x03, &diffs))
                return 0;
        }
    }
    return layers;
}

// Minimal big-endian bit reader for the uncompressed header.
struct bit_reader {
    const uint8_t *p;
    size_t len, bit = 0;
    bool ok = true;
    unsigned get(unsigned n)
    {
        unsigned v = 0;
        for (; n; --n, ++bit) {
            if (bit / 8 >= len) {
                ok = false;
                return 0;
            }
            v = (v << 1) | ((p[bit / 8] >> (7 - bit % 8)) & 1u);
        }
        return v;
    }
};

} // namespace

vp9::vp9(std::shared_ptr<datagram_sender> sender, std::shared_ptr<rtp> rtp_ctx, int rce_flags)
    : framed_video(std::move(sender), std::move(rtp_ctx), rce_flags),
      picture_id_(static_cast<uint16_t>(random::generate_32() & 0x7fff))
{
}

/*
 * RFC 9628 section 4.2:
 *       +-+-+-+-+-+-+-+-+
 *       |I|P|L|F|B|E|V|Z| (required)
 *       +-+-+-+-+-+-+-+-+
 *  I:   |M| PICTURE ID  | M = 1: a second byte, 15 bits
 *       +-+-+-+-+-+-+-+-+
 *  L:   | TID |U| SID |D| layer indices
 *       +-+-+-+-+-+-+-+-+
 *       |   TL0PICIDX   | non-flexible mode (F = 0) only
 *       +-+-+-+-+-+-+-+-+               -\
 * P,F:  | P_DIFF      |N| up to 3 times   } flexible mode, inter-picture predicted
 *       +-+-+-+-+-+-+-+-+               -/
 *  V:   | SS ...        |
 * A picture begins at B = 1 in its lowest spatial layer; P = 0 there marks a key picture.
 */
bool vp9::read_descriptor(uint8_t *payload, size_t len, packet_view &view)
{
    cursor c{payload, len};
    const uint8_t *b = nullptr;
    if (!c.take(1, &b))
        return refuse("VP9 descriptor missing", len);
    const uint8_t flags = b[0];
    const uint8_t *id = nullptr;
    if ((flags & I_BIT) && (!c.take(1, &id) || ((id[0] & M_BIT) && !c.take(1, &id))))
        return refuse("VP9 picture ID past the packet", len);
    unsigned sid = 0;
    if (flags & L_BIT) {
        const uint8_t *layer = nullptr;
        if (!c.take(1, &layer) || (!(flags & F_BIT) && !c.take(1, &b)))
            return refuse("VP9 layer indices past the packet", len);
        sid = (layer[0] >> 1) & 0x07;
    }
    if ((flags & F_BIT) && (flags & P_BIT)) {
        unsigned diffs = 0;
        for (bool more = true; more; ++diffs) {
            if (diffs == MAX_P_DIFF || !c.take(1, &b))
                return refuse("VP9 reference list too long or past the packet", len);
            more = (b[0] & 0x01) != 0;
        }
    }
    if (flags & V_BIT) {
        const unsigned layers = read_scalability_structure(c);
        if (!layers)
            return refuse("VP9 scalability structure past the packet", len);
        spatial_layers_ = layers;
    }
    if (spatial_layers_ && sid >= spatial_layers_)
        return refuse("VP9 spatial layer beyond the scalability structure", len);
    if (c.pos >= len)
        return refuse("VP9 packet without payload", len);
    view.data = payload + c.pos;
    view.len = len - c.pos;
    const bool begins = (flags & B_BIT) && sid == 0;
    view.start = begins ? frame_start::yes : frame_start::no;
    view.key = begins && !(flags & P_BIT);
    return true;
}

/*
 * The uncompressed header's first fields (VP9 bitstream section 6.2): frame_marker (2),
 * profile_low_bit, profile_high_bit, a reserved zero in profile 3, show_existing_frame, frame_type
 * (0: key frame).
 */
bool vp9::is_key_frame(const uint8_t *data, size_t len)
{
    bit_reader r{data, len};
    if (r.get(2) != 2)
        return false;
    const unsigned profile = r.get(1) | (r.get(1) << 1);
    if (profile == 3)
        (void)r.get(1);
    if (r.get(1))
        return false;
    return r.get(1) == 0 && r.ok;
}

void vp9::begin_frame(const uint8_t *data, size_t len)
{
    picture_id_ = static_cast<uint16_t>((picture_id_ + 1) & 0x7fff);
    key_ = is_key_frame(data, len);
}

// Non-flexible mode without layer indices: one spatial and one temporal layer. A key picture's
// first packet carries a scalability structure of that one layer.
size_t vp9::write_descriptor(piece_position pos, uint8_t *out)
{
    const bool ss = key_ && pos.first;
    out[0] = static_cast<uint8_t>(I_BIT | (key_ ? 0 : P_BIT) | (pos.first ? B_BIT : 0) | (pos.last ? E_BIT : 0) |
                                  (ss ? V_BIT : 0));
    out[1] = static_cast<uint8_t>(M_BIT | (picture_id_ >> 8));
    out[2] = static_cast<uint8_t>(picture_id_);
    if (!ss)
        return 3;
    out[3] = 0; // N_S = 0 (one layer), no sizes, no picture groups
    return 4;
}

} // namespace formats
} // namespace quorix
