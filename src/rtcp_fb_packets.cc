// SPDX-License-Identifier: BSD-2-Clause
#include "rtcp_fb_packets.hh"

#include "byte_order.hh"
#include "debug.hh"
#include "rtcp_packets.hh"

#include <algorithm>
#include <vector>

namespace quorix {

// Converts between RTCP feedback packets (Generic NACK, PLI, FIR) and the values they carry,
// keeping no state between calls. For sending, lost sequence numbers are packed into PID/BLP
// pairs, a size function gives the packet's full size, and a writer puts that same size into the
// length field before appending its entries. The writers share the caller's ptr and leave it just
// past their packet, so several can follow each other in one compound. For reception, the parser
// classifies the header, checks the payload length against the entry size of that type and copies
// the entries out; NACK pairs stay packed until they are expanded separately.
uint32_t get_nack_packet_size(size_t fcis)
{
    return static_cast<uint32_t>(FB_COMMON_SIZE + NACK_FCI_SIZE * fcis);
}

uint32_t get_pli_packet_size()
{
    return FB_COMMON_SIZE;
}

uint32_t get_fir_packet_size(size_t entries)
{
    return static_cast<uint32_t>(FB_COMMON_SIZE + FIR_FCI_SIZE * entries);
}

// Sorted and deduplicated, then cut at the widest gap between neighbours on the 16-bit circle: the
// numbers after it are the oldest, and no FCI can span a gap wider than 16. A greedy cover from the
// oldest then uses the fewest FCIs (each window starts at the oldest number not yet covered).
size_t pack_nack_fcis(const uint16_t *seqs, size_t count, nack_fci *out, size_t max_out, size_t *dropped)
{
    // Zeroed before the early return, so the caller reads 0 for empty input too.
    if (dropped)
        *dropped = 0;
    if (!seqs || count == 0)
        return 0;

    std::vector<uint16_t> sorted(seqs, seqs + count);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

    // Example: 65534, 65535, 1, 2 sort to 1, 2, 65534, 65535 with gaps 2, 1, 65532, 1. The widest
    // lies before 65534, so the rotation restores 65534, 65535, 1, 2 across the wrap.
    size_t start = 0;
    uint32_t widest = 0;
    for (size_t i = 0; i < sorted.size(); ++i) {
        // Adding size() before subtracting 1 keeps the index from going below zero; for i = 0 the
        // neighbour is the last element.
        uint16_t prev = sorted[(i + sorted.size() - 1) % sorted.size()];
        uint32_t gap = static_cast<uint16_t>(sorted[i] - prev);
        // A lone number is its own neighbour at distance 0, which here means the full circle.
        // 65536 does not fit in 16 bits, hence the 32-bit gap.
        if (sorted.size() == 1 || gap == 0)
            gap = 65536;
        if (gap > widest) {
            widest = gap;
            start = i;
        }
    }
    std::rotate(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(start), sorted.end());

    size_t written = 0;
    size_t i = 0;
    while (i < sorted.size()) {
        nack_fci fci;
        fci.pid = sorted[i++];
        while (i < sorted.size()) {
            uint16_t offset = static_cast<uint16_t>(sorted[i] - fci.pid);
            // The offset is taken modulo 65536, so a window may run across the wrap. A number more
            // than 16 past the PID opens the next FCI.
            if (offset < 1 || offset > 16)
                break;
            // Bit 0 stands for PID + 1. With PID 65534, the numbers 65535, 1 and 2 have offsets 1,
            // 3 and 4 and give BLP 0x000D.
            fci.blp = static_cast<uint16_t>(fci.blp | (1u << (offset - 1)));
            ++i;
        }
        // With out full, the loop still runs to the end so that every number left over is counted.
        // i has already moved past this window, so the loop ends.
        if (written == max_out) {
            if (dropped) {
                uint16_t names[NACK_FCI_SEQS];
                *dropped += expand_nack_fci(fci, names);
            }
            continue;
        }
        out[written++] = fci;
    }
    return written;
}

size_t expand_nack_fci(const nack_fci &fci, uint16_t out[NACK_FCI_SEQS])
{
    size_t n = 0;
    out[n++] = fci.pid;
    // The cast wraps the sum: PID 65534 with BLP 0x000D yields 65534, 65535, 1, 2.
    for (unsigned bit = 0; bit < 16; ++bit)
        if (fci.blp & (1u << bit))
            out[n++] = static_cast<uint16_t>(fci.pid + bit + 1);
    return n;
}

/* Common part of a feedback packet, RFC 4585 section 6.1:
 *
 *   0                   1                   2                   3
 *   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
 *  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 *  |V=2|P|   FMT   |   PT (205/206)  |          length             |
 *  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 *  |                  SSRC of packet sender                        |
 *  |                  SSRC of media source                         |
 *  :            Feedback Control Information (FCI)                 :
 */
static bool construct_fb_common(uint8_t *frame, size_t &ptr, size_t size, uint8_t fmt, frame::RTCP_FRAME_TYPE type,
                                uint32_t sender_ssrc, uint32_t media_ssrc)
{
    // The size covers the FCIs still to come, though only 12 bytes are written here. The header
    // goes first because it is the step that can refuse the size, and it does so before writing or
    // moving ptr.
    return construct_rtcp_header(frame, ptr, size, fmt, type) && construct_ssrc(frame, ptr, sender_ssrc) &&
           construct_ssrc(frame, ptr, media_ssrc);
}

/* Generic NACK FCI, RFC 4585 section 6.2.1, one word each:
 *
 *  |            PID                |             BLP               |
 */
bool construct_nack_packet(uint8_t *frame, size_t &ptr, uint32_t sender_ssrc, uint32_t media_ssrc, const nack_fci *fcis,
                           size_t count)
{
    // Two FCIs make 12 + 2 * 4 = 20 bytes, so the length field holds 4.
    if (count == 0 || !construct_fb_common(frame, ptr, get_nack_packet_size(count), frame::RTCP_RTPFB_NACK,
                                           frame::RTCP_FT_RTPFB, sender_ssrc, media_ssrc))
        return false;
    for (size_t i = 0; i < count; ++i) {
        write_u16_be(frame + ptr, fcis[i].pid);
        write_u16_be(frame + ptr + 2, fcis[i].blp);
        ptr += NACK_FCI_SIZE;
    }
    return true;
}

// PLI, RFC 4585 section 6.3.1: the common part alone (length 2).
bool construct_pli_packet(uint8_t *frame, size_t &ptr, uint32_t sender_ssrc, uint32_t media_ssrc)
{
    return construct_fb_common(frame, ptr, get_pli_packet_size(), frame::RTCP_PSFB_PLI, frame::RTCP_FT_PSFB,
                               sender_ssrc, media_ssrc);
}

/* FIR, RFC 5104 section 4.3.1.1: the media source field is 0, each entry names the sender asked:
 *
 *  |                              SSRC                             |
 *  | Seq nr.       |    Reserved (0)                               |
 */
bool construct_fir_packet(uint8_t *frame, size_t &ptr, uint32_t sender_ssrc, const frame::rtcp_fir *entries,
                          size_t count)
{
    if (count == 0 || !construct_fb_common(frame, ptr, get_fir_packet_size(count), frame::RTCP_PSFB_FIR,
                                           frame::RTCP_FT_PSFB, sender_ssrc, 0))
        return false;
    for (size_t i = 0; i < count; ++i) {
        write_u32_be(frame + ptr, entries[i].ssrc);
        frame[ptr + 4] = entries[i].seq;
        // Written explicitly, so the reserved bytes are 0 whatever the buffer held.
        frame[ptr + 5] = frame[ptr + 6] = frame[ptr + 7] = 0;
        ptr += FIR_FCI_SIZE;
    }
    return true;
}

namespace {

enum class fb_message { nack, pli, fir, other };

fb_message message_of(const frame::rtcp_header &header)
{
    // Both fields are compared because FMT values are numbered separately for each packet type.
    if (header.pkt_type == frame::RTCP_FT_RTPFB && header.fmt == frame::RTCP_RTPFB_NACK)
        return fb_message::nack;
    if (header.pkt_type == frame::RTCP_FT_PSFB && header.fmt == frame::RTCP_PSFB_PLI)
        return fb_message::pli;
    if (header.pkt_type == frame::RTCP_FT_PSFB && header.fmt == frame::RTCP_PSFB_FIR)
        return fb_message::fir;
    return fb_message::other;
}

} // namespace

rtp_error_t parse_feedback_packet(const uint8_t *buffer, size_t read_ptr, size_t packet_end,
                                  const frame::rtcp_header &header, size_t max_items, frame::rtcp_fb_packet &out,
                                  size_t *items_dropped)
{
    if (items_dropped)
        *items_dropped = 0;
    constexpr size_t ssrcs_size = 2 * static_cast<size_t>(SSRC_CSRC_SIZE);
    // read_ptr must not lie beyond packet_end: the subtraction in the log relies on it. On this
    // return out is untouched.
    if (read_ptr + ssrcs_size > packet_end) {
        LOG_ERROR_LIMITED("Feedback packet too short for its SSRCs: %zu bytes",
                          packet_end - read_ptr + RTCP_HEADER_SIZE);
        return RTP_INVALID_VALUE;
    }

    // Filled before the type is examined, so an unsupported packet still leaves its header, SSRCs
    // and payload length in out, with no items.
    out.header = header;
    out.sender_ssrc = read_u32_be(buffer + read_ptr);
    out.media_ssrc = read_u32_be(buffer + read_ptr + 4);
    read_ptr += ssrcs_size;
    out.payload_len = packet_end - read_ptr;
    out.items.clear();

    const fb_message message = message_of(header);
    const size_t fci_size = message == fb_message::fir ? FIR_FCI_SIZE : NACK_FCI_SIZE;
    switch (message) {
    case fb_message::other:
        return RTP_NOT_SUPPORTED;
    case fb_message::pli:
        if (out.payload_len != 0) {
            LOG_ERROR_LIMITED("PLI with %zu bytes of FCI, none allowed", out.payload_len);
            return RTP_INVALID_VALUE;
        }
        return RTP_OK;
    case fb_message::nack:
    case fb_message::fir:
        // The modulo refuses partial entries: 10 bytes of NACK leave 2 over, 12 bytes of FIR leave
        // 4.
        if (out.payload_len == 0 || out.payload_len % fci_size != 0) {
            LOG_ERROR_LIMITED("Feedback packet FMT %u with %zu bytes of FCI, not a whole number of %zu-byte entries",
                              header.fmt, out.payload_len, fci_size);
            return RTP_INVALID_VALUE;
        }
        break;
    }

    const size_t entries = out.payload_len / fci_size;
    // The first entries in packet order are kept: 20 entries with max_items 16 keep 16 and report
    // 4 dropped, while payload_len still covers all 20.
    const size_t kept = entries < max_items ? entries : max_items;
    if (items_dropped)
        *items_dropped = entries - kept;
    out.items.resize(kept);
    // kept * fci_size never exceeds payload_len, so the reads stay below packet_end.
    for (size_t i = 0; i < kept; ++i, read_ptr += fci_size) {
        // Only NACK and FIR get here, so the else branch is FIR. Just the member matching the
        // header's type is filled, and readers must choose by that type.
        if (message == fb_message::nack) {
            out.items[i].nack.pid = read_u16_be(buffer + read_ptr);
            out.items[i].nack.blp = read_u16_be(buffer + read_ptr + 2);
        } else {
            out.items[i].fir.ssrc = read_u32_be(buffer + read_ptr);
            out.items[i].fir.seq = buffer[read_ptr + 4];
        }
    }
    return RTP_OK;
}

} // namespace quorix
