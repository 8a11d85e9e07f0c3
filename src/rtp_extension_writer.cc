// SPDX-License-Identifier: BSD-2-Clause
// Writing a packet's header extension block (RFC 8285 4): the one-byte form when every element on
// the packet fits it, else the two-byte form; zero padding to 32 bits; no block without elements.
//
//    0                   1                   2                   3
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |  0xBEDE or 0x100 + appbits    |   length (32-bit words)       |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |  elements ...                                 |  0 padding    |

#include "byte_order.hh"
#include "debug.hh"
#include "rtp_extensions.hh"

#include <cstring>

namespace quorix::hdrext {

namespace {

// The application's bytes for entry e, or null when it gave none.
const ext_app_bytes *app_bytes_for(const ext_packet_values &v, const ext_entry &e)
{
    for (size_t i = 0; i < v.app_count; ++i) {
        if (v.app[i].id == e.id)
            return &v.app[i];
    }
    return nullptr;
}

// Application kinds pass only with a non-null app, which write_data relies on when it copies from
// it.
bool on_packet(const ext_packet_values &v, const ext_entry &e, const ext_app_bytes *app)
{
    switch (e.kind) {
    case ext_kind::transport_wide_seq:
    case ext_kind::abs_send_time:
        return true;
    case ext_kind::ntp_64:
        return v.first_in_frame && v.sampling_ntp != 0;
    case ext_kind::app_per_frame:
        return v.first_in_frame && app;
    case ext_kind::app_per_packet:
        return app;
    }
    return false;
}

// Calls f(entry, app bytes or null) for each element that goes on this packet.
template <typename F> rtp_error_t for_each_present(const ext_registry &registry, const ext_packet_values &v, F &&f)
{
    for (const ext_entry &e : registry.entries()) {
        const ext_app_bytes *app = app_bytes_for(v, e);
        // Tested before on_packet, so per-frame bytes of a wrong length refuse even a packet that
        // would not carry them. Elements earlier in the registry have already gone to f by then.
        if (app && app->len != e.length) {
            LOG_ERROR_LIMITED("Header extension %u takes %u bytes, got %zu", e.id, e.length, app->len);
            return RTP_INVALID_VALUE;
        }
        if (on_packet(v, e, app))
            f(e, app);
    }
    return RTP_OK;
}

struct block_layout {
    // Starts true because write uses an untouched layout when it skips lay_out.
    bool one_byte = true;
    size_t elements = 0; ///< element bytes, headers included, before padding
    size_t size = 0;     ///< the whole block; 0 without elements
};

// A single element that needs two-byte headers switches the whole block, so the header cost is
// added only after the pass has seen them all.
rtp_error_t lay_out(const ext_registry &registry, const ext_packet_values &v, block_layout &out)
{
    size_t count = 0;
    size_t data = 0;
    rtp_error_t ret = for_each_present(registry, v, [&](const ext_entry &e, const ext_app_bytes *) {
        out.one_byte = out.one_byte && fits_one_byte(e.id, e.length);
        ++count;
        data += e.length;
    });
    if (ret != RTP_OK || count == 0)
        return ret;
    out.elements = data + count * (out.one_byte ? 1 : 2);
    // Rounds the elements up to whole words. Elements of 2 and 3 bytes take 5 + 2 = 7 in the
    // one-byte form, giving 4 + 8 = 12; in the two-byte form they take 9, giving 16.
    out.size = BLOCK_HEADER_SIZE + (out.elements + 3) / 4 * 4;
    return RTP_OK;
}

void write_u24_be(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}

// Writes without a bounds check; the caller has already made sure that e.length bytes fit at p.
void write_data(const ext_entry &e, const ext_app_bytes *app, const ext_packet_values &v, uint8_t *p)
{
    switch (e.kind) {
    case ext_kind::transport_wide_seq:
        write_u16_be(p, v.transport_seq);
        break;
    case ext_kind::abs_send_time:
        write_u24_be(p, abs_send_time_of(v.send_time_ntp));
        break;
    case ext_kind::ntp_64:
        write_u32_be(p, static_cast<uint32_t>(v.sampling_ntp >> 32));
        write_u32_be(p + 4, static_cast<uint32_t>(v.sampling_ntp));
        break;
    case ext_kind::app_per_frame:
    case ext_kind::app_per_packet:
        // A zero-length element may come with a null data pointer, which memcpy must not be given
        // even for zero bytes.
        if (e.length)
            std::memcpy(p, app->data, e.length);
        break;
    }
}

} // namespace

// On an error the layout's size is still 0, so *size is set to 0 as well.
rtp_error_t ext_writer::block_size(const ext_packet_values &values, size_t *size) const
{
    block_layout layout;
    rtp_error_t ret = lay_out(registry_, values, layout);
    *size = layout.size;
    return ret;
}

// The elements go in first and the block header last, once the size is known. A failed call can
// therefore leave part of a block in out, while *written stays 0 and the offsets stay cleared.
rtp_error_t ext_writer::write(const ext_packet_values &values, uint8_t *out, size_t capacity, size_t *written,
                              ext_stamp_offsets *offsets) const
{
    *written = 0;
    if (offsets)
        *offsets = {};
    // With only elements that fit the one-byte form registered, the form is known without a pass.
    block_layout layout;
    // The form must be settled before the first element header is written, so a registry with any
    // entry outside the one-byte form needs the extra pass.
    if (!registry_.all_fit_one_byte()) {
        if (rtp_error_t ret = lay_out(registry_, values, layout); ret != RTP_OK || layout.size == 0)
            return ret;
    }
    const size_t element_header = layout.one_byte ? 1 : 2;
    ext_stamp_offsets found;
    size_t at = BLOCK_HEADER_SIZE;
    bool room = true;
    rtp_error_t ret = for_each_present(registry_, values, [&](const ext_entry &e, const ext_app_bytes *app) {
        // Once an element does not fit, room stays false and no later, smaller one slips in. The
        // pass still runs on, so the remaining application lengths are checked too.
        room = room && at + element_header + e.length <= capacity;
        if (!room)
            return;
        if (layout.one_byte) {
            // ID 3 with 3 bytes gives 0x32.
            out[at++] = static_cast<uint8_t>((e.id << 4) | (e.length - 1));
        } else {
            out[at++] = e.id;
            out[at++] = e.length;
        }
        // Taken after the element header, so the offset points at the data and is at least 5; that
        // leaves 0 free to mean absent.
        if (e.kind == ext_kind::transport_wide_seq)
            found.transport_seq = at;
        if (e.kind == ext_kind::abs_send_time)
            found.abs_send_time = at;
        write_data(e, app, values, out + at);
        at += e.length;
    });
    // Without the room test, a first element that did not fit would look like a packet with no
    // elements and return RTP_OK.
    if (ret != RTP_OK || (room && at == BLOCK_HEADER_SIZE))
        return ret;
    const size_t size = (at + 3) / 4 * 4;
    // The padding must fit as well: elements ending at byte 11 need a capacity of 12.
    if (!room || size > capacity) {
        LOG_ERROR_LIMITED("Header extension block does not fit in %zu bytes", capacity);
        return RTP_INVALID_VALUE;
    }
    write_u16_be(out,
                 layout.one_byte ? ONE_BYTE_PROFILE : static_cast<uint16_t>(TWO_BYTE_PROFILE | registry_.appbits()));
    // The length field counts words after the block header, so a 12-byte block stores 2.
    write_u16_be(out + 2, static_cast<uint16_t>((size - BLOCK_HEADER_SIZE) / 4));
    // Leftover bytes in the buffer would be read as further elements; zeros are skipped by the
    // reader.
    while (at < size)
        out[at++] = 0;
    *written = size;
    if (offsets)
        *offsets = found;
    return RTP_OK;
}

// Overwrites only the data bytes of the two fields, so the block's size, IDs and padding stay as
// written. The offsets must belong to this very block, as nothing is checked here.
void stamp(uint8_t *block, const ext_stamp_offsets &offsets, uint16_t transport_seq, uint64_t send_time_ntp)
{
    if (offsets.transport_seq)
        write_u16_be(block + offsets.transport_seq, transport_seq);
    if (offsets.abs_send_time)
        write_u24_be(block + offsets.abs_send_time, abs_send_time_of(send_time_ntp));
}

} // namespace quorix::hdrext
