// SPDX-License-Identifier: BSD-2-Clause
// The FEC decoders and RED: media, FEC and RED datagrams in any order, with lying masks, lengths and
// matrices. Each datagram's first byte says what it is: 0 ULPFEC media, 1 ULPFEC body (then its
// 16-bit sequence number), 2 RED packet (PT 123 inside is ULPFEC), 3 ST 2022-1 media, 4 ST 2022-1 FEC.

#include "byte_order.hh"
#include "fec/red.hh"
#include "fec/st2022_1.hh"
#include "fec/ulpfec.hh"
#include "fuzz_util.hh"

namespace {

constexpr size_t kMtu = 600;

void check_rebuilt(const uint8_t *pkt, size_t len)
{
    // What a decoder hands out must be a whole RTP packet within the MTU.
    if (len < quorix::RTP_FIXED_HEADER || len > kMtu || (pkt[0] >> 6) != 2)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    quorix::fec_counters counters;
    quorix::ulpfec_decoder ulp(kMtu, counters, check_rebuilt);
    quorix::st2022_1_decoder st(kMtu, counters, check_rebuilt);
    uint8_t unwrapped[kMtu];
    for (auto &d : quorix_fuzz::split_datagrams(data, size)) {
        if (d.size < 1)
            continue;
        const uint8_t *p = d.data.get() + 1;
        const size_t n = d.size - 1;
        switch (d.data[0] % 5) {
        case 0:
            ulp.add_media(p, n);
            break;
        case 1:
            if (n >= 2)
                ulp.add_fec(p + 2, n - 2, quorix::read_u16_be(p));
            break;
        case 2: {
            const size_t len = quorix::red_unwrap(p, n, unwrapped, sizeof(unwrapped), counters);
            if (len >= quorix::RTP_FIXED_HEADER && (unwrapped[1] & 0x7f) == 123)
                ulp.add_fec(unwrapped + 12, len - 12, quorix::read_u16_be(unwrapped + 2));
            else if (len)
                ulp.add_media(unwrapped, len);
            break;
        }
        case 3:
            st.add_media(p, n);
            break;
        default:
            st.add_fec(p, n);
            break;
        }
    }
    return 0;
}
