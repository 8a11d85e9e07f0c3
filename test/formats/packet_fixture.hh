// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// A packet as the RTP parser leaves it for a format: a record borrowing a slot that holds exactly
// its payload, so AddressSanitizer sees any read past it, and nothing for the format to free.

#include "packet_record.hh"

#include <quorix/frame.hh>

#include <cstdint>
#include <vector>

namespace quorix_test {

struct borrowed_packet {
    quorix::packet_record record;
    std::vector<uint8_t> slot;

    quorix::frame::rtp_frame *set(const quorix::frame::rtp_header &header, const uint8_t *payload, size_t len)
    {
        slot = std::vector<uint8_t>(payload, payload + len);
        record.clear();
        record.frame.header = header;
        record.frame.payload = slot.data();
        record.frame.payload_len = len;
        return &record.frame;
    }
    // What a format left in the chain's frame, if it is one the caller now owns.
    quorix::frame::rtp_frame *owned(quorix::frame::rtp_frame *f) const { return record.is(f) ? nullptr : f; }
};

} // namespace quorix_test
