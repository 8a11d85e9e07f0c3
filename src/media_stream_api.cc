// SPDX-License-Identifier: BSD-2-Clause
// The public media stream: every call goes to the stream behind it.

#include "media_stream_impl.hh"

namespace quorix {

// Forwards the public calls to the impl object that the stream owns, and adds no checks or locks
// of its own. Its real work is in the push_frame overloads, which turn their different arguments
// into one call of impl::push: a borrowed pointer or an owned buffer, a flag telling which of the
// two counts, and a frame_times value. State checks, locking and error codes all come from impl,
// so a change in behaviour belongs there. The constructor takes over the impl and the stream uses
// it without a null test, so it must be given a real one.
media_stream::media_stream(std::unique_ptr<impl> stream) : impl_(std::move(stream)) {}

// Defined here because destroying the unique_ptr needs the complete impl type, which this file
// includes.
media_stream::~media_stream() = default;

rtp_error_t media_stream::push_frame(const uint8_t *data, size_t data_len, int rtp_flags)
{
    // The braces hold has_ts, ts, has_ntp and ntp, in the order the push_options overload fills
    // them. Two false flags mean that the caller gives no times.
    return impl_->push(data, nullptr, false, data_len, {false, 0, false, 0}, rtp_flags);
}

rtp_error_t media_stream::push_frame(std::unique_ptr<uint8_t[]> data, size_t data_len, int rtp_flags)
{
    // The true selects the owned buffer; the borrowed pointer is null and ignored.
    return impl_->push(nullptr, std::move(data), true, data_len, {false, 0, false, 0}, rtp_flags);
}

rtp_error_t media_stream::push_frame(const uint8_t *data, size_t data_len, uint32_t ts, int rtp_flags)
{
    // A timestamp of 0 is a valid one here, since the flag and not the number says that it was
    // given.
    return impl_->push(data, nullptr, false, data_len, {true, ts, false, 0}, rtp_flags);
}

rtp_error_t media_stream::push_frame(const uint8_t *data, size_t data_len, uint32_t ts, uint64_t ntp_ts, int rtp_flags)
{
    // This overload sets both flags. An NTP time without an RTP timestamp can only be given
    // through push_options.
    return impl_->push(data, nullptr, false, data_len, {true, ts, true, ntp_ts}, rtp_flags);
}

rtp_error_t media_stream::push_frame(std::unique_ptr<uint8_t[]> data, size_t data_len, uint32_t ts, int rtp_flags)
{
    return impl_->push(nullptr, std::move(data), true, data_len, {true, ts, false, 0}, rtp_flags);
}

rtp_error_t media_stream::push_frame(std::unique_ptr<uint8_t[]> data, size_t data_len, uint32_t ts, uint64_t ntp_ts,
                                     int rtp_flags)
{
    return impl_->push(nullptr, std::move(data), true, data_len, {true, ts, true, ntp_ts}, rtp_flags);
}

rtp_error_t media_stream::push_frame(const uint8_t *data, size_t data_len, const push_options &options, int rtp_flags)
{
    frame_times times{options.has_ts, options.ts, options.has_ntp, options.ntp};
    // Only the address is taken over, so the caller's array must stay valid at least until the
    // push returns.
    times.ext = options.extensions;
    // A count without an array is treated as none: a null pointer with a count of 3 passes 0.
    times.ext_count = options.extensions ? options.extension_count : 0;
    return impl_->push(data, nullptr, false, data_len, times, rtp_flags);
}

rtp_error_t media_stream::register_extension(unsigned id, const std::string &uri, extension_form form)
{
    return impl_->register_extension(id, uri, form);
}

rtp_error_t media_stream::register_extension(unsigned id, const std::string &uri, size_t length,
                                             extension_placement placement, extension_form form)
{
    return impl_->register_extension(id, uri, length, placement, form);
}

uint64_t media_stream::get_malformed_extension_blocks() const
{
    return impl_->get_malformed_extension_blocks();
}

frame::rtp_frame *media_stream::pull_frame()
{
    return impl_->pull_frame();
}

// Timeouts too large for a signed size are cut by the impl, not refused.
frame::rtp_frame *media_stream::pull_frame(size_t timeout_ms)
{
    return impl_->pull_frame(timeout_ms);
}

rtp_error_t media_stream::install_receive_hook(void *arg, void (*hook)(void *arg, frame::rtp_frame *frame))
{
    return impl_->install_receive_hook(arg, hook);
}

rtp_error_t media_stream::configure_ctx(int rcc_flag, ssize_t value)
{
    return impl_->configure_ctx(rcc_flag, value);
}

int media_stream::get_configuration_value(int rcc_flag)
{
    return impl_->get_configuration_value(rcc_flag);
}

rtp_error_t media_stream::add_srtp_ctx(uint8_t *key, uint8_t *salt)
{
    return impl_->add_srtp_ctx(key, salt);
}

rtp_error_t media_stream::write_sdp(std::string &sdp, sdp_keys keys) const
{
    return impl_->write_sdp(sdp, keys);
}

rtp_error_t media_stream::set_dtls_peer(const std::string &fingerprint, dtls_setup role)
{
    return impl_->set_dtls_peer(fingerprint, role);
}

rtp_error_t media_stream::start_dtls(size_t timeout_ms)
{
    return impl_->start_dtls(timeout_ms);
}

rtp_error_t media_stream::start_dtls_async()
{
    return impl_->start_dtls_async();
}

rtp_error_t media_stream::wait_dtls(size_t timeout_ms)
{
    return impl_->wait_dtls(timeout_ms);
}

rtp_error_t media_stream::install_key_picture_request_hook(void *arg,
                                                           void (*hook)(void *arg, uint32_t ssrc, bool full_intra))
{
    return impl_->install_key_picture_request_hook(arg, hook);
}

rtp_error_t media_stream::request_key_picture()
{
    return impl_->request_key_picture();
}

// The stream keeps ownership, so the caller must not delete what it gets.
rtcp *media_stream::get_rtcp()
{
    return impl_->get_rtcp();
}

// Refused while the stream has no congestion controller: RTP_NOT_INITIALIZED before
// initialization, RTP_INVALID_VALUE after it.
rtp_error_t media_stream::install_target_bitrate_hook(void *arg, void (*hook)(void *arg, uint64_t bps))
{
    return impl_->install_target_bitrate_hook(arg, hook);
}

stream_stats media_stream::get_stats() const
{
    return impl_->get_stats();
}

uint32_t media_stream::get_ssrc() const
{
    return impl_->get_ssrc();
}

uint32_t media_stream::get_key() const
{
    return impl_->get_key();
}

} // namespace quorix
