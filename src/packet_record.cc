// SPDX-License-Identifier: BSD-2-Clause
#include "packet_record.hh"
#include "ring_lending.hh"

#include "ext_element_block.hh"

#include <cstring>
#include <new>

namespace quorix {

namespace {

// Turns a packet of the reception chain into a heap frame that outlives the record. Both public
// functions allocate the frame, settle its payload, then copy the header and, through copy_extras,
// make deep copies of the CSRCs and the extension; the datagram is carried over as pointer and
// size only. When an allocation fails, the half-filled frame is released and the result is null.
bool copy_extras(const frame::rtp_frame &pkt, frame::rtp_frame &f)
{
    if (pkt.csrc && pkt.header.cc) {
        f.csrc = new (std::nothrow) uint32_t[pkt.header.cc];
        if (!f.csrc)
            return false;
        std::memcpy(f.csrc, pkt.csrc, sizeof(uint32_t) * pkt.header.cc);
    }
    if (pkt.ext) {
        f.ext = new (std::nothrow) frame::ext_header();
        if (!f.ext)
            return false;
        f.ext->type = pkt.ext->type;
        f.ext->len = pkt.ext->len;
        // A zero length still yields a non-null pointer, so null here means out of memory.
        f.ext->data = new (std::nothrow) uint8_t[pkt.ext->len];
        if (!f.ext->data)
            return false;
        if (pkt.ext->len)
            std::memcpy(f.ext->data, pkt.ext->data, pkt.ext->len);
        if (pkt.ext_element_count) {
            f.ext_elements = copy_element_block(pkt.ext_elements, pkt.ext_element_count);
            if (!f.ext_elements)
                return false;
            f.ext_element_count = pkt.ext_element_count;
        }
    }
    return true;
}

} // namespace

namespace {

// The packet's header, extension and datagram on a frame whose payload the caller sets.
bool copy_packet_fields(const frame::rtp_frame &pkt, frame::rtp_frame &f)
{
    f.header = pkt.header;
    f.padding_len = pkt.padding_len;
    f.dgram = pkt.dgram;
    f.dgram_size = pkt.dgram_size;
    return copy_extras(pkt, f);
}

} // namespace

frame::rtp_frame *frame_like_packet(const frame::rtp_frame &pkt, size_t payload_len)
{
    frame::rtp_frame *f = frame::alloc_rtp_frame(payload_len);
    if (f && !copy_packet_fields(pkt, *f)) {
        (void)frame::dealloc_frame(f);
        return nullptr;
    }
    return f;
}

frame::rtp_frame *frame_from_packet(const frame::rtp_frame &pkt, size_t front)
{
    frame::rtp_frame *f = frame::alloc_rtp_frame();
    if (!f)
        return nullptr;
    // An empty payload is never lent; the frame then owns a buffer of just the front bytes.
    const bool lent = pkt.payload_len > 0 && lend_scope::lend(pkt.payload, pkt.payload_len, front, &f->payload_lender);
    if (lent) {
        // With front 2 and a 100-byte payload, the frame begins 2 bytes earlier in the slot and is
        // 102 bytes long.
        f->payload = pkt.payload - front;
    } else {
        f->payload = new (std::nothrow) uint8_t[front + pkt.payload_len];
        if (!f->payload) {
            delete f;
            return nullptr;
        }
    }
    f->payload_len = front + pkt.payload_len;
    if (!copy_packet_fields(pkt, *f)) {
        (void)frame::dealloc_frame(f);
        return nullptr;
    }
    // Lent bytes are already in place.
    if (pkt.payload_len && !lent)
        std::memcpy(f->payload + front, pkt.payload, pkt.payload_len);
    return f;
}

} // namespace quorix
