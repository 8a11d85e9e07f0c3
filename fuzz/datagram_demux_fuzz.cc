// SPDX-License-Identifier: BSD-2-Clause
// The shared-port demultiplexer: every input gets one kind, the counted drops agree with
// it, and the record framing check reads only what arrived.

#include "dtls/demux.hh"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2048)
        return 0;
    quorix::demux_counters counters;
    const quorix::datagram_kind kind = quorix::demux_datagram(data, size, counters);
    if (kind != quorix::classify_datagram(data, size))
        std::abort();
    const bool dropped = kind == quorix::datagram_kind::stun || kind == quorix::datagram_kind::unknown;
    if ((counters.stun_dropped + counters.unknown_dropped == 1) != dropped)
        std::abort();
    // Records that add up are DTLS by their first byte.
    if (quorix::dtls_records_complete(data, size) && kind != quorix::datagram_kind::dtls)
        std::abort();
    return 0;
}
