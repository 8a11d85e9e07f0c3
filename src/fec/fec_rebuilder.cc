// SPDX-License-Identifier: BSD-2-Clause
#include "fec/fec_rebuilder.hh"

#include "byte_order.hh"
#include "debug.hh"
#include "rtp.hh"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorix {

namespace {

// Rebuilds lost media packets by XOR from a ring of recent packets and a ring of waiting FEC
// packets. Both add_media() and add_protection() store a copy and then call run(), which goes over
// the waiting entries until a pass retires none. A rebuilt packet enters the media ring like a
// received one and is handed to deliver_. newest_ decides which numbers have left the window and
// which may still arrive.
size_t power_of_two_at_least(size_t n)
{
    size_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

} // namespace

// The counters are held by reference and must outlive this object. At least one pending entry
// exists, because next_pending_ is taken modulo their number.
fec_rebuilder::fec_rebuilder(size_t mtu, size_t window, size_t pending, fec_counters &counters, deliver_fn deliver)
    : mtu_(mtu), counters_(counters), deliver_(std::move(deliver)), media_(power_of_two_at_least(window)),
      pending_(pending ? pending : 1), scratch_(mtu)
{
    for (auto &m : media_)
        m.data.resize(mtu);
    for (auto &p : pending_)
        p.body.resize(mtu);
}

const fec_rebuilder::media_slot *fec_rebuilder::find(uint16_t seq) const
{
    // The bit mask needs a power of two size. Numbers one window apart share a slot (10 and 74
    // with 64 slots), hence the comparison of seq.
    const media_slot &m = media_[seq & (media_.size() - 1)];
    return m.valid && m.seq == seq ? &m : nullptr;
}

// Older than the window can hold: whether it arrived or not, its bytes are gone.
bool fec_rebuilder::evicted(uint16_t seq) const
{
    // With 64 slots and newest_ at 100, 36 is gone and 37 may still be held.
    return has_media_ && seq_diff(newest_, seq) >= static_cast<int>(media_.size());
}

void fec_rebuilder::store(const uint8_t *pkt, size_t len)
{
    const uint16_t seq = read_u16_be(pkt + 2);
    media_slot &m = media_[seq & (media_.size() - 1)];
    std::memcpy(m.data.data(), pkt, len);
    m.len = len;
    m.seq = seq;
    m.valid = true;
    if (!has_media_ || seq_diff(seq, newest_) > 0)
        newest_ = seq;
    has_media_ = true;
}

void fec_rebuilder::add_media(const uint8_t *pkt, size_t len)
{
    if (len < RTP_FIXED_HEADER || len > mtu_)
        return;
    const uint16_t seq = read_u16_be(pkt + 2);
    // An evicted number must not be stored: it would overwrite the slot of a newer packet.
    if (find(seq) || evicted(seq))
        return;
    ssrc_ = read_u32_be(pkt + 8);
    store(pkt, len);
    if (active_)
        run();
}

void fec_rebuilder::note_sequence(uint16_t seq)
{
    // Nothing is rebuilt here; a loss this makes eligible is tried at the next add_media() or
    // add_protection().
    if (has_media_ && seq_diff(seq, newest_) > 0)
        newest_ = seq;
}

void fec_rebuilder::add_protection(const fec_protection &p)
{
    if (p.body_len > mtu_ || p.covered == 0 || p.covered > FEC_MAX_COVERED) {
        fec_counters::count(counters_.oversize_refused);
        return;
    }
    pending_fec &f = pending_[next_pending_];
    next_pending_ = (next_pending_ + 1) % pending_.size();
    // The ring is full when the slot is still active: its old FEC packet is given up and must
    // leave the count before the new one enters.
    if (f.active)
        --active_;
    f.fields = p.fields;
    f.base = p.base;
    std::copy_n(p.offsets.begin(), p.covered, f.offsets.begin());
    f.covered = p.covered;
    std::memcpy(f.body.data(), p.body, p.body_len);
    f.body_len = p.body_len;
    f.active = true;
    ++active_;
    run();
}

void fec_rebuilder::run()
{
    bool progress = true;
    // Ends because each further pass needs at least one entry retired in the pass before.
    while (progress && active_) {
        progress = false;
        for (auto &f : pending_) {
            if (!f.active)
                continue;
            const size_t before = active_;
            if (try_rebuild(f) == state::done) {
                f.active = false;
                --active_;
            }
            // A rebuilt packet may complete FEC packets already looked at.
            progress = progress || before != active_;
        }
    }
}

fec_rebuilder::state fec_rebuilder::try_rebuild(pending_fec &f)
{
    size_t missing = 0;
    uint16_t lost = 0;
    for (size_t i = 0; i < f.covered; ++i) {
        const uint16_t seq = static_cast<uint16_t>(f.base + f.offsets[i]);
        // One covered packet out of the window makes the XOR impossible for good, so the entry is
        // retired.
        if (evicted(seq))
            return state::done;
        if (!find(seq)) {
            ++missing;
            lost = seq;
        }
    }
    // A packet newer than every one seen may still be on its way (FEC on its own port can overtake
    // the media): it is rebuilt once something after it arrived.
    if (missing == 1 && seq_diff(newest_, lost) <= 0)
        return state::waiting;
    // The result is ignored: the entry is retired even when the rebuild is refused.
    if (missing == 1)
        rebuild(f, lost);
    return missing > 1 ? state::waiting : state::done;
}

// RFC 5109 section 8 (and ST 2022-1 alike): the lost packet's fields and bytes are the FEC packet's
// XORed with every other packet it covers.
bool fec_rebuilder::rebuild(const pending_fec &f, uint16_t seq)
{
    fec_fields fields = f.fields;
    std::memcpy(scratch_.data() + RTP_FIXED_HEADER, f.body.data(), std::min(f.body_len, mtu_ - RTP_FIXED_HEADER));
    for (size_t i = 0; i < f.covered; ++i) {
        const media_slot *m = find(static_cast<uint16_t>(f.base + f.offsets[i]));
        // Only the lost packet is absent here, as try_rebuild() found exactly one missing.
        if (!m)
            continue;
        if (m->len - RTP_FIXED_HEADER > f.body_len) {
            LOG_DEBUG_LIMITED("FEC protects %zu bytes, a covered packet has %zu", f.body_len, m->len);
            fec_counters::count(counters_.lengths_refused);
            return false;
        }
        fields.add(m->data.data(), m->len);
        xor_bytes(scratch_.data() + RTP_FIXED_HEADER, m->data.data() + RTP_FIXED_HEADER, m->len - RTP_FIXED_HEADER);
    }
    // The recovered length leaves out the 12-byte fixed header: 160 means a packet of 172 bytes.
    const size_t len = RTP_FIXED_HEADER + fields.length;
    if (len > mtu_) {
        LOG_DEBUG_LIMITED("FEC would rebuild a packet of %zu bytes, MTU %zu", len, mtu_);
        fec_counters::count(counters_.oversize_refused);
        return false;
    }
    // Past body_len scratch_ may hold bytes of an earlier rebuild, which must not be delivered.
    if (fields.length > f.body_len) {
        LOG_DEBUG_LIMITED("FEC protects %zu bytes, recovers a length of %u", f.body_len, fields.length);
        fec_counters::count(counters_.lengths_refused);
        return false;
    }
    uint8_t *pkt = scratch_.data();
    pkt[0] = static_cast<uint8_t>(0x80 | fields.bits);
    pkt[1] = fields.mpt;
    write_u16_be(pkt + 2, seq);
    write_u32_be(pkt + 4, fields.ts);
    write_u32_be(pkt + 8, ssrc_);
    if (!header_fits(pkt, len)) {
        LOG_DEBUG_LIMITED("Rebuilt packet %u: header fields do not fit its %zu bytes", seq, len);
        fec_counters::count(counters_.corrupt_rebuilds);
        return false;
    }
    // Stored before delivery, so other waiting FEC packets can use it in the same run() and a late
    // original is dropped as a duplicate.
    store(pkt, len);
    fec_counters::count(counters_.recovered);
    // pkt points into scratch_, which the next rebuild overwrites; the receiver has to copy what
    // it keeps.
    deliver_(pkt, len);
    return true;
}

// RFC 3550 section 5.1: CSRC list, extension and padding must lie inside the packet.
bool fec_rebuilder::header_fits(const uint8_t *pkt, size_t len) const
{
    // First byte 0x92: two CSRCs put pos at 20, and an extension of 3 words moves it to 36.
    size_t pos = RTP_FIXED_HEADER + 4 * static_cast<size_t>(pkt[0] & 0x0f);
    if (pos > len)
        return false;
    if (pkt[0] & 0x10) {
        if (pos + 4 > len)
            return false;
        pos += 4 + 4 * static_cast<size_t>(read_u16_be(pkt + pos + 2));
        if (pos > len)
            return false;
    }
    if (pkt[0] & 0x20) {
        // The last byte counts the padding including itself, so 0 is invalid, and padding may not
        // reach back into the headers.
        const size_t pad = pkt[len - 1];
        if (len == pos || pad == 0 || pad > len - pos)
            return false;
    }
    return true;
}

} // namespace quorix
