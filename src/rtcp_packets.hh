// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Sizes and writers of the RTCP packets this library sends (RFC 3550 section 6).
//
// Writers take the compound buffer and a write offset, write at frame + ptr and advance ptr. They never
// allocate and never look at the buffer's end: the report builder sizes the buffer with the size
// functions first and zero-fills it.

#include "byte_order.hh"
#include <quorix/frame.hh>
#include <quorix/util.hh>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorix {

constexpr uint16_t RTCP_HEADER_SIZE = 4;
constexpr uint16_t SSRC_CSRC_SIZE = 4;
constexpr uint16_t SENDER_INFO_SIZE = 20;
constexpr uint16_t REPORT_BLOCK_SIZE = 24;
constexpr uint16_t APP_NAME_SIZE = 4;

// Room for the SRTCP trailer (E flag + index word, 10-byte tag) behind a protected compound;
// srtcp_trailer_size() gives the room the stream's flags need.
constexpr uint16_t SRTCP_TRAILER_SIZE = 14;

uint32_t get_rr_packet_size(int rce_flags, uint16_t reports);
uint32_t get_sr_packet_size(int rce_flags, uint16_t reports);
uint32_t get_sdes_packet_size(const std::vector<frame::rtcp_sdes_item> &items);
uint32_t get_app_packet_size(uint32_t payload_len);
uint32_t get_bye_packet_size(const std::vector<uint32_t> &ssrcs);

bool construct_rtcp_header(uint8_t *frame, size_t &ptr, size_t packet_size, uint8_t secondField,
                           frame::RTCP_FRAME_TYPE type);
bool construct_ssrc(uint8_t *frame, size_t &ptr, uint32_t ssrc);
bool construct_sender_info(uint8_t *frame, size_t &ptr, uint64_t ntp_ts, uint64_t rtp_ts, uint32_t sent_packets,
                           uint32_t sent_bytes);
bool construct_report_block(uint8_t *frame, size_t &ptr, uint32_t ssrc, uint8_t fraction, uint32_t dropped_packets,
                            uint16_t seq_cycles, uint16_t max_seq, uint32_t jitter, uint32_t lsr, uint32_t dlsr);
bool construct_sdes_chunk(uint8_t *frame, size_t &ptr, const frame::rtcp_sdes_chunk &chunk);
bool construct_bye_packet(uint8_t *frame, size_t &ptr, const std::vector<uint32_t> &ssrcs);
bool construct_app_packet(uint8_t *frame, size_t &ptr, const char *name, std::unique_ptr<uint8_t[]> payload,
                          size_t payload_len);
bool construct_app_block(uint8_t *frame, size_t &ptr, uint8_t sec_field, uint32_t ssrc, const char *name,
                         std::unique_ptr<uint8_t[]> payload, size_t payload_len);

} // namespace quorix
