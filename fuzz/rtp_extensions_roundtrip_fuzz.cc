// SPDX-License-Identifier: BSD-2-Clause
// Header extension writing then reading. Input: byte 0 picks the registration (bit 0: transport-wide
// number, bit 1: abs-send-time, bit 2: ntp-64, bit 3: first packet of a frame, bits 4-7: appbits);
// byte 1 the application element's ID (1-255, per frame when odd), byte 2 its length; then 18 bytes
// of values (transport-wide number, send time, sampling time) and the application's bytes.
// Invariants: the block has the size block_size reported, in whole words, in the one-byte form
// exactly when every element fits it, and reads back to the values written.

#include "rtp_extensions.hh"

#include <cstring>
#include <memory>

using namespace quorix::hdrext;

namespace {

uint64_t u64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 21 || size > 21 + 255)
        return 0;
    const uint8_t pick = data[0];
    const uint8_t app_id = data[1];
    const size_t app_len = data[2];
    ext_registry reg;
    reg.set_appbits(pick >> 4);
    if (pick & 1)
        reg.add_builtin(3, ext_form::one_byte, URI_TRANSPORT_WIDE_CC);
    if (pick & 2)
        reg.add_builtin(2, ext_form::one_byte, URI_ABS_SEND_TIME);
    if (pick & 4)
        reg.add_builtin(1, ext_form::one_byte, URI_NTP_64);
    const bool app_one_byte = fits_one_byte(app_id, app_len);
    const bool app_registered =
        reg.add_app(app_id, app_one_byte ? ext_form::one_byte : ext_form::two_byte, "urn:x:app", app_len,
                    app_id & 1 ? ext_kind::app_per_frame : ext_kind::app_per_packet) == RTP_OK;

    ext_packet_values v;
    v.first_in_frame = pick & 8;
    v.transport_seq = static_cast<uint16_t>(data[3] << 8 | data[4]);
    v.send_time_ntp = u64(data + 5);
    v.sampling_ntp = u64(data + 13);
    const ext_app_bytes app = {app_id, data + 21, size - 21};
    v.app = &app;
    v.app_count = app_registered ? 1 : 0;

    ext_writer writer(reg);
    size_t expected = 0;
    if (writer.block_size(v, &expected) != RTP_OK)
        return 0; // application bytes of another length than registered
    std::unique_ptr<uint8_t[]> block(new uint8_t[expected ? expected : 1]);
    size_t written = 0;
    if (writer.write(v, block.get(), expected, &written) != RTP_OK || written != expected || written % 4 != 0)
        __builtin_trap();
    if (written == 0)
        return 0;
    const bool app_on = app_registered && (v.first_in_frame || !(app_id & 1));
    const bool one_byte = !app_on || app_one_byte;
    if ((block[0] == 0xBE) != one_byte)
        __builtin_trap();

    ext_reader reader(reg);
    ext_received got;
    if (reader.read(block.get(), written, got) != RTP_OK)
        __builtin_trap();
    const bool ntp_on = (pick & 4) && v.first_in_frame && v.sampling_ntp;
    if (got.has_transport_seq != bool(pick & 1) || (got.has_transport_seq && got.transport_seq != v.transport_seq) ||
        got.has_abs_send_time != bool(pick & 2) ||
        (got.has_abs_send_time && got.abs_send_time != abs_send_time_of(v.send_time_ntp)) || got.has_ntp_64 != ntp_on ||
        (ntp_on && got.ntp_64 != v.sampling_ntp) || got.app.size() != (app_on ? 1u : 0u))
        __builtin_trap();
    if (app_on && (got.app[0].len != app_len || std::memcmp(got.app[0].data, app.data, app_len) != 0))
        __builtin_trap();
    return 0;
}
