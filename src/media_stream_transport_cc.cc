// SPDX-License-Identifier: BSD-2-Clause
// The transport-wide feedback of a media stream (RCE_TRANSPORT_CC): the transport-wide number on
// its packets, the notes of the send and receive paths, and the feedback through RTCP.

#include "media_stream_impl.hh"

#include "debug.hh"
#include "rtcp.hh"
#include "rtp.hh"
#include "transport_cc.hh"

namespace quorix {

// Wires one feedback object between the RTP and RTCP sides of the stream. The configuration is
// checked first, then the object is created and lent to both sides, started with RTCP as its way
// out, and stopped before RTCP is. A null transport_cc_ means the feature is off: starting and
// stopping then do nothing, setting a key fails, and the getters fall back to defaults.
bool media_stream::impl::transport_cc_possible(int rce_flags, const std::string &remote_address, uint16_t src_port,
                                               uint16_t dst_port)
{
    if (!(rce_flags & RCE_TRANSPORT_CC))
        return true;
    if ((rce_flags & RCE_RTCP) && !remote_address.empty() && src_port != 0 && dst_port != 0)
        return true;
    LOG_ERROR("RCE_TRANSPORT_CC needs RCE_RTCP and a stream with a remote address, a local port and a remote port");
    return false;
}

// Before RTCP or any packet runs: RTCP hands received feedback to it from its first report on.
rtp_error_t media_stream::impl::create_transport_cc()
{
    if (!(rce_flags_ & RCE_TRANSPORT_CC))
        return RTP_OK;
    // Registered first, so a refused extension leaves transport_cc_ null and the feature off as a
    // whole.
    rtp_error_t ret =
        rtp_->register_extension(DEFAULT_TRANSPORT_CC_EXT_ID, hdrext::ext_form::one_byte, hdrext::URI_TRANSPORT_WIDE_CC,
                                 0, hdrext::ext_kind::transport_wide_seq, true);
    if (ret != RTP_OK)
        return ret;
    transport_cc_ = std::make_unique<transport_cc>(ssrc_);
    // Both sides get a plain pointer while transport_cc_ keeps ownership, so the object has to
    // outlive their use of it.
    rtp_->set_transport_cc(transport_cc_.get());
    rtcp_impl_of(*rtcp_).set_transport_feedback(transport_cc_.get());
    return RTP_OK;
}

rtp_error_t media_stream::impl::start_transport_cc()
{
    if (!transport_cc_ || (rce_flags_ & RCE_SEND_ONLY))
        return RTP_OK;
    rtcp_impl *r = &rtcp_impl_of(*rtcp_);
    // Set before start(), so the first feedback already has a way out. The lambda holds a plain
    // pointer, so the RTCP object must exist until feedback has stopped.
    transport_cc_->set_sender(
        [r](const uint8_t *packets, size_t size) { return r->send_transport_feedback(packets, size); });
    return transport_cc_->start();
}

// Before RTCP stops: no feedback is sent through it after this.
void media_stream::impl::stop_transport_cc()
{
    if (transport_cc_)
        transport_cc_->stop();
}

rtp_error_t media_stream::impl::set_transport_cc_key(int key, ssize_t value)
{
    if (!transport_cc_) {
        quorix_debug(QUORIX_LEVEL_ERROR, "configure_ctx", "Key %d applies only to a stream with RCE_TRANSPORT_CC", key);
        return RTP_INVALID_VALUE;
    }
    switch (key) {
    case RCC_TRANSPORT_CC_INTERVAL:
        transport_cc_->set_interval_ms(static_cast<uint32_t>(value));
        return RTP_OK;
    case RCC_TRANSPORT_CC_RFC8888:
        // Only 1 selects this form; any other value switches it off.
        transport_cc_->set_rfc8888(value == 1);
        return RTP_OK;
    default:
        // Every other key is taken as the extension id, so callers must pass in only keys of this
        // feature.
        return rtp_->move_extension(hdrext::URI_TRANSPORT_WIDE_CC, static_cast<unsigned>(value));
    }
}

int media_stream::impl::get_transport_cc_key(int key) const
{
    switch (key) {
    case RCC_TRANSPORT_CC_INTERVAL:
        return static_cast<int>(transport_cc_ ? transport_cc_->interval_ms() : DEFAULT_TRANSPORT_CC_INTERVAL_MS);
    case RCC_TRANSPORT_CC_RFC8888:
        return transport_cc_ && transport_cc_->rfc8888() ? 1 : 0;
    default: {
        const hdrext::ext_entry *e = rtp_->extensions().find(hdrext::ext_kind::transport_wide_seq);
        // Read from the registration itself, so the answer follows a move made by
        // set_transport_cc_key.
        return transport_cc_ && e ? e->id : DEFAULT_TRANSPORT_CC_EXT_ID;
    }
    }
}

sdp::description::transport_feedback media_stream::impl::transport_feedback_sdp() const
{
    using fb = sdp::description::transport_feedback;
    return !transport_cc_ ? fb::none : transport_cc_->rfc8888() ? fb::ccfb : fb::twcc;
}

void media_stream::impl::fill_transport_cc_stats(stream_stats &stats) const
{
    if (transport_cc_)
        transport_cc_->fill_stats(stats.feedback);
}

} // namespace quorix
