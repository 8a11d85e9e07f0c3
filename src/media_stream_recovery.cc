// SPDX-License-Identifier: BSD-2-Clause
// The loss recovery side of a media stream (RCE_NACK): its history on the socket's send path, its
// look at the receive chain, and its place between the stream and RTCP.

#include "media_stream_impl.hh"

#include "debug.hh"
#include "reception_flow.hh"
#include "recovery/loss_recovery.hh"
#include "rtcp.hh"
#include "rtp.hh"
#include "rtx.hh"
#include "socket.hh"

#include <cmath>

namespace quorix {

namespace {

// Room beyond the payload in a history slot: RTP header, CSRCs and extension, SRTP tag.
constexpr size_t HISTORY_SLOT_MARGIN = 12 + 64 + 16;

} // namespace

bool media_stream::impl::recovery_possible(int rce_flags, const std::string &remote_address, uint16_t src_port,
                                           uint16_t dst_port)
{
    if (!(rce_flags & RCE_NACK))
        return true;
    if ((rce_flags & RCE_RTCP) && !remote_address.empty() && src_port != 0 && dst_port != 0)
        return true;
    LOG_ERROR("RCE_NACK needs RCE_RTCP and a stream with a remote address, a local port and a remote port");
    return false;
}

rtp_error_t media_stream::impl::start_recovery()
{
    if (!(rce_flags_ & RCE_NACK))
        return RTP_OK;
    rtcp_impl &r = rtcp_impl_of(*rtcp_);
    retransmitter::send_fn send;
    if (!(rce_flags_ & RCE_RECEIVE_ONLY)) {
        // Past the send-side handlers: the kept bytes are already protected and counted. In RTX mode
        // (never with SRTP) the kept packet goes inside an RTX packet instead.
        send = [this](const uint8_t *data, size_t size) {
            auto to_peer = [this](const uint8_t *d, size_t n) {
                count_retransmission(n);
                return socket_->sendto(remote_sockaddr_, remote_sockaddr_ip6_, const_cast<uint8_t *>(d), n, 0);
            };
            if (!rtx_->enabled())
                return to_peer(data, size);
            return rtx_->resend(data, size, [this, &to_peer](const uint8_t *d, size_t n) {
                rtp_->restamp_extensions(const_cast<uint8_t *>(d), n);
                return to_peer(d, n);
            });
        };
    }
    loss_recovery::inputs in;
    rtcp *stats_source = rtcp_.get();
    in.rtt_ms = [stats_source](uint32_t ssrc) -> int64_t {
        for (const auto &source : rtcp_impl_of(*stats_source).get_stats().sources) {
            if (source.ssrc == ssrc && source.rtt_valid)
                return static_cast<int64_t>(std::lround(source.rtt_ms));
        }
        return -1;
    };
    rtp *state = rtp_.get();
    in.frame_lifetime_ms = [state] { return static_cast<int64_t>(state->get_frame_lifetime()); };
    in.playout_delay_ms = [state] { return static_cast<int64_t>(state->get_playout_delay()); };

    recovery_ = std::make_unique<loss_recovery>(&r, std::move(send), rtp_->get_payload_size() + HISTORY_SLOT_MARGIN,
                                                std::move(in));
    rtp_error_t ret = RTP_OK;
    if (recovery_->sending_side())
        ret = socket_->install_handler(ssrc_, recovery_->sending_side(), retransmitter::capture_handler);
    if (ret == RTP_OK && !(rce_flags_ & RCE_SEND_ONLY)) {
        ret = reception_flow_->install_handler(HANDLER_RECOVERY, remote_ssrc_, loss_recovery::observe_handler,
                                               recovery_.get());
        if (ret == RTP_OK)
            ret = recovery_->start();
    }
    if (ret != RTP_OK)
        return ret;
    r.set_feedback_sink(recovery_.get());
    return RTP_OK;
}

// Before RTCP stops: after this no NACK reaches the history and no NACK thread uses RTCP.
void media_stream::impl::stop_recovery()
{
    if (!recovery_)
        return;
    if (rtcp_)
        rtcp_impl_of(*rtcp_).set_feedback_sink(nullptr);
    recovery_->stop();
}

rtp_error_t media_stream::impl::set_nack_key(int key, ssize_t value)
{
    if (!recovery_) {
        quorix_debug(QUORIX_LEVEL_ERROR, "configure_ctx", "Key %d applies only to a stream with RCE_NACK", key);
        return RTP_INVALID_VALUE;
    }
    switch (key) {
    case RCC_NACK_HISTORY_PACKETS:
        return recovery_->set_history_packets(static_cast<size_t>(value));
    case RCC_NACK_HISTORY_MS:
        return recovery_->set_history_ms(value);
    default:
        recovery_->set_reorder_wait_ms(value);
        return RTP_OK;
    }
}

int media_stream::impl::get_nack_key(int key) const
{
    switch (key) {
    case RCC_NACK_HISTORY_PACKETS:
        return recovery_ ? recovery_->history_packets() : static_cast<int>(DEFAULT_NACK_HISTORY_PACKETS);
    case RCC_NACK_HISTORY_MS:
        return recovery_ ? recovery_->history_ms() : static_cast<int>(DEFAULT_NACK_HISTORY_MS);
    default:
        return recovery_ ? recovery_->reorder_wait_ms() : static_cast<int>(DEFAULT_NACK_REORDER_WAIT_MS);
    }
}

void media_stream::impl::fill_recovery_stats(stream_stats &stats) const
{
    if (recovery_)
        recovery_->fill_stats(stats.recovery);
}

} // namespace quorix
