// SPDX-License-Identifier: BSD-2-Clause
#include "twcc_packets.hh"

#include "byte_order.hh"
#include "debug.hh"
#include "rtcp_fb_packets.hh"
#include "rtcp_packets.hh"

#include <cstdint>
#include <limits>

namespace quorix {

namespace {

// Packet status symbols, draft section 3.1.1.
enum symbol : uint8_t { NOT_RECEIVED = 0, SMALL_DELTA = 1, LARGE_DELTA = 2, RESERVED = 3 };

constexpr size_t ONE_BIT_SYMBOLS = 14;
constexpr size_t TWO_BIT_SYMBOLS = 7;
constexpr size_t MAX_RUN = 0x1fff;

size_t delta_size(uint8_t sym)
{
    return sym == SMALL_DELTA ? 1 : sym == LARGE_DELTA ? 2 : 0;
}

size_t padded(size_t bytes)
{
    return (bytes + 3) & ~static_cast<size_t>(3);
}

int64_t floor_div(int64_t a, int64_t b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

/* Packet chunks, draft sections 3.1.3 and 3.1.4:
 *
 *  run length:     |0|S S| run length (13 bits)     |   S: the symbol of every status in the run
 *  status vector:  |1|0| 14 symbols of 1 bit        |   0 not received, 1 small delta
 *                  |1|1| 7 symbols of 2 bits        |
 *
 * Symbols are taken one at a time and held until no chunk could take the next one; then the
 * front goes out as a chunk: a run if they are all the same, else a full vector. A vector that is
 * not full can only be the last chunk, its unused symbols lying past the status count. */
class chunker {
public:
    bool empty() const { return size_ == 0; }

    bool can_add(uint8_t sym) const
    {
        if (size_ < TWO_BIT_SYMBOLS)
            return true;
        if (size_ < ONE_BIT_SYMBOLS && !has_large_ && sym != LARGE_DELTA)
            return true;
        return all_same_ && sym == syms_[0] && size_ < MAX_RUN;
    }

    void add(uint8_t sym)
    {
        if (size_ < ONE_BIT_SYMBOLS)
            syms_[size_] = sym;
        all_same_ = size_ == 0 || (all_same_ && sym == syms_[0]);
        has_large_ = has_large_ || sym == LARGE_DELTA;
        ++size_;
    }

    // Called when the next symbol does not fit: a run, a full 1-bit vector, or the first seven as a
    // 2-bit vector, keeping the rest.
    uint16_t emit()
    {
        if (all_same_)
            return take_run();
        if (size_ == ONE_BIT_SYMBOLS)
            return take_vector(ONE_BIT_SYMBOLS, 1);
        return take_vector(TWO_BIT_SYMBOLS, 2);
    }

    uint16_t emit_last()
    {
        if (all_same_)
            return take_run();
        return has_large_ ? take_vector(TWO_BIT_SYMBOLS, 2) : take_vector(ONE_BIT_SYMBOLS, 1);
    }

private:
    uint16_t take_run()
    {
        auto word = static_cast<uint16_t>((syms_[0] << 13) | size_);
        size_ = 0;
        return word;
    }

    uint16_t take_vector(size_t symbols, unsigned bits)
    {
        uint16_t word = bits == 1 ? 0x8000 : 0xc000;
        const size_t taken = size_ < symbols ? size_ : symbols;
        for (size_t i = 0; i < taken; ++i)
            word = static_cast<uint16_t>(word | (syms_[i] << (14 - bits * (i + 1))));
        size_t kept = 0;
        all_same_ = true;
        has_large_ = false;
        for (size_t i = taken; i < size_; ++i, ++kept) {
            syms_[kept] = syms_[i];
            all_same_ = all_same_ && syms_[kept] == syms_[0];
            has_large_ = has_large_ || syms_[kept] == LARGE_DELTA;
        }
        size_ = kept;
        return word;
    }

    uint8_t syms_[ONE_BIT_SYMBOLS] = {};
    size_t size_ = 0;
    bool all_same_ = true;
    bool has_large_ = false;
};

struct twcc_layout {
    size_t statuses = 0;
    size_t chunks = 0;
    size_t delta_bytes = 0;
};

size_t packet_bytes(size_t chunks, size_t delta_bytes)
{
    return padded(TWCC_HEADER_SIZE + 2 * chunks + delta_bytes);
}

// The one walk over the statuses behind sizing, fitting and writing: it takes statuses while they
// follow base_seq, their deltas fit 16 bits and the packet stays within max_bytes, handing out each
// chunk and each delta as it settles.
template <typename ChunkOut, typename DeltaOut>
twcc_layout walk(const twcc_feedback &fb, size_t max_bytes, ChunkOut on_chunk, DeltaOut on_delta)
{
    twcc_layout out;
    chunker chunks;
    int64_t prev_ticks = static_cast<int64_t>(fb.reference_time) * (TWCC_REFERENCE_US / TWCC_DELTA_US);
    const size_t limit = fb.packets.size() < TWCC_MAX_STATUSES ? fb.packets.size() : TWCC_MAX_STATUSES;
    for (; out.statuses < limit; ++out.statuses) {
        const twcc_status &s = fb.packets[out.statuses];
        if (s.seq != static_cast<uint16_t>(fb.base_seq + out.statuses))
            break;
        const int64_t ticks = floor_div(s.arrival_us, TWCC_DELTA_US);
        const int64_t delta = s.received ? ticks - prev_ticks : 0;
        if (delta < std::numeric_limits<int16_t>::min() || delta > std::numeric_limits<int16_t>::max())
            break;
        const uint8_t sym = !s.received ? NOT_RECEIVED : (delta >= 0 && delta <= 0xff) ? SMALL_DELTA : LARGE_DELTA;

        chunker next = chunks;
        const bool emits = !next.can_add(sym);
        const uint16_t word = emits ? next.emit() : 0;
        next.add(sym);
        const size_t chunks_after = out.chunks + (emits ? 1 : 0);
        if (packet_bytes(chunks_after + 1, out.delta_bytes + delta_size(sym)) > max_bytes)
            break;

        chunks = next;
        out.chunks = chunks_after;
        if (emits)
            on_chunk(word);
        if (s.received) {
            on_delta(sym, static_cast<int16_t>(delta));
            prev_ticks = ticks;
        }
        out.delta_bytes += delta_size(sym);
    }
    if (!chunks.empty()) {
        on_chunk(chunks.emit_last());
        ++out.chunks;
    }
    return out;
}

void ignore_chunk(uint16_t) {}
void ignore_delta(uint8_t, int16_t) {}

} // namespace

size_t get_twcc_packet_size(const twcc_feedback &fb)
{
    if (fb.packets.empty() || fb.packets.size() > TWCC_MAX_STATUSES)
        return 0;
    twcc_layout layout = walk(fb, std::numeric_limits<size_t>::max(), ignore_chunk, ignore_delta);
    if (layout.statuses != fb.packets.size())
        return 0;
    return packet_bytes(layout.chunks, layout.delta_bytes);
}

size_t twcc_statuses_that_fit(const twcc_feedback &fb, size_t max_bytes)
{
    return walk(fb, max_bytes, ignore_chunk, ignore_delta).statuses;
}

/* Transport-wide feedback, draft section 3.1:
 *
 *   0                   1                   2                   3
 *   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
 *  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 *  |V=2|P|  FMT=15 |    PT=205     |           length              |
 *  |                     SSRC of packet sender                     |
 *  |                      SSRC of media source                     |
 *  |      base sequence number     |      packet status count      |
 *  |                 reference time                | fb pkt. count |
 *  |          packet chunk         |         packet chunk          |
 *  :                              ...                              :
 *  |         recv delta            |  recv delta   | zero padding  |
 *
 * Deltas in 250 us: one unsigned byte for a small one, two signed bytes otherwise; the first is
 * counted from the reference time (64 ms units), each next one from the previous arrival. */
bool construct_twcc_packet(uint8_t *frame, size_t &ptr, const twcc_feedback &fb)
{
    const size_t size = get_twcc_packet_size(fb);
    if (size == 0 || !construct_rtcp_header(frame, ptr, size, RTCP_RTPFB_TWCC, frame::RTCP_FT_RTPFB) ||
        !construct_ssrc(frame, ptr, fb.sender_ssrc) || !construct_ssrc(frame, ptr, fb.media_ssrc))
        return false;
    const size_t start = ptr - FB_COMMON_SIZE;
    write_u16_be(frame + ptr, fb.base_seq);
    write_u16_be(frame + ptr + 2, static_cast<uint16_t>(fb.packets.size()));
    write_u32_be(frame + ptr + 4, (static_cast<uint32_t>(fb.reference_time) << 8) | fb.fb_count);
    ptr += 8;

    uint8_t *chunk_at = frame + ptr;
    twcc_layout layout = walk(fb, size, ignore_chunk, ignore_delta);
    uint8_t *delta_at = chunk_at + 2 * layout.chunks;
    walk(
        fb, size,
        [&](uint16_t word) {
            write_u16_be(chunk_at, word);
            chunk_at += 2;
        },
        [&](uint8_t sym, int16_t delta) {
            if (sym == SMALL_DELTA) {
                *delta_at++ = static_cast<uint8_t>(delta);
            } else {
                write_u16_be(delta_at, static_cast<uint16_t>(delta));
                delta_at += 2;
            }
        });
    ptr = static_cast<size_t>(delta_at - frame);
    while (ptr < start + size)
        frame[ptr++] = 0;
    return true;
}

namespace {

// Reads the chunks into out.packets, each status's symbol parked in arrival_us until its delta is
// read. Returns the offset past the chunks, or 0 when they are malformed.
size_t read_chunks(const uint8_t *buffer, size_t pos, size_t packet_end, twcc_feedback &out)
{
    const size_t count = out.packets.size();
    size_t n = 0;
    auto put = [&](uint8_t sym) {
        if (n == count)
            return true;
        if (sym == RESERVED)
            return false;
        twcc_status &s = out.packets[n];
        s.seq = static_cast<uint16_t>(out.base_seq + n);
        s.received = sym != NOT_RECEIVED;
        s.arrival_us = sym;
        ++n;
        return true;
    };
    while (n < count) {
        if (pos + 2 > packet_end) {
            LOG_ERROR_LIMITED("TWCC packet ends after %zu of its %zu statuses", n, count);
            return 0;
        }
        const uint16_t word = read_u16_be(buffer + pos);
        pos += 2;
        bool ok = true;
        if (!(word & 0x8000)) {
            const auto sym = static_cast<uint8_t>((word >> 13) & 3);
            for (size_t run = word & MAX_RUN; run > 0 && n < count && ok; --run)
                ok = put(sym);
        } else if (!(word & 0x4000)) {
            for (unsigned i = 0; i < ONE_BIT_SYMBOLS && ok; ++i)
                ok = put(static_cast<uint8_t>((word >> (13 - i)) & 1));
        } else {
            for (unsigned i = 0; i < TWO_BIT_SYMBOLS && ok; ++i)
                ok = put(static_cast<uint8_t>((word >> (12 - 2 * i)) & 3));
        }
        if (!ok) {
            LOG_ERROR_LIMITED("TWCC packet with a reserved status symbol at status %zu", n);
            return 0;
        }
    }
    return pos;
}

// Replaces the parked symbols by arrival times. Returns the offset past the deltas, or 0.
size_t read_deltas(const uint8_t *buffer, size_t pos, size_t packet_end, twcc_feedback &out)
{
    const int64_t reference_ticks = static_cast<int64_t>(out.reference_time) * (TWCC_REFERENCE_US / TWCC_DELTA_US);
    int64_t ticks = reference_ticks;
    for (twcc_status &s : out.packets) {
        if (!s.received) {
            s.arrival_us = 0;
            continue;
        }
        const size_t size = delta_size(static_cast<uint8_t>(s.arrival_us));
        if (pos + size > packet_end) {
            LOG_ERROR_LIMITED("TWCC packet ends inside the delta of sequence number %u", s.seq);
            return 0;
        }
        ticks += size == 1 ? buffer[pos] : static_cast<int16_t>(read_u16_be(buffer + pos));
        pos += size;
        const int64_t offset_us = (ticks - reference_ticks) * TWCC_DELTA_US;
        if (offset_us > TWCC_MAX_SPAN_US || offset_us < -TWCC_MAX_SPAN_US) {
            LOG_ERROR_LIMITED("TWCC deltas sum to %lld us from the reference time", static_cast<long long>(offset_us));
            return 0;
        }
        s.arrival_us = ticks * TWCC_DELTA_US;
    }
    return pos;
}

} // namespace

rtp_error_t parse_twcc_packet(const uint8_t *buffer, size_t read_ptr, size_t packet_end,
                              const frame::rtcp_header &header, twcc_feedback &out)
{
    if (header.pkt_type != frame::RTCP_FT_RTPFB || header.fmt != RTCP_RTPFB_TWCC)
        return RTP_NOT_SUPPORTED;
    if (read_ptr + TWCC_HEADER_SIZE - RTCP_HEADER_SIZE > packet_end) {
        LOG_ERROR_LIMITED("TWCC packet too short for its header: %zu bytes", packet_end - read_ptr + RTCP_HEADER_SIZE);
        return RTP_INVALID_VALUE;
    }
    const uint8_t *p = buffer + read_ptr;
    out.sender_ssrc = read_u32_be(p);
    out.media_ssrc = read_u32_be(p + 4);
    out.base_seq = read_u16_be(p + 8);
    const uint16_t count = read_u16_be(p + 10);
    const uint32_t reference = read_u32_be(p + 12) >> 8;
    out.reference_time = static_cast<int32_t>(reference ^ 0x800000u) - 0x800000; // sign-extends 24 bits
    out.fb_count = p[15];
    if (count == 0 || count > TWCC_MAX_STATUSES) {
        LOG_ERROR_LIMITED("TWCC packet with %u statuses (1 to %zu allowed)", count, TWCC_MAX_STATUSES);
        out.packets.clear();
        return RTP_INVALID_VALUE;
    }
    out.packets.resize(count);
    size_t pos = read_chunks(buffer, read_ptr + TWCC_HEADER_SIZE - RTCP_HEADER_SIZE, packet_end, out);
    if (pos != 0)
        pos = read_deltas(buffer, pos, packet_end, out);
    if (pos == 0) {
        out.packets.clear();
        return RTP_INVALID_VALUE;
    }
    if (packet_end - pos > 3) {
        LOG_ERROR_LIMITED("TWCC packet with %zu bytes behind its deltas", packet_end - pos);
        out.packets.clear();
        return RTP_INVALID_VALUE;
    }
    return RTP_OK;
}

} // namespace quorix
