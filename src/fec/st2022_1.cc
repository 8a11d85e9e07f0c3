// SPDX-License-Identifier: BSD-2-Clause
#include "fec/st2022_1.hh"

#include "byte_order.hh"
#include "debug.hh"
#include "rtp.hh"

#include <cstring>

namespace quorix {

namespace {

constexpr size_t DECODER_WINDOW = 2 * ST2022_1_MAX_MATRIX;
// The L + D FEC packets of two matrices at the largest shape.
constexpr size_t DECODER_PENDING = 2 * (ST2022_1_MAX_MATRIX + 1);

bool shape_ok(const st2022_1_config &cfg)
{
    return cfg.columns >= 1 && cfg.rows >= 1 && cfg.columns <= 255 && cfg.rows <= 255 &&
           cfg.columns * cfg.rows <= ST2022_1_MAX_MATRIX;
}

rtp_error_t refuse(std::atomic<uint64_t> &counter, const char *why, size_t len)
{
    LOG_DEBUG_LIMITED("ST 2022-1 FEC packet of %zu bytes refused: %s", len, why);
    fec_counters::count(counter);
    return RTP_INVALID_VALUE;
}

} // namespace

st2022_1_encoder::st2022_1_encoder(const st2022_1_config &cfg) : cfg_(cfg), valid_(shape_ok(cfg)), row_(cfg.mtu)
{
    if (!valid_)
        return;
    columns_.reserve(cfg.columns);
    for (size_t i = 0; i < cfg.columns; ++i)
        columns_.emplace_back(cfg.mtu);
}

st2022_1_encoder::ready st2022_1_encoder::add_media(const uint8_t *pkt, size_t len)
{
    ready r;
    if (!valid_ || len < RTP_FIXED_HEADER || len > cfg_.mtu)
        return r;
    const uint16_t seq = read_u16_be(pkt + 2);
    if (index_ == 0) {
        if (matrix_closed_)
            for (auto &c : columns_)
                c.reset();
        matrix_base_ = seq;
        matrix_closed_ = false;
    }
    if (index_ % cfg_.columns == 0) {
        row_.reset();
        row_base_ = seq;
    }
    if (cfg_.row_fec)
        row_.add(pkt, len);
    if (cfg_.column_fec)
        columns_[index_ % cfg_.columns].add(pkt, len);
    ++index_;
    r.row = cfg_.row_fec && index_ % cfg_.columns == 0;
    if (index_ == cfg_.columns * cfg_.rows) {
        r.columns = cfg_.column_fec;
        matrix_closed_ = true;
        index_ = 0;
    }
    row_closed_ = r.row;
    return r;
}

size_t st2022_1_encoder::write_row(uint16_t seq, uint32_t ts, uint8_t *out, size_t cap) const
{
    return row_closed_ ? write(row_, row_base_, true, seq, ts, out, cap) : 0;
}

size_t st2022_1_encoder::write_column(size_t column, uint16_t seq, uint32_t ts, uint8_t *out, size_t cap) const
{
    if (!matrix_closed_ || column >= columns_.size())
        return 0;
    return write(columns_[column], static_cast<uint16_t>(matrix_base_ + column), false, seq, ts, out, cap);
}

// RTP header, then the FEC header of ST 2022-1 section 8 (RFC 2733 with the SMPTE extension).
// As in RFC 2733, the FEC packet's own P, X, CC and M carry the XOR of the media packets' ones.
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |      SNBase low bits          |        Length Recovery        |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |E| PT recovery |                    Mask (0)                    |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                          TS recovery                          |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |N|D|type |index|    Offset     |      NA       |SNBase ext bits|
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// D = 0 column (Offset L, NA D), D = 1 row (Offset 1, NA L); type 0 is XOR.
size_t st2022_1_encoder::write(const fec_accumulator &a, uint16_t base, bool row, uint16_t seq, uint32_t ts,
                               uint8_t *out, size_t cap) const
{
    const size_t size = RTP_FIXED_HEADER + ST2022_1_HEADER + a.body_len();
    if (size > cap)
        return 0;
    const fec_fields &f = a.fields();
    out[0] = static_cast<uint8_t>(0x80 | f.bits);
    out[1] = static_cast<uint8_t>((f.mpt & 0x80) | (cfg_.pt & 0x7f));
    write_u16_be(out + 2, seq);
    write_u32_be(out + 4, ts);
    write_u32_be(out + 8, 0);
    uint8_t *h = out + RTP_FIXED_HEADER;
    write_u16_be(h, base);
    write_u16_be(h + 2, f.length);
    write_u32_be(h + 4, 0x80000000U | static_cast<uint32_t>(f.mpt & 0x7f) << 24);
    write_u32_be(h + 8, f.ts);
    h[12] = row ? 0x40 : 0x00;
    h[13] = static_cast<uint8_t>(row ? 1 : cfg_.columns);
    h[14] = static_cast<uint8_t>(row ? cfg_.columns : cfg_.rows);
    h[15] = 0;
    std::memcpy(h + ST2022_1_HEADER, a.body(), a.body_len());
    return size;
}

st2022_1_decoder::st2022_1_decoder(size_t mtu, fec_counters &counters, fec_rebuilder::deliver_fn deliver)
    : counters_(counters), rebuilder_(mtu, DECODER_WINDOW, DECODER_PENDING, counters, std::move(deliver))
{
}

void st2022_1_decoder::add_media(const uint8_t *pkt, size_t len)
{
    if (len >= RTP_FIXED_HEADER && (pkt[0] >> 6) == 2)
        rebuilder_.add_media(pkt, len);
}

rtp_error_t st2022_1_decoder::add_fec(const uint8_t *pkt, size_t len)
{
    // The FEC packet's own CSRC count and extension bit are recovery fields, not its layout.
    if (len < RTP_FIXED_HEADER + ST2022_1_HEADER || (pkt[0] >> 6) != 2)
        return refuse(counters_.lengths_refused, "shorter than its headers", len);
    const uint8_t *h = pkt + RTP_FIXED_HEADER;
    const bool row = h[12] & 0x40;
    const size_t offset = h[13];
    const size_t na = h[14];
    // N (more headers) and types other than XOR are not ours to interpret.
    if ((h[12] & 0x80) || (h[12] & 0x38) || offset == 0 || na == 0 || (row && offset != 1))
        return refuse(counters_.masks_refused, "matrix header", len);
    if (offset * (na - 1) >= ST2022_1_MAX_MATRIX)
        return refuse(counters_.masks_refused, "matrix larger than the window", len);
    fec_protection &p = parsed_;
    p.base = read_u16_be(h);
    // On its own port a FEC packet may overtake the media it protects, but never by more than the
    // largest matrix: a base further ahead names packets not sent yet.
    // Before any media there is nothing to judge the base by: on its own port the FEC may overtake
    // the stream's first packets, so it is kept (a rebuild still needs the packets around it).
    if (rebuilder_.has_media() && seq_diff(p.base, rebuilder_.newest()) > static_cast<int>(ST2022_1_MAX_MATRIX))
        return refuse(counters_.masks_refused, "covers packets never sent", len);
    for (size_t i = 0; i < na; ++i)
        p.offsets[i] = static_cast<uint16_t>(i * offset);
    p.covered = na;
    p.fields.bits = pkt[0] & 0x3f;
    p.fields.mpt = static_cast<uint8_t>((pkt[1] & 0x80) | (h[4] & 0x7f));
    p.fields.length = read_u16_be(h + 2);
    p.fields.ts = read_u32_be(h + 8);
    p.body = h + ST2022_1_HEADER;
    p.body_len = len - RTP_FIXED_HEADER - ST2022_1_HEADER;
    rebuilder_.add_protection(p);
    return RTP_OK;
}

} // namespace quorix
