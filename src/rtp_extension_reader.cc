// SPDX-License-Identifier: BSD-2-Clause
// Reading a received header extension block into the built-ins' values and the application's
// elements. A malformed block is dropped whole: one counted, rate-limited line, nothing read
// outside it.
//
//    0                   1                   2                   3
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |       profile                 |   length (32-bit words)       |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |  length * 4 bytes of elements and padding                     |

#include "byte_order.hh"
#include "debug.hh"
#include "rtp_extensions.hh"

namespace quorix::hdrext {

// Both read overloads funnel into read_data, which walks the elements and sorts them by the kind
// the registry gives their ID: built-ins become decoded values, application elements are listed as
// they stand. Every failure leaves through drop, which empties the result and returns
// RTP_INVALID_VALUE. delivered_elements then flattens a good result into the caller's array.
// Elements point into the datagram, so a result must not outlive it.
void ext_received::clear()
{
    has_transport_seq = has_abs_send_time = has_ntp_64 = false;
    transport_seq = 0;
    abs_send_time = 0;
    ntp_64 = 0;
    offsets = {};
    ntp_64_element = {};
    app.clear();
}

ext_reader::ext_reader(const ext_registry &registry) : registry_(registry) {}

rtp_error_t ext_reader::read(const frame::ext_header &ext, ext_received &out)
{
    if (ext.len % 4 != 0 || (ext.len && !ext.data))
        return drop(out, "a length that is no whole number of words", ext.len);
    // The length doubles as the available size, since this header was already parsed and checked
    // against its packet.
    return read_data(ext.type, ext.data, ext.len, ext.len, out);
}

rtp_error_t ext_reader::read(const uint8_t *block, size_t available, ext_received &out)
{
    if (available < BLOCK_HEADER_SIZE)
        return drop(out, "no room for the block header", available);
    // The length field leaves out the block header: a value of 2 means 8 bytes of data after it.
    const size_t size = static_cast<size_t>(read_u16_be(block + 2)) * 4;
    return read_data(read_u16_be(block), block + BLOCK_HEADER_SIZE, size, available - BLOCK_HEADER_SIZE, out);
}

rtp_error_t ext_reader::read_data(uint16_t profile, const uint8_t *data, size_t size, size_t available,
                                  ext_received &out)
{
    out.clear();
    if (size > available)
        return drop(out, "a block longer than the packet", size);
    // Reserved once: after the first packet the list does not grow.
    out.app.reserve(registry_.entries().size());
    rtp_error_t ret = for_each_element(profile, data, size, [&](const ext_element &e) {
        const ext_entry *entry = registry_.find(e.id);
        // An ID nobody registered is skipped without failing the block.
        if (!entry)
            return;
        // Counted from the block's start, header included, so a found element never has offset 0;
        // restamp_extensions takes 0 as absent.
        const size_t offset = BLOCK_HEADER_SIZE + static_cast<size_t>(e.data - data);
        switch (entry->kind) {
        case ext_kind::transport_wide_seq:
            // A wrong length skips this element only; if the element is repeated, the last valid
            // one wins.
            if (e.len == 2) {
                out.has_transport_seq = true;
                out.transport_seq = read_u16_be(e.data);
                out.offsets.transport_seq = offset;
            }
            break;
        case ext_kind::abs_send_time:
            if (e.len == 3) {
                out.has_abs_send_time = true;
                // Bytes 12 34 56 (hex) give 0x1234 << 8 | 0x56 = 0x123456.
                out.abs_send_time = (static_cast<uint32_t>(read_u16_be(e.data)) << 8) | e.data[2];
                out.offsets.abs_send_time = offset;
            }
            break;
        case ext_kind::ntp_64:
            if (e.len == 8) {
                out.has_ntp_64 = true;
                // Kept raw as well, because delivered_elements passes this built-in on to the
                // application.
                out.ntp_64_element = e;
                out.ntp_64 = (static_cast<uint64_t>(read_u32_be(e.data)) << 32) | read_u32_be(e.data + 4);
            }
            break;
        case ext_kind::app_per_frame:
        case ext_kind::app_per_packet:
            out.app.push_back(e);
            break;
        }
    });
    if (ret != RTP_OK)
        return drop(out, "an element running past the block", size);
    return RTP_OK;
}

size_t delivered_elements(const ext_received &in, frame::rtp_ext_element *out, size_t capacity)
{
    size_t n = 0;
    auto put = [&](const ext_element &e) {
        if (n < capacity)
            out[n++] = {e.id, e.len, e.data};
    };
    bool ntp_pending = in.has_ntp_64;
    for (const ext_element &e : in.app) {
        // Comparing addresses puts the NTP element back in its wire position: application elements
        // at 1 and 14 with NTP at 5 come out as 1, 5, 14.
        if (ntp_pending && in.ntp_64_element.data < e.data) {
            put(in.ntp_64_element);
            ntp_pending = false;
        }
        put(e);
    }
    if (ntp_pending)
        put(in.ntp_64_element);
    // A full array alone is no overflow: three application elements plus NTP fill a capacity of 4
    // without a warning.
    if (n == capacity && in.app.size() + (in.has_ntp_64 ? 1 : 0) > capacity)
        LOG_WARN_LIMITED("A header extension block with more than %zu elements: the rest are not delivered", capacity);
    return n;
}

rtp_error_t ext_reader::drop(ext_received &out, const char *why, size_t size)
{
    // The read overloads can fail before read_data clears anything, so a reused result would
    // otherwise keep the previous packet's values.
    out.clear();
    malformed_.fetch_add(1, std::memory_order_relaxed);
    LOG_WARN_LIMITED("Dropping a header extension block of %zu bytes with %s", size, why);
    return RTP_INVALID_VALUE;
}

} // namespace quorix::hdrext
