// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// ULPFEC (RFC 5109) with one protection level: the encoder XORs each group of media packets into
// FEC packet bodies, the decoder rebuilds a lost media packet from a body and the packets it covers.
// Bodies travel as the payload of their own payload type on the media SSRC, or as a RED block
// (red.hh); FEC and media share the sequence space either way. No threads, clocks or sockets: the
// stream feeds clear RTP packets in and sends or delivers what comes out.

#include "fec/fec_counters.hh"
#include "fec/fec_masks.hh"
#include "fec/fec_rebuilder.hh"
#include "fec/fec_xor.hh"

#include <quorix/util.hh>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix {

// FEC header (10 bytes) and level 0 header with the short (4) or long (8) mask.
constexpr size_t ULPFEC_HEADER = 10;
constexpr size_t ULPFEC_LEVEL_SHORT = 4;
constexpr size_t ULPFEC_LEVEL_LONG = 8;

struct ulpfec_config {
    unsigned percent = 20;                      // FEC packets per media packet, in per cent
    fec_mask_kind kind = fec_mask_kind::spread; // which media packets each FEC packet covers
    size_t group = 10;                          // media packets per group, 1..FEC_MAX_GROUP
    size_t mtu = 1500;                          // largest media packet protected
};

class ulpfec_encoder {
public:
    explicit ulpfec_encoder(const ulpfec_config &cfg);

    // The next group has `size` packets (at most the configured group): its FEC count follows the
    // rule for that size. Between groups only.
    void start_group(size_t size);

    // Adds a clear media RTP packet; returns how many FEC bodies its group closed with (0 while open).
    size_t add_media(const uint8_t *pkt, size_t len);
    // Closes the group early (a frame ends): returns how many FEC bodies it has.
    size_t flush();

    size_t fec_size(size_t index) const;
    // Writes FEC body `index` of the group just closed; returns its size, 0 if out does not hold it.
    size_t write_fec(size_t index, uint8_t *out, size_t cap) const;

private:
    size_t close();

    ulpfec_config cfg_;
    size_t fec_count_;
    std::vector<fec_accumulator> acc_;
    std::array<uint64_t, FEC_MAX_GROUP> masks_{};
    uint16_t base_ = 0;
    size_t added_ = 0;
    size_t closed_ = 0; // FEC bodies of the last closed group, kept until the next packet
};

class ulpfec_decoder {
public:
    ulpfec_decoder(size_t mtu, fec_counters &counters, fec_rebuilder::deliver_fn deliver);

    void add_media(const uint8_t *pkt, size_t len);
    bool holds(uint16_t seq) const { return rebuilder_.holds(seq); }
    // body: the FEC header onwards; fec_seq: the sequence number of the RTP (or RED) packet carrying it.
    rtp_error_t add_fec(const uint8_t *body, size_t len, uint16_t fec_seq);
    // SN base of the FEC packet last accepted: FEC packets of one base are one group's, sent one
    // after another.
    uint16_t last_base() const { return last_base_; }

private:
    uint16_t last_base_ = 0;
    fec_counters &counters_;
    fec_rebuilder rebuilder_;
    fec_protection parsed_;
};

} // namespace quorix
