// SPDX-License-Identifier: BSD-2-Clause
// The media stream's payload format, and the frames it sends and receives.

#include "media_stream_impl.hh"

#include <quorix/rtcp.hh>

#include "debug.hh"
#include "formats/h264.hh"
#include "formats/h265.hh"
#include "formats/h266.hh"
#include "formats/media.hh"
#include "formats/v3c.hh"
#include "holepuncher.hh"
#include "reception_flow.hh"
#include "rtcp.hh"
#include "rtp.hh"
#include "rtx.hh"
#include "security_counters.hh"

#include <climits>
#include <cstring>
#include <new>

namespace quorix {

namespace {

// Builds the payload format that fmt_ asks for, takes frames from the application to that format
// and takes received frames out of the reception flow. create_format makes one format object,
// gives its handlers to install_media_handlers and keeps the object in media_. A push is checked
// first, then holds push_mutex_ while the frame goes through the pacer or directly to push_owned
// or push_borrowed, which both end in media_->push_frame. The pull calls check the stream's state
// and then read from reception_flow_. Registering an extension takes the same push_mutex_, so the
// registry cannot change in the middle of a send.
bool is_generic_format(int fmt)
{
    // The last range ends just below RTP_FORMAT_OPUS. A value such as 12 is in none of the ranges
    // and is left to the later branches of create_format.
    return fmt == 0 || (fmt >= 3 && fmt <= 11) || (fmt >= 15 && fmt <= 18) || (fmt >= 96 && fmt < RTP_FORMAT_OPUS);
}

} // namespace

// Leaves media_ either holding a format with its handlers installed or empty. An unknown fmt_
// gives RTP_NOT_SUPPORTED, and anything thrown on the way gives RTP_MEMORY_ERROR.
rtp_error_t media_stream::impl::create_format()
{
    try {
        if (is_generic_format(fmt_)) {
            auto generic = std::make_unique<formats::media>(media_sender(), rtp_, rce_flags_);
            // The handlers capture this bare pointer. Moving the unique_ptr into media_ does not
            // move the object, so the pointer holds for as long as media_ keeps this format.
            formats::media *m = generic.get();
            install_media_handlers(
                [m](void *args, int flags, uint8_t *ptr, size_t size, frame::rtp_frame **out) {
                    return m->packet_handler(args, flags, ptr, size, out);
                },
                m->get_media_frame_info(), [m](frame::rtp_frame **out) { return m->frame_getter(out); });
            media_ = std::move(generic);
        } else if (fmt_ >= RTP_FORMAT_H264 && fmt_ <= RTP_FORMAT_ATLAS) {
            // Held by the common base, so the handlers after the switch are set up once for all
            // the H.26x classes and V3C.
            std::unique_ptr<formats::h26x> video;
            switch (fmt_) {
            case RTP_FORMAT_H264:
                video = std::make_unique<formats::h264>(media_sender(), rtp_, rce_flags_);
                break;
            case RTP_FORMAT_H265:
                video = std::make_unique<formats::h265>(media_sender(), rtp_, rce_flags_);
                break;
            case RTP_FORMAT_H266:
                video = std::make_unique<formats::h266>(media_sender(), rtp_, rce_flags_);
                break;
            default:
                video = std::make_unique<formats::v3c>(media_sender(), rtp_, rce_flags_);
                break;
            }
            formats::h26x *v = video.get();
            install_media_handlers(
                [v](void *args, int flags, uint8_t *ptr, size_t size, frame::rtp_frame **out) {
                    return v->packet_handler(args, flags, ptr, size, out);
                },
                nullptr, [v](frame::rtp_frame **out) { return v->frame_getter(out); });
            connect_unit_drops(v);
            media_ = std::move(video);
        } else if (fmt_ == RTP_FORMAT_OPUS || (fmt_ >= RTP_FORMAT_VP8 && fmt_ <= RTP_FORMAT_AV1)) {
            // Sets media_ itself; what it throws ends in the catch below like the other branches.
            create_codec_format();
        } else {
            LOG_ERROR("Unknown payload format %u\n", static_cast<unsigned>(fmt_));
            media_.reset();
            return RTP_NOT_SUPPORTED;
        }
    } catch (...) {
        media_.reset();
        return RTP_MEMORY_ERROR;
    }
    return RTP_OK;
}

namespace {

// Named after the public call: the overloads of push_frame all come through here.
bool push_buffer_valid(const uint8_t *data, size_t data_len)
{
    if (data && data_len)
        return true;
    // With a null pointer and a length of 0 the message names the pointer, since data is tested
    // first.
    quorix_debug(QUORIX_LEVEL_ERROR, "push_frame", "Invalid argument %s", data ? "data_len: 0" : "data: null");
    return false;
}

} // namespace

// The first failed check decides the code returned. An obsolete flag, or RTP_COPY with a smart
// pointer, is only logged and the push goes on.
rtp_error_t media_stream::impl::check_push_preconditions(int rtp_flags, bool smart_pointer)
{
    if (!initialized_) {
        LOG_ERROR("RTP context has not been initialized fully, cannot continue!");
        return RTP_NOT_INITIALIZED;
    }
    if (remote_address_.empty() && dst_port_ != 0) {
        LOG_ERROR("Cannot push frame if remote address and port have not been provided!");
        return RTP_INVALID_VALUE;
    }
    if (rtp_flags & RTP_OBSOLETE)
        LOG_WARN("Detected an obsolete RTP flag, consider updating your flags");
    if (rce_flags_ & RCE_RECEIVE_ONLY) {
        LOG_WARN("Stream is designated as RECEIVE ONLY");
        return RTP_GENERIC_ERROR;
    }
    if (!srtp_ready())
        return RTP_GENERIC_ERROR;
    if (smart_pointer && (rtp_flags & RTP_COPY))
        LOG_ERROR("Copying a smart pointer does not make sense since the original would be lost");
    return RTP_OK;
}

// push calls this with push_mutex_ held and after the buffer check, so data is not null and
// data_len is above 0.
rtp_error_t media_stream::impl::push_borrowed(const uint8_t *data, size_t data_len, const frame_times &times,
                                              int rtp_flags)
{
    if ((rce_flags_ & RCE_HOLEPUNCH_KEEPALIVE) && holepuncher_)
        holepuncher_->notify();

    try {
        if (rtp_flags & RTP_COPY) {
            // The nothrow form gives a null to test when memory runs out. What the format throws
            // later is caught below and returns the same code.
            std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[data_len]);
            if (!copy)
                return RTP_MEMORY_ERROR;
            std::memcpy(copy.get(), data, data_len);
            // The format takes the copy over, so the caller may change or free its own buffer once
            // this returns.
            return media_->push_frame(remote_sockaddr_, remote_sockaddr_ip6_, std::move(copy), data_len, rtp_flags,
                                      ssrc_->load(), times);
        }
        // The formats only read a borrowed frame; whatever must change (SRTP) is changed in a copy.
        return media_->push_frame(remote_sockaddr_, remote_sockaddr_ip6_, const_cast<uint8_t *>(data), data_len,
                                  rtp_flags, ssrc_->load(), times);
    } catch (...) {
        return RTP_MEMORY_ERROR;
    }
}

// Passes ownership on to the format. The buffer does not come back to the caller when the send
// fails, because it was moved in by value.
rtp_error_t media_stream::impl::push_owned(std::unique_ptr<uint8_t[]> data, size_t data_len, const frame_times &times,
                                           int rtp_flags)
{
    if ((rce_flags_ & RCE_HOLEPUNCH_KEEPALIVE) && holepuncher_)
        holepuncher_->notify();

    try {
        // The SSRC is loaded for each push, so a value stored through RCC_SSRC counts from the
        // next frame on.
        return media_->push_frame(remote_sockaddr_, remote_sockaddr_ip6_, std::move(data), data_len, rtp_flags,
                                  ssrc_->load(), times);
    } catch (...) {
        return RTP_MEMORY_ERROR;
    }
}

// With smart_pointer set the frame is in owned and data is ignored; otherwise it is the other way
// round.
rtp_error_t media_stream::impl::push(const uint8_t *data, std::unique_ptr<uint8_t[]> owned, bool smart_pointer,
                                     size_t data_len, const frame_times &times, int rtp_flags)
{
    // Done before the lock, so a refused push does not wait for one that is still sending.
    rtp_error_t ret = check_push_preconditions(rtp_flags, smart_pointer);
    if (ret != RTP_OK)
        return ret;
    if (!push_buffer_valid(smart_pointer ? owned.get() : data, data_len))
        return RTP_INVALID_VALUE;

    std::lock_guard<std::mutex> lock(push_mutex_);
    // push_paced brackets the same two send functions with the begin and end of a frame in the
    // pacer.
    if (cc_)
        return push_paced(data, std::move(owned), smart_pointer, data_len, times, rtp_flags);
    return smart_pointer ? push_owned(std::move(owned), data_len, times, rtp_flags)
                         : push_borrowed(data, data_len, times, rtp_flags);
}

// The pull calls can only return null on failure, so the reason goes into rtp_errno here.
bool media_stream::impl::check_pull_preconditions()
{
    if (!initialized_) {
        LOG_ERROR("RTP context has not been initialized fully, cannot continue!");
        rtp_errno = RTP_NOT_INITIALIZED;
        return false;
    }
    if (rce_flags_ & RCE_SEND_ONLY) {
        // Nothing is bound, so nothing would ever arrive.
        LOG_ERROR("Cannot pull frames from a stream created with RCE_SEND_ONLY");
        rtp_errno = RTP_INVALID_VALUE;
        return false;
    }
    return true;
}

// The stream's own SSRC plus one stands for a remote SSRC nobody has set. The sum stays within 32
// bits: for an own SSRC of 4294967295 the mark is 0.
bool media_stream::impl::remote_ssrc_unset() const
{
    return remote_ssrc_->load() == static_cast<uint32_t>(ssrc_->load() + 1);
}

frame::rtp_frame *media_stream::impl::pull_frame()
{
    if (!check_pull_preconditions())
        return nullptr;
    // Without a remote SSRC the flow is asked for a frame with no SSRC given; otherwise the shared
    // value is passed along.
    frame::rtp_frame *f =
        remote_ssrc_unset() ? reception_flow_->pull_frame() : reception_flow_->pull_frame(remote_ssrc_);
    if (!f)
        rtp_errno = RTP_NOT_INITIALIZED; // the reception stopped
    return f;
}

frame::rtp_frame *media_stream::impl::pull_frame(size_t timeout_ms)
{
    if (!check_pull_preconditions())
        return nullptr;
    // The flow takes a signed timeout. A plain cast would turn the largest size_t into -1, so
    // anything above SSIZE_MAX is cut to SSIZE_MAX.
    ssize_t timeout = timeout_ms > static_cast<size_t>(SSIZE_MAX) ? SSIZE_MAX : static_cast<ssize_t>(timeout_ms);
    frame::rtp_frame *f =
        remote_ssrc_unset() ? reception_flow_->pull_frame(timeout) : reception_flow_->pull_frame(timeout, remote_ssrc_);
    if (!f)
        rtp_errno = RTP_TIMEOUT;
    return f;
}

rtp_error_t media_stream::impl::install_receive_hook(void *arg, void (*hook)(void *, frame::rtp_frame *))
{
    if (!initialized_) {
        LOG_ERROR("RTP context has not been initialized fully, cannot continue!");
        return RTP_NOT_INITIALIZED;
    }
    if (!hook) {
        LOG_ERROR("Invalid argument hook: null");
        return RTP_INVALID_VALUE;
    }
    try {
        // Registers the hook under the SSRC value of this moment. When the SSRC changes later,
        // set_remote_ssrc tells the flow both the old and the new one.
        return reception_flow_->install_receive_hook(arg, hook, remote_ssrc_->load());
    } catch (...) {
        return RTP_MEMORY_ERROR;
    }
}

// Lends the pointer; rtcp_ keeps the object. Null when the stream has no RTCP.
rtcp *media_stream::impl::get_rtcp()
{
    return rtcp_.get();
}

// Without RTCP the result is a default stream_stats, even if other components have counted
// something.
stream_stats media_stream::impl::get_stats() const
{
    if (!initialized_ || !rtcp_)
        return stream_stats();
    // This assigns the whole struct, so the fill calls have to come after it or their values would
    // be lost.
    stream_stats stats = rtcp_impl_of(*rtcp_).get_stats();
    fill_recovery_stats(stats);
    fill_transport_cc_stats(stats);
    fill_fec_stats(stats);
    stats.recovery.rtx_refused = rtx_->refused_counter()->load();
    stats.security = security_->snapshot();
    fill_playout_stats(stats);
    // media_ is empty after a failed create_format, and the count is then 0.
    stats.payloads_refused = media_ ? media_->refused_packets() : 0;
    fill_congestion_stats(stats);
    return stats;
}

// Returns 0 when the stream is not initialized; only the log tells why.
uint32_t media_stream::impl::get_ssrc() const
{
    if (!initialized_ || !rtp_) {
        LOG_ERROR("RTP context has not been initialized, please call init before asking ssrc!");
        return 0;
    }
    return ssrc_->load();
}

uint32_t media_stream::impl::get_key() const
{
    return key_;
}

} // namespace quorix

namespace quorix {

namespace {

// Any value other than two_byte becomes the one-byte form.
hdrext::ext_form form_of(extension_form form)
{
    return form == extension_form::two_byte ? hdrext::ext_form::two_byte : hdrext::ext_form::one_byte;
}

} // namespace

rtp_error_t media_stream::impl::register_extension(unsigned id, const std::string &uri, extension_form form)
{
    if (!initialized_)
        return RTP_NOT_INITIALIZED;
    // The push lock keeps the registry still under a send.
    std::lock_guard<std::mutex> lock(push_mutex_);
    // Passes length 0 and true as the last argument, where the overload below passes the caller's
    // length and false.
    return rtp_->register_extension(id, form_of(form), uri, 0, hdrext::ext_kind::app_per_packet, true);
}

rtp_error_t media_stream::impl::register_extension(unsigned id, const std::string &uri, size_t length,
                                                   extension_placement placement, extension_form form)
{
    if (!initialized_)
        return RTP_NOT_INITIALIZED;
    // first_packet means once per frame; any other placement means on each packet.
    const hdrext::ext_kind kind = placement == extension_placement::first_packet ? hdrext::ext_kind::app_per_frame
                                                                                 : hdrext::ext_kind::app_per_packet;
    std::lock_guard<std::mutex> lock(push_mutex_);
    return rtp_->register_extension(id, form_of(form), uri, length, kind, false);
}

// Gives 0 while there is no rtp_, without logging an error.
uint64_t media_stream::impl::get_malformed_extension_blocks() const
{
    return rtp_ ? rtp_->malformed_extension_blocks() : 0;
}

} // namespace quorix
