// SPDX-License-Identifier: BSD-2-Clause
#include "ccfb_packets.hh"

#include "byte_order.hh"
#include "debug.hh"
#include "rtcp_packets.hh"

namespace quorix {

namespace {

// Converts congestion feedback between ccfb_feedback and its RTCP wire form. A block does not hold
// its reports but names a slice of one shared vector by first and count, so the writer checks
// every slice before using it, and the parser fills both vectors in step. Writing depends on
// get_ccfb_packet_size, whose zero result stops construct_ccfb_packet before it writes anything.
// The parser clears both vectors before reading and again on a malformed block, so a malformed
// packet leaves no partial list behind.
rtp_error_t refused(ccfb_feedback &out)
{
    out.blocks.clear();
    out.reports.clear();
    return RTP_INVALID_VALUE;
}

constexpr size_t BLOCK_HEADER_SIZE = 8;
constexpr size_t TRAILER_SIZE = 4; // the report timestamp

// Metric blocks are 16 bits each, padded to a word per report block.
size_t metrics_size(size_t count)
{
    // Rounds an odd count up to a whole word: 3 reports take 8 bytes, the last 2 of them padding,
    // and 0 reports take none.
    return ((count + 1) / 2) * 4;
}

bool block_fits(const ccfb_feedback &fb, const ccfb_block &b)
{
    // first is compared with the size before the subtraction, so the unsigned difference cannot
    // wrap; adding first and count instead could overflow and let a bad slice pass.
    return b.count <= CCFB_MAX_REPORTS && b.first <= fb.reports.size() && b.count <= fb.reports.size() - b.first;
}

uint16_t metric_word(const ccfb_report &r)
{
    if (!r.received)
        return 0;
    // The clamp keeps the offset within 13 bits, as a larger one would spill into the ECN bits.
    // CCFB_ATO_UNAVAILABLE itself passes unchanged. Received with ECN 1 and offset 5 gives 0xa005.
    const uint16_t ato = r.arrival_offset > CCFB_ATO_UNAVAILABLE ? CCFB_ATO_OVERRANGE : r.arrival_offset;
    return static_cast<uint16_t>(0x8000 | ((r.ecn & 3) << 13) | ato);
}

} // namespace

uint16_t ccfb_arrival_offset(uint32_t report_timestamp, uint32_t arrival)
{
    // 16.16 seconds to 1/1024 s: 64 units each. An arrival after the report wraps to a huge offset.
    const uint32_t offset = (report_timestamp - arrival) >> 6;
    // Compared at 32 bits, before the narrowing cast could cut a huge offset down to a plausible
    // small one. A difference of one second, 0x10000, gives 1024.
    return offset >= CCFB_ATO_OVERRANGE ? CCFB_ATO_OVERRANGE : static_cast<uint16_t>(offset);
}

size_t get_ccfb_packet_size(const ccfb_feedback &fb)
{
    size_t size = RTCP_HEADER_SIZE + SSRC_CSRC_SIZE + TRAILER_SIZE;
    for (const ccfb_block &b : fb.blocks) {
        if (!block_fits(fb, b))
            return 0;
        size += BLOCK_HEADER_SIZE + metrics_size(b.count);
    }
    // One full block of 16384 reports takes 32776 bytes, so two of them already pass the limit and
    // give 0.
    return size < 65536 ? size : 0;
}

/* Congestion control feedback, RFC 8888 section 3.1:
 *
 *   0                   1                   2                   3
 *   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
 *  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 *  |V=2|P| FMT=11  |   PT = 205    |          length               |
 *  |                 SSRC of RTCP packet sender                    |
 *  |                   SSRC of 1st RTP Stream                      |
 *  |          begin_seq            |          num_reports          |
 *  |R|ECN|  Arrival time offset    | ...                           .
 *  :              (metric blocks, padded to a word)                :
 *  |                   SSRC of nth RTP Stream                      |
 *  :                              ...                              :
 *  |                 Report Timestamp (32 bits)                    |
 *
 * A packet not received has an all-zero metric block. */
bool construct_ccfb_packet(uint8_t *frame, size_t &ptr, const ccfb_feedback &fb)
{
    // This call also validates every block's slice, which the loop below relies on when it indexes
    // reports unchecked.
    const size_t size = get_ccfb_packet_size(fb);
    if (size == 0 || !construct_rtcp_header(frame, ptr, size, RTCP_RTPFB_CCFB, frame::RTCP_FT_RTPFB) ||
        !construct_ssrc(frame, ptr, fb.sender_ssrc))
        return false;
    for (const ccfb_block &b : fb.blocks) {
        write_u32_be(frame + ptr, b.ssrc);
        write_u16_be(frame + ptr + 4, b.begin_seq);
        write_u16_be(frame + ptr + 6, static_cast<uint16_t>(b.count));
        ptr += BLOCK_HEADER_SIZE;
        for (size_t i = 0; i < b.count; ++i)
            write_u16_be(frame + ptr + 2 * i, metric_word(fb.reports[b.first + i]));
        // The padding is written out, since the buffer may still hold old bytes there.
        if (b.count % 2)
            write_u16_be(frame + ptr + 2 * b.count, 0);
        ptr += metrics_size(b.count);
    }
    write_u32_be(frame + ptr, fb.report_timestamp);
    ptr += TRAILER_SIZE;
    return true;
}

rtp_error_t parse_ccfb_packet(const uint8_t *buffer, size_t read_ptr, size_t packet_end,
                              const frame::rtcp_header &header, ccfb_feedback &out)
{
    // Another message type returns before out is touched, so its earlier contents survive.
    if (header.pkt_type != frame::RTCP_FT_RTPFB || header.fmt != RTCP_RTPFB_CCFB)
        return RTP_NOT_SUPPORTED;
    out.blocks.clear();
    out.reports.clear();
    // Guarantees that blocks_end below does not fall before the first block.
    if (read_ptr + SSRC_CSRC_SIZE + TRAILER_SIZE > packet_end) {
        LOG_ERROR_LIMITED("Congestion feedback too short: %zu bytes", packet_end - read_ptr + RTCP_HEADER_SIZE);
        return RTP_INVALID_VALUE;
    }
    out.sender_ssrc = read_u32_be(buffer + read_ptr);
    const size_t blocks_end = packet_end - TRAILER_SIZE;
    out.report_timestamp = read_u32_be(buffer + blocks_end);

    for (size_t pos = read_ptr + SSRC_CSRC_SIZE; pos < blocks_end;) {
        if (pos + BLOCK_HEADER_SIZE > blocks_end) {
            LOG_ERROR_LIMITED("Congestion feedback with %zu bytes that are no report block", blocks_end - pos);
            return refused(out);
        }
        ccfb_block b;
        b.ssrc = read_u32_be(buffer + pos);
        b.begin_seq = read_u16_be(buffer + pos + 4);
        b.count = read_u16_be(buffer + pos + 6);
        b.first = out.reports.size();
        pos += BLOCK_HEADER_SIZE;
        // The header check above keeps pos within blocks_end, so the subtraction cannot wrap. The
        // total is checked before any report of the block is stored, which bounds the vector's
        // growth.
        if (b.count > CCFB_MAX_REPORTS || b.first + b.count > CCFB_MAX_TOTAL_REPORTS ||
            metrics_size(b.count) > blocks_end - pos) {
            LOG_ERROR_LIMITED("Congestion feedback block of %zu reports: too many or past the end", b.count);
            return refused(out);
        }
        for (size_t i = 0; i < b.count; ++i) {
            const uint16_t word = read_u16_be(buffer + pos + 2 * i);
            ccfb_report r;
            r.received = (word & 0x8000) != 0;
            r.ecn = static_cast<uint8_t>((word >> 13) & 3);
            r.arrival_offset = word & 0x1fff;
            out.reports.push_back(r);
        }
        // Skips the padding too, so pos lands on the next block header or exactly on blocks_end.
        pos += metrics_size(b.count);
        out.blocks.push_back(b);
    }
    return RTP_OK;
}

} // namespace quorix
