// SPDX-License-Identifier: BSD-2-Clause
#include "rtcp.hh"

#include "debug.hh"

#include <cmath>
#include <cstdlib>

namespace quorix {
namespace rtcp_stats {

void init_seq(receiver_statistics &stats, uint16_t base_seq)
{
    stats.base_seq = base_seq;
    stats.max_seq = base_seq;
    stats.bad_seq = RTP_SEQ_MOD + 1;
    // A counting period starts with nothing received, expected or lost in it (RFC 3550 A.1): the
    // packet that starts it counts itself, so expected and received cover the same packets.
    stats.cycles = 0;
    stats.received_pkts = 0;
    stats.received_bytes = 0;
    stats.lost_pkts = 0;
    stats.received_prior = 0;
    stats.expected_prior = 0;
}

namespace {

// Logged in the name of the member that validates a source's sequence numbers.
void update_participant_seq(uint16_t from, uint16_t to)
{
    LOG_ERROR_LIMITED("Invalid sequence number. Seq jump: %u -> %u", from, to);
}

} // namespace

// RFC 3550 appendix A.1. While on probation a source needs MIN_SEQUENTIAL packets in sequence; once
// valid, gaps below MAX_DROPOUT advance max_seq (counting wraps), packets at most MAX_MISORDER behind
// are accepted as reordered or duplicated, and anything else is a jump that only a second packet in
// sequence with it turns into a restart.
rtp_error_t update_seq(rtcp_participant &participant, uint16_t seq, uint32_t max_misorder)
{
    receiver_statistics &stats = participant.stats;
    uint16_t udelta = static_cast<uint16_t>(seq - stats.max_seq);

    if (participant.probation) {
        // Compared without wrapping: 0 after 65535 does not continue a source on probation.
        if (static_cast<uint32_t>(seq) == static_cast<uint32_t>(stats.max_seq) + 1) {
            participant.probation--;
            stats.max_seq = seq;
            if (participant.probation == 0) {
                init_seq(stats, seq);
                return RTP_OK;
            }
        } else {
            participant.probation = MIN_SEQUENTIAL - 1;
            stats.max_seq = seq;
        }
        return RTP_NOT_READY;
    }

    if (udelta < MAX_DROPOUT) {
        if (seq < stats.max_seq)
            stats.cycles++;
        stats.max_seq = seq;
        return RTP_OK;
    }

    if (udelta <= RTP_SEQ_MOD - max_misorder) {
        if (seq == stats.bad_seq) {
            init_seq(stats, seq);
            return RTP_OK;
        }
        stats.bad_seq = (static_cast<uint32_t>(seq) + 1) & (RTP_SEQ_MOD - 1);
        update_participant_seq(stats.max_seq, seq);
        return RTP_GENERIC_ERROR;
    }

    return RTP_OK;
}

void count_delivered(receiver_statistics &stats, size_t payload_len)
{
    stats.total_pkts++;
    stats.total_bytes += payload_len;
}

// RFC 3550 appendix A.8: the arrival time is expressed in RTP units from the source's first packet,
// so its own first transit is close to 0; J += (|D| - J) / 16. The arrival clock has microsecond
// resolution: a millisecond clock alone would add up to a whole tick of 90 kHz units per packet.
void count_packet(receiver_statistics &stats, uint32_t rtp_ts, size_t payload_len, uint64_t us_since_first)
{
    stats.received_rtp_packet = true;
    stats.received_pkts++;
    stats.received_bytes += static_cast<uint32_t>(payload_len);

    uint32_t extended_max = static_cast<uint32_t>(stats.cycles) * RTP_SEQ_MOD + stats.max_seq;
    uint32_t expected = extended_max - stats.base_seq + 1;
    int32_t lost = static_cast<int32_t>(expected - stats.received_pkts);
    stats.lost_pkts = lost < 0 ? 0 : static_cast<uint32_t>(lost);

    uint64_t ticks = (us_since_first * stats.clock_rate + 500000) / 1000000;
    uint32_t arrival = stats.initial_rtp + static_cast<uint32_t>(ticks);
    uint32_t transit = arrival - rtp_ts;
    int64_t d = static_cast<int32_t>(transit - stats.transit);
    if (d < 0)
        d = -d;
    stats.transit = transit;
    stats.jitter += (static_cast<double>(d) - stats.jitter) / 16.0;
}

source_stats source_figures(uint32_t ssrc, const receiver_statistics &stats)
{
    source_stats out;
    out.ssrc = ssrc;
    out.packets_received = stats.total_pkts;
    out.octets_received = stats.total_bytes;
    out.cumulative_lost = stats.lost_pkts;
    out.fraction_lost = stats.last_fraction;
    out.extended_highest_seq = (static_cast<uint32_t>(stats.cycles) << 16) | stats.max_seq;
    out.jitter = static_cast<uint32_t>(stats.jitter);
    out.jitter_ms = stats.clock_rate ? stats.jitter * 1000.0 / stats.clock_rate : 0.0;
    out.rtt_valid = stats.have_rtt;
    out.rtt_ms = stats.rtt_ms;
    out.rtt_clamped = stats.rtt_clamped;
    out.sender_info_valid = stats.have_sender_info;
    out.sender_packet_count = stats.sender_pkt_cnt;
    out.sender_octet_count = stats.sender_byte_cnt;
    return out;
}

// RFC 3550 appendix A.3.
report_block_values next_report_block(receiver_statistics &stats)
{
    report_block_values v;

    uint32_t extended_max = (static_cast<uint32_t>(stats.cycles) << 16) | stats.max_seq;
    uint32_t expected = extended_max - stats.base_seq + 1;

    uint32_t expected_interval = expected - stats.expected_prior;
    stats.expected_prior = expected;
    uint32_t received_interval = stats.received_pkts - stats.received_prior;
    stats.received_prior = stats.received_pkts;
    int32_t lost_interval = static_cast<int32_t>(expected_interval - received_interval);

    if (expected_interval == 0 || lost_interval <= 0) {
        v.fraction = 0;
    } else {
        uint32_t fraction = (static_cast<uint32_t>(lost_interval) << 8) / expected_interval;
        v.fraction = static_cast<uint8_t>(fraction > 255 ? 255 : fraction);
    }

    stats.last_fraction = v.fraction;
    v.lost = stats.lost_pkts > 0x7fffff ? 0x7fffff : stats.lost_pkts;
    v.cycles = stats.cycles;
    v.max_seq = stats.max_seq;
    v.jitter = static_cast<uint32_t>(stats.jitter);
    return v;
}

uint32_t dlsr_from_us(uint64_t us)
{
    // To the nearest unit (cut, it would be 7.6 us short on average); split so that no product wraps.
    uint64_t units = us / 1000000 * 65536 + ((us % 1000000) * 65536 + 500000) / 1000000;
    return units > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(units);
}

uint32_t rtp_ts_at(uint32_t rtp_ts, uint64_t sampling_ntp, uint64_t now_ntp, uint32_t clock_rate)
{
    // NTP times are 32.32 fixed point: the difference in seconds is delta / 2^32, signed because an
    // application may give a sampling time slightly ahead of the report's.
    double seconds = static_cast<double>(static_cast<int64_t>(now_ntp - sampling_ntp)) / 4294967296.0;
    int64_t ticks = std::llround(seconds * clock_rate);
    return rtp_ts + static_cast<uint32_t>(ticks);
}

bool round_trip_ms(uint32_t arrival, uint32_t lsr, uint32_t dlsr, double &rtt_ms)
{
    // Compared as a signed distance so that the 32-bit middle word may wrap between LSR and now.
    int32_t since_lsr = static_cast<int32_t>(arrival - lsr);
    if (since_lsr < 0 || dlsr > static_cast<uint32_t>(since_lsr)) {
        rtt_ms = 0.0;
        return false;
    }
    rtt_ms = static_cast<double>(static_cast<uint32_t>(since_lsr) - dlsr) * 1000.0 / 65536.0;
    return true;
}

// RFC 3550 appendix A.7 rtcp_interval(), with a configurable minimum and without halving it for the
// first report. 1.21828 = e - 3/2 compensates for the timer reconsideration that is not done.
double report_interval(int members, int senders, double rtcp_bw, bool we_sent, double avg_rtcp_size,
                       uint32_t reduced_minimum_ms, bool red_min, bool randomisation, double u)
{
    const double compensation = 1.21828;
    double bw = rtcp_bw * 1000.0 / 8.0;
    int n = members;

    if (senders <= members * 0.25) {
        if (we_sent) {
            bw *= 0.25;
            n = senders;
        } else {
            bw *= 0.75;
            n = members - senders;
        }
    }

    double t = n * avg_rtcp_size / bw;
    double min = red_min ? reduced_minimum_ms / 1000.0 : 5.0;
    if (t < min)
        t = min;
    if (randomisation)
        t = t * (u + 0.5) / compensation;
    if (t < 0.001)
        t = 0.001;
    return t;
}

std::vector<uint32_t> timed_out_sources(std::map<uint32_t, uint32_t> &ms_since_last_rep, uint32_t elapsed_ms,
                                        double interval_s)
{
    std::vector<uint32_t> out;
    double limit_ms = interval_s * 5000.0;
    for (auto &entry : ms_since_last_rep) {
        uint64_t sum = static_cast<uint64_t>(entry.second) + elapsed_ms;
        entry.second = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
        if (entry.second > limit_ms)
            out.push_back(entry.first);
    }
    return out;
}

uint32_t get_default_bandwidth_kbps(rtp_format_t fmt)
{
    switch (fmt) {
    case RTP_FORMAT_GENERIC:
    case RTP_FORMAT_PCMA:
    case RTP_FORMAT_DVI4_64:
    case RTP_FORMAT_G722:
    case RTP_FORMAT_L8:
        return 64;
    case RTP_FORMAT_GSM:
        return 13;
    case RTP_FORMAT_G723:
    case RTP_FORMAT_LPC:
    case RTP_FORMAT_G729D:
        return 6;
    case RTP_FORMAT_DVI4_32:
    case RTP_FORMAT_G726_32:
        return 32;
    case RTP_FORMAT_L16_STEREO:
        return 1411;
    case RTP_FORMAT_L16_MONO:
        return 706;
    case RTP_FORMAT_G728:
    case RTP_FORMAT_G726_16:
        return 16;
    case RTP_FORMAT_DVI4_441:
        return 44;
    case RTP_FORMAT_DVI4_882:
        return 88;
    case RTP_FORMAT_G729:
        return 8;
    case RTP_FORMAT_G726_40:
        return 40;
    case RTP_FORMAT_G726_24:
    case RTP_FORMAT_OPUS:
        return 24;
    case RTP_FORMAT_G729E:
        return 11;
    case RTP_FORMAT_GSM_EFR:
        return 12;
    case RTP_FORMAT_VDVI:
        return 25;
    case RTP_FORMAT_H264:
        return 6000;
    case RTP_FORMAT_H265:
    case RTP_FORMAT_VP8:
    case RTP_FORMAT_VP9:
    case RTP_FORMAT_AV1:
        return 3000;
    case RTP_FORMAT_H266:
        return 2000;
    default:
        LOG_WARN("Unknown RTP format, setting session bandwidth to 64 kbps");
        return 64;
    }
}

} // namespace rtcp_stats
} // namespace quorix
