#pragma once

// Internal side of the RTCP instance: the arithmetic of sequence validation, reception statistics,
// report blocks and report intervals, as plain functions over the statistics records so that they
// can be checked without threads, sockets or clocks. The class itself is <quorix/rtcp.hh>.

#include <quorix/rtcp.hh>
#include <quorix/util.hh>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace quorix {

constexpr uint32_t MIN_SEQUENTIAL = 2;
constexpr uint32_t MAX_DROPOUT = 3000;
constexpr uint32_t MAX_MISORDER = 100;
constexpr uint32_t RTP_SEQ_MOD = 1 << 16;
constexpr uint32_t MAX_SUPPORTED_PARTICIPANTS = 31;

namespace rtcp_stats {

// Starts a counting period at base_seq (RFC 3550 A.1 init_seq, keeping counters and cycles).
void init_seq(receiver_statistics &stats, uint16_t base_seq);

// RFC 3550 A.1 update_seq. RTP_OK: the packet counts; RTP_NOT_READY: the source is on probation;
// RTP_GENERIC_ERROR: a large jump, rejected until the next packet confirms it as a restart.
rtp_error_t update_seq(rtcp_participant &participant, uint16_t seq);

// Counts one accepted packet: bytes, expected/lost, transit and the jitter estimate (RFC 3550 A.8).
// ms_since_first is the wall time since the source's first packet arrived.
void count_packet(receiver_statistics &stats, uint32_t rtp_ts, size_t payload_len, uint64_t ms_since_first);

struct report_block_values {
    uint8_t fraction = 0;
    uint32_t lost = 0; // cumulative, limited to 0x7FFFFF
    uint16_t cycles = 0;
    uint16_t max_seq = 0;
    uint32_t jitter = 0;
};

// Values of the next report block on a source (RFC 3550 A.3); moves the interval priors forward.
report_block_values next_report_block(receiver_statistics &stats);

// Report interval in seconds (RFC 3550 section 6.3.1, A.7). u is the uniform draw in [0, 1) used only
// with randomisation.
double report_interval(int members, int senders, double rtcp_bw, bool we_sent, double avg_rtcp_size,
                       uint32_t reduced_minimum_ms, bool red_min, bool randomisation, double u);

// Adds elapsed_ms to every source's silence and returns, in ascending order, the sources silent for
// more than five report intervals of interval_s seconds.
std::vector<uint32_t> timed_out_sources(std::map<uint32_t, uint32_t> &ms_since_last_rep, uint32_t elapsed_ms,
                                        double interval_s);

// Session bandwidth in kbit/s assumed for a payload format when none was configured.
uint32_t get_default_bandwidth_kbps(rtp_format_t fmt);

} // namespace rtcp_stats
} // namespace quorix
