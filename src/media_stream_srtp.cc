// SPDX-License-Identifier: BSD-2-Clause
// The SRTP side of a media stream: its SRTP/SRTCP contexts, their handlers, and keys given by the
// application.

#include "media_stream_impl.hh"

#include "crypto.hh"
#include "debug.hh"
#include "reception_flow.hh"
#include "socket.hh"
#include "srtp/srtcp.hh"
#include "srtp/srtp.hh"

namespace quorix {

void media_stream::impl::create_srtp_contexts()
{
    if (!crypto::enabled())
        return;
    srtp_ = std::make_shared<srtp>(rce_flags_);
    srtcp_ = std::make_shared<srtcp>();
    srtp_->attach_stream(ssrc_, security_);
    srtcp_->attach_stream(ssrc_, security_);
}

rtp_error_t media_stream::impl::install_srtp_handlers()
{
    if (!(rce_flags_ & RCE_SRTP) || !srtp_)
        return RTP_OK;
    rtp_error_t ret = socket_->install_handler(ssrc_, srtp_.get(), srtp::send_packet_handler);
    if (ret != RTP_OK)
        return ret;
    return reception_flow_->install_handler(HANDLER_SRTP, remote_ssrc_, srtp::recv_packet_handler, srtp_.get());
}

bool media_stream::impl::srtp_ready() const
{
    if (!(rce_flags_ & RCE_SRTP))
        return true;
    if (srtp_ && srtp_->is_keyed() && dtls_media_allowed())
        return true;
    LOG_ERROR("SRTP context has no keys, not sending");
    return false;
}

rtp_error_t media_stream::impl::add_srtp_ctx(uint8_t *key, uint8_t *salt)
{
    if (!key || !salt)
        return RTP_INVALID_VALUE;

    if (!(rce_flags_ & RCE_SRTP) || !(rce_flags_ & RCE_SRTP_KMNGMNT_USER)) {
        // Handlers bound to the components are unregistered first, so no thread still calls them.
        setup_.unwind();
        return RTP_NOT_SUPPORTED;
    }
    if (!srtp_ || !srtcp_ || !reception_flow_) {
        LOG_ERROR("RTP context has not been initialized fully, cannot continue!");
        return RTP_NOT_INITIALIZED;
    }
    if (srtp_->is_keyed()) {
        // A running stream is never re-keyed: its packet paths use the contexts without a lock.
        LOG_ERROR("SRTP keys have already been given to this stream");
        return RTP_INVALID_VALUE;
    }

    rtp_error_t ret = srtp_->init(SRTP, rce_flags_, key, key, salt, salt);
    if (ret != RTP_OK) {
        LOG_WARN("Failed to initialize SRTP for media stream!");
        setup_.unwind();
        return ret;
    }
    ret = srtcp_->init(SRTCP, rce_flags_, key, key, salt, salt);
    if (ret != RTP_OK) {
        LOG_WARN("Failed to initialize SRTCP for media stream!");
        setup_.unwind();
        return ret;
    }
    return start_components();
}

} // namespace quorix
