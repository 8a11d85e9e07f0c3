// SPDX-License-Identifier: BSD-2-Clause
#include "ext_element_block.hh"

#include <cstring>
#include <new>

namespace quorix {

// Keeps the header extension elements of a frame's first packet until the frame is put together.
// offer() copies them into one allocation, give_to() moves that block to the frame, and reset()
// must run before another frame's packets are offered, since seen_ and from_ outlive the
// hand-over.
frame::rtp_ext_element *copy_element_block(const frame::rtp_ext_element *from, size_t count)
{
    if (!from || count == 0)
        return nullptr;
    size_t bytes = 0;
    for (size_t i = 0; i < count; ++i)
        bytes += from[i].len;
    // The data size is rounded up to whole records: with 16-byte records, 20 bytes of data add 2.
    const size_t records = count + (bytes + sizeof(frame::rtp_ext_element) - 1) / sizeof(frame::rtp_ext_element);
    auto *block = new (std::nothrow) frame::rtp_ext_element[records];
    if (!block)
        return nullptr;
    auto *data = reinterpret_cast<uint8_t *>(block + count);
    for (size_t i = 0; i < count; ++i) {
        block[i].id = from[i].id;
        block[i].len = from[i].len;
        block[i].data = data;
        if (from[i].len)
            std::memcpy(data, from[i].data, from[i].len);
        data += from[i].len;
    }
    return block;
}

void first_packet_elements::offer(uint32_t ext, const frame::rtp_frame &pkt)
{
    // Sequence numbers of one frame lie close together: the signed distance orders them across
    // the wrap of the extended numbers too.
    if (seen_ && static_cast<int32_t>(ext - from_) >= 0)
        return;
    seen_ = true;
    from_ = ext;
    // A lower numbered packet without elements still clears the block, so a later packet's
    // elements never pass for the first's.
    block_.reset(copy_element_block(pkt.ext_elements, pkt.ext_element_count));
    count_ = block_ ? pkt.ext_element_count : 0;
}

void first_packet_elements::give_to(uint32_t first, frame::rtp_frame &f)
{
    if (!block_ || from_ != first || f.ext_elements)
        return;
    f.ext_elements = block_.release();
    f.ext_element_count = count_;
    count_ = 0;
}

void first_packet_elements::reset()
{
    block_.reset();
    count_ = 0;
    seen_ = false;
}

} // namespace quorix
