// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// RTP header extensions in the general mechanism of RFC 8285: which elements a stream carries (the
// registry), writing them into a packet's extension block, reading a received block back into
// elements, and the SDP lines that announce them. No threads, clocks or sockets: the send and
// receive paths hand in the per-packet values and the bytes.

#include <quorix/frame.hh>
#include <quorix/media_stream.hh>
#include <quorix/util.hh>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorix::hdrext {

constexpr std::string_view URI_TRANSPORT_WIDE_CC =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr std::string_view URI_ABS_SEND_TIME = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
constexpr std::string_view URI_NTP_64 = "urn:ietf:params:rtp-hdrext:ntp-64";

constexpr uint16_t ONE_BYTE_PROFILE = 0xBEDE;
// The two-byte form's profile value is 0x100 in the top twelve bits, then four application bits.
constexpr uint16_t TWO_BYTE_PROFILE = 0x1000;
constexpr uint16_t TWO_BYTE_PROFILE_MASK = 0xFFF0;
constexpr size_t BLOCK_HEADER_SIZE = 4;

/// The element header form an extension is registered for; it bounds its ID and length.
enum class ext_form : uint8_t {
    one_byte, ///< ID 1-14, 1-16 bytes
    two_byte, ///< ID 1-255, 0-255 bytes
};

/// What fills an element: the library (built-ins) or the application, once a frame or every packet.
enum class ext_kind : uint8_t {
    transport_wide_seq, ///< 2 bytes, every packet
    abs_send_time,      ///< 3 bytes, 6.18 fixed point seconds, every packet
    ntp_64,             ///< 8 bytes, the frame's sampling time, first packet of a frame
    app_per_frame,      ///< application bytes, first packet of a frame
    app_per_packet,     ///< application bytes, every packet
};

struct ext_entry {
    uint8_t id = 0;
    ext_form form = ext_form::one_byte;
    ext_kind kind = ext_kind::app_per_packet;
    uint8_t length = 0; ///< the element's data bytes
    std::string uri;
};

/// The extensions of one stream, each by a unique ID and URI. Not thread-safe: set up before use.
class ext_registry {
public:
    /// One of the URI_* built-ins, with its fixed length. RTP_INVALID_VALUE for an unknown URI, an ID
    /// out of range for the form, or an ID or URI already registered.
    rtp_error_t add_builtin(unsigned id, ext_form form, std::string_view uri);
    /// An element of length bytes filled by the application. kind is app_per_frame or app_per_packet.
    rtp_error_t add_app(unsigned id, ext_form form, std::string_view uri, size_t length, ext_kind kind);
    /// Gives the extension of this URI another ID. RTP_INVALID_VALUE when none is registered, the ID
    /// is out of range for its form or taken by another extension.
    rtp_error_t move(std::string_view uri, unsigned id);
    /// The four application bits of the two-byte form's profile value (0-15).
    rtp_error_t set_appbits(unsigned appbits);

    const std::vector<ext_entry> &entries() const { return entries_; }
    const ext_entry *find(uint8_t id) const;
    const ext_entry *find(ext_kind kind) const;
    uint8_t appbits() const { return appbits_; }
    bool empty() const { return entries_.empty(); }
    /// Every registered element fits the one-byte form, so every block takes it.
    bool all_fit_one_byte() const { return all_fit_one_byte_; }

private:
    rtp_error_t add(unsigned id, ext_form form, std::string_view uri, size_t length, ext_kind kind);

    std::vector<ext_entry> entries_;
    uint8_t appbits_ = 0;
    bool all_fit_one_byte_ = true;
};

/// True when an element of this ID and length can be written with a one-byte header.
constexpr bool fits_one_byte(uint8_t id, size_t length)
{
    return id >= 1 && id <= 14 && length >= 1 && length <= 16;
}

/// The 24-bit abs-send-time of a 64-bit NTP time: six bits of seconds, eighteen of fraction.
constexpr uint32_t abs_send_time_of(uint64_t ntp)
{
    return static_cast<uint32_t>(ntp >> 14) & 0xFFFFFF;
}

/// The application's bytes for one registered element, as pushed.
using ext_app_bytes = quorix::extension_bytes;

/// What the send path knows about one packet.
struct ext_packet_values {
    bool first_in_frame = true;
    uint16_t transport_seq = 0;
    uint64_t send_time_ntp = 0;
    /// The frame's sampling time as 64-bit NTP; 0 when none was pushed (no ntp-64 element).
    uint64_t sampling_ntp = 0;
    const ext_app_bytes *app = nullptr;
    size_t app_count = 0;
};

/// Where the send-time fields sit, counted from the block's first byte; 0: not in the block.
struct ext_stamp_offsets {
    size_t transport_seq = 0;
    size_t abs_send_time = 0;
};

/// Writes a packet's extension block. Holds only a reference to the registry; allocates nothing.
class ext_writer {
public:
    explicit ext_writer(const ext_registry &registry) : registry_(registry) {}

    /// The block's size for these values, 0 when no element goes on the packet: the payload
    /// shrinks by it. RTP_INVALID_VALUE for application bytes of a length other than registered.
    rtp_error_t block_size(const ext_packet_values &values, size_t *size) const;
    /// Writes the block (header, elements, zero padding) into out; *written is block_size's figure,
    /// so a caller that writes the block before the payload needs no block_size call.
    rtp_error_t write(const ext_packet_values &values, uint8_t *out, size_t capacity, size_t *written,
                      ext_stamp_offsets *offsets = nullptr) const;

private:
    const ext_registry &registry_;
};

/// Stamps the transport-wide number and abs-send-time into a block written before, at the offsets
/// the writer or the reader gave; a retransmission is a new transport packet and is stamped anew.
void stamp(uint8_t *block, const ext_stamp_offsets &offsets, uint16_t transport_seq, uint64_t send_time_ntp);

/// One element of a received block; data points into the block.
struct ext_element {
    uint8_t id = 0;
    uint8_t len = 0;
    const uint8_t *data = nullptr;
};

/// Calls visit(const ext_element &) for each element of an extension block's data (after the
/// four-byte block header). Not an RFC 8285 profile: no elements, RTP_OK. An element running past
/// the data: RTP_INVALID_VALUE, and the elements visited before it must be discarded.
template <typename Visit>
rtp_error_t for_each_element(uint16_t profile, const uint8_t *data, size_t size, Visit &&visit);

/// The values of one received block: the built-ins for the library, registered application
/// elements for the application. Unregistered IDs are ignored.
struct ext_received {
    bool has_transport_seq = false;
    uint16_t transport_seq = 0;
    bool has_abs_send_time = false;
    uint32_t abs_send_time = 0;
    bool has_ntp_64 = false;
    uint64_t ntp_64 = 0;
    ext_stamp_offsets offsets;  ///< of the built-ins, counted from the block header
    ext_element ntp_64_element; ///< where has_ntp_64: the element as it stands in the block
    std::vector<ext_element> app;

    void clear();
};

/// The elements of a read block that go to the application with its frame, in block order: the
/// registered application elements and ntp-64 (the transport-wide number and abs-send-time are the
/// library's). At most capacity; returns how many were written.
size_t delivered_elements(const ext_received &in, frame::rtp_ext_element *out, size_t capacity);

/// Reads received blocks against a registry and counts the malformed ones it drops.
class ext_reader {
public:
    explicit ext_reader(const ext_registry &registry);

    /// A block as rtp_frame carries it. A malformed block gives RTP_INVALID_VALUE and an empty out.
    rtp_error_t read(const frame::ext_header &ext, ext_received &out);
    /// A block at the start of block, with available bytes left in the packet (a block longer than
    /// the packet is malformed).
    rtp_error_t read(const uint8_t *block, size_t available, ext_received &out);

    uint64_t malformed_blocks() const { return malformed_.load(std::memory_order_relaxed); }

private:
    rtp_error_t read_data(uint16_t profile, const uint8_t *data, size_t size, size_t available, ext_received &out);
    rtp_error_t drop(ext_received &out, const char *why, size_t size);

    const ext_registry &registry_;
    std::atomic<uint64_t> malformed_{0};
};

/// "a=extmap:<id> <uri>" for each registered extension, after "a=extmap-allow-mixed" when some
/// elements need the two-byte form and others fit the one-byte one. CRLF line ends.
std::string extmap_sdp(const ext_registry &registry);

// One-byte form (RFC 8285 4.2): profile 0xBEDE, then elements of one header byte and 1-16 data
// bytes. ID 15 ends the block (the elements before it count); a 0x00 byte is padding.
//
//    0                   1                   2                   3
//   |  ID   |  L=len-1  |     data (len bytes) ...     | 0 (padding) ...
//
// Two-byte form (RFC 8285 4.3): profile 0x100 + appbits, elements of an ID byte, a length byte
// and 0-255 data bytes; a 0x00 ID byte is padding.
//
//   |      ID       |    length     |     data (length bytes) ...
template <typename Visit>
rtp_error_t for_each_element(uint16_t profile, const uint8_t *data, size_t size, Visit &&visit)
{
    const bool one_byte = profile == ONE_BYTE_PROFILE;
    if (!one_byte && (profile & TWO_BYTE_PROFILE_MASK) != TWO_BYTE_PROFILE)
        return RTP_OK;
    size_t at = 0;
    while (at < size) {
        const uint8_t first = data[at];
        if (first == 0) {
            ++at;
            continue;
        }
        ext_element e;
        if (one_byte) {
            e.id = first >> 4;
            // ID 15 ends the block; ID 0 with a length is no padding byte and no identifier either:
            // stop there too rather than guess where the next element starts.
            if (e.id == 15 || e.id == 0)
                return RTP_OK;
            e.len = static_cast<uint8_t>((first & 0x0F) + 1);
            at += 1;
        } else {
            if (size - at < 2)
                return RTP_INVALID_VALUE;
            e.id = first;
            e.len = data[at + 1];
            at += 2;
        }
        if (e.len > size - at)
            return RTP_INVALID_VALUE;
        e.data = data + at;
        at += e.len;
        visit(static_cast<const ext_element &>(e));
    }
    return RTP_OK;
}

} // namespace quorix::hdrext
