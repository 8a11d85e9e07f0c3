// SPDX-License-Identifier: BSD-2-Clause
// The payload formats with a class of their own beside the H.26x family: VP8, VP9, AV1 and Opus.

#include "media_stream_impl.hh"

#include "formats/av1.hh"
#include "formats/opus.hh"
#include "formats/vp8.hh"
#include "formats/vp9.hh"
#include "reception_flow.hh"
#include "rtcp.hh"

namespace quorix {

namespace {

// Creates the format object for Opus, VP8, VP9 or AV1 and connects it to the receiving side.
// create_codec_format, called from create_format, builds the object, lets the handlers capture a
// bare pointer to it and then moves it into media_, which has to keep it for as long as the
// handlers may run. The video formats share one base class and one path, while Opus installs a
// packet handler without a frame getter.
std::unique_ptr<formats::framed_video> make_video(rtp_format_t fmt, const std::shared_ptr<socket> &s,
                                                  const std::shared_ptr<rtp> &r, int flags)
{
    switch (fmt) {
    case RTP_FORMAT_VP8:
        return std::make_unique<formats::vp8>(s, r, flags);
    case RTP_FORMAT_VP9:
        return std::make_unique<formats::vp9>(s, r, flags);
    // create_format admits only VP8 to AV1 besides Opus, so what is left here is taken as AV1.
    default:
        return std::make_unique<formats::av1>(s, r, flags);
    }
}

} // namespace

void media_stream::impl::create_codec_format()
{
    if (fmt_ == RTP_FORMAT_OPUS) {
        auto audio = std::make_unique<formats::opus>(socket_, rtp_, rce_flags_);
        formats::opus *o = audio.get();
        install_media_handlers([o](void *args, int flags, uint8_t *ptr, size_t size,
                                   frame::rtp_frame **out) { return o->packet_handler(args, flags, ptr, size, out); },
                               nullptr, nullptr);
        media_ = std::move(audio);
        return;
    }
    std::unique_ptr<formats::framed_video> video = make_video(fmt_, socket_, rtp_, rce_flags_);
    formats::framed_video *v = video.get();
    // The RTCP flag is part of the test because rtcp_ is dereferenced next and can be empty on a
    // stream without RTCP.
    if ((rce_flags_ & RCE_H26X_DEPENDENCY_ENFORCEMENT) && (rce_flags_ & RCE_NACK) && (rce_flags_ & RCE_RTCP))
        v->on_unit_given_up(&rtcp_impl_of(*rtcp_), rtcp_impl::unit_given_up);
    install_media_handlers([v](void *args, int flags, uint8_t *ptr, size_t size,
                               frame::rtp_frame **out) { return v->packet_handler(args, flags, ptr, size, out); },
                           nullptr, [v](frame::rtp_frame **out) { return v->frame_getter(out); });
    media_ = std::move(video);
}

} // namespace quorix
