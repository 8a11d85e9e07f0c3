// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// RTP congestion control feedback (RTPFB, FMT 11; RFC 8888): per RTP stream, whether each packet
// in a range of its sequence numbers arrived, its ECN marks and when, as an offset before the
// report timestamp.
//
// The writer follows rtcp_fb_packets.hh (writes at frame + ptr, advances ptr, the caller sizes the
// buffer with get_ccfb_packet_size first). The parser checks everything against the packet end.

#include <quorix/frame.hh>
#include <quorix/util.hh>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix {

constexpr uint8_t RTCP_RTPFB_CCFB = 11;
// RFC 8888 section 3.1: one report block covers at most 16384 sequence numbers.
constexpr size_t CCFB_MAX_REPORTS = 16384;
// All blocks of one packet together; a packet with more is refused.
constexpr size_t CCFB_MAX_TOTAL_REPORTS = 16384;
// Arrival time offsets, in 1/1024 s: this value or more is written as CCFB_ATO_OVERRANGE, and
// CCFB_ATO_UNAVAILABLE says the receiver does not know.
constexpr uint16_t CCFB_ATO_OVERRANGE = 0x1ffe;
constexpr uint16_t CCFB_ATO_UNAVAILABLE = 0x1fff;
constexpr uint8_t CCFB_ECN_NOT_ECT = 0; // also what a receiver that cannot read ECN reports

struct ccfb_report {
    bool received = false;
    uint8_t ecn = CCFB_ECN_NOT_ECT;
    uint16_t arrival_offset = 0; // 1/1024 s before the report timestamp, 13 bits
};

struct ccfb_block {
    uint32_t ssrc = 0;
    uint16_t begin_seq = 0;
    size_t first = 0; // index of its first report in ccfb_feedback::reports
    size_t count = 0; // reports from begin_seq on, 0 to CCFB_MAX_REPORTS
};

struct ccfb_feedback {
    uint32_t sender_ssrc = 0;
    // When the report was made: the middle 32 bits of an NTP timestamp (16.16 seconds).
    uint32_t report_timestamp = 0;
    std::vector<ccfb_block> blocks;
    std::vector<ccfb_report> reports; // the blocks' reports, one after the other
};

// The offset field for a packet that arrived at `arrival` (NTP 16.16) in a report made at
// `report_timestamp`: rounded down to 1/1024 s, CCFB_ATO_OVERRANGE from 8190/1024 s on.
uint16_t ccfb_arrival_offset(uint32_t report_timestamp, uint32_t arrival);

// 0 when fb cannot be written (a block over CCFB_MAX_REPORTS, reports past the list, too big).
size_t get_ccfb_packet_size(const ccfb_feedback &fb);

bool construct_ccfb_packet(uint8_t *frame, size_t &ptr, const ccfb_feedback &fb);

// Parses an RFC 8888 packet whose common header was read and checked by the compound walk: read_ptr
// is just past that header, packet_end the end of the packet. RTP_OK: out holds the feedback.
// RTP_INVALID_VALUE: malformed or hostile (too short for the sender SSRC and report timestamp, a
// block header or its reports past the end, a block over CCFB_MAX_REPORTS, more than
// CCFB_MAX_TOTAL_REPORTS in all). RTP_NOT_SUPPORTED: another feedback message.
rtp_error_t parse_ccfb_packet(const uint8_t *buffer, size_t read_ptr, size_t packet_end,
                              const frame::rtcp_header &header, ccfb_feedback &out);

} // namespace quorix
