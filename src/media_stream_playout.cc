// SPDX-License-Identifier: BSD-2-Clause
// The playout buffer of a receiving stream (RCC_PLAYOUT_DELAY, RCE_H26X_ACCESS_UNITS): it stands
// between the payload format and the hand-out, and its settings are configuration keys.

#include "media_stream_impl.hh"

#include "formats/h26x.hh"
#include "packet_record.hh"
#include "playout/playout_stage.hh"
#include "reception_flow.hh"
#include "rtcp.hh"
#include "rtp.hh"

namespace quorix {

namespace {

// Puts a playout stage between a receiving stream's payload format and whatever takes its frames.
// install_media_handlers builds the stage and registers it with the reception flow in place of the
// format's own handler and getter, so packets enter through handle() and frames leave through
// take(). The key methods read and change the same stage later, and a setting that makes it wait
// also starts its own hand-out. stop_playout has to run while the flow and the stage still exist,
// since the installed callbacks use plain pointers.
frame::rtp_frame *copy_packet(const frame::rtp_frame &pkt)
{
    return frame_from_packet(pkt);
}

bool has_feedback(int rce_flags)
{
    return (rce_flags & RCE_NACK) && (rce_flags & RCE_RTCP);
}

} // namespace

void media_stream::impl::install_media_handlers(
    const std::function<rtp_error_t(void *, int, uint8_t *, size_t, frame::rtp_frame **)> &handler, void *args,
    const std::function<rtp_error_t(frame::rtp_frame **)> &getter)
{
    // The lambdas below capture the stage as a plain pointer, so playout_ may only be replaced or
    // freed once the flow's handlers are removed.
    playout_ = std::make_shared<playout::playout_stage>((rce_flags_ & RCE_H26X_ACCESS_UNITS) != 0, fmt_, copy_packet);
    playout::playout_stage *stage = playout_.get();
    stage->set_clock_rate(rtp_->get_clock_rate());
    rtp *state = rtp_.get();
    // Read through rtp_ at the time of use, so a later change of the reassembly limit reaches the
    // stage without another call.
    stage->set_max_bytes([state] { return state->get_reassembly_bytes(); });
    stage->on_delay_change([state](int64_t ms) { state->set_playout_delay(static_cast<size_t>(ms)); });
    if (rce_flags_ & RCE_H26X_DEPENDENCY_ENFORCEMENT)
        stage->set_dependency_enforcement(true);
    if ((rce_flags_ & RCE_H26X_DEPENDENCY_ENFORCEMENT) && has_feedback(rce_flags_) && rtcp_)
        stage->on_lost_reference(&rtcp_impl_of(*rtcp_), rtcp_impl::unit_given_up);
    if (has_feedback(rce_flags_) && rtcp_) {
        rtcp *stats_source = rtcp_.get();
        // Takes the first source with a valid round trip; -1 means that none has been measured
        // yet.
        stage->set_round_trip([stats_source]() -> int64_t {
            for (const auto &source : rtcp_impl_of(*stats_source).get_stats().sources)
                if (source.rtt_valid)
                    return static_cast<int64_t>(source.rtt_ms);
            return -1;
        });
    }

    reception_flow_->install_handler(
        HANDLER_MEDIA, remote_ssrc_,
        [stage, handler, getter](void *a, int flags, uint8_t *p, size_t size, frame::rtp_frame **out) {
            return stage->handle(handler, getter, a, flags, p, size, out);
        },
        args);
    // A pull passes the format's getter along, while the stage's own hand-out in set_playout_key
    // passes null instead.
    reception_flow_->install_getter(remote_ssrc_,
                                    [stage, getter](frame::rtp_frame **out) { return stage->take(getter, out); });
}

// The format's given-up units are incomplete to the buffer; with dependency enforcement and
// feedback they still ask for a key picture, as without a buffer.
void media_stream::impl::connect_unit_drops(formats::h26x *video)
{
    if ((rce_flags_ & RCE_H26X_DEPENDENCY_ENFORCEMENT) && has_feedback(rce_flags_))
        playout_->forward_unit_drops(&rtcp_impl_of(*rtcp_), rtcp_impl::unit_given_up);
    video->on_unit_given_up(playout_.get(), playout::playout_stage::unit_dropped);
}

rtp_error_t media_stream::impl::set_playout_key(int key, ssize_t value)
{
    if (!playout_ || (rce_flags_ & RCE_SEND_ONLY))
        return RTP_INVALID_VALUE;
    switch (key) {
    case RCC_PLAYOUT_DELAY:
        playout_->set_delay(value);
        break;
    case RCC_PLAYOUT_DELAY_MIN:
        // Each bound is set alone and the other keeps its current value: with bounds 40 and 200,
        // setting the maximum to 300 calls set_adaptive_bounds(40, 300).
        playout_->set_adaptive_bounds(value, playout_->max_ms());
        break;
    case RCC_PLAYOUT_DELAY_MAX:
        playout_->set_adaptive_bounds(playout_->min_ms(), value);
        break;
    case RCC_INCOMPLETE_ACCESS_UNITS:
        playout_->set_incomplete_units(value == 1);
        break;
    // Any key not listed above is taken as the frame limit, so a new playout key needs its own
    // case here and in get_playout_key.
    default:
        playout_->set_max_frames(static_cast<size_t>(value));
        break;
    }
    // Checked after the change, because the new value may be what makes the stage wait. The
    // callback shares ownership of the flow and the SSRC but not of the stage.
    if (playout_->waits()) {
        playout::playout_stage *stage = playout_.get();
        std::shared_ptr<reception_flow> flow = reception_flow_;
        std::shared_ptr<std::atomic<uint32_t>> remote = remote_ssrc_;
        stage->start([stage, flow, remote] {
            flow->hand_out_from(remote, [stage](frame::rtp_frame **out) { return stage->take(nullptr, out); });
        });
    }
    return RTP_OK;
}

int media_stream::impl::get_playout_key(int key) const
{
    // Without a stage each key reads as 0, although set_playout_key would refuse to set it.
    if (!playout_)
        return 0;
    switch (key) {
    case RCC_PLAYOUT_DELAY:
        return static_cast<int>(playout_->fixed_ms());
    case RCC_PLAYOUT_DELAY_MIN:
        return static_cast<int>(playout_->min_ms());
    case RCC_PLAYOUT_DELAY_MAX:
        return static_cast<int>(playout_->max_ms());
    case RCC_INCOMPLETE_ACCESS_UNITS:
        return playout_->incomplete_units() ? 1 : 0;
    default:
        return static_cast<int>(playout_->max_frames());
    }
}

void media_stream::impl::stop_playout()
{
    if (playout_)
        playout_->stop();
}

void media_stream::impl::fill_playout_stats(stream_stats &stats) const
{
    if (playout_)
        stats.playout = playout_->stats();
}

} // namespace quorix
