// SPDX-License-Identifier: BSD-2-Clause
#include "fec/fec_masks.hh"

namespace quorix {

// Sizes the FEC share of a group and assigns media packets to FEC packets by arithmetic alone;
// fec_mask() collects the packets that fec_packet_of() gives to one FEC packet.
size_t fec_packet_count(size_t group, unsigned percent)
{
    if (group == 0 || percent == 0)
        return 0;
    // 10 packets at 25 percent: 349 / 100 gives 3.
    const size_t n = (group * percent + 99) / 100;
    return n > group ? group : n;
}

size_t fec_packet_of(fec_mask_kind kind, size_t group, size_t fec_count, size_t media_index)
{
    if (kind == fec_mask_kind::spread)
        return media_index % fec_count;
    return media_index * fec_count / group;
}

uint64_t fec_mask(fec_mask_kind kind, size_t group, size_t fec_count, size_t fec_index)
{
    uint64_t mask = 0;
    for (size_t i = 0; i < group && i < FEC_MAX_GROUP; ++i) {
        // Spread, 5 packets, 2 FEC packets: index 1 takes packets 1 and 3, bits 46 and 44.
        if (fec_packet_of(kind, group, fec_count, i) == fec_index)
            mask |= uint64_t{1} << (FEC_MAX_GROUP - 1 - i);
    }
    return mask;
}

} // namespace quorix
