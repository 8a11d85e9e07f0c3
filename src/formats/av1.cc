// SPDX-License-Identifier: BSD-2-Clause
#include "formats/av1.hh"

#include "byte_order.hh"
#include "debug.hh"
#include "packet_record.hh"

#include <algorithm>
#include <cstring>
#include <new>

namespace quorix {
namespace formats {

namespace {

/*
 * The aggregation header (section 4.4):
 *   0 1 2 3 4 5 6 7
 *  +-+-+-+-+-+-+-+-+
 *  |Z|Y| W |N|-|-|-|
 *  +-+-+-+-+-+-+-+-+
 * Z: the first element continues an OBU of the packet before; Y: the last one goes on in the next;
 * W: the element count, the last without a length field (0: any count, each with one); N: the
 * packet begins a coded video sequence.
 */
constexpr uint8_t Z_BIT = 0x80, Y_BIT = 0x40, N_BIT = 0x08;
constexpr unsigned W_SHIFT = 4;

// OBU header (AV1 section 5.3.2): forbidden bit, type (4), extension flag, has_size_field, reserved.
constexpr uint8_t OBU_EXTENSION = 0x04, OBU_HAS_SIZE = 0x02;
constexpr uint8_t TEMPORAL_DELIMITER[] = {AV1_OBU_TEMPORAL_DELIMITER << 3 | OBU_HAS_SIZE, 0};

size_t leb128_size(uint32_t value)
{
    size_t n = 1;
    for (; value >= 0x80; value >>= 7)
        ++n;
    return n;
}

uint8_t obu_type(uint8_t header)
{
    return static_cast<uint8_t>((header >> 3) & 0x0f);
}

// One OBU element of a packet.
struct element_view {
    const uint8_t *data;
    size_t len;
};

// Walks the elements of one packet payload (after the aggregation header); refuses lengths past
// the packet, empty elements and fewer elements than W promises.
class element_reader {
public:
    element_reader(const uint8_t *payload, size_t len)
        : p_(payload + 1), end_(payload + len), count_((payload[0] >> W_SHIFT) & 0x03)
    {
    }
    // False at the end; *bad says whether the end is a malformed packet.
    bool next(element_view *e, bool *bad)
    {
        *bad = false;
        if (p_ == end_)
            return (*bad = count_ != 0 && index_ < count_, false);
        if (count_ != 0 && index_ >= count_)
            return (*bad = true, false);
        size_t len = static_cast<size_t>(end_ - p_);
        if (count_ == 0 || index_ + 1 < count_) {
            uint32_t value = 0;
            const size_t n = read_leb128(p_, len, &value);
            if (!n || value > len - n)
                return (*bad = true, false);
            p_ += n;
            len = value;
        }
        if (len == 0)
            return (*bad = true, false);
        *e = {p_, len};
        p_ += len;
        ++index_;
        return true;
    }

private:
    const uint8_t *p_, *end_;
    unsigned count_, index_ = 0;
};

// Whether the first frame of a temporal unit is a key frame: its frame header's show_existing_frame
// and frame_type (AV1 section 5.9.2), or every frame when the sequence has reduced still-picture
// headers.
bool key_frame_header(const uint8_t *payload, size_t len, bool reduced_still_picture)
{
    if (reduced_still_picture)
        return true;
    return len > 0 && (payload[0] & 0x80) == 0 && (payload[0] & 0x60) == 0;
}

} // namespace

size_t read_leb128(const uint8_t *p, size_t len, uint32_t *value)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8 && i < len; ++i) {
        v |= static_cast<uint64_t>(p[i] & 0x7f) << (7 * i);
        if (!(p[i] & 0x80)) {
            if (v > UINT32_MAX)
                return 0;
            *value = static_cast<uint32_t>(v);
            return i + 1;
        }
    }
    return 0;
}

size_t write_leb128(uint32_t value, uint8_t *out)
{
    size_t n = 0;
    do {
        uint8_t b = value & 0x7f;
        value >>= 7;
        out[n++] = static_cast<uint8_t>(b | (value ? 0x80 : 0));
    } while (value);
    return n;
}

av1::av1(std::shared_ptr<datagram_sender> sender, std::shared_ptr<rtp> rtp_ctx, int rce_flags)
    : framed_video(std::move(sender), std::move(rtp_ctx), rce_flags)
{
    // A packet with Z = 0 may begin a unit or an OBU inside one: at the stream's start only N tells.
    minfo_.first_packet_starts = false;
    // The join needs each packet's own bytes to find its elements.
    minfo_.in_place = false;
    minfo_.hooks.join = &av1::join_unit;
    minfo_.hooks.whole = &av1::whole_unit;
}

void av1::begin_frame(const uint8_t *data, size_t len)
{
    (void)data;
    (void)len;
}

size_t av1::write_descriptor(piece_position pos, uint8_t *out)
{
    (void)pos;
    (void)out;
    return 0;
}

// Each packet is checked whole before it is held, so the joined unit only has to be put together.
bool av1::read_descriptor(uint8_t *payload, size_t len, packet_view &view)
{
    if (len < 2)
        return refuse("AV1 packet without elements", len);
    element_reader reader(payload, len);
    element_view e{};
    bool bad = false;
    while (reader.next(&e, &bad)) {
    }
    if (bad)
        return refuse("AV1 elements do not match their lengths or W", len);
    view.data = payload;
    view.len = len;
    const uint8_t h = payload[0];
    view.start = (h & N_BIT) ? frame_start::yes : (h & Z_BIT) ? frame_start::no : frame_start::unknown;
    view.key = (h & N_BIT) != 0;
    return true;
}

namespace {

// One packet of a unit being joined.
struct packet_bytes {
    const uint8_t *data;
    size_t len;
};

// Visits every element of the unit's packets in order: f(element, continues, continued).
template <typename Packets, typename F> bool for_each_element(const Packets &packets, F &&f)
{
    return packets([&](const packet_bytes &p) {
        element_reader reader(p.data, p.len);
        const uint8_t h = p.data[0];
        element_view e{};
        bool bad = false;
        for (bool first = true; reader.next(&e, &bad); first = false) {
            const bool last = e.data + e.len == p.data + p.len;
            if (!f(e, first && (h & Z_BIT), last && (h & Y_BIT)))
                return false;
        }
        return !bad;
    });
}

} // namespace

/*
 * First pass: each OBU's header (in its first fragment, with its size field if it has one), its
 * length over all its fragments, whether it is kept; returns the rewritten unit's exact size, 0 when
 * the elements do not form a unit. Second pass: each kept OBU with its size field and its
 * fragments' bytes, written once into a block of that size.
 */
template <typename Packets> size_t av1::lay_out_unit(const Packets &packets)
{
    obus_.clear();
    bool open = false;
    const bool consistent = for_each_element(packets, [&](const element_view &e, bool cont, bool more) {
        if (cont != open)
            return false;
        open = more;
        if (!cont) {
            if (obus_.size() == AV1_MAX_OBUS_PER_UNIT)
                return false;
            try {
                obus_.push_back({});
            } catch (const std::bad_alloc &) {
                return false;
            }
            obu_layout &o = obus_.back();
            const uint8_t h = e.data[0];
            o.header_len = (h & OBU_EXTENSION) ? 2 : 1;
            if ((h & 0x80) || e.len < o.header_len)
                return false;
            o.skip = o.header_len;
            if (h & OBU_HAS_SIZE) {
                uint32_t size = 0;
                const size_t n = read_leb128(e.data + o.header_len, e.len - o.header_len, &size);
                if (!n)
                    return false;
                o.skip += n;
                o.declared = size;
            }
            o.has_size = (h & OBU_HAS_SIZE) != 0;
            const uint8_t type = obu_type(h);
            o.keep = type != AV1_OBU_TEMPORAL_DELIMITER && type != AV1_OBU_TILE_LIST;
            o.header[0] = static_cast<uint8_t>(h | OBU_HAS_SIZE);
            o.header[1] = o.header_len == 2 ? e.data[1] : 0;
        }
        obus_.back().bytes += e.len;
        return true;
    });
    if (!consistent || open || obus_.empty())
        return 0;

    size_t size = sizeof(TEMPORAL_DELIMITER);
    for (obu_layout &o : obus_) {
        o.payload = o.bytes - o.skip;
        if (o.has_size && o.declared != o.payload)
            return 0;
        size += o.keep ? o.header_len + leb128_size(static_cast<uint32_t>(o.payload)) + o.payload : 0;
    }
    return size;
}

template <typename Packets> void av1::write_unit(const Packets &packets, uint8_t *out)
{
    // Headers byte by byte: a call to copy one or two bytes costs more than the bytes.
    out[0] = TEMPORAL_DELIMITER[0];
    out[1] = TEMPORAL_DELIMITER[1];
    size_t w = sizeof(TEMPORAL_DELIMITER), index = 0;
    (void)for_each_element(packets, [&](const element_view &e, bool cont, bool) {
        const obu_layout &o = obus_[cont ? index - 1 : index++];
        if (!o.keep)
            return true;
        size_t from = 0;
        if (!cont) {
            out[w++] = o.header[0];
            if (o.header_len == 2)
                out[w++] = o.header[1];
            w += write_leb128(static_cast<uint32_t>(o.payload), out + w);
            from = o.skip;
        }
        std::memcpy(out + w, e.data + from, e.len - from);
        w += e.len - from;
        return true;
    });
}

uint8_t *av1::join_unit(void *owner, reassembly_window &w, reassembly_window::run r, size_t *len)
{
    auto *self = static_cast<av1 *>(owner);
    const auto packets = [&w, r](auto &&visit) {
        for (uint32_t e = r.first;; ++e) {
            const packet_slot &s = w.slot_of(e);
            if (!visit(packet_bytes{s.data, s.len}))
                return false;
            if (e == r.last)
                return true;
        }
    };
    const size_t size = self->lay_out_unit(packets);
    uint8_t *out = size ? new (std::nothrow) uint8_t[size] : nullptr;
    if (out) {
        self->write_unit(packets, out);
        *len = size;
    }
    for (uint32_t e = r.first;; ++e) {
        w.consume(w.slot_of(e));
        if (e == r.last)
            break;
    }
    if (!size)
        (void)self->refuse("malformed AV1 temporal unit", 0);
    return out;
}

// A unit of one packet is rewritten straight from the packet into the frame handed out.
frame::rtp_frame *av1::whole_unit(void *owner, const frame::rtp_frame &pkt)
{
    auto *self = static_cast<av1 *>(owner);
    const packet_bytes one{pkt.payload, pkt.payload_len};
    const auto packets = [one](auto &&visit) { return visit(one); };
    const size_t size = self->lay_out_unit(packets);
    if (!size) {
        (void)self->refuse("malformed AV1 temporal unit", pkt.payload_len);
        return nullptr;
    }
    frame::rtp_frame *f = frame_like_packet(pkt, size);
    if (f)
        self->write_unit(packets, f->payload);
    return f;
}

/*
 * A pushed unit: OBUs one after another, each with its size field except perhaps the last
 * (AV1 section 5.2). Temporal delimiters and tile lists are not sent (section 5 of the payload
 * format); the others go without their size fields, their lengths carried by the elements.
 */
bool av1::split_unit(const uint8_t *data, size_t len, bool *new_sequence)
{
    elements_.clear();
    bool sequence_header = false, reduced_still = false, seen_frame = false, key = false;
    for (size_t at = 0; at < len;) {
        const uint8_t h = data[at];
        const size_t header_len = (h & OBU_EXTENSION) ? 2 : 1;
        if ((h & 0x80) || header_len > len - at)
            return false;
        size_t payload_at = at + header_len;
        size_t payload_len = len - payload_at;
        if (h & OBU_HAS_SIZE) {
            uint32_t size = 0;
            const size_t n = read_leb128(data + payload_at, len - payload_at, &size);
            if (!n || size > len - payload_at - n)
                return false;
            payload_at += n;
            payload_len = size;
        }
        const uint8_t type = obu_type(h);
        const uint8_t *payload = data + payload_at;
        if (type == AV1_OBU_SEQUENCE_HEADER) {
            sequence_header = true;
            reduced_still = payload_len > 0 && (payload[0] & 0x08);
        } else if ((type == AV1_OBU_FRAME_HEADER || type == AV1_OBU_FRAME) && !seen_frame) {
            seen_frame = true;
            key = key_frame_header(payload, payload_len, reduced_still);
        }
        if (type != AV1_OBU_TEMPORAL_DELIMITER && type != AV1_OBU_TILE_LIST) {
            element e{{static_cast<uint8_t>(h & ~OBU_HAS_SIZE), header_len == 2 ? data[at + 1] : uint8_t(0)},
                      static_cast<uint8_t>(header_len),
                      payload,
                      payload_len};
            try {
                elements_.push_back(e);
            } catch (const std::bad_alloc &) {
                return false;
            }
        }
        at = payload_at + payload_len;
    }
    *new_sequence = sequence_header && key;
    return !elements_.empty();
}

rtp_error_t av1::push_media_frame(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *data, size_t data_len, int rtp_flags,
                                  uint32_t ssrc, const frame_times &times)
{
    (void)rtp_flags;
    bool new_sequence = false;
    if (!split_unit(data, data_len, &new_sequence)) {
        LOG_ERROR("A %zu-byte push is not an AV1 temporal unit of OBUs with size fields", data_len);
        return RTP_INVALID_VALUE;
    }
    rtp_error_t ret = fqueue_->init_transaction(data, false, times);
    if (ret != RTP_OK)
        return ret;
    ret = send_elements(addr, addr6, ssrc, new_sequence);
    if (ret != RTP_OK)
        (void)fqueue_->deinit_transaction();
    return ret;
}

/*
 * Packets are filled in order: each element with a leb128 length (W = 0), an element cut where the
 * packet is full and carried on in the next (Y, then Z). A packet of one element leaves its length
 * out (W = 1).
 */
rtp_error_t av1::send_elements(sockaddr_in &addr, sockaddr_in6 &addr6, uint32_t ssrc, bool new_sequence)
{
    const size_t payload_size = rtp_ctx_->get_payload_size();
    constexpr size_t LEB_MAX = 5;
    if (payload_size < 1 + LEB_MAX + 2) {
        LOG_ERROR("Payload size %zu leaves no room for AV1 elements", payload_size);
        return RTP_INVALID_VALUE;
    }
    const size_t room = payload_size - 1;
    size_t total = 0;
    for (const element &e : elements_)
        total += e.size();
    const size_t packets = elements_.size() + total / (room - LEB_MAX) + 1;
    try {
        if (scratch_.size() < (packets + elements_.size()) * (1 + LEB_MAX))
            scratch_.resize((packets + elements_.size()) * (1 + LEB_MAX));
    } catch (const std::bad_alloc &) {
        return RTP_MEMORY_ERROR;
    }

    buf_vec *buffers = fqueue_->get_buffer_vector();
    uint8_t *s = scratch_.data();
    size_t index = 0, done = 0; // the element and how much of it is sent
    bool continues = false;
    while (index < elements_.size()) {
        uint8_t *aggregation = s++;
        buffers->clear();
        buffers->emplace_back(1, aggregation);
        size_t left = room, count = 0;
        size_t first_length_entry = 0;
        while (index < elements_.size() && left > LEB_MAX && count < AV1_MAX_ELEMENTS_PER_PACKET) {
            const element &e = elements_[index];
            uint8_t leb[LEB_MAX];
            const size_t piece = std::min(e.size() - done, left - write_leb128(static_cast<uint32_t>(left), leb));
            // An OBU header is never cut: a receiver finds it whole in the OBU's first fragment.
            if (done == 0 && piece < e.size() && piece <= e.header_len)
                break;
            const size_t n = write_leb128(static_cast<uint32_t>(piece), s);
            if (!count)
                first_length_entry = buffers->size();
            buffers->emplace_back(n, s);
            s += n;
            if (done < e.header_len) {
                const size_t h = std::min(piece, e.header_len - done);
                buffers->emplace_back(h, const_cast<uint8_t *>(e.header + done));
                if (piece > h)
                    buffers->emplace_back(piece - h, const_cast<uint8_t *>(e.payload));
            } else {
                buffers->emplace_back(piece, const_cast<uint8_t *>(e.payload + (done - e.header_len)));
            }
            left -= n + piece;
            ++count;
            done += piece;
            if (done == e.size()) {
                ++index;
                done = 0;
            }
        }
        const bool more = done != 0;
        if (count == 1)
            buffers->erase(buffers->begin() + static_cast<std::ptrdiff_t>(first_length_entry));
        *aggregation =
            static_cast<uint8_t>((continues ? Z_BIT : 0) | (more ? Y_BIT : 0) | ((count == 1 ? 1u : 0u) << W_SHIFT) |
                                 (new_sequence && aggregation == scratch_.data() ? N_BIT : 0));
        continues = more;
        rtp_error_t ret = fqueue_->enqueue_message(*buffers);
        if (ret != RTP_OK)
            return ret;
    }
    return fqueue_->flush_queue(addr, addr6, ssrc, true);
}

} // namespace formats
} // namespace quorix
