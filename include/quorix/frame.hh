#pragma once

// Frame records handed between the library and the application.

#include <quorix/util.hh>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix {
namespace frame {

// Decoded fixed RTP header. The bit-field layout is the compiler's, not the wire's.
struct rtp_header {
    uint8_t version : 2;
    uint8_t padding : 1;
    uint8_t ext : 1;
    uint8_t cc : 4;
    uint8_t marker : 1;
    uint8_t payload : 7;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;

    rtp_header() : version(0), padding(0), ext(0), cc(0), marker(0), payload(0) {}
};

struct ext_header {
    uint16_t type = 0;
    uint16_t len = 0;
    uint8_t *data = nullptr;
};

struct rtp_frame {
    rtp_header header;
    uint32_t *csrc = nullptr;
    ext_header *ext = nullptr;
    size_t padding_len = 0;
    size_t payload_len = 0;
    uint8_t *payload = nullptr;
    // The datagram the frame was parsed from, borrowed from the receive ring and never freed through
    // the frame: valid only until a receive hook returns, null in frames from pull_frame.
    uint8_t *dgram = nullptr;
    size_t dgram_size = 0;
};

#pragma pack(push, 1)
struct zrtp_frame {
    uint8_t version : 4;
    uint16_t unused : 12;
    uint16_t seq;
    uint32_t magic;
    uint32_t ssrc;
    uint8_t payload[1];
};
#pragma pack(pop)

// ---- RTCP (RFC 3550 section 6, RFC 4585 section 6.1) ----
// Decoded records of received RTCP packets. Numbers are host order. The byte arrays that records point
// to (rtcp_sdes_item::data, rtcp_app_packet::payload) are separate new[] allocations: destroying a record
// does not free them, whoever receives the record does.

enum RTCP_FRAME_TYPE {
    RTCP_FT_SR = 200,
    RTCP_FT_RR = 201,
    RTCP_FT_SDES = 202,
    RTCP_FT_BYE = 203,
    RTCP_FT_APP = 204,
    RTCP_FT_RTPFB = 205,
    RTCP_FT_PSFB = 206,
};

enum RTCP_PSFB_FMT {
    RTCP_PSFB_PLI = 1,
    RTCP_PSFB_SLI = 2,
    RTCP_PSFB_RPSI = 3,
    RTCP_PSFB_FIR = 4,
    RTCP_PSFB_TSTR = 5,
    RTCP_PSFB_AFB = 15,
};

enum RTCP_RTPFB_FMT {
    RTCP_RTPFB_NACK = 1,
};

struct rtcp_header {
    uint8_t version = 0;
    uint8_t padding = 0;
    union {
        uint8_t count;       // SR, RR: report blocks; SDES: chunks; BYE: sources
        uint8_t pkt_subtype; // APP
        uint8_t fmt;         // feedback message type
    };
    uint8_t pkt_type = 0;
    uint16_t length = 0; // 32-bit words minus one, as on the wire

    rtcp_header() : count(0) {}
};

struct rtcp_sender_info {
    uint32_t ntp_msw = 0;
    uint32_t ntp_lsw = 0;
    uint32_t rtp_ts = 0;
    uint32_t pkt_cnt = 0;
    uint32_t byte_cnt = 0;
};

struct rtcp_report_block {
    uint32_t ssrc = 0;
    uint8_t fraction = 0;
    int32_t lost = 0;
    uint32_t last_seq = 0;
    uint32_t jitter = 0;
    uint32_t lsr = 0;
    uint32_t dlsr = 0;
};

struct rtcp_sender_report {
    rtcp_header header;
    uint32_t ssrc = 0;
    rtcp_sender_info sender_info;
    std::vector<rtcp_report_block> report_blocks;
};

struct rtcp_receiver_report {
    rtcp_header header;
    uint32_t ssrc = 0;
    std::vector<rtcp_report_block> report_blocks;
};

struct rtcp_sdes_item {
    uint8_t type = 0;
    uint8_t length = 0;
    uint8_t *data = nullptr;
};

struct rtcp_sdes_chunk {
    uint32_t ssrc = 0;
    std::vector<rtcp_sdes_item> items;
};

struct rtcp_sdes_packet {
    rtcp_header header;
    std::vector<rtcp_sdes_chunk> chunks;
};

struct rtcp_app_packet {
    rtcp_header header;
    uint32_t ssrc = 0;
    uint8_t name[4] = {0, 0, 0, 0};
    uint8_t *payload = nullptr;
    size_t payload_len = 0;
};

// Feedback records (RFC 4585, RFC 5104). Declared for completeness; nothing fills them yet.
struct rtcp_fir {
    uint32_t ssrc = 0;
    uint8_t seq = 0;
};

struct rtcp_sli {
    uint16_t first = 0;
    uint16_t num = 0;
    uint8_t picture_id = 0;
};

struct rtcp_rpsi {
    uint8_t pb = 0;
    uint8_t pt = 0;
    uint8_t *str = nullptr;
};

union rtcp_fb_fci {
    rtcp_fir fir;
    rtcp_sli sli;
    rtcp_rpsi rpsi;

    rtcp_fb_fci() : fir() {}
};

struct rtcp_fb_packet {
    rtcp_header header;
    uint32_t sender_ssrc = 0;
    uint32_t media_ssrc = 0;
    std::vector<rtcp_fb_fci> items;
    size_t payload_len = 0;
};

rtp_frame *alloc_rtp_frame();
rtp_frame *alloc_rtp_frame(size_t payload_len);
zrtp_frame *alloc_zrtp_frame(size_t size);

rtp_error_t dealloc_frame(rtp_frame *frame);
rtp_error_t dealloc_frame(zrtp_frame *frame);
// Received RTCP records with the byte arrays they point to (every item's data, the APP payload).
// Null gives RTP_INVALID_VALUE. The other RTCP records own nothing beyond themselves: delete them.
rtp_error_t dealloc_sdes_packet(rtcp_sdes_packet *packet);
rtp_error_t dealloc_app_packet(rtcp_app_packet *packet);

} // namespace frame
} // namespace quorix
