// SPDX-License-Identifier: BSD-2-Clause
// RTP fixed header, CSRC list, header extension and padding of one received datagram.

#include "packet_record.hh"
#include "rtp.hh"

#include <quorix/frame.hh>

#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2048)
        return 0;
    static quorix::rtp parser(RTP_FORMAT_GENERIC, std::make_shared<std::atomic<uint32_t>>(1), false);

    // Exact-size copy: reads past the datagram are then reported.
    std::unique_ptr<uint8_t[]> dgram(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(dgram.get(), data, size);

    quorix::packet_record rec;
    quorix::frame::rtp_frame *f = nullptr;
    rtp_error_t ret = parser.packet_handler(&rec, 0, dgram.get(), size, &f);
    if (f) {
        // What the parser claims must lie inside the datagram.
        if (ret != RTP_PKT_MODIFIED || f->payload_len + f->padding_len > size)
            __builtin_trap();
        if (f->payload_len &&
            std::memcmp(f->payload, dgram.get() + size - f->padding_len - f->payload_len, f->payload_len) != 0)
            __builtin_trap();
        if (!rec.is(f))
            __builtin_trap();
    }
    return 0;
}
