// SPDX-License-Identifier: BSD-2-Clause
// Congestion control of a sending stream (RCE_CONGESTION_CONTROL): the pacer between the formats
// and the socket, its keys, the target bit rate hook and statistics.

#include "media_stream_impl.hh"

#include "cc/stream_control.hh"
#include "debug.hh"
#include "fec/fec_send_path.hh"
#include "rtp.hh"
#include "socket.hh"
#include "transport_cc.hh"

#include <algorithm>

namespace quorix {

namespace {

// Room beyond the payload in a pacer slot: RTP header, CSRCs and extension block, SRTP tag.
constexpr size_t PACER_SLOT_MARGIN = 12 + 60 + 255 + 16;

} // namespace

// Needs feedback from the peer, so RTCP both ways; frame-rate pacing and fragment spreading would
// hold the push that the pacer lets return at once, and space packets the pacer spaces itself.
bool media_stream::impl::congestion_control_possible(int rce_flags, const std::string &remote_address,
                                                     uint16_t src_port, uint16_t dst_port)
{
    if (!(rce_flags & RCE_CONGESTION_CONTROL))
        return true;
    if ((rce_flags & RCE_RTCP) && !remote_address.empty() && src_port != 0 && dst_port != 0)
        return true;
    LOG_ERROR("RCE_CONGESTION_CONTROL needs RCE_RTCP and a stream with a remote address, a local port and a "
              "remote port");
    return false;
}

std::shared_ptr<datagram_sender> media_stream::impl::media_sender() const
{
    if (cc_)
        return cc_;
    return socket_;
}

rtp_error_t media_stream::impl::start_congestion_control()
{
    if (!(rce_flags_ & RCE_CONGESTION_CONTROL) || (rce_flags_ & RCE_RECEIVE_ONLY))
        return RTP_OK;
    if (!cc_) {
        cc::stream_control_settings settings;
        settings.slot_bytes = rtp_->get_payload_room() + PACER_SLOT_MARGIN;
        rtp *state = rtp_.get();
        settings.stamp = [state](uint8_t *header, size_t len, size_t size) {
            state->restamp_extensions(header, len, size);
        };
        settings.probe_padding = !(rce_flags_ & RCE_SRTP);
        cc_ = std::make_shared<cc::stream_control>(socket_, std::move(settings));
    }
    // Before RTCP runs: the estimator hears every feedback packet on the RTCP thread.
    if (transport_cc_)
        transport_cc_->set_observer(cc_.get());
    return cc_->start();
}

void media_stream::impl::stop_congestion_control()
{
    if (cc_)
        cc_->stop();
}

rtp_error_t media_stream::impl::push_paced(const uint8_t *data, std::unique_ptr<uint8_t[]> owned, bool smart_pointer,
                                           size_t data_len, const frame_times &times, int rtp_flags)
{
    cc_->begin_frame();
    // Every packet is copied into the pacer's ring, so a borrowed buffer is free again on return.
    rtp_error_t ret = smart_pointer ? push_owned(std::move(owned), data_len, times, rtp_flags)
                                    : push_borrowed(data, data_len, times, rtp_flags & ~RTP_COPY);
    if (ret == RTP_OK)
        cc_->end_frame();
    else
        cc_->abort_frame();
    // FEC leaves with the media: its share of the payload comes out of the target too.
    if (const fec_send_path *fec = fec_send())
        cc_->set_fec_rate(static_cast<uint64_t>(fec->overhead_share() * static_cast<double>(cc_->target_bitrate())));
    return ret;
}

void media_stream::impl::count_retransmission(size_t bytes)
{
    if (cc_)
        cc_->on_extra_sent(bytes);
}

rtp_error_t media_stream::impl::install_target_bitrate_hook(void *arg, void (*hook)(void *arg, uint64_t bps))
{
    if (!cc_) {
        LOG_ERROR("The target bit rate hook needs a sending stream with RCE_CONGESTION_CONTROL");
        return initialized_ ? RTP_INVALID_VALUE : RTP_NOT_INITIALIZED;
    }
    cc_->install_target_hook(arg, hook);
    return RTP_OK;
}

void media_stream::impl::fill_congestion_stats(stream_stats &stats) const
{
    if (cc_)
        cc_->fill(stats.congestion);
}

rtp_error_t media_stream::impl::set_cc_key(int key, ssize_t value)
{
    if (!cc_) {
        quorix_debug(QUORIX_LEVEL_ERROR, "configure_ctx",
                     "Key %d applies only to a sending stream with RCE_CONGESTION_CONTROL", key);
        return RTP_INVALID_VALUE;
    }
    if (key == RCC_PACER_MAX_DELAY) {
        cc_->set_max_queue_delay_ms(value);
        return RTP_OK;
    }
    const cc::estimator_settings e = cc_->bounds();
    uint64_t min = e.min_bitrate, start = e.start_bitrate, max = e.max_bitrate;
    const auto v = static_cast<uint64_t>(value);
    (key == RCC_MIN_BITRATE ? min : key == RCC_START_BITRATE ? start : max) = v;
    if (min > max) {
        quorix_debug(QUORIX_LEVEL_ERROR, "configure_ctx", "Minimum bit rate %llu above the maximum %llu",
                     static_cast<unsigned long long>(min), static_cast<unsigned long long>(max));
        return RTP_INVALID_VALUE;
    }
    return cc_->set_bounds(min, start, max);
}

int media_stream::impl::get_cc_key(int key) const
{
    const cc::stream_control_settings defaults;
    const cc::estimator_settings e = cc_ ? cc_->bounds() : defaults.estimate;
    const int64_t delay_us = cc_ ? cc_->max_queue_delay_us() : defaults.max_queue_delay_us;
    const auto clamp = [](uint64_t v) { return static_cast<int>(std::min<uint64_t>(v, INT32_MAX)); };
    switch (key) {
    case RCC_MIN_BITRATE:
        return clamp(e.min_bitrate);
    case RCC_START_BITRATE:
        return clamp(e.start_bitrate);
    case RCC_MAX_BITRATE:
        return clamp(e.max_bitrate);
    default:
        return clamp(static_cast<uint64_t>(delay_us / 1000));
    }
}

} // namespace quorix
