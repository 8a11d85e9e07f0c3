// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// SMPTE ST 2022-1 FEC: the media packets fill an L x D matrix row by row; each row of L packets gets
// a row FEC packet (sent on the media port + 4) and each column of D packets a column FEC packet
// (media port + 2). The decoder rebuilds from both and lets each recovery feed the other.

#include "fec/fec_counters.hh"
#include "fec/fec_rebuilder.hh"
#include "fec/fec_xor.hh"

#include <quorix/util.hh>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix {

constexpr size_t ST2022_1_HEADER = 16;
// L x D at most: the decoder keeps two matrices of media packets.
constexpr size_t ST2022_1_MAX_MATRIX = 256;

struct st2022_1_config {
    size_t columns = 10; // L
    size_t rows = 10;    // D
    bool column_fec = true;
    bool row_fec = true;
    uint8_t pt = 96;
    size_t mtu = 1500;
};

class st2022_1_encoder {
public:
    // RTP_INVALID_VALUE from valid() when L or D is 0 or L x D exceeds ST2022_1_MAX_MATRIX.
    explicit st2022_1_encoder(const st2022_1_config &cfg);
    bool valid() const { return valid_; }

    struct ready {
        bool row = false;     // write_row() has a packet
        bool columns = false; // write_column(0..L-1) have packets
    };
    ready add_media(const uint8_t *pkt, size_t len);

    // Whole FEC RTP packets (SSRC 0, their own sequence numbers); 0 if out is too small.
    size_t write_row(uint16_t seq, uint32_t ts, uint8_t *out, size_t cap) const;
    size_t write_column(size_t column, uint16_t seq, uint32_t ts, uint8_t *out, size_t cap) const;

private:
    size_t write(const fec_accumulator &a, uint16_t base, bool row, uint16_t seq, uint32_t ts, uint8_t *out,
                 size_t cap) const;

    st2022_1_config cfg_;
    bool valid_;
    fec_accumulator row_;
    std::vector<fec_accumulator> columns_;
    uint16_t matrix_base_ = 0;
    uint16_t row_base_ = 0;
    size_t index_ = 0; // position in the matrix of the next media packet
    bool row_closed_ = false;
    bool matrix_closed_ = false;
};

class st2022_1_decoder {
public:
    st2022_1_decoder(size_t mtu, fec_counters &counters, fec_rebuilder::deliver_fn deliver);

    void add_media(const uint8_t *pkt, size_t len);
    bool holds(uint16_t seq) const { return rebuilder_.holds(seq); }
    // A row or column FEC RTP packet as received (either port: the D bit tells them apart).
    rtp_error_t add_fec(const uint8_t *pkt, size_t len);

private:
    fec_counters &counters_;
    fec_rebuilder rebuilder_;
    fec_protection parsed_;
};

} // namespace quorix
