// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The parsed header extension elements a received frame owns (rtp_frame::ext_elements): one block
// of memory, the element records first and their bytes behind them, so that dealloc_frame releases
// both with one delete[]. A frame reassembled from several packets carries those of its first
// packet, kept by its reassembly unit while the other packets arrive.

#include <quorix/frame.hh>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorix {

// A block holding copies of count elements and their bytes; null when count is 0 or memory runs out.
frame::rtp_ext_element *copy_element_block(const frame::rtp_ext_element *from, size_t count);

class first_packet_elements {
public:
    // A packet of the frame, by its extended sequence number: its elements are kept when it is the
    // lowest numbered packet seen so far. The first packet of a frame arriving first costs one block;
    // later ones cost nothing.
    void offer(uint32_t ext, const frame::rtp_frame &pkt);
    // Hands the kept elements to the frame that begins at packet `first`; nothing when they are
    // another packet's.
    void give_to(uint32_t first, frame::rtp_frame &f);
    void reset();

private:
    std::unique_ptr<frame::rtp_ext_element[]> block_;
    size_t count_ = 0;
    uint32_t from_ = 0;
    bool seen_ = false; // a packet was offered, with elements or not
};

} // namespace quorix
