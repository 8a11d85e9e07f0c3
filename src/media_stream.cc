// SPDX-License-Identifier: BSD-2-Clause
#include <quorix/media_stream.hh>
#include <quorix/rtcp.hh>

#include "debug.hh"
#include "formats/h264.hh"
#include "formats/h265.hh"
#include "formats/h266.hh"
#include "formats/media.hh"
#include "formats/v3c.hh"
#include "global.hh"
#include "holepuncher.hh"
#include "random.hh"
#include "reception_flow.hh"
#include "recovery/loss_recovery.hh"
#include "rtcp.hh"
#include "rtcp_reader.hh"
#include "rtp.hh"
#include "rtx.hh"
#include "security_counters.hh"
#include "socket.hh"
#include "socketfactory.hh"
#include "srtp/tag_size.hh"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <new>

namespace quorix {

namespace {

constexpr int SOCKET_BUFFER_SIZE = 4194304;
// 20 bytes of IPv4, 8 of UDP and 12 of RTP; also applied to IPv6 streams.
constexpr ssize_t MTU_HEADER_SIZE = 40;
constexpr ssize_t RTX_OSN_SIZE = static_cast<ssize_t>(rtx::OSN_SIZE);
constexpr ssize_t IP_UDP_HEADER_SIZE = 28;
constexpr ssize_t MAX_UDP_DATAGRAM = 65535;
constexpr ssize_t MAX_BUSY_POLL_US = 1000000;

bool is_generic_format(int fmt)
{
    return fmt == 0 || (fmt >= 3 && fmt <= 11) || (fmt >= 15 && fmt <= 18) || (fmt >= 96 && fmt <= 105);
}

} // namespace

media_stream::media_stream(std::string cname, std::string remote_addr, std::string local_addr, uint16_t src_port,
                           uint16_t dst_port, rtp_format_t fmt, std::shared_ptr<socketfactory> sfp, int rce_flags)
    : key_(random::generate_32()), sfp_(std::move(sfp)), remote_address_(std::move(remote_addr)),
      local_address_(std::move(local_addr)), src_port_(src_port), dst_port_(dst_port), ipv6_(false), fmt_(fmt),
      new_socket_(false), rce_flags_(rce_flags), initialized_(false), cname_(std::move(cname)), fps_numerator_(30),
      fps_denominator_(1), bandwidth_(0), ssrc_(std::make_shared<std::atomic<uint32_t>>(random::generate_32())),
      remote_ssrc_(std::make_shared<std::atomic<uint32_t>>(ssrc_->load() + 1)), snd_buf_size_(-1), rcv_buf_size_(-1),
      owns_port_(false), mtu_size_(DEFAULT_MTU_SIZE), rtx_(std::make_shared<rtx::stream>(ssrc_)),
      security_(std::make_shared<security_counters>())
{
    std::memset(&remote_sockaddr_, 0, sizeof(remote_sockaddr_));
    std::memset(&remote_sockaddr_ip6_, 0, sizeof(remote_sockaddr_ip6_));
}

media_stream::~media_stream()
{
    detach_components();
    free_resources(RTP_OK);
    reception_flow_.reset();
    zrtp_.reset();
    sfp_.reset();
}

rtp_error_t media_stream::init(std::shared_ptr<zrtp> zrtp)
{
    zrtp_ = std::move(zrtp);
    if (!recovery_possible(rce_flags_, remote_address_, src_port_, dst_port_))
        return RTP_INVALID_VALUE;

    rtp_error_t ret;
    try {
        ret = init_connection();
    } catch (...) {
        ret = RTP_MEMORY_ERROR;
    }
    if (ret != RTP_OK) {
        LOG_ERROR("Failed to initialize the underlying socket");
        // A socket made for this stream alone comes with a flow in the factory; find it so the
        // teardown releases both and the port.
        if (socket_ && !reception_flow_)
            reception_flow_ = sfp_->get_reception_flow_ptr(socket_);
        detach_components();
        return free_resources(ret);
    }

    reception_flow_ = sfp_->get_reception_flow_ptr(socket_);
    if (!reception_flow_) {
        LOG_ERROR("No reception flow found");
        // The socket belongs to another stream's RTCP port; leave it and its port alone.
        socket_->remove_handler(ssrc_);
        free_resources(RTP_GENERIC_ERROR);
        return RTP_GENERIC_ERROR;
    }

    try {
        rtp_ = std::make_shared<rtp>(fmt_, ssrc_, ipv6_);
        create_srtp_contexts();
        // With SRTP the reports are protected and verified by the stream's SRTCP context.
        rtcp_ = std::make_shared<rtcp>(rtp_, ssrc_, remote_ssrc_, cname_, sfp_,
                                       (rce_flags_ & RCE_SRTP) ? srtcp_ : nullptr, rce_flags_);
        socket_->install_handler(ssrc_, &rtcp_impl_of(*rtcp_), rtcp_impl::send_packet_handler_vec);
        ret = uses_zrtp() ? install_zrtp_handler() : install_packet_handlers();
    } catch (...) {
        ret = RTP_MEMORY_ERROR;
    }
    if (ret != RTP_OK) {
        detach_components();
        return free_resources(ret);
    }

    // User-keyed SRTP waits for add_srtp_ctx before anything starts.
    if ((rce_flags_ & RCE_SRTP) && (rce_flags_ & RCE_SRTP_KMNGMNT_USER))
        return RTP_OK;
    return start_components();
}

rtp_error_t media_stream::init_connection()
{
    // The session has checked that the two addresses, where both are given, are of one family.
    const std::string &any_address = local_address_.empty() ? remote_address_ : local_address_;
    ipv6_ = !any_address.empty() && socket::check_family(any_address) == 2;
    const local_endpoint local{ipv6_, local_address_};

    if (src_port_ != 0 && !local_address_.empty()) {
        bool multicast;
        if (ipv6_) {
            sockaddr_in6 local = socket::create_ip6_sockaddr(local_address_, src_port_);
            multicast = socket::is_multicast(local);
        } else {
            sockaddr_in local = socket::create_sockaddr(AF_INET, local_address_, src_port_);
            multicast = socket::is_multicast(local);
        }
        if (multicast) {
            // Another socket may already hold the port's entry; the factory keeps that entry.
            owns_port_ = !sfp_->is_port_in_use(src_port_);
            socket_ = sfp_->create_new_socket(SOCKET_TYPE_RTP, src_port_, local, rce_flags_);
            new_socket_ = true;
        }
    }

    if (!new_socket_) {
        socket_ = sfp_->get_socket_ptr(SOCKET_TYPE_RTP, src_port_, local, rce_flags_);
        owns_port_ = true;
    }
    if (!socket_) {
        LOG_DEBUG("No socket found");
        return RTP_GENERIC_ERROR;
    }

    if (!remote_address_.empty() && dst_port_ != 0) {
        if (ipv6_)
            remote_sockaddr_ip6_ = socket::create_ip6_sockaddr(remote_address_, dst_port_);
        else
            remote_sockaddr_ = socket::create_sockaddr(AF_INET, remote_address_, dst_port_);
        holepuncher_ = std::make_unique<holepuncher>(socket_);
        holepuncher_->set_remote_address(remote_sockaddr_, remote_sockaddr_ip6_);
    }

    if (rce_flags_ & RCE_RECEIVE_ONLY)
        LOG_INFO("Sending disabled for this stream");

    if (rce_flags_ & RCE_SEND_ONLY) {
        LOG_INFO("Not binding, receiving is not possible");
    } else if (src_port_ != 0 && !sfp_->is_port_in_use(src_port_)) {
        // The factory binds a new socket to the local (or wildcard) address without reporting the
        // result; a port it did not record is a bind that failed (the socket logged why).
        LOG_ERROR("Could not bind %s:%u", local_address_.empty() ? "*" : local_address_.c_str(), src_port_);
        return RTP_BIND_ERROR;
    }

    int size = SOCKET_BUFFER_SIZE;
    rtp_error_t ret = socket_->setsockopt(SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    if (ret != RTP_OK)
        return ret;
    return socket_->setsockopt(SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

rtp_error_t media_stream::create_media(rtp_format_t fmt)
{
    try {
        if (is_generic_format(fmt)) {
            auto generic = std::make_unique<formats::media>(socket_, rtp_, rce_flags_);
            formats::media *m = generic.get();
            reception_flow_->install_handler(
                HANDLER_MEDIA, remote_ssrc_,
                [m](void *args, int flags, uint8_t *ptr, size_t size, frame::rtp_frame **out) {
                    return m->packet_handler(args, flags, ptr, size, out);
                },
                m->get_media_frame_info());
            reception_flow_->install_getter(remote_ssrc_, [m](frame::rtp_frame **out) { return m->frame_getter(out); });
            media_ = std::move(generic);
        } else if (fmt >= RTP_FORMAT_H264 && fmt <= RTP_FORMAT_ATLAS) {
            std::unique_ptr<formats::h26x> video;
            switch (fmt) {
            case RTP_FORMAT_H264:
                video = std::make_unique<formats::h264>(socket_, rtp_, rce_flags_);
                break;
            case RTP_FORMAT_H265:
                video = std::make_unique<formats::h265>(socket_, rtp_, rce_flags_);
                break;
            case RTP_FORMAT_H266:
                video = std::make_unique<formats::h266>(socket_, rtp_, rce_flags_);
                break;
            default:
                video = std::make_unique<formats::v3c>(socket_, rtp_, rce_flags_);
                break;
            }
            formats::h26x *v = video.get();
            if ((rce_flags_ & RCE_H26X_DEPENDENCY_ENFORCEMENT) && (rce_flags_ & RCE_NACK) && (rce_flags_ & RCE_RTCP))
                v->on_unit_given_up(&rtcp_impl_of(*rtcp_), rtcp_impl::unit_given_up);
            reception_flow_->install_handler(
                HANDLER_MEDIA, remote_ssrc_,
                [v](void *args, int flags, uint8_t *ptr, size_t size, frame::rtp_frame **out) {
                    return v->packet_handler(args, flags, ptr, size, out);
                },
                nullptr);
            reception_flow_->install_getter(remote_ssrc_, [v](frame::rtp_frame **out) { return v->frame_getter(out); });
            media_ = std::move(video);
        } else {
            LOG_ERROR("Unknown payload format %u\n", static_cast<unsigned>(fmt));
            media_.reset();
            return RTP_NOT_SUPPORTED;
        }
    } catch (...) {
        media_.reset();
        return RTP_MEMORY_ERROR;
    }

    media_->set_fps(fps_numerator_, fps_denominator_);
    return RTP_OK;
}

rtp_error_t media_stream::start_components()
{
    rtp_error_t media_ret = create_media(fmt_);
    if (media_ret != RTP_OK) {
        detach_components();
        return free_resources(media_ret);
    }

    if ((rce_flags_ & RCE_HOLEPUNCH_KEEPALIVE) && holepuncher_)
        holepuncher_->start();

    if (rce_flags_ & RCE_RTCP) {
        bool mux = rce_flags_ & RCE_RTCP_MUX;
        if (remote_address_.empty() || src_port_ == 0 || dst_port_ == 0) {
            LOG_ERROR("Using RTCP requires setting at least remote address, local port and remote port");
        } else if (!mux && (src_port_ == UINT16_MAX || dst_port_ == UINT16_MAX)) {
            // port + 1 would wrap to 0: an ephemeral local port, or sending to port 0.
            LOG_ERROR("RTCP needs port + 1, which does not exist for port 65535; use RCE_RTCP_MUX");
            detach_components();
            return free_resources(RTP_INVALID_VALUE);
        } else {
            rtp_error_t ret = RTP_OK;
            try {
                uint16_t rtcp_src = mux ? src_port_ : static_cast<uint16_t>(src_port_ + 1);
                uint16_t rtcp_dst = mux ? dst_port_ : static_cast<uint16_t>(dst_port_ + 1);
                rtcp_impl_of(*rtcp_).set_network_addresses(local_address_, remote_address_, rtcp_src, rtcp_dst, ipv6_);
                if (mux)
                    rtcp_impl_of(*rtcp_).set_socket(socket_);
                rtcp_impl_of(*rtcp_).add_initial_participant(rtp_->get_clock_rate());
                bandwidth_ = rtcp_stats::get_default_bandwidth_kbps(fmt_);
                rtcp_->set_session_bandwidth(bandwidth_);

                if (!mux) {
                    std::shared_ptr<socket> rtcp_socket =
                        sfp_->get_socket_ptr(SOCKET_TYPE_RTCP, rtcp_src, {ipv6_, local_address_});
                    std::shared_ptr<rtcp_reader> reader = sfp_->get_rtcp_reader(rtcp_src);
                    if (!rtcp_socket || !reader) {
                        // The port is held by another stream's RTP socket, which has no reader.
                        LOG_ERROR("RTCP port %u is not available", rtcp_src);
                        ret = RTP_BIND_ERROR;
                    } else {
                        rtcp_impl_of(*rtcp_).set_socket(rtcp_socket);
                        reader->map_ssrc_to_rtcp(remote_ssrc_, rtcp_);
                        reader->set_socket(rtcp_socket);
                    }
                }
                if (ret == RTP_OK)
                    ret = rtcp_->start();
                if (ret == RTP_OK && (rce_flags_ & RCE_NACK))
                    ret = start_recovery();
            } catch (...) {
                ret = RTP_MEMORY_ERROR;
            }
            if (ret != RTP_OK) {
                LOG_ERROR("Failed to start RTCP");
                detach_components();
                return free_resources(ret);
            }
        }
    }

    if (rce_flags_ & RCE_SRTP_AUTHENTICATE_RTP)
        rtp_->set_payload_size((ipv6_ ? MAX_IPV6_MEDIA_PAYLOAD : MAX_IPV4_MEDIA_PAYLOAD) - srtp_tag_size(rce_flags_));

    initialized_ = true;
    return reception_flow_->start(socket_, rce_flags_);
}

rtp_error_t media_stream::install_packet_handlers()
{
    rtp *r = rtp_.get();
    reception_flow_->install_stream_flags(remote_ssrc_, rce_flags_);
    reception_flow_->install_handler(
        HANDLER_RTP, remote_ssrc_,
        [r](void *args, int flags, uint8_t *ptr, size_t size, frame::rtp_frame **out) {
            return r->packet_handler(args, flags, ptr, size, out);
        },
        nullptr);

    rtcp_impl *c = &rtcp_impl_of(*rtcp_);
    if (rce_flags_ & RCE_RTCP)
        reception_flow_->install_handler(HANDLER_RTCP_COMMON, remote_ssrc_, rtcp_impl::recv_packet_handler_common, c);
    if (rce_flags_ & RCE_RTCP_MUX)
        reception_flow_->install_handler(
            HANDLER_RTCP, remote_ssrc_,
            [c](void *args, int flags, uint8_t *ptr, size_t size, frame::rtp_frame **out) {
                return c->handle_incoming_packet(args, flags, ptr, size, out);
            },
            nullptr);
    return install_srtp_handlers();
}

void media_stream::detach_components()
{
    if (socket_)
        socket_->remove_handler(ssrc_);

    stop_recovery();
    if ((rce_flags_ & RCE_RTCP) && rtcp_)
        rtcp_->stop();

    if (reception_flow_) {
        reception_flow_->remove_handlers(remote_ssrc_);
        if (reception_flow_->clear_stream_from_flow(remote_ssrc_)) {
            reception_flow_->stop();
            if (sfp_)
                sfp_->clear_port(owns_port_ ? src_port_ : 0, socket_);
        }
        reception_flow_.reset();
    }
    initialized_ = false;
}

rtp_error_t media_stream::free_resources(rtp_error_t ret)
{
    if ((rce_flags_ & RCE_HOLEPUNCH_KEEPALIVE) && holepuncher_)
        holepuncher_->stop();
    rtcp_.reset();
    rtp_.reset();
    srtp_.reset();
    srtcp_.reset();
    holepuncher_.reset();
    recovery_.reset();
    media_.reset();
    socket_.reset();
    initialized_ = false;
    return ret;
}

namespace {

// Named after the public call: the overloads of push_frame all come through here.
bool push_buffer_valid(const uint8_t *data, size_t data_len)
{
    if (data && data_len)
        return true;
    quorix_debug(QUORIX_LEVEL_ERROR, "push_frame", "Invalid argument %s", data ? "data_len: 0" : "data: null");
    return false;
}

} // namespace

rtp_error_t media_stream::check_push_preconditions(int rtp_flags, bool smart_pointer)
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

rtp_error_t media_stream::push_borrowed(uint8_t *data, size_t data_len, int rtp_flags)
{
    if ((rce_flags_ & RCE_HOLEPUNCH_KEEPALIVE) && holepuncher_)
        holepuncher_->notify();

    try {
        if (rtp_flags & RTP_COPY) {
            std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[data_len]);
            if (!copy)
                return RTP_MEMORY_ERROR;
            std::memcpy(copy.get(), data, data_len);
            return media_->push_frame(remote_sockaddr_, remote_sockaddr_ip6_, std::move(copy), data_len, rtp_flags,
                                      ssrc_->load());
        }
        return media_->push_frame(remote_sockaddr_, remote_sockaddr_ip6_, data, data_len, rtp_flags, ssrc_->load());
    } catch (...) {
        return RTP_MEMORY_ERROR;
    }
}

rtp_error_t media_stream::push_owned(std::unique_ptr<uint8_t[]> data, size_t data_len, int rtp_flags)
{
    if ((rce_flags_ & RCE_HOLEPUNCH_KEEPALIVE) && holepuncher_)
        holepuncher_->notify();

    try {
        return media_->push_frame(remote_sockaddr_, remote_sockaddr_ip6_, std::move(data), data_len, rtp_flags,
                                  ssrc_->load());
    } catch (...) {
        return RTP_MEMORY_ERROR;
    }
}

rtp_error_t media_stream::push(uint8_t *data, std::unique_ptr<uint8_t[]> owned, bool smart_pointer, size_t data_len,
                               const push_times &times, int rtp_flags)
{
    rtp_error_t ret = check_push_preconditions(rtp_flags, smart_pointer);
    if (ret != RTP_OK)
        return ret;
    if (!push_buffer_valid(smart_pointer ? owned.get() : data, data_len))
        return RTP_INVALID_VALUE;

    std::lock_guard<std::mutex> lock(push_mutex_);
    if (times.has_ts)
        rtp_->set_timestamp(times.ts);
    if (times.has_ntp)
        rtp_->set_sampling_ntp(times.ntp);
    ret = smart_pointer ? push_owned(std::move(owned), data_len, rtp_flags) : push_borrowed(data, data_len, rtp_flags);
    if (times.has_ts)
        rtp_->set_timestamp(rtp::NO_TIMESTAMP);
    return ret;
}

rtp_error_t media_stream::push_frame(uint8_t *data, size_t data_len, int rtp_flags)
{
    return push(data, nullptr, false, data_len, {false, 0, false, 0}, rtp_flags);
}

rtp_error_t media_stream::push_frame(std::unique_ptr<uint8_t[]> data, size_t data_len, int rtp_flags)
{
    return push(nullptr, std::move(data), true, data_len, {false, 0, false, 0}, rtp_flags);
}

rtp_error_t media_stream::push_frame(uint8_t *data, size_t data_len, uint32_t ts, int rtp_flags)
{
    return push(data, nullptr, false, data_len, {true, ts, false, 0}, rtp_flags);
}

rtp_error_t media_stream::push_frame(uint8_t *data, size_t data_len, uint32_t ts, uint64_t ntp_ts, int rtp_flags)
{
    return push(data, nullptr, false, data_len, {true, ts, true, ntp_ts}, rtp_flags);
}

rtp_error_t media_stream::push_frame(std::unique_ptr<uint8_t[]> data, size_t data_len, uint32_t ts, int rtp_flags)
{
    return push(nullptr, std::move(data), true, data_len, {true, ts, false, 0}, rtp_flags);
}

rtp_error_t media_stream::push_frame(std::unique_ptr<uint8_t[]> data, size_t data_len, uint32_t ts, uint64_t ntp_ts,
                                     int rtp_flags)
{
    return push(nullptr, std::move(data), true, data_len, {true, ts, true, ntp_ts}, rtp_flags);
}

bool media_stream::check_pull_preconditions()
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

bool media_stream::remote_ssrc_unset() const
{
    return remote_ssrc_->load() == static_cast<uint32_t>(ssrc_->load() + 1);
}

frame::rtp_frame *media_stream::pull_frame()
{
    if (!check_pull_preconditions())
        return nullptr;
    frame::rtp_frame *f =
        remote_ssrc_unset() ? reception_flow_->pull_frame() : reception_flow_->pull_frame(remote_ssrc_);
    if (!f)
        rtp_errno = RTP_NOT_INITIALIZED; // the reception stopped
    return f;
}

frame::rtp_frame *media_stream::pull_frame(size_t timeout_ms)
{
    if (!check_pull_preconditions())
        return nullptr;
    ssize_t timeout = timeout_ms > static_cast<size_t>(SSIZE_MAX) ? SSIZE_MAX : static_cast<ssize_t>(timeout_ms);
    frame::rtp_frame *f =
        remote_ssrc_unset() ? reception_flow_->pull_frame(timeout) : reception_flow_->pull_frame(timeout, remote_ssrc_);
    if (!f)
        rtp_errno = RTP_TIMEOUT;
    return f;
}

rtp_error_t media_stream::install_receive_hook(void *arg, void (*hook)(void *, frame::rtp_frame *))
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
        return reception_flow_->install_receive_hook(arg, hook, remote_ssrc_->load());
    } catch (...) {
        return RTP_MEMORY_ERROR;
    }
}

rtp_error_t media_stream::set_mtu_size(ssize_t value)
{
    ssize_t header = MTU_HEADER_SIZE +
                     ((rce_flags_ & RCE_SRTP_AUTHENTICATE_RTP) ? static_cast<ssize_t>(srtp_tag_size(rce_flags_)) : 0) +
                     (rtx_->enabled() ? RTX_OSN_SIZE : 0);
    if (value <= header)
        return RTP_INVALID_VALUE;
    if (value > MAX_UDP_DATAGRAM) {
        // No datagram this large can be sent; accepting it would make every later push fail.
        LOG_ERROR("Payload size (%zd) is larger than maximum UDP datagram size (%u)", value,
                  static_cast<unsigned>(MAX_UDP_DATAGRAM));
        return RTP_INVALID_VALUE;
    }
    mtu_size_ = value;
    rtp_->set_payload_size(static_cast<size_t>(value - header));
    rtcp_impl_of(*rtcp_).set_payload_size(static_cast<size_t>(value - IP_UDP_HEADER_SIZE));
    reception_flow_->set_payload_size(static_cast<size_t>(value - IP_UDP_HEADER_SIZE) +
                                      (rtx_->enabled() ? RTX_OSN_SIZE : 0));
    return RTP_OK;
}

rtp_error_t media_stream::set_remote_ssrc(uint32_t new_ssrc)
{
    if (reception_flow_) {
        rtp_error_t ret = reception_flow_->update_remote_ssrc(remote_ssrc_->load(), new_ssrc);
        if (ret != RTP_OK)
            return ret;
    }
    remote_ssrc_->store(new_ssrc);
    return RTP_OK;
}

rtp_error_t media_stream::set_fps(bool numerator, ssize_t value)
{
    (numerator ? fps_numerator_ : fps_denominator_) = value;
    if (rce_flags_ & RCE_SYSTEM_CALL_CLUSTERING) {
        // The key setters log under the name of the call the application made.
        quorix_debug(QUORIX_LEVEL_WARNING, "configure_ctx", "Setting FPS %s will disable System Call Clustering (SCC)",
                     numerator ? "numerator" : "denominator");
    }
    media_->set_fps(fps_numerator_, fps_denominator_);
    return RTP_OK;
}

rtp_error_t media_stream::set_socket_buffer(bool receive, ssize_t value)
{
    int size = static_cast<int>(value);
    (receive ? rcv_buf_size_ : snd_buf_size_) = size;
    return socket_->setsockopt(SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, &size, sizeof(size));
}

rtp_error_t media_stream::set_session_bandwidth(ssize_t value)
{
    if (value > static_cast<ssize_t>(UINT32_MAX))
        return RTP_INVALID_VALUE;
    // Kept even when refused below: get_configuration_value reads back what was given.
    bandwidth_ = static_cast<uint32_t>(value);
    if (value <= 0) {
        quorix_debug(QUORIX_LEVEL_WARNING, "configure_ctx", "Bandwidth cannot be negative");
        return RTP_INVALID_VALUE;
    }
    if (rtcp_)
        rtcp_->set_session_bandwidth(static_cast<uint32_t>(value));
    return RTP_OK;
}

// 0 or 96-127; the same type for the RTX packets sent and the ones received.
rtp_error_t media_stream::set_rtx_payload_type(ssize_t value)
{
    if (value != 0 && value < 96) {
        quorix_debug(QUORIX_LEVEL_ERROR, "configure_ctx", "RTX payload type %zd is not dynamic (96 to 127, 0 is off)",
                     value);
        return RTP_INVALID_VALUE;
    }
    if (value != 0 && (rce_flags_ & RCE_SRTP)) {
        quorix_debug(QUORIX_LEVEL_ERROR, "configure_ctx",
                     "RTX with SRTP is not supported: the RTX stream would need SRTP contexts of its own");
        return RTP_NOT_SUPPORTED;
    }
    if (value != 0 && value == rtp_->get_dynamic_payload()) {
        quorix_debug(QUORIX_LEVEL_ERROR, "configure_ctx", "RTX payload type %zd is the stream's own payload type",
                     value);
        return RTP_INVALID_VALUE;
    }
    uint8_t pt = static_cast<uint8_t>(value);
    rtp_error_t ret =
        reception_flow_->install_rtx_route(remote_ssrc_, pt, rtp_->get_dynamic_payload(), rtx_->refused_counter());
    if (ret != RTP_OK)
        return ret;
    // An RTX packet is its original and two bytes: originals leave it the room under the same MTU,
    // and received ones, whose sender may not have, still fit the receive buffers.
    if (pt != 0 && !rtx_->enabled()) {
        rtp_->set_payload_size(rtp_->get_payload_size() - RTX_OSN_SIZE);
        reception_flow_->set_payload_size(reception_flow_->get_payload_size() + RTX_OSN_SIZE);
    } else if (pt == 0 && rtx_->enabled()) {
        rtp_->set_payload_size(rtp_->get_payload_size() + RTX_OSN_SIZE);
    }
    rtx_->set_payload_type(pt);
    return RTP_OK;
}

/*
 * One row per key: whether it needs the stream's components, the values it takes (others are
 * refused with RTP_INVALID_VALUE before anything changes) and what it sets.
 */
rtp_error_t media_stream::configure_ctx(int rcc_flag, ssize_t value)
{
    using setter = rtp_error_t (*)(media_stream &, ssize_t);
    struct key_rule {
        int key;
        bool needs_init;
        ssize_t min, max;
        setter set;
    };
    constexpr ssize_t ANY_MIN = std::numeric_limits<ssize_t>::min(), ANY_MAX = std::numeric_limits<ssize_t>::max();
    constexpr ssize_t U32_MAX = static_cast<ssize_t>(UINT32_MAX);
    static const key_rule rules[] = {
        {RCC_SSRC, false, 1, U32_MAX,
         [](media_stream &m, ssize_t v) {
             m.ssrc_->store(static_cast<uint32_t>(v));
             return RTP_OK;
         }},
        {RCC_REMOTE_SSRC, false, 1, U32_MAX,
         [](media_stream &m, ssize_t v) { return m.set_remote_ssrc(static_cast<uint32_t>(v)); }},
        // A negative poll timeout waits forever, so stopping the flow would never return.
        {RCC_POLL_TIMEOUT, false, 0, INT_MAX,
         [](media_stream &m, ssize_t v) {
             if (m.reception_flow_)
                 m.reception_flow_->set_poll_timeout_ms(static_cast<int>(v));
             return RTP_OK;
         }},
        {RCC_BUSY_POLL, false, 0, MAX_BUSY_POLL_US,
         [](media_stream &m, ssize_t v) {
             if (m.reception_flow_)
                 m.reception_flow_->set_busy_poll_us(static_cast<int>(v));
             return RTP_OK;
         }},
        {RCC_INLINE_PROCESSING, false, 0, 1,
         [](media_stream &m, ssize_t v) {
             if (m.reception_flow_)
                 m.reception_flow_->set_inline_processing(v == 1);
             return RTP_OK;
         }},
        {RCC_REALTIME_SCHEDULING, true, 0, 1,
         [](media_stream &m, ssize_t v) {
             m.reception_flow_->set_realtime_scheduling(v == 1);
             return RTP_OK;
         }},
        {RCC_SHARED_THREADS, true, 0, 1,
         [](media_stream &m, ssize_t v) {
             return m.reception_flow_->set_shared_threads(v == 1 ? m.sfp_->get_shared_reception_threads() : nullptr);
         }},
        {RCC_UDP_GRO, true, 0, 1,
         [](media_stream &m, ssize_t v) {
             m.socket_->set_udp_gro(m.ssrc_, v == 1);
             return RTP_OK;
         }},
        {RCC_PLAYOUT_DELAY, false, ANY_MIN, ANY_MAX,
         [](media_stream &, ssize_t) {
             quorix_debug(QUORIX_LEVEL_ERROR, "configure_ctx", "RCC_PLAYOUT_DELAY is not supported by this build");
             return RTP_NOT_SUPPORTED;
         }},
        {RCC_UDP_RCV_BUF_SIZE, true, 1, INT_MAX,
         [](media_stream &m, ssize_t v) { return m.set_socket_buffer(true, v); }},
        {RCC_UDP_SND_BUF_SIZE, true, 1, INT_MAX,
         [](media_stream &m, ssize_t v) { return m.set_socket_buffer(false, v); }},
        {RCC_RING_BUFFER_SIZE, true, ANY_MIN, ANY_MAX,
         [](media_stream &m, ssize_t v) {
             if (v <= 0 || v > MAX_RING_BUFFER_SIZE) {
                 quorix_debug(QUORIX_LEVEL_ERROR, "configure_ctx", "Ring buffer size %zd is outside 1 to %zd bytes", v,
                              MAX_RING_BUFFER_SIZE);
                 return RTP_INVALID_VALUE;
             }
             m.reception_flow_->set_buffer_size(v);
             return RTP_OK;
         }},
        {RCC_PKT_MAX_DELAY, true, 1, ANY_MAX,
         [](media_stream &m, ssize_t v) {
             m.rtp_->set_pkt_max_delay(static_cast<size_t>(v));
             return RTP_OK;
         }},
        // Seven bits on the wire: a larger value would be sent masked but read back whole.
        {RCC_DYN_PAYLOAD_TYPE, true, 1, 127,
         [](media_stream &m, ssize_t v) {
             uint8_t rtx_pt = m.rtx_->get_payload_type();
             if (rtx_pt != 0) {
                 if (v == rtx_pt) {
                     quorix_debug(QUORIX_LEVEL_ERROR, "configure_ctx",
                                  "Payload type %zd is the stream's RTX payload type", v);
                     return RTP_INVALID_VALUE;
                 }
                 // RTX packets are turned back into packets of the new type from now on.
                 m.reception_flow_->install_rtx_route(m.remote_ssrc_, rtx_pt, static_cast<uint8_t>(v),
                                                      m.rtx_->refused_counter());
             }
             m.rtp_->set_dynamic_payload(static_cast<uint8_t>(v));
             return RTP_OK;
         }},
        {RCC_CLOCK_RATE, true, 1, U32_MAX,
         [](media_stream &m, ssize_t v) {
             m.rtp_->set_clock_rate(static_cast<uint32_t>(v));
             return RTP_OK;
         }},
        {RCC_MTU_SIZE, true, ANY_MIN, ANY_MAX, [](media_stream &m, ssize_t v) { return m.set_mtu_size(v); }},
        // A frame rate of zero or below has no frame interval to pace by.
        {RCC_FPS_NUMERATOR, true, 1, ANY_MAX, [](media_stream &m, ssize_t v) { return m.set_fps(true, v); }},
        {RCC_FPS_DENOMINATOR, true, 1, ANY_MAX, [](media_stream &m, ssize_t v) { return m.set_fps(false, v); }},
        {RCC_SESSION_BANDWIDTH, true, ANY_MIN, ANY_MAX,
         [](media_stream &m, ssize_t v) { return m.set_session_bandwidth(v); }},
        {RCC_REASSEMBLY_WINDOW, true, 2, ssize_t(1) << 30,
         [](media_stream &m, ssize_t v) {
             m.rtp_->set_reassembly_window(static_cast<uint32_t>(v));
             return RTP_OK;
         }},
        {RCC_UDP_GSO, true, 0, 1,
         [](media_stream &m, ssize_t v) {
             m.socket_->set_udp_gso(m.ssrc_, v == 1);
             return RTP_OK;
         }},
        {RCC_REASSEMBLY_BYTES, true, 1, ANY_MAX,
         [](media_stream &m, ssize_t v) {
             m.rtp_->set_reassembly_bytes(static_cast<size_t>(v));
             return RTP_OK;
         }},
        {RCC_RTX_PAYLOAD_TYPE, true, 0, 127, [](media_stream &m, ssize_t v) { return m.set_rtx_payload_type(v); }},
        {RCC_RTX_SSRC, false, 1, U32_MAX,
         [](media_stream &m, ssize_t v) {
             m.rtx_->set_ssrc(static_cast<uint32_t>(v));
             return RTP_OK;
         }},
        {RCC_NACK_HISTORY_PACKETS, true, 1, static_cast<ssize_t>(MAX_NACK_HISTORY_PACKETS),
         [](media_stream &m, ssize_t v) { return m.set_nack_key(RCC_NACK_HISTORY_PACKETS, v); }},
        {RCC_NACK_HISTORY_MS, true, 1, MAX_NACK_HISTORY_MS,
         [](media_stream &m, ssize_t v) { return m.set_nack_key(RCC_NACK_HISTORY_MS, v); }},
        {RCC_NACK_REORDER_WAIT, true, 0, MAX_NACK_REORDER_WAIT_MS,
         [](media_stream &m, ssize_t v) { return m.set_nack_key(RCC_NACK_REORDER_WAIT, v); }},
    };

    const key_rule *rule = nullptr;
    for (const auto &r : rules) {
        if (r.key == rcc_flag)
            rule = &r;
    }
    if (!rule) {
        LOG_ERROR("Invalid argument rcc_flag: %d is no configuration key", rcc_flag);
        return RTP_INVALID_VALUE;
    }
    if (rule->needs_init && !initialized_) {
        LOG_ERROR("RTP context has not been initialized fully, cannot continue!");
        return RTP_NOT_INITIALIZED;
    }
    if (value < rule->min || value > rule->max) {
        LOG_ERROR("Invalid argument value: %zd is out of range %zd to %zd for key %d", value, rule->min, rule->max,
                  rcc_flag);
        return RTP_INVALID_VALUE;
    }
    try {
        return rule->set(*this, value);
    } catch (...) {
        return RTP_MEMORY_ERROR;
    }
}

int media_stream::get_configuration_value(int rcc_flag)
{
    if (rcc_flag == RCC_SSRC)
        return static_cast<int>(ssrc_->load());
    if (rcc_flag == RCC_REMOTE_SSRC)
        return static_cast<int>(remote_ssrc_->load());
    if (rcc_flag == RCC_RTX_SSRC)
        return static_cast<int>(rtx_->get_ssrc());

    if (!initialized_) {
        LOG_ERROR("RTP context has not been initialized fully, cannot continue!");
        return RTP_NOT_INITIALIZED;
    }

    switch (rcc_flag) {
    case RCC_UDP_RCV_BUF_SIZE:
        return rcv_buf_size_;
    case RCC_UDP_SND_BUF_SIZE:
        return snd_buf_size_;
    case RCC_RING_BUFFER_SIZE:
        return static_cast<int>(reception_flow_->get_buffer_size());
    case RCC_PKT_MAX_DELAY:
        return static_cast<int>(rtp_->get_pkt_max_delay());
    case RCC_DYN_PAYLOAD_TYPE:
        return rtp_->get_dynamic_payload();
    case RCC_CLOCK_RATE:
        return static_cast<int>(rtp_->get_clock_rate());
    case RCC_MTU_SIZE:
        return static_cast<int>(mtu_size_);
    case RCC_FPS_NUMERATOR:
        return static_cast<int>(fps_numerator_);
    case RCC_FPS_DENOMINATOR:
        return static_cast<int>(fps_denominator_);
    case RCC_SESSION_BANDWIDTH:
        return static_cast<int>(bandwidth_);
    case RCC_POLL_TIMEOUT:
        return reception_flow_->get_poll_timeout_ms();
    case RCC_BUSY_POLL:
        return reception_flow_->get_busy_poll_us();
    case RCC_INLINE_PROCESSING:
        return reception_flow_->get_inline_processing() ? 1 : 0;
    case RCC_REALTIME_SCHEDULING:
        return reception_flow_->get_realtime_scheduling() ? 1 : 0;
    case RCC_SHARED_THREADS:
        return reception_flow_->get_shared_threads() ? 1 : 0;
    case RCC_UDP_GRO:
        return socket_->udp_gro_wanted(ssrc_) ? 1 : 0;
    case RCC_REASSEMBLY_WINDOW:
        return static_cast<int>(rtp_->get_reassembly_window());
    case RCC_REASSEMBLY_BYTES:
        return static_cast<int>(std::min<size_t>(rtp_->get_reassembly_bytes(), INT_MAX));
    case RCC_RTX_PAYLOAD_TYPE:
        return rtx_->get_payload_type();
    case RCC_NACK_HISTORY_PACKETS:
    case RCC_NACK_HISTORY_MS:
    case RCC_NACK_REORDER_WAIT:
        return get_nack_key(rcc_flag);
    case RCC_UDP_GSO:
        return socket_->udp_gso_wanted(ssrc_) ? 1 : 0;
    default:
        LOG_ERROR("Invalid argument rcc_flag: %d is no configuration key", rcc_flag);
        return -1;
    }
}

rtcp *media_stream::get_rtcp()
{
    return rtcp_.get();
}

stream_stats media_stream::get_stats() const
{
    if (!initialized_ || !rtcp_)
        return stream_stats();
    stream_stats stats = rtcp_impl_of(*rtcp_).get_stats();
    fill_recovery_stats(stats);
    stats.recovery.rtx_refused = rtx_->refused_counter()->load();
    stats.security = security_->snapshot();
    return stats;
}

uint32_t media_stream::get_ssrc() const
{
    if (!initialized_ || !rtp_) {
        LOG_ERROR("RTP context has not been initialized, please call init before asking ssrc!");
        return 0;
    }
    return ssrc_->load();
}

uint32_t media_stream::get_key() const
{
    return key_;
}

} // namespace quorix
