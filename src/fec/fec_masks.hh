// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Which media packets of a group each FEC packet protects. The rule, shared by the encoder and the
// tests:
//   - a group holds k media packets (1..FEC_MAX_GROUP) and gets n = ceil(k * percent / 100) FEC
//     packets, at least 1 and at most k;
//   - spread (random loss): media packet i goes to FEC packet i mod n, so any n consecutive losses
//     fall into n different FEC packets and are all rebuilt;
//   - consecutive (bursty): media packet i goes to FEC packet floor(i * n / k), so each FEC packet
//     covers one run of neighbours and a lone loss in each run is rebuilt.
// Every media packet is covered exactly once, so the encoder XORs each packet once.

#include <cstddef>
#include <cstdint>

namespace quorix {

// The widest ULPFEC mask (L = 1) covers 48 packets.
constexpr size_t FEC_MAX_GROUP = 48;

enum class fec_mask_kind { spread, consecutive };

size_t fec_packet_count(size_t group, unsigned percent);
size_t fec_packet_of(fec_mask_kind kind, size_t group, size_t fec_count, size_t media_index);
// Bit 47 is the first packet of the group (the most significant bit of a 48-bit ULPFEC mask).
uint64_t fec_mask(fec_mask_kind kind, size_t group, size_t fec_count, size_t fec_index);

} // namespace quorix
