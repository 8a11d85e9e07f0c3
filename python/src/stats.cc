// SPDX-License-Identifier: BSD-2-Clause
// get_stats(): the library's stream_stats as the dataclasses quorix.StreamStats and its sub-records.
#include "handles.hh"

#include <quorix/stats.hh>

namespace quorix_py {

namespace {

// Builds one dataclass from keyword arguments. A key that the dataclass lacks raises TypeError,
// but a field left out here goes unnoticed and keeps its default of 0, so a new figure has to be
// added in both places. The import finds the already loaded module and costs a lookup.
py::object make(const char *type, const py::dict &fields)
{
    return py::module_::import("quorix").attr(type)(**fields);
}

// Called once per remote source. Like the other converters it creates Python objects and so needs
// the GIL.
py::object source(const quorix::source_stats &s)
{
    py::dict d;
    d["ssrc"] = s.ssrc;
    d["packets_received"] = s.packets_received;
    d["octets_received"] = s.octets_received;
    d["cumulative_lost"] = s.cumulative_lost;
    d["fraction_lost"] = s.fraction_lost;
    d["extended_highest_seq"] = s.extended_highest_seq;
    d["jitter"] = s.jitter;
    d["jitter_ms"] = s.jitter_ms;
    d["rtt_valid"] = s.rtt_valid;
    d["rtt_ms"] = s.rtt_ms;
    d["rtt_clamped"] = s.rtt_clamped;
    d["sender_info_valid"] = s.sender_info_valid;
    d["sender_packet_count"] = s.sender_packet_count;
    d["sender_octet_count"] = s.sender_octet_count;
    d["left"] = s.left;
    d["timed_out"] = s.timed_out;
    d["left_ntp"] = s.left_ntp;
    return make("SourceStats", d);
}

// Keys are matched by name and not by position: repeats_ignored stands in the middle here and last
// in the dataclass.
py::object recovery(const quorix::recovery_stats &r)
{
    py::dict d;
    d["nacks_sent"] = r.nacks_sent;
    d["nacks_received"] = r.nacks_received;
    d["packets_retransmitted"] = r.packets_retransmitted;
    d["retransmissions_refused"] = r.retransmissions_refused;
    d["repeats_ignored"] = r.repeats_ignored;
    d["packets_recovered"] = r.packets_recovered;
    d["packets_given_up"] = r.packets_given_up;
    d["plis_sent"] = r.plis_sent;
    d["plis_received"] = r.plis_received;
    d["firs_sent"] = r.firs_sent;
    d["firs_received"] = r.firs_received;
    d["feedback_rejected"] = r.feedback_rejected;
    d["duplicates_dropped"] = r.duplicates_dropped;
    d["rtx_refused"] = r.rtx_refused;
    return make("RecoveryStats", d);
}

py::object security(const quorix::security_stats &s)
{
    py::dict d;
    d["srtp_auth_failures"] = s.srtp_auth_failures;
    d["srtp_replays"] = s.srtp_replays;
    d["srtp_own_ssrc_dropped"] = s.srtp_own_ssrc_dropped;
    d["zrtp_messages_dropped"] = s.zrtp_messages_dropped;
    d["dtls_records_dropped"] = s.dtls_records_dropped;
    return make("SecurityStats", d);
}

// feedback_rejected is also a key of the recovery record; the two are separate counters and must
// not be merged.
py::object feedback(const quorix::transport_feedback_stats &f)
{
    py::dict d;
    d["reports_sent"] = f.reports_sent;
    d["reports_received"] = f.reports_received;
    d["packets_reported_received"] = f.packets_reported_received;
    d["packets_reported_lost"] = f.packets_reported_lost;
    d["feedback_rejected"] = f.feedback_rejected;
    return make("TransportFeedbackStats", d);
}

py::object congestion(const quorix::congestion_stats &c)
{
    py::dict d;
    d["target_bitrate"] = c.target_bitrate;
    d["delay_based_bitrate"] = c.delay_based_bitrate;
    d["loss_based_bitrate"] = c.loss_based_bitrate;
    d["pacing_bitrate"] = c.pacing_bitrate;
    d["queue_delay_ms"] = c.queue_delay_ms;
    d["frames_dropped_by_pacer"] = c.frames_dropped_by_pacer;
    return make("CongestionStats", d);
}

py::object playout(const quorix::playout_stats &p)
{
    py::dict d;
    d["delay_ms"] = p.delay_ms;
    d["frames_given_up"] = p.frames_given_up;
    d["frames_late"] = p.frames_late;
    d["access_units_incomplete"] = p.access_units_incomplete;
    return make("PlayoutStats", d);
}

py::object fec(const quorix::fec_stats &f)
{
    py::dict d;
    d["fec_packets_sent"] = f.fec_packets_sent;
    d["fec_packets_received"] = f.fec_packets_received;
    d["packets_rebuilt"] = f.packets_rebuilt;
    d["fec_packets_refused"] = f.fec_packets_refused;
    return make("FecStats", d);
}

} // namespace

// Works in two steps: the library fills a C++ snapshot without the GIL, then the snapshot is
// turned into Python objects with it. The figures thus come from one get_stats call, however long
// the conversion takes.
py::object stream_handle::stats()
{
    use stream(*this);
    // Declared outside the block below because it must outlive the release of the GIL.
    quorix::stream_stats s;
    {
        py::gil_scoped_release release;
        s = stream->get_stats();
    }
    // Keeps the library's order. With no remote source yet this is an empty list, not None, so
    // callers can loop over it unchecked.
    py::list sources;
    for (const auto &src : s.sources) {
        sources.append(source(src));
    }
    py::dict d;
    d["ssrc"] = s.ssrc;
    d["packets_sent"] = s.packets_sent;
    d["octets_sent"] = s.octets_sent;
    d["rtcp_reports_sent"] = s.rtcp_reports_sent;
    d["sources"] = sources;
    d["recovery"] = recovery(s.recovery);
    d["security"] = security(s.security);
    d["feedback"] = feedback(s.feedback);
    d["congestion"] = congestion(s.congestion);
    d["playout"] = playout(s.playout);
    d["fec"] = fec(s.fec);
    d["payloads_refused"] = s.payloads_refused;
    // The sub-records are finished dataclasses by now. Frozen covers the fields alone: the sources
    // list can still be changed, but it is new on each call, so that touches no other snapshot.
    return make("StreamStats", d);
}

} // namespace quorix_py
