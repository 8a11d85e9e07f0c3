// SPDX-License-Identifier: BSD-2-Clause
#pragma once

/// \file
/// Frame records handed between the library and the application, and the RTCP records it receives.

#include <quorix/util.hh>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix {
/// Frame records and their allocation functions.
namespace frame {

/// Decoded fixed RTP header. The bit-field layout is the compiler's, not the wire's.
struct rtp_header {
    /// RTP version, 2 for valid packets.
    uint8_t version : 2;
    /// The packet carried padding (stripped, see rtp_frame::padding_len).
    uint8_t padding : 1;
    /// The packet carried a header extension (see rtp_frame::ext).
    uint8_t ext : 1;
    /// Number of CSRC identifiers (see rtp_frame::csrc).
    uint8_t cc : 4;
    /// Marker bit.
    uint8_t marker : 1;
    /// Payload type.
    uint8_t payload : 7;
    /// Sequence number, host byte order.
    uint16_t seq = 0;
    /// RTP timestamp in clock-rate units, host byte order.
    uint32_t timestamp = 0;
    /// Synchronisation source, host byte order.
    uint32_t ssrc = 0;

    /// Every field zero.
    rtp_header() : version(0), padding(0), ext(0), cc(0), marker(0), payload(0) {}
};

/// One RTP header extension.
struct ext_header {
    /// The profile-defined 16 bits of the extension header.
    uint16_t type = 0;
    /// Length of data in bytes (the wire's word count times 4).
    uint16_t len = 0;
    /// The extension data, owned by the frame.
    uint8_t *data = nullptr;
};

/// One element of a header extension block (RFC 8285), as parsed from a received packet.
struct rtp_ext_element {
    uint8_t id = 0;                ///< the element's ID (1-14 one-byte form, 1-255 two-byte form)
    uint16_t len = 0;              ///< length of data in bytes
    const uint8_t *data = nullptr; ///< the element's bytes, owned by the frame
};

/// One frame handed to or received from the application. A frame the library gives to the
/// application (pull_frame, a receive hook) is the application's; release it with dealloc_frame().
struct rtp_frame {
    /// Decoded RTP header of the (first) packet.
    rtp_header header;
    /// header.cc CSRC identifiers, owned by the frame, or null.
    uint32_t *csrc = nullptr;
    /// The header extension, owned by the frame, or null.
    ext_header *ext = nullptr;
    /// Number of padding bytes that were stripped.
    size_t padding_len = 0;
    /// Length of payload in bytes.
    size_t payload_len = 0;
    /// The payload: for a received frame the reassembled media (for H.26x one NAL unit, with its
    /// start code unless ::RCE_NO_H26X_PREPEND_SC). Owned by the frame.
    uint8_t *payload = nullptr;
    /// The datagram the frame was parsed from, borrowed from the receive ring and never freed through
    /// the frame: valid only until a receive hook returns (or, for a frame whose payload lies in it,
    /// until the frame is released if that comes first), null in frames from pull_frame. Under SRTP
    /// its payload bytes are already decrypted (in place). When payload lies in it and begins with a
    /// start code the library put there, the start code took the place of the header's last bytes.
    uint8_t *dgram = nullptr;
    /// Length of dgram in bytes.
    size_t dgram_size = 0;
    /// The registered header extension elements of the frame's first packet (see
    /// media_stream::register_extension), owned by the frame, or null. Elements the library uses
    /// itself on every packet (transport-wide sequence number, abs-send-time) are left out.
    const rtp_ext_element *ext_elements = nullptr;
    /// Entries in ext_elements.
    size_t ext_element_count = 0;
    /// The library's: set when payload lies in a receive-ring slot lent to the frame
    /// (::RCC_LENT_RING_SLOTS), which dealloc_frame() gives back. Leave it and payload as they are.
    void *payload_lender = nullptr;
};

#pragma pack(push, 1)
/// Storage laid out like the start of a ZRTP packet (RFC 6189 section 5), packed.
struct zrtp_frame {
    /// ZRTP version bits.
    uint8_t version : 4;
    /// Not used.
    uint16_t unused : 12;
    /// Sequence number.
    uint16_t seq;
    /// Magic cookie.
    uint32_t magic;
    /// Source identifier.
    uint32_t ssrc;
    /// The message; continues to the end of the allocation.
    uint8_t payload[1];
};
#pragma pack(pop)

// ---- RTCP (RFC 3550 section 6, RFC 4585 section 6.1) ----
// Decoded records of received RTCP packets. Numbers are host order. The byte arrays that records point
// to (rtcp_sdes_item::data, rtcp_app_packet::payload) are separate new[] allocations: destroying a record
// does not free them, whoever receives the record does.

/// RTCP packet types (RFC 3550 section 12.1, RFC 4585).
enum RTCP_FRAME_TYPE {
    /// Sender report.
    RTCP_FT_SR = 200,
    /// Receiver report.
    RTCP_FT_RR = 201,
    /// Source description.
    RTCP_FT_SDES = 202,
    /// Goodbye.
    RTCP_FT_BYE = 203,
    /// Application-defined.
    RTCP_FT_APP = 204,
    /// Transport-layer feedback.
    RTCP_FT_RTPFB = 205,
    /// Payload-specific feedback.
    RTCP_FT_PSFB = 206,
};

/// Payload-specific feedback message types (RFC 4585, RFC 5104).
enum RTCP_PSFB_FMT {
    /// Picture loss indication.
    RTCP_PSFB_PLI = 1,
    /// Slice loss indication.
    RTCP_PSFB_SLI = 2,
    /// Reference picture selection indication.
    RTCP_PSFB_RPSI = 3,
    /// Full intra request.
    RTCP_PSFB_FIR = 4,
    /// Temporal-spatial trade-off request.
    RTCP_PSFB_TSTR = 5,
    /// Application layer feedback.
    RTCP_PSFB_AFB = 15,
};

/// Transport-layer feedback message types (RFC 4585).
enum RTCP_RTPFB_FMT {
    /// Generic negative acknowledgement.
    RTCP_RTPFB_NACK = 1,
};

/// The common header of an RTCP packet, decoded.
struct rtcp_header {
    /// RTP version, 2.
    uint8_t version = 0;
    /// Padding bit.
    uint8_t padding = 0;
    /// The five bits after the padding bit; their meaning depends on the packet type.
    union {
        /// SR, RR: report blocks; SDES: chunks; BYE: sources.
        uint8_t count;
        /// APP: the subtype.
        uint8_t pkt_subtype;
        /// Feedback: the message type.
        uint8_t fmt;
    };
    /// Packet type, an ::RTCP_FRAME_TYPE value.
    uint8_t pkt_type = 0;
    /// Length in 32-bit words minus one, as on the wire.
    uint16_t length = 0;

    /// Every field zero.
    rtcp_header() : count(0) {}
};

/// Sender information of a sender report.
struct rtcp_sender_info {
    /// NTP timestamp, seconds since 1900.
    uint32_t ntp_msw = 0;
    /// NTP timestamp, fraction of a second in 1/2^32.
    uint32_t ntp_lsw = 0;
    /// RTP timestamp of the same instant.
    uint32_t rtp_ts = 0;
    /// Packets the sender has sent.
    uint32_t pkt_cnt = 0;
    /// Payload octets the sender has sent.
    uint32_t byte_cnt = 0;
};

/// One report block: what a receiver measured of one source.
struct rtcp_report_block {
    /// The source reported on.
    uint32_t ssrc = 0;
    /// Fraction lost since the previous report, in 1/256.
    uint8_t fraction = 0;
    /// Cumulative number of packets lost (24 bits, signed).
    int32_t lost = 0;
    /// Extended highest sequence number received.
    uint32_t last_seq = 0;
    /// Interarrival jitter, RTP timestamp units.
    uint32_t jitter = 0;
    /// Middle 32 bits of the NTP time of the last SR from the source, 0 if none.
    uint32_t lsr = 0;
    /// Delay since that SR, 1/65536 s.
    uint32_t dlsr = 0;
};

/// A received sender report.
struct rtcp_sender_report {
    /// Common header.
    rtcp_header header;
    /// The sender.
    uint32_t ssrc = 0;
    /// Its sender information.
    rtcp_sender_info sender_info;
    /// What it received from others.
    std::vector<rtcp_report_block> report_blocks;
};

/// A received receiver report.
struct rtcp_receiver_report {
    /// Common header.
    rtcp_header header;
    /// The reporter.
    uint32_t ssrc = 0;
    /// What it received.
    std::vector<rtcp_report_block> report_blocks;
};

/// One SDES item (RFC 3550 section 6.5).
struct rtcp_sdes_item {
    /// Item type: 1 CNAME, 2 NAME, 3 EMAIL, 4 PHONE, 5 LOC, 6 TOOL, 7 NOTE, 8 PRIV.
    uint8_t type = 0;
    /// Length of data in bytes.
    uint8_t length = 0;
    /// The text, not terminated; a separate new[] array.
    uint8_t *data = nullptr;
};

/// The SDES items of one source.
struct rtcp_sdes_chunk {
    /// The source.
    uint32_t ssrc = 0;
    /// Its items.
    std::vector<rtcp_sdes_item> items;
};

/// A received SDES packet; release with dealloc_sdes_packet().
struct rtcp_sdes_packet {
    /// Common header.
    rtcp_header header;
    /// One chunk per source.
    std::vector<rtcp_sdes_chunk> chunks;
};

/// A received APP packet; release with dealloc_app_packet().
struct rtcp_app_packet {
    /// Common header; header.pkt_subtype is the subtype.
    rtcp_header header;
    /// The sender.
    uint32_t ssrc = 0;
    /// The four-character name, not terminated.
    uint8_t name[4] = {0, 0, 0, 0};
    /// Application data; a separate new[] array.
    uint8_t *payload = nullptr;
    /// Length of payload in bytes.
    size_t payload_len = 0;
};

// Feedback records (RFC 4585, RFC 5104). With ::RCE_NACK, received Generic NACK, PLI and FIR packets
// about our stream fill them (rtcp::install_feedback_hook); SLI and RPSI are declared but not parsed.
/// Full intra request entry (RFC 5104 section 4.3.1).
struct rtcp_fir {
    /// The media sender asked.
    uint32_t ssrc = 0;
    /// Command sequence number.
    uint8_t seq = 0;
};

/// Slice loss indication entry (RFC 4585 section 6.3.2).
struct rtcp_sli {
    /// First lost macroblock.
    uint16_t first = 0;
    /// Number of lost macroblocks.
    uint16_t num = 0;
    /// Picture ID, 6 bits.
    uint8_t picture_id = 0;
};

/// Reference picture selection indication (RFC 4585 section 6.3.3).
struct rtcp_rpsi {
    /// Padding bits of the bit string.
    uint8_t pb = 0;
    /// Payload type of the bit string.
    uint8_t pt = 0;
    /// The native RPSI bit string.
    uint8_t *str = nullptr;
};

/// Generic NACK entry (RFC 4585 section 6.2.1): packet pid is lost, and pid + i for every bit i - 1
/// set in blp (bit 0 = pid + 1).
struct rtcp_nack {
    /// Packet ID: sequence number of a lost packet.
    uint16_t pid = 0;
    /// Bitmask of following lost packets.
    uint16_t blp = 0;
};

/// Feedback control information of one feedback item: header.fmt and header.pkt_type of the packet
/// tell which member is set (NACK: nack; FIR: fir; PLI has no items).
union rtcp_fb_fci {
    /// FIR.
    rtcp_fir fir;
    /// Generic NACK.
    rtcp_nack nack;
    /// SLI.
    rtcp_sli sli;
    /// RPSI.
    rtcp_rpsi rpsi;

    /// A zero FIR entry.
    rtcp_fb_fci() : fir() {}
};

/// A feedback packet (RTPFB or PSFB); holds no separately allocated arrays, release with delete.
struct rtcp_fb_packet {
    /// Common header; header.fmt is the message type.
    rtcp_header header;
    /// Sender of the feedback.
    uint32_t sender_ssrc = 0;
    /// Media source the feedback is about.
    uint32_t media_ssrc = 0;
    /// Its entries.
    std::vector<rtcp_fb_fci> items;
    /// Length of the feedback control information in bytes.
    size_t payload_len = 0;
};

/// A frame with every field zero or null; null when memory runs out.
rtp_frame *alloc_rtp_frame();
/// As alloc_rtp_frame() with a payload array of payload_len bytes (contents undefined).
rtp_frame *alloc_rtp_frame(size_t payload_len);
/// size bytes of ZRTP frame storage. Size 0 leaves ::RTP_INVALID_VALUE, an allocation failure
/// ::RTP_MEMORY_ERROR in ::rtp_errno, and returns null.
zrtp_frame *alloc_zrtp_frame(size_t size);

/// Frees the frame with its CSRCs, header extension and payload (not the borrowed datagram).
/// Null gives ::RTP_INVALID_VALUE and one log line. Thread-safe.
rtp_error_t dealloc_frame(rtp_frame *frame);
/// Frees a ZRTP frame from alloc_zrtp_frame(); null gives ::RTP_INVALID_VALUE.
rtp_error_t dealloc_frame(zrtp_frame *frame);
// Received RTCP records with the byte arrays they point to (every item's data, the APP payload). The
// other RTCP records own nothing beyond themselves: delete them.
/// Frees an SDES record with every item's data; null gives ::RTP_INVALID_VALUE.
rtp_error_t dealloc_sdes_packet(rtcp_sdes_packet *packet);
/// Frees an APP record with its payload; null gives ::RTP_INVALID_VALUE.
rtp_error_t dealloc_app_packet(rtcp_app_packet *packet);

} // namespace frame
} // namespace quorix
