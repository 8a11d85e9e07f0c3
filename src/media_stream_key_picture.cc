// SPDX-License-Identifier: BSD-2-Clause
// Key pictures over RTCP feedback (RCE_NACK): the application's hook for PLI/FIR received about our
// stream, and its request for a key picture from the peer.

#include "media_stream_impl.hh"

#include "debug.hh"
#include "rtcp.hh"

namespace quorix {

namespace {

bool has_feedback(int rce_flags)
{
    return (rce_flags & RCE_NACK) && (rce_flags & RCE_RTCP);
}

} // namespace

rtp_error_t media_stream::impl::install_key_picture_request_hook(void *arg, void (*hook)(void *arg, uint32_t ssrc,
                                                                                         bool full_intra))
{
    if (!initialized_ || !rtcp_)
        return RTP_NOT_INITIALIZED;
    if (!has_feedback(rce_flags_)) {
        LOG_ERROR("Key picture requests arrive only on a stream with RCE_NACK and RCE_RTCP");
        return RTP_INVALID_VALUE;
    }
    rtcp_impl_of(*rtcp_).install_key_picture_request_hook(arg, hook);
    return RTP_OK;
}

rtp_error_t media_stream::impl::request_key_picture()
{
    if (!initialized_ || !rtcp_)
        return RTP_NOT_INITIALIZED;
    if (!has_feedback(rce_flags_)) {
        LOG_ERROR("Key picture requests need a stream with RCE_NACK and RCE_RTCP");
        return RTP_INVALID_VALUE;
    }
    return rtcp_impl_of(*rtcp_).request_key_picture();
}

} // namespace quorix
