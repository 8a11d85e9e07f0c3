// SPDX-License-Identifier: BSD-2-Clause
#include "rtp.hh"
#include "byte_order.hh"

#include "debug.hh"
#include "global.hh"
#include "packet_record.hh"
#include "random.hh"
#include "transport_cc.hh"

#include <quorix/clock.hh>

#include <algorithm>
#include <cstring>
#include <vector>

namespace quorix {

namespace {

// A free function rather than a lambda with state, because wall_clock_ is a plain function pointer
// that set_wall_clock can swap.
rtp::wall_time system_now()
{
    return std::chrono::system_clock::now();
}

} // namespace

rtp::rtp(rtp_format_t fmt, std::shared_ptr<std::atomic<uint32_t>> ssrc, bool ipv6)
    : ssrc_(std::move(ssrc)), ts_(random::generate_32()), seq_(static_cast<uint16_t>(random::generate_32() & 0xffff)),
      fmt_(fmt), payload_(static_cast<uint8_t>(fmt)), clock_rate_(8000), wc_start_(), sent_pkts_(0), sampling_ntp_(0),
      rtp_ts_(0), payload_size_(ipv6 ? MAX_IPV6_MEDIA_PAYLOAD : MAX_IPV4_MEDIA_PAYLOAD), delay_(PKT_MAX_DELAY_MS),
      reassembly_window_(REASSEMBLY_WINDOW_PACKETS), reassembly_bytes_(REASSEMBLY_BYTES), wall_clock_(&system_now)
{
    set_default_clock_rate(fmt);
}

rtp::~rtp() {}

void rtp::set_default_clock_rate(rtp_format_t fmt)
{
    switch (static_cast<int>(fmt)) {
    case RTP_FORMAT_GENERIC:
    case RTP_FORMAT_GSM:
    case RTP_FORMAT_G723:
    case RTP_FORMAT_DVI4_32:
    case RTP_FORMAT_LPC:
    case RTP_FORMAT_PCMA:
    case RTP_FORMAT_G722:
    case RTP_FORMAT_G728:
    case RTP_FORMAT_G729:
    case RTP_FORMAT_G726_40:
    case RTP_FORMAT_G726_32:
    case RTP_FORMAT_G726_24:
    case RTP_FORMAT_G726_16:
    case RTP_FORMAT_G729D:
    case RTP_FORMAT_G729E:
    case RTP_FORMAT_GSM_EFR:
        clock_rate_ = 8000;
        break;
    case RTP_FORMAT_DVI4_64:
        clock_rate_ = 16000;
        break;
    case RTP_FORMAT_L16_STEREO:
    case RTP_FORMAT_L16_MONO:
        clock_rate_ = 44100;
        break;
    case RTP_FORMAT_DVI4_441:
        clock_rate_ = 11025;
        break;
    case RTP_FORMAT_DVI4_882:
        clock_rate_ = 22050;
        break;
    case RTP_FORMAT_OPUS:
        clock_rate_ = 48000;
        break;
    case RTP_FORMAT_H264:
    case RTP_FORMAT_H265:
    case RTP_FORMAT_H266:
    case RTP_FORMAT_ATLAS:
    case RTP_FORMAT_VP8:
    case RTP_FORMAT_VP9:
    case RTP_FORMAT_AV1:
        clock_rate_ = 90000;
        break;
    case RTP_FORMAT_L8:
    case RTP_FORMAT_VDVI:
        LOG_WARN("Using variable clock rate format, please set rate manually. Using 8000");
        clock_rate_ = 8000;
        break;
    default:
        LOG_WARN("Unknown RTP format, setting clock rate to 8000");
        clock_rate_ = 8000;
        break;
    }
}

// Loaded anew on each call; without a shared SSRC the result is 0.
uint32_t rtp::get_ssrc() const
{
    return ssrc_ ? ssrc_->load() : 0;
}

uint16_t rtp::get_sequence() const
{
    return seq_;
}

// Wraps from 65535 to 0. fill_header does not advance the number, so the sender calls this between
// packets.
void rtp::inc_sequence()
{
    seq_ = static_cast<uint16_t>(seq_ + 1);
}

void rtp::inc_sent_pkts()
{
    ++sent_pkts_;
}

// Touches nothing but the sequence field, so a header filled once can be reused for further
// packets with the same timestamp. Null is ignored.
void rtp::update_sequence(uint8_t *buffer)
{
    if (buffer)
        write_u16_be(buffer + 2, seq_);
}

uint32_t rtp::get_clock_rate() const
{
    return clock_rate_;
}

// Automatic timestamps are computed from the whole elapsed time, so a change in mid-stream shifts
// them at once: 10 s after the start, going from 8000 to 16000 moves the offset from 80000 to
// 160000.
void rtp::set_clock_rate(uint32_t rate)
{
    clock_rate_ = rate;
}

size_t rtp::get_payload_size() const
{
    return payload_size_ > ext_max_block_ ? payload_size_ - ext_max_block_ : 0;
}

void rtp::set_payload_size(size_t payload_size)
{
    payload_size_ = payload_size;
}

size_t rtp::get_pkt_max_delay() const
{
    return delay_;
}

void rtp::set_pkt_max_delay(size_t delay)
{
    delay_ = delay;
}

// The format chosen at construction, which can differ from the payload type number written on the
// wire.
rtp_format_t rtp::get_payload() const
{
    return fmt_;
}

uint8_t rtp::get_dynamic_payload() const
{
    return payload_;
}

// Only the low 7 bits reach the header, since the eighth bit of that byte is the marker.
void rtp::set_dynamic_payload(uint8_t payload)
{
    payload_ = payload;
}

uint64_t rtp::get_sampling_ntp() const
{
    return sampling_ntp_;
}

uint32_t rtp::get_rtp_ts() const
{
    return rtp_ts_;
}

// For example, base 1000 with 20000 us elapsed at 8000 Hz adds 160 units and gives 1160.
uint32_t rtp::timestamp_after(uint32_t base, int64_t elapsed_us, uint32_t clock_rate)
{
    // The product is taken modulo 2^64 on purpose: a clock far from its start still yields a
    // timestamp that advances by clock_rate per second.
    uint64_t units = static_cast<uint64_t>(elapsed_us) * clock_rate / 1000000;
    // The sum is cut to 32 bits, so the timestamp wraps past zero as RTP expects.
    return static_cast<uint32_t>(base + units);
}

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|X|  CC   |M|     PT      |       sequence number         |   0
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                           timestamp                           |   4
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                             SSRC                              |   8
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// RFC 3550 section 5.1. Written with P, X, CC and M clear.
void rtp::fill_header(uint8_t *buffer, bool use_old_ts, const frame_times &times)
{
    if (!buffer)
        return;

    buffer[0] = 0x80;
    buffer[1] = payload_ & 0x7f;
    write_u16_be(buffer + 2, seq_);
    write_u32_be(buffer + 8, get_ssrc());

    if (ts_ == 0) {
        ts_ = random::generate_32();
        wc_start_ = wall_clock_();
    }

    uint32_t ts;
    if (times.has_ts) {
        ts = times.ts;
        // Sender reports pair the clock's last timestamp with this sampling time.
        if (times.has_ntp)
            sampling_ntp_ = times.ntp;
    } else if (use_old_ts) {
        ts = rtp_ts_.load();
    } else {
        auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(wall_clock_() - wc_start_).count();
        ts = timestamp_after(ts_, elapsed, clock_rate_);
        rtp_ts_ = ts;
        sampling_ntp_ = clock::ntp::now();
    }
    write_u32_be(buffer + 4, ts);
}

namespace {

// The largest block a packet of the stream can carry: every element present, on a first packet.
size_t largest_block(const hdrext::ext_registry &registry)
{
    static const uint8_t zeros[255] = {};
    std::vector<hdrext::ext_app_bytes> app;
    for (const hdrext::ext_entry &e : registry.entries())
        app.push_back({e.id, zeros, e.length});
    hdrext::ext_packet_values v;
    v.first_in_frame = true;
    v.sampling_ntp = 1;
    v.app = app.data();
    v.app_count = app.size();
    size_t size = 0;
    return hdrext::ext_writer(registry).block_size(v, &size) == RTP_OK ? size : 0;
}

} // namespace

rtp_error_t rtp::register_extension(unsigned id, hdrext::ext_form form, std::string_view uri, size_t length,
                                    hdrext::ext_kind kind, bool builtin)
{
    if (sent_pkts_ > 0) {
        LOG_ERROR("Header extensions are registered before the first push");
        return RTP_INVALID_VALUE;
    }
    std::lock_guard<std::mutex> lock(ext_mutex_);
    rtp_error_t ret =
        builtin ? ext_registry_.add_builtin(id, form, uri) : ext_registry_.add_app(id, form, uri, length, kind);
    if (ret != RTP_OK)
        return ret;
    ext_max_block_ = largest_block(ext_registry_);
    ext_registered_ = true;
    return RTP_OK;
}

rtp_error_t rtp::move_extension(std::string_view uri, unsigned id)
{
    if (sent_pkts_ > 0) {
        LOG_ERROR("Header extensions are registered before the first push");
        return RTP_INVALID_VALUE;
    }
    std::lock_guard<std::mutex> lock(ext_mutex_);
    return ext_registry_.move(uri, id);
}

hdrext::ext_received rtp::last_received_extensions() const
{
    std::lock_guard<std::mutex> lock(ext_mutex_);
    hdrext::ext_received last = ext_last_;
    last.app.clear(); // they point into a datagram long gone
    return last;
}

void rtp::restamp_extensions(uint8_t *packet, size_t len, size_t packet_size)
{
    if (!has_extensions() || len < RTP_HDR_SIZE || !(packet[0] & 0x10))
        return;
    const size_t at = RTP_HDR_SIZE + 4 * static_cast<size_t>(packet[0] & 0x0F);
    if (at > len)
        return;
    // The registry stays as it was at the first push; the packet is our own, so the reader's count
    // of malformed blocks is not touched by a fault here.
    hdrext::ext_reader reader(ext_registry_);
    hdrext::ext_received found;
    if (reader.read(packet + at, len - at, found) != RTP_OK)
        return;
    const hdrext::ext_stamp_offsets &off = found.offsets;
    if (!off.transport_seq && !off.abs_send_time)
        return;
    hdrext::stamp(packet + at, off, off.transport_seq ? next_transport_seq(packet, packet_size ? packet_size : len) : 0,
                  off.abs_send_time ? clock::ntp::now() : 0);
}

// A block longer than its packet leaves no payload to find: the packet goes, and the reader counts
// the block with its one line.
void rtp::count_unreadable_block(const uint8_t *packet, size_t size, uint8_t cc)
{
    const size_t at = RTP_HDR_SIZE + 4 * static_cast<size_t>(cc);
    std::lock_guard<std::mutex> lock(ext_mutex_);
    (void)ext_reader_.read(packet + std::min(at, size), size - std::min(at, size), ext_scratch_);
}

uint16_t rtp::next_transport_seq(const uint8_t *header, size_t size)
{
    const uint16_t seq = transport_seq_.fetch_add(1, std::memory_order_relaxed);
    if (transport_cc *t = transport_cc_.load(std::memory_order_acquire))
        t->on_transport_packet(header, seq, static_cast<uint32_t>(size));
    return seq;
}

// The arrival for transport-wide feedback: by transport-wide number (TWCC) or RTP number (RFC 8888).
void rtp::note_arrival(const packet_record &rec)
{
    const frame::rtp_frame &frame = rec.frame;
    const int32_t transport_seq = rec.transport_seq;
    transport_cc *t = transport_cc_.load(std::memory_order_acquire);
    if (!t)
        return;
    if (t->rfc8888())
        t->on_packet_received(frame.header.ssrc, frame.header.seq, transport_cc::now_us());
    else if (transport_seq >= 0)
        t->on_packet_received(frame.header.ssrc, static_cast<uint16_t>(transport_seq), transport_cc::now_us());
}

// A block that does not parse against the registrations is dropped (the reader counts it and
// says why); the packet stays.
rtp_error_t rtp::read_extension_block(packet_record &rec, int32_t &transport_seq)
{
    std::lock_guard<std::mutex> lock(ext_mutex_);
    if (ext_reader_.read(rec.ext, ext_scratch_) != RTP_OK)
        return RTP_INVALID_VALUE;
    if (ext_scratch_.has_transport_seq)
        transport_seq = ext_scratch_.transport_seq;
    rec.frame.ext_element_count =
        hdrext::delivered_elements(ext_scratch_, rec.ext_elements, MAX_DELIVERED_EXT_ELEMENTS);
    rec.frame.ext_elements = rec.frame.ext_element_count ? rec.ext_elements : nullptr;
    if (ext_scratch_.has_transport_seq || ext_scratch_.has_abs_send_time || ext_scratch_.has_ntp_64) {
        ext_last_.has_transport_seq = ext_scratch_.has_transport_seq;
        ext_last_.transport_seq = ext_scratch_.transport_seq;
        ext_last_.has_abs_send_time = ext_scratch_.has_abs_send_time;
        ext_last_.abs_send_time = ext_scratch_.abs_send_time;
        ext_last_.has_ntp_64 = ext_scratch_.has_ntp_64;
        ext_last_.ntp_64 = ext_scratch_.ntp_64;
    }
    return RTP_OK;
}

namespace {

// The read cursor over a datagram: offset of the next field and bytes still unread.
struct rtp_cursor {
    // The CSRC and extension readers raise pos and lower left by the same amount, so their sum
    // stays the datagram size until strip_padding lowers left alone.
    size_t pos;
    size_t left;
};

// Reads bytes 0 to 11 unchecked, so the caller must have verified the size. A second byte of 0xE0,
// for example, gives marker 1 and payload type 96.
inline void read_fixed_header(const uint8_t *packet, frame::rtp_header &hdr)
{
    hdr.version = packet[0] >> 6;
    hdr.padding = (packet[0] >> 5) & 1;
    hdr.ext = (packet[0] >> 4) & 1;
    hdr.cc = packet[0] & 0x0f;
    hdr.marker = packet[1] >> 7;
    hdr.payload = packet[1] & 0x7f;
    hdr.seq = read_u16_be(packet + 2);
    hdr.timestamp = read_u32_be(packet + 4);
    hdr.ssrc = read_u32_be(packet + 8);
}

inline rtp_error_t read_csrc_list(const uint8_t *packet, rtp_cursor &cur, packet_record &rec)
{
    LOG_DEBUG_LIMITED("frame contains csrc entries");
    size_t csrc_bytes = 4 * static_cast<size_t>(rec.frame.header.cc);
    if (csrc_bytes > cur.left) {
        LOG_DEBUG_LIMITED("Invalid frame length, %d CSRC entries, total length %zu", rec.frame.header.cc, cur.left);
        return RTP_GENERIC_ERROR;
    }
    // Kept in network byte order, as they stand in the datagram; copied because the datagram need
    // not be aligned for 32-bit reads.
    std::memcpy(rec.csrc, packet + cur.pos, csrc_bytes);
    rec.frame.csrc = rec.csrc;
    cur.pos += csrc_bytes;
    cur.left -= csrc_bytes;
    return RTP_OK;
}

inline rtp_error_t read_extension(uint8_t *packet, rtp_cursor &cur, packet_record &rec)
{
    LOG_DEBUG_LIMITED("Frame contains extension information");
    if (cur.left < 4) {
        LOG_DEBUG_LIMITED("Extension header does not fit the packet (%zu bytes left)", cur.left);
        return RTP_INVALID_VALUE;
    }
    size_t ext_bytes = 4 * static_cast<size_t>(read_u16_be(packet + cur.pos + 2));
    if (ext_bytes > cur.left - 4) {
        LOG_DEBUG_LIMITED("Extension of %zu bytes runs past the packet (%zu bytes left)", ext_bytes, cur.left - 4);
        return RTP_INVALID_VALUE;
    }
    rec.ext.type = read_u16_be(packet + cur.pos);
    rec.ext.len = static_cast<uint16_t>(ext_bytes);
    rec.ext.data = packet + cur.pos + 4;
    rec.frame.ext = &rec.ext;
    cur.pos += ext_bytes + 4;
    cur.left -= ext_bytes + 4;
    return RTP_OK;
}

inline rtp_error_t strip_padding(const uint8_t *packet, size_t size, rtp_cursor &cur, frame::rtp_frame &frame)
{
    LOG_DEBUG_LIMITED("Frame contains padding");
    uint8_t padding = packet[size - 1];
    if (padding == 0 || padding >= cur.left)
        return RTP_GENERIC_ERROR;
    cur.left -= padding;
    frame.padding_len = padding;
    return RTP_OK;
}

// A packet that is all padding (a congestion controller's probe): refused like any empty payload,
// but its arrival counts for transport-wide feedback.
inline bool padding_only(const uint8_t *packet, size_t size, const rtp_cursor &cur, const frame::rtp_header &hdr,
                         int rce_flags)
{
    return hdr.padding && !(rce_flags & RCE_SRTP) && cur.left > 0 && packet[size - 1] == cur.left;
}

// CSRC list, extension and padding in wire order; stops at the first field that does not fit.
inline rtp_error_t read_variable_parts(uint8_t *packet, size_t size, rtp_cursor &cur, packet_record &rec, int rce_flags)
{
    const frame::rtp_header &hdr = rec.frame.header;
    rtp_error_t ret = RTP_OK;
    // The order matters, as each reader starts where the previous one left the cursor.
    if (hdr.cc > 0 && (ret = read_csrc_list(packet, cur, rec)) != RTP_OK)
        return ret;
    if (hdr.ext && (ret = read_extension(packet, cur, rec)) != RTP_OK)
        return ret;
    // Under SRTP the last byte is a tag byte or ciphertext: the SRTP handler removes the padding
    // once the payload is in clear (RFC 3711 3.1).
    if (hdr.padding && !(rce_flags & RCE_SRTP) && (ret = strip_padding(packet, size, cur, rec.frame)) != RTP_OK)
        return ret;
    return RTP_OK;
}

} // namespace

// Fixed header as above, then CC CSRC words, then with X set the extension
//   | defined by profile (16) | length in 32-bit words (16) | length * 4 bytes |
// (RFC 3550 5.3.1), the payload, and with P set padding whose last byte counts the padding
// bytes, itself included.
rtp_error_t rtp::packet_handler(void *args, int rce_flags, uint8_t *packet, size_t size, frame::rtp_frame **out)
{
    auto *rec = static_cast<packet_record *>(args);
    if (!rec || !out)
        return RTP_INVALID_VALUE;

    if (!packet || size < RTP_HDR_SIZE) {
        LOG_DEBUG_LIMITED("Received RTP packet is too small to contain header");
        return RTP_PKT_NOT_HANDLED;
    }

    if ((packet[0] >> 6) != 2) {
        LOG_DEBUG_LIMITED("Received RTP packet with invalid version");
        return RTP_PKT_NOT_HANDLED;
    }

    rec->clear();
    frame::rtp_frame &frame = rec->frame;
    read_fixed_header(packet, frame.header);

    rtp_cursor cur{RTP_HDR_SIZE, size - RTP_HDR_SIZE};
    rtp_error_t ret = read_variable_parts(packet, size, cur, *rec, rce_flags);
    rec->transport_seq = -1;
    const bool probe = ret != RTP_OK && padding_only(packet, size, cur, frame.header, rce_flags);
    if ((ret == RTP_OK || probe) && frame.ext && ext_registered_.load(std::memory_order_acquire) &&
        read_extension_block(*rec, rec->transport_seq) != RTP_OK)
        frame.ext = nullptr;
    // Padding-only probes are never handed out, but the sender counts on hearing of them. Under
    // SRTP nobody sends them (the tag could not be checked here), so they are not noted there.
    if (probe && !(rce_flags & RCE_SRTP))
        note_arrival(*rec);
    if (ret != RTP_OK) {
        if (ret == RTP_INVALID_VALUE && frame.header.ext && ext_registered_.load(std::memory_order_acquire))
            count_unreadable_block(packet, size, frame.header.cc);
        rec->clear();
        *out = nullptr;
        return ret;
    }

    frame.payload_len = cur.left;
    frame.payload = packet + cur.pos;
    frame.dgram = packet;
    frame.dgram_size = size;
    *out = &frame;
    return RTP_PKT_MODIFIED;
}

} // namespace quorix
