// SPDX-License-Identifier: BSD-2-Clause
#include "fec/ulpfec.hh"

#include "byte_order.hh"
#include "debug.hh"
#include "rtp.hh"

#include <algorithm>
#include <cstring>

namespace quorix {

namespace {

// Window of media packets the decoder keeps: a group's FEC may follow the rest of a long unit
// (a sender that keeps a unit's fragments together), a few hundred packets of a large picture.
constexpr size_t DECODER_WINDOW = 512;
constexpr size_t DECODER_PENDING = 64;

size_t clamp_group(size_t group)
{
    return std::min(std::max<size_t>(group, 1), FEC_MAX_GROUP);
}

} // namespace

ulpfec_encoder::ulpfec_encoder(const ulpfec_config &cfg)
    : cfg_(cfg), fec_count_(fec_packet_count(clamp_group(cfg.group), cfg.percent))
{
    cfg_.group = clamp_group(cfg.group);
    acc_.reserve(fec_count_);
    for (size_t i = 0; i < fec_count_; ++i)
        acc_.emplace_back(cfg.mtu);
}

void ulpfec_encoder::start_group(size_t size)
{
    const size_t group = clamp_group(size);
    const size_t count = fec_packet_count(group, cfg_.percent);
    if (count > acc_.size())
        return;
    cfg_.group = group;
    fec_count_ = count;
    added_ = 0;
    closed_ = 0;
}

size_t ulpfec_encoder::add_media(const uint8_t *pkt, size_t len)
{
    if (fec_count_ == 0 || len < RTP_FIXED_HEADER || len > cfg_.mtu)
        return 0;
    if (closed_ || added_ == 0) {
        for (size_t i = 0; i < fec_count_; ++i) {
            acc_[i].reset();
            masks_[i] = 0;
        }
        closed_ = 0;
        added_ = 0;
        base_ = read_u16_be(pkt + 2);
    }
    const size_t j = fec_packet_of(cfg_.kind, cfg_.group, fec_count_, added_);
    acc_[j].add(pkt, len);
    masks_[j] |= uint64_t{1} << (FEC_MAX_GROUP - 1 - added_);
    return ++added_ == cfg_.group ? close() : 0;
}

size_t ulpfec_encoder::flush()
{
    return closed_ || added_ == 0 ? closed_ : close();
}

size_t ulpfec_encoder::close()
{
    // A group closed early leaves the last FEC packets empty under the consecutive rule: skip them.
    closed_ = 0;
    for (size_t i = 0; i < fec_count_; ++i) {
        if (acc_[i].count())
            closed_ = i + 1;
    }
    return closed_;
}

size_t ulpfec_encoder::fec_size(size_t index) const
{
    if (index >= closed_)
        return 0;
    const bool long_mask = (masks_[index] & 0xffffffffULL) != 0;
    return ULPFEC_HEADER + (long_mask ? ULPFEC_LEVEL_LONG : ULPFEC_LEVEL_SHORT) + acc_[index].body_len();
}

// RFC 5109 section 7.3 (FEC header) and 7.4 (level 0 header):
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |E|L|P|X|  CC   |M| PT recovery |            SN base            |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                          TS recovery                          |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |        length recovery        |       Protection Length       |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |             mask              | mask cont. (present if L = 1) |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// | mask cont. (L = 1)            |  level 0 payload ...          |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// Mask bit i (from the most significant) covers SN base + i.
size_t ulpfec_encoder::write_fec(size_t index, uint8_t *out, size_t cap) const
{
    const size_t size = fec_size(index);
    if (size == 0 || size > cap)
        return 0;
    const fec_accumulator &a = acc_[index];
    const bool long_mask = size - a.body_len() == ULPFEC_HEADER + ULPFEC_LEVEL_LONG;
    out[0] = static_cast<uint8_t>((long_mask ? 0x40 : 0x00) | a.fields().bits);
    out[1] = a.fields().mpt;
    write_u16_be(out + 2, base_);
    write_u32_be(out + 4, a.fields().ts);
    write_u16_be(out + 8, a.fields().length);
    write_u16_be(out + 10, static_cast<uint16_t>(a.body_len()));
    write_u16_be(out + 12, static_cast<uint16_t>(masks_[index] >> 32));
    size_t pos = ULPFEC_HEADER + ULPFEC_LEVEL_SHORT;
    if (long_mask) {
        write_u32_be(out + pos, static_cast<uint32_t>(masks_[index]));
        pos += 4;
    }
    std::memcpy(out + pos, a.body(), a.body_len());
    return size;
}

ulpfec_decoder::ulpfec_decoder(size_t mtu, fec_counters &counters, fec_rebuilder::deliver_fn deliver)
    : counters_(counters), rebuilder_(mtu, DECODER_WINDOW, DECODER_PENDING, counters, std::move(deliver))
{
}

void ulpfec_decoder::add_media(const uint8_t *pkt, size_t len)
{
    if (len >= RTP_FIXED_HEADER && (pkt[0] >> 6) == 2)
        rebuilder_.add_media(pkt, len);
}

rtp_error_t ulpfec_decoder::add_fec(const uint8_t *body, size_t len, uint16_t fec_seq)
{
    const size_t level = len > 0 && (body[0] & 0x40) ? ULPFEC_LEVEL_LONG : ULPFEC_LEVEL_SHORT;
    // E set announces a header extension no one has defined: nothing after it can be trusted.
    if (len < ULPFEC_HEADER + level || (body[0] & 0x80)) {
        LOG_DEBUG_LIMITED("ULPFEC packet of %zu bytes is shorter than its headers", len);
        fec_counters::count(counters_.lengths_refused);
        return RTP_INVALID_VALUE;
    }
    const size_t protected_len = read_u16_be(body + 10);
    if (protected_len > len - ULPFEC_HEADER - level) {
        LOG_DEBUG_LIMITED("ULPFEC protection length %zu, %zu bytes follow", protected_len, len - ULPFEC_HEADER - level);
        fec_counters::count(counters_.lengths_refused);
        return RTP_INVALID_VALUE;
    }
    uint64_t mask = static_cast<uint64_t>(read_u16_be(body + 12)) << 32;
    if (level == ULPFEC_LEVEL_LONG)
        mask |= read_u32_be(body + 14);
    fec_protection &p = parsed_;
    p.base = read_u16_be(body + 2);
    p.covered = 0;
    for (size_t i = 0; i < FEC_MAX_GROUP; ++i) {
        if (!(mask & (uint64_t{1} << (FEC_MAX_GROUP - 1 - i))))
            continue;
        // FEC follows the packets it protects in the shared sequence space.
        if (seq_diff(fec_seq, static_cast<uint16_t>(p.base + i)) <= 0) {
            p.covered = 0;
            break;
        }
        p.offsets[p.covered++] = static_cast<uint16_t>(i);
    }
    if (p.covered == 0) {
        LOG_DEBUG_LIMITED("ULPFEC packet %u: mask covers no packet sent before it", fec_seq);
        fec_counters::count(counters_.masks_refused);
        return RTP_INVALID_VALUE;
    }
    p.fields.bits = body[0] & 0x3f;
    p.fields.mpt = body[1];
    p.fields.ts = read_u32_be(body + 4);
    p.fields.length = read_u16_be(body + 8);
    p.body = body + ULPFEC_HEADER + level;
    p.body_len = protected_len;
    last_base_ = p.base;
    rebuilder_.note_sequence(fec_seq);
    rebuilder_.add_protection(p);
    return RTP_OK;
}

} // namespace quorix
