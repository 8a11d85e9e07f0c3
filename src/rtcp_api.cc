// SPDX-License-Identifier: BSD-2-Clause
// The public RTCP class: each call hands on to the instance's implementation (src/rtcp.hh), which
// keeps the state, the threads and the locks out of the public header.

#include "rtcp.hh"

namespace quorix {

// Gives code that holds only the public object direct access to its implementation. No ownership
// passes and impl_ is not checked for null; both constructors set it to a newly allocated object.
rtcp_impl &rtcp_impl_of(rtcp &r)
{
    return *r.impl_;
}

// Builds an instance without SRTCP: nullptr goes in the place where the other constructor passes
// its srtcp object. Both SSRCs are shared atomics, not plain values, so a change made by another
// holder is seen the next time the implementation loads them.
rtcp::rtcp(std::shared_ptr<rtp> rtp, std::shared_ptr<std::atomic<uint32_t>> ssrc,
           std::shared_ptr<std::atomic<uint32_t>> remote_ssrc, std::string cname, std::shared_ptr<socketfactory> sfp,
           int rce_flags)
    : impl_(new rtcp_impl(std::move(rtp), std::move(ssrc), std::move(remote_ssrc), std::move(cname), std::move(sfp),
                          nullptr, rce_flags))
{
}

// Same implementation constructor as above, but with an srtcp object. The smart pointers come by
// value and are moved on, so the reference the caller gave up ends in the implementation without
// another count update.
rtcp::rtcp(std::shared_ptr<rtp> rtp, std::shared_ptr<std::atomic<uint32_t>> ssrc,
           std::shared_ptr<std::atomic<uint32_t>> remote_ssrc, std::string cname, std::shared_ptr<socketfactory> sfp,
           std::shared_ptr<srtcp> srtcp, int rce_flags)
    : impl_(new rtcp_impl(std::move(rtp), std::move(ssrc), std::move(remote_ssrc), std::move(cname), std::move(sfp),
                          std::move(srtcp), rce_flags))
{
}

// Defaulted here, after rtcp.hh, because destroying an owning pointer to rtcp_impl needs the
// complete type, which the public header does not offer.
rtcp::~rtcp() = default;

rtp_error_t rtcp::start()
{
    return impl_->start();
}

rtp_error_t rtcp::stop()
{
    return impl_->stop();
}

rtp_error_t rtcp::generate_report()
{
    return impl_->generate_report();
}

void rtcp::set_session_bandwidth(uint32_t kbps)
{
    impl_->set_session_bandwidth(kbps);
}

uint32_t rtcp::get_rtcp_interval_ms() const
{
    return impl_->get_rtcp_interval_ms();
}

rtp_error_t rtcp::send_sdes_packet(const std::vector<frame::rtcp_sdes_item> &items)
{
    return impl_->send_sdes_packet(items);
}

// The list is taken by value and moved on: a temporary is not copied at all, a named vector once.
rtp_error_t rtcp::send_bye_packet(std::vector<uint32_t> ssrcs)
{
    return impl_->send_bye_packet(std::move(ssrcs));
}

// Neither the pointers nor payload_len are checked at this level; payload must hold payload_len
// readable bytes.
rtp_error_t rtcp::send_app_packet(const char *name, uint8_t subtype, uint32_t payload_len, const uint8_t *payload)
{
    return impl_->send_app_packet(name, subtype, payload_len, payload);
}

rtp_error_t rtcp::install_send_app_hook(std::string app_name, app_sending_fn app_sending_func)
{
    return impl_->install_send_app_hook(std::move(app_name), std::move(app_sending_func));
}

rtp_error_t rtcp::remove_send_app_hook(const std::string &app_name)
{
    return impl_->remove_send_app_hook(app_name);
}

rtp_error_t rtcp::install_sender_hook(void (*hook)(frame::rtcp_sender_report *))
{
    return impl_->install_sender_hook(hook);
}

// A callable that takes a shared_ptr can also be called with a unique_ptr, so a bare lambda of
// that kind matches both std::function overloads. Wrap it in the std::function type wanted to
// choose one.
rtp_error_t rtcp::install_sender_hook(std::function<void(std::shared_ptr<frame::rtcp_sender_report>)> hook)
{
    return impl_->install_sender_hook(std::move(hook));
}

rtp_error_t rtcp::install_sender_hook(std::function<void(std::unique_ptr<frame::rtcp_sender_report>)> hook)
{
    return impl_->install_sender_hook(std::move(hook));
}

rtp_error_t rtcp::install_receiver_hook(void (*hook)(frame::rtcp_receiver_report *))
{
    return impl_->install_receiver_hook(hook);
}

rtp_error_t rtcp::install_receiver_hook(std::function<void(std::shared_ptr<frame::rtcp_receiver_report>)> hook)
{
    return impl_->install_receiver_hook(std::move(hook));
}

rtp_error_t rtcp::install_receiver_hook(std::function<void(std::unique_ptr<frame::rtcp_receiver_report>)> hook)
{
    return impl_->install_receiver_hook(std::move(hook));
}

rtp_error_t rtcp::install_sdes_hook(void (*hook)(frame::rtcp_sdes_packet *))
{
    return impl_->install_sdes_hook(hook);
}

rtp_error_t rtcp::install_sdes_hook(std::function<void(std::shared_ptr<frame::rtcp_sdes_packet>)> hook)
{
    return impl_->install_sdes_hook(std::move(hook));
}

rtp_error_t rtcp::install_sdes_hook(std::function<void(std::unique_ptr<frame::rtcp_sdes_packet>)> hook)
{
    return impl_->install_sdes_hook(std::move(hook));
}

rtp_error_t rtcp::install_app_hook(void (*hook)(frame::rtcp_app_packet *))
{
    return impl_->install_app_hook(hook);
}

rtp_error_t rtcp::install_app_hook(std::function<void(std::shared_ptr<frame::rtcp_app_packet>)> hook)
{
    return impl_->install_app_hook(std::move(hook));
}

rtp_error_t rtcp::install_app_hook(std::function<void(std::unique_ptr<frame::rtcp_app_packet>)> hook)
{
    return impl_->install_app_hook(std::move(hook));
}

// The hook receives a released pointer and so must delete the packet. It runs with fb_mutex_ held
// and this installer locks the same mutex, so a hook must not install another one from inside
// itself. Installing replaces a feedback hook of any of the three forms; a null hook gives
// RTP_INVALID_VALUE and leaves the current one in place.
rtp_error_t rtcp::install_feedback_hook(void (*hook)(frame::rtcp_fb_packet *))
{
    return impl_->install_feedback_hook(hook);
}

// The packet arrives in a new shared_ptr, so the hook may keep a copy after it returns.
rtp_error_t rtcp::install_feedback_hook(std::function<void(std::shared_ptr<frame::rtcp_fb_packet>)> hook)
{
    return impl_->install_feedback_hook(std::move(hook));
}

rtp_error_t rtcp::install_feedback_hook(std::function<void(std::unique_ptr<frame::rtcp_fb_packet>)> hook)
{
    return impl_->install_feedback_hook(std::move(hook));
}

rtp_error_t rtcp::remove_all_hooks()
{
    return impl_->remove_all_hooks();
}

frame::rtcp_sender_report *rtcp::get_sender_packet(uint32_t ssrc)
{
    return impl_->get_sender_packet(ssrc);
}

frame::rtcp_receiver_report *rtcp::get_receiver_packet(uint32_t ssrc)
{
    return impl_->get_receiver_packet(ssrc);
}

frame::rtcp_sdes_packet *rtcp::get_sdes_packet(uint32_t ssrc)
{
    return impl_->get_sdes_packet(ssrc);
}

frame::rtcp_app_packet *rtcp::get_app_packet(uint32_t ssrc)
{
    return impl_->get_app_packet(ssrc);
}

// The vector is returned by value: a snapshot that does not follow participants joining or leaving
// later.
std::vector<uint32_t> rtcp::get_participants() const
{
    return impl_->get_participants();
}

} // namespace quorix
