// SPDX-License-Identifier: BSD-2-Clause
// Header extension block reading: one block, its four-byte header included, as it follows the
// CSRCs in a packet (what is left of the input is the rest of the packet). Invariants: a block read
// gives only elements inside it; a dropped one is counted and gives nothing; the same block in
// rtp_frame's form reads the same.

#include "rtp_extensions.hh"

#include <cstring>
#include <memory>

using namespace quorix::hdrext;

namespace {

const ext_registry &registry()
{
    static const ext_registry r = [] {
        ext_registry reg;
        reg.add_builtin(3, ext_form::one_byte, URI_TRANSPORT_WIDE_CC);
        reg.add_builtin(2, ext_form::one_byte, URI_ABS_SEND_TIME);
        reg.add_builtin(1, ext_form::one_byte, URI_NTP_64);
        reg.add_app(4, ext_form::one_byte, "urn:x:four", 4, ext_kind::app_per_packet);
        reg.add_app(20, ext_form::two_byte, "urn:x:twenty", 0, ext_kind::app_per_frame);
        return reg;
    }();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2048)
        return 0;
    // Exact-size copy: reads past the packet are then reported.
    std::unique_ptr<uint8_t[]> packet(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(packet.get(), data, size);
    static ext_reader reader(registry());
    ext_received got;
    const uint64_t before = reader.malformed_blocks();
    const rtp_error_t ret = reader.read(packet.get(), size, got);
    if ((ret != RTP_OK) != (reader.malformed_blocks() == before + 1))
        __builtin_trap();
    if (ret != RTP_OK) {
        if (got.has_transport_seq || got.has_abs_send_time || got.has_ntp_64 || !got.app.empty())
            __builtin_trap();
        return 0;
    }
    const size_t block_end = 4 + (static_cast<size_t>(packet[2] << 8 | packet[3]) * 4);
    for (const ext_element &e : got.app)
        if (e.data < packet.get() + 4 || e.data + e.len > packet.get() + block_end)
            __builtin_trap();
    if (got.offsets.transport_seq + 2 > block_end || got.offsets.abs_send_time + 3 > block_end)
        __builtin_trap();

    // rtp_frame keeps the data behind the block header in a copy of its own.
    quorix::frame::ext_header ext;
    ext.type = static_cast<uint16_t>(packet[0] << 8 | packet[1]);
    ext.len = static_cast<uint16_t>(block_end - 4);
    std::unique_ptr<uint8_t[]> copy(new uint8_t[ext.len ? ext.len : 1]);
    std::memcpy(copy.get(), packet.get() + 4, ext.len);
    ext.data = copy.get();
    ext_received again;
    if (reader.read(ext, again) != RTP_OK || again.transport_seq != got.transport_seq ||
        again.abs_send_time != got.abs_send_time || again.ntp_64 != got.ntp_64 || again.app.size() != got.app.size())
        __builtin_trap();
    return 0;
}
