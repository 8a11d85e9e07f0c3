// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Sizes, writers and the parser of the RTCP feedback packets this library speaks: Generic NACK
// (RFC 4585 section 6.2.1), PLI (RFC 4585 section 6.3.1) and FIR (RFC 5104 section 4.3.1).
//
// Writers follow rtcp_packets.hh: they write at frame + ptr, advance ptr and never look at the
// buffer's end (the caller sizes the buffer first). The parser checks everything against the packet
// end it is given.

#include <quorix/frame.hh>
#include <quorix/util.hh>

#include <cstddef>
#include <cstdint>

namespace quorix {

// Common part of every feedback packet: header, sender SSRC, media source SSRC.
constexpr uint16_t FB_COMMON_SIZE = 12;
constexpr uint16_t NACK_FCI_SIZE = 4;
constexpr uint16_t FIR_FCI_SIZE = 8;
// Sequence numbers one NACK FCI can name: its PID and the 16 that follow it.
constexpr size_t NACK_FCI_SEQS = 17;

struct nack_fci {
    uint16_t pid = 0;
    uint16_t blp = 0;
};

uint32_t get_nack_packet_size(size_t fcis);
uint32_t get_pli_packet_size();
uint32_t get_fir_packet_size(size_t entries);

// Packs sequence numbers (any order, duplicates allowed) into as few FCIs as cover them all, in
// sequence order from the oldest. Writes at most max_out FCIs (the oldest ones) and returns how many
// it wrote; *dropped (if given) receives the number of sequence numbers that did not fit.
size_t pack_nack_fcis(const uint16_t *seqs, size_t count, nack_fci *out, size_t max_out, size_t *dropped = nullptr);

// The sequence numbers one FCI names, PID first then the BLP bits in rising order; returns how many
// (1 to 17) were written to out.
size_t expand_nack_fci(const nack_fci &fci, uint16_t out[NACK_FCI_SEQS]);

bool construct_nack_packet(uint8_t *frame, size_t &ptr, uint32_t sender_ssrc, uint32_t media_ssrc, const nack_fci *fcis,
                           size_t count);
bool construct_pli_packet(uint8_t *frame, size_t &ptr, uint32_t sender_ssrc, uint32_t media_ssrc);
bool construct_fir_packet(uint8_t *frame, size_t &ptr, uint32_t sender_ssrc, const frame::rtcp_fir *entries,
                          size_t count);

// Parses one feedback packet whose common header was read and checked by the compound walk: read_ptr
// is just past that header, packet_end the end of the packet. Fills out (header, SSRCs, FCI items,
// payload_len); at most max_items FCIs are kept, the rest is counted in *items_dropped.
// RTP_OK: a well-formed NACK, PLI or FIR. RTP_INVALID_VALUE: malformed (too short for its SSRCs, no
// FCI where one is required, an FCI that is not whole, an FCI where none belongs).
// RTP_NOT_SUPPORTED: a well-formed packet of another feedback message type.
rtp_error_t parse_feedback_packet(const uint8_t *buffer, size_t read_ptr, size_t packet_end,
                                  const frame::rtcp_header &header, size_t max_items, frame::rtcp_fb_packet &out,
                                  size_t *items_dropped);

} // namespace quorix
