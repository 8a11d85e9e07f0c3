// SPDX-License-Identifier: BSD-2-Clause
#pragma once

/// \file
/// What RTCP knows about a stream, for the application: read with media_stream::get_stats() at any
/// time. The record is a copy taken at one instant (never half old, half new); it does not change
/// after it is returned.

#include <cstdint>
#include <vector>

/// The library's namespace.
namespace quorix {

/// One remote source of the stream, as this side measures it (RFC 3550 appendix A.3, A.8) and as the
/// source reports itself in its sender reports.
struct source_stats {
    /// The source's SSRC.
    uint32_t ssrc = 0;

    /// Packets received from the source since it was first heard, its probation packets included
    /// (the loss figures below keep RFC 3550's own count, which starts after probation and again at
    /// a sequence restart).
    uint32_t packets_received = 0;
    uint64_t octets_received = 0; ///< payload octets of those packets
    uint32_t cumulative_lost = 0; ///< expected - received, never below 0
    uint8_t fraction_lost = 0;    ///< of the last report interval, in 1/256
    /// Highest sequence number received, with 16 bits of wrap count above it.
    uint32_t extended_highest_seq = 0;
    uint32_t jitter = 0;    ///< interarrival jitter in RTP timestamp units
    double jitter_ms = 0.0; ///< the same in milliseconds (0 while the clock rate is unknown)

    /// A round trip is known: from the LSR/DLSR of the last report block this source sent about our
    /// stream.
    bool rtt_valid = false;
    /// That round trip, milliseconds.
    double rtt_ms = 0.0;
    /// Report blocks on us whose LSR lay in the future or whose DLSR exceeded the time since LSR:
    /// their round trip was clamped to 0 and counted here.
    uint32_t rtt_clamped = 0;

    /// The source sent a sender report; the two counts below are from its last one.
    bool sender_info_valid = false;
    /// Packets the source says it sent.
    uint32_t sender_packet_count = 0;
    /// Payload octets the source says it sent (the report's 32-bit field, wrapping).
    uint32_t sender_octet_count = 0;

    /// The source left, by its BYE or by falling silent past the timeout: the figures above are its
    /// last ones, kept until the stream is destroyed (the latest 31 departures).
    bool left = false;
    /// It left by timing out rather than by a BYE.
    bool timed_out = false;
    /// When it left, in NTP format (32.32, as clock::ntp::now()); 0 while it is present.
    uint64_t left_ntp = 0;
};

/// Loss recovery of a stream with ::RCE_NACK (all 0 without it but rtx_refused), counted since the
/// stream started.
struct recovery_stats {
    uint32_t nacks_sent = 0;            ///< Generic NACK packets sent
    uint32_t nacks_received = 0;        ///< Generic NACK packets received about our stream
    uint32_t packets_retransmitted = 0; ///< packets sent again on a NACK
    /// Packets asked for that were not retransmitted: no longer (or never) in the history, or over
    /// the retransmission rate.
    uint32_t retransmissions_refused = 0;
    uint32_t packets_recovered = 0; ///< packets we asked for that arrived and were used
    uint32_t packets_given_up = 0;  ///< packets we asked for that never arrived in time
    uint32_t plis_sent = 0;         ///< picture loss indications sent
    uint32_t plis_received = 0;     ///< picture loss indications received about our stream
    uint32_t firs_sent = 0;         ///< full intra requests sent
    uint32_t firs_received = 0;     ///< full intra requests received about our stream
    uint32_t feedback_rejected = 0; ///< feedback packets or items refused as malformed or not ours
    /// Packets that arrived a second time (a retransmission of one that was not lost after all, or one
    /// sent on a NACK we did not send) and were dropped before the payload format.
    uint32_t duplicates_dropped = 0;
    /// RTX packets of the stream's ::RCC_RTX_PAYLOAD_TYPE dropped: malformed (shorter than the original
    /// sequence number, or with CSRCs, an extension or padding) or before any media of the source
    /// they belong to. Counted with the RTX payload type set, with or without ::RCE_NACK.
    uint32_t rtx_refused = 0;
    /// Requests for a packet sent (or sent again) less than about a round trip before: not answered
    /// again, the first answer may still be on its way. Not counted in retransmissions_refused.
    uint32_t repeats_ignored = 0;
};

/// Packets and messages refused as hostile or broken, counted since the stream started. Each refusal
/// is also logged, within the log's per-line rate limit.
struct security_stats {
    uint64_t srtp_auth_failures = 0;    ///< SRTP/SRTCP packets whose authentication tag did not verify
    uint64_t srtp_replays = 0;          ///< SRTP/SRTCP packets refused by replay protection
    uint64_t srtp_own_ssrc_dropped = 0; ///< received SRTP/SRTCP packets bearing the stream's own SSRC
    uint64_t zrtp_messages_dropped = 0; ///< ZRTP messages dropped: forged, stale, out of phase or from a stranger
    /// DTLS datagrams dropped (::RCE_SRTP_KMNGMNT_DTLS): from a stranger, cut short, after the
    /// handshake failed or after it ended; and each failed handshake
    uint64_t dtls_records_dropped = 0;
};

/// Transport-wide congestion feedback (::RCE_TRANSPORT_CC), counted since the stream started; all 0
/// without the flag.
struct transport_feedback_stats {
    uint64_t reports_sent = 0;              ///< feedback packets this stream sent as a receiver
    uint64_t reports_received = 0;          ///< feedback packets about this stream's packets
    uint64_t packets_reported_received = 0; ///< sent packets the feedback reported as received
    uint64_t packets_reported_lost = 0;     ///< sent packets the feedback reported as lost
    /// Transport-wide feedback refused as malformed or not ours (NACK, PLI and FIR count in
    /// recovery_stats::feedback_rejected).
    uint64_t feedback_rejected = 0;
};

/// The congestion controller's view (::RCE_CONGESTION_CONTROL); all 0 without the flag.
struct congestion_stats {
    /// Payload bit rate the application may push: headers, extensions, retransmissions, FEC and probes
    /// already subtracted. The start rate until the first estimate.
    uint64_t target_bitrate = 0;
    uint64_t delay_based_bitrate = 0;     ///< the delay-based estimate, bit/s
    uint64_t loss_based_bitrate = 0;      ///< the loss-based bound, bit/s
    uint64_t pacing_bitrate = 0;          ///< the rate packets leave the pacer at, bit/s
    double queue_delay_ms = 0.0;          ///< what the pacer holds, in milliseconds of sending
    uint64_t frames_dropped_by_pacer = 0; ///< frames the pacer dropped instead of sending them late
};

/// Ordered delivery (::RCC_PLAYOUT_DELAY) and access units (::RCE_H26X_ACCESS_UNITS) of a receiving
/// stream, counted since the stream started; all 0 without them.
struct playout_stats {
    double delay_ms = 0.0;                ///< the playout delay in force (adaptive or fixed), milliseconds
    uint64_t frames_given_up = 0;         ///< frames waited for until their deadline and skipped
    uint64_t frames_late = 0;             ///< frames completed after their deadline, dropped
    uint64_t access_units_incomplete = 0; ///< access units with a NAL unit missing (given up or handed out)
};

/// Forward error correction (ULPFEC, SMPTE ST 2022-1), counted since the stream started; all 0 without it.
struct fec_stats {
    uint64_t fec_packets_sent = 0;     ///< FEC packets this stream sent
    uint64_t fec_packets_received = 0; ///< FEC packets received about the remote media
    uint64_t packets_rebuilt = 0;      ///< lost media packets rebuilt from FEC
    uint64_t fec_packets_refused = 0;  ///< FEC or RED packets refused as malformed or naming packets never sent
};

/// A stream's figures: what it sent and, per remote source, what it received.
struct stream_stats {
    uint32_t ssrc = 0;                 ///< our own SSRC
    uint32_t packets_sent = 0;         ///< RTP packets this stream sent
    uint64_t octets_sent = 0;          ///< their payload octets (everything after the fixed RTP header)
    uint32_t rtcp_reports_sent = 0;    ///< RTCP compound reports this stream sent
    std::vector<source_stats> sources; ///< present and departed sources, ascending SSRC order
    recovery_stats recovery;           ///< loss recovery (::RCE_NACK)
    security_stats security;           ///< refused SRTP packets and ZRTP messages
    transport_feedback_stats feedback; ///< transport-wide congestion feedback (::RCE_TRANSPORT_CC)
    congestion_stats congestion;       ///< congestion control (::RCE_CONGESTION_CONTROL)
    playout_stats playout;             ///< ordered delivery and access units (::RCC_PLAYOUT_DELAY)
    fec_stats fec;                     ///< forward error correction (::RCC_ULPFEC_PAYLOAD_TYPE, ST 2022-1)
    uint64_t payloads_refused = 0; ///< received packets the payload format refused as malformed (VP8, VP9, AV1, Opus)
};

} // namespace quorix
