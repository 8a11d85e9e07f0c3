// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Shared by the fuzz targets: cutting one input into datagrams, and running a datagram through the
// RTP parser and a payload format the way the reception flow does.

#include "packet_record.hh"
#include "rtp.hh"

#include <quorix/frame.hh>
#include <quorix/util.hh>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace quorix_fuzz {

// Each datagram gets an allocation of its exact size, so an over-read past its end is reported.
struct datagram {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
};

// Input layout: [16-bit big-endian length][that many bytes]..., a length past the end takes the rest.
inline std::vector<datagram> split_datagrams(const uint8_t *in, size_t size)
{
    std::vector<datagram> out;
    size_t pos = 0;
    while (size - pos >= 2) {
        size_t len = static_cast<size_t>(in[pos]) << 8 | in[pos + 1];
        pos += 2;
        if (len > size - pos)
            len = size - pos;
        datagram d;
        d.data.reset(new uint8_t[len ? len : 1]);
        if (len)
            std::memcpy(d.data.get(), in + pos, len);
        d.size = len;
        out.push_back(std::move(d));
        pos += len;
    }
    return out;
}

// Parses one datagram and hands the frame to `format`; every completed frame goes to `deliver`,
// which takes ownership. The datagram is released by the caller right after, as a ring slot would be
// reused, so a frame that kept pointing into it is caught.
template <typename Format, typename Deliver>
void receive(quorix::rtp &parser, Format &format, int flags, datagram &d, Deliver deliver)
{
    quorix::packet_record rec;
    quorix::frame::rtp_frame *f = nullptr;
    rtp_error_t ret = parser.packet_handler(&rec, flags, d.data.get(), d.size, &f);
    if (ret != RTP_PKT_MODIFIED || !f)
        return;
    ret = format.packet_handler(nullptr, flags, d.data.get(), d.size, &f);
    if (ret == RTP_PKT_READY && f) {
        // As the reception flow does with a packet delivered as it is.
        deliver(rec.is(f) ? quorix::frame_from_packet(*f) : f);
        f = nullptr;
    } else if (ret == RTP_MULTIPLE_PKTS_READY) {
        quorix::frame::rtp_frame *q = nullptr;
        while (format.frame_getter(&q) == RTP_PKT_READY && q) {
            deliver(q);
            q = nullptr;
        }
    }
    if (f && !rec.is(f))
        quorix::frame::dealloc_frame(f);
}

} // namespace quorix_fuzz
