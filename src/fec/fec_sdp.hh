// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The session description lines of a stream's FEC, added to its one media section:
//   - ULPFEC (RFC 5109 section 14.1): its payload type in the m= line, "ulpfec/<clock>";
//   - RED (RFC 2198 section 5): "red/<clock>" and the block types it carries, "<media>/<ulpfec>";
//   - ST 2022-1: the column and row FEC as two more media sections on the media port + 2 and + 4,
//     "2dparityfec" (the RFC 2733 packets ST 2022-1 extends) with L and D, tied to the media by an
//     RFC 5888 group of FEC semantics (RFC 4756): a=group:FEC 1 2 3 and a=mid per section.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorix {

struct fec_sdp {
    uint8_t media_pt = 0;
    uint8_t ulpfec_pt = 0; // 0: none
    uint8_t red_pt = 0;    // 0: none
    uint32_t clock_rate = 90000;
    size_t columns = 0; // ST 2022-1 L and D, 0: none
    size_t rows = 0;
    uint16_t port = 0; // the media section's port
    uint8_t st2022_1_pt = 96;
};

// Adds the lines to a description holding one media section (the last lines of sdp).
void fec_sdp_append(const fec_sdp &f, std::string &sdp);

} // namespace quorix
