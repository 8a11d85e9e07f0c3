// SPDX-License-Identifier: BSD-2-Clause
// The set-up of a media stream, one step per component, and its teardown in the stop order.

#include "media_stream_impl.hh"

#include <quorix/rtcp.hh>

#include "debug.hh"
#include "formats/media.hh"
#include "holepuncher.hh"
#include "packet_record.hh"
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
#include "transport_cc.hh"

#include <cstring>

namespace quorix {

namespace {

// Brings a media stream up through three tables of steps and takes it down stage by stage. init()
// runs CONNECT_STEPS and then START_STEPS, unless SRTP keys from the user are still awaited;
// init_auto_zrtp() runs ZRTP_STEPS after that. Each table row pairs a method with the stage that
// release() undoes, or NO_STAGE if it adds none. The steps pass their results on through members:
// open_socket sets ipv6_ and socket_, and later steps build on both, so rows cannot be moved
// freely. The destructor unwinds through the same release().
constexpr int SOCKET_BUFFER_SIZE = 4194304;

} // namespace

// open_socket is paired with the flow stage because a socket made for this stream brings a flow in
// the factory with it. The components stage, listed with connect_socket, ends in free_resources
// and so covers what create_components builds too.
const media_stream::impl::setup::step media_stream::impl::CONNECT_STEPS[] = {
    {&impl::open_socket, stop_stage::flow},
    {&impl::connect_socket, stop_stage::components},
    {&impl::find_reception_flow, NO_STAGE},
    {&impl::create_components, NO_STAGE},
    {&impl::install_rtcp_send_handler, stop_stage::send_handlers},
    {&impl::install_receive_handlers, NO_STAGE},
};

// The pacer comes before the formats that send through it, and RTCP before the recovery that
// reports over it. Reception starts last, when the format's handlers and the feedback parts are in
// place.
const media_stream::impl::setup::step media_stream::impl::START_STEPS[] = {
    {&impl::start_congestion_control, stop_stage::pacer},
    {&impl::create_media, NO_STAGE},
    {&impl::start_holepuncher, stop_stage::holepuncher},
    {&impl::start_rtcp, stop_stage::rtcp},
    {&impl::start_recovery, stop_stage::recovery},
    {&impl::start_transport_cc, stop_stage::transport_cc},
    {&impl::start_reception, NO_STAGE},
};

// The packet handlers go in only after the key exchange; until then install_receive_handlers has
// installed just the ZRTP handler.
const media_stream::impl::setup::step media_stream::impl::ZRTP_STEPS[] = {
    {&impl::start_zrtp, NO_STAGE},
    {&impl::install_packet_handlers, NO_STAGE},
};

// Members are built in the order the class declares them, so ssrc_ exists before remote_ssrc_ and
// rtx_ read it. Until the peer's SSRC is known, remote_ssrc_ holds our own plus one, which differs
// from ours even when the sum wraps to 0. Both are shared atomics, so the parts given them see
// later changes.
media_stream::impl::impl(std::string cname, std::string remote_addr, std::string local_addr, uint16_t src_port,
                         uint16_t dst_port, rtp_format_t fmt, std::shared_ptr<socketfactory> sfp, int rce_flags)
    : key_(random::generate_32()), sfp_(std::move(sfp)), remote_address_(std::move(remote_addr)),
      local_address_(std::move(local_addr)), src_port_(src_port), dst_port_(dst_port), ipv6_(false), fmt_(fmt),
      rce_flags_(rce_flags), initialized_(false), cname_(std::move(cname)), fps_numerator_(30), fps_denominator_(1),
      bandwidth_(0), ssrc_(std::make_shared<std::atomic<uint32_t>>(random::generate_32())),
      remote_ssrc_(std::make_shared<std::atomic<uint32_t>>(ssrc_->load() + 1)), snd_buf_size_(-1), rcv_buf_size_(-1),
      owns_port_(false), mtu_size_(DEFAULT_MTU_SIZE), rtx_(std::make_shared<rtx::stream>(ssrc_)),
      security_(std::make_shared<security_counters>()), setup_(*this, &impl::release)
{
    // Done here so that the later checks of RCE_TRANSPORT_CC, from transport_cc_possible to the
    // arrival handler, also hold for a stream that asked only for congestion control.
    if (rce_flags_ & RCE_CONGESTION_CONTROL)
        rce_flags_ |= RCE_TRANSPORT_CC;
    std::memset(&remote_sockaddr_, 0, sizeof(remote_sockaddr_));
    std::memset(&remote_sockaddr_ip6_, 0, sizeof(remote_sockaddr_ip6_));
}

media_stream::impl::~impl()
{
    setup_.unwind();
}

rtp_error_t media_stream::impl::init(std::shared_ptr<zrtp> zrtp)
{
    zrtp_ = std::move(zrtp);
    // Checked before the first step, so a refused combination of flags and addresses opens no
    // socket.
    if (!recovery_possible(rce_flags_, remote_address_, src_port_, dst_port_) ||
        !transport_cc_possible(rce_flags_, remote_address_, src_port_, dst_port_) ||
        !congestion_control_possible(rce_flags_, remote_address_, src_port_, dst_port_))
        return RTP_INVALID_VALUE;
    rtp_error_t ret = setup_.run(CONNECT_STEPS);
    // User-keyed SRTP waits for add_srtp_ctx before anything starts.
    if (ret != RTP_OK || ((rce_flags_ & RCE_SRTP) && (rce_flags_ & RCE_SRTP_KMNGMNT_USER)))
        return ret;
    return start_components();
}

rtp_error_t media_stream::impl::start_components()
{
    return setup_.run(START_STEPS);
}

rtp_error_t media_stream::impl::init_auto_zrtp(std::shared_ptr<zrtp> zrtp)
{
    rtp_error_t ret = init(std::move(zrtp));
    if (ret != RTP_OK) {
        LOG_ERROR("Failed to initialize media stream");
        return ret;
    }
    return setup_.run(ZRTP_STEPS);
}

// Reads ipv6_, so open_socket must have set the address family first. Without a local address or
// port there is no group to join, and the answer is false.
bool media_stream::impl::uses_multicast_socket() const
{
    if (src_port_ == 0 || local_address_.empty())
        return false;
    if (ipv6_) {
        sockaddr_in6 local = socket::create_ip6_sockaddr(local_address_, src_port_);
        return socket::is_multicast(local);
    }
    sockaddr_in local = socket::create_sockaddr(AF_INET, local_address_, src_port_);
    return socket::is_multicast(local);
}

rtp_error_t media_stream::impl::open_socket()
{
    // The session has checked that the two addresses, where both are given, are of one family.
    const std::string &any_address = local_address_.empty() ? remote_address_ : local_address_;
    // check_family gives 2 for an IPv6 address. With neither address given the stream falls back
    // to IPv4.
    ipv6_ = !any_address.empty() && socket::check_family(any_address) == 2;
    const local_endpoint local{ipv6_, local_address_};

    // A multicast stream gets a socket of its own even on a port already in use, while the other
    // branch asks the factory for the port's socket. Ownership is read before the socket is
    // created, because afterwards an entry for the port could be this stream's own.
    if (uses_multicast_socket()) {
        // Another socket may already hold the port's entry; the factory keeps that entry.
        owns_port_ = !sfp_->is_port_in_use(src_port_);
        socket_ = sfp_->create_new_socket(SOCKET_TYPE_RTP, src_port_, local, rce_flags_);
    } else {
        socket_ = sfp_->get_socket_ptr(SOCKET_TYPE_RTP, src_port_, local, rce_flags_);
        owns_port_ = true;
    }
    if (!socket_) {
        LOG_DEBUG("No socket found");
        LOG_ERROR("Failed to initialize the underlying socket");
        return RTP_GENERIC_ERROR;
    }
    return RTP_OK;
}

rtp_error_t media_stream::impl::connect_socket()
{
    // A stream without a full remote address keeps the zeroed socket addresses from the
    // constructor and gets no holepuncher, which is why later code tests holepuncher_ before using
    // it.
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

    rtp_error_t ret = RTP_OK;
    // Only a stream that may receive on a fixed port needs the bind check; local port 0 leaves the
    // choice to the system.
    if (rce_flags_ & RCE_SEND_ONLY) {
        LOG_INFO("Not binding, receiving is not possible");
    } else if (src_port_ != 0 && !sfp_->is_port_in_use(src_port_)) {
        // The factory binds a new socket to the local (or wildcard) address without reporting the
        // result; a port it did not record is a bind that failed (the socket logged why).
        LOG_ERROR("Could not bind %s:%u", local_address_.empty() ? "*" : local_address_.c_str(), src_port_);
        ret = RTP_BIND_ERROR;
    }
    // Asks for 4 MiB each way (4 * 1024 * 1024 bytes). After a failed bind or a failed first
    // option the rest is skipped, so ret keeps the first error.
    int size = SOCKET_BUFFER_SIZE;
    if (ret == RTP_OK)
        ret = socket_->setsockopt(SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    if (ret == RTP_OK)
        ret = socket_->setsockopt(SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (ret != RTP_OK)
        LOG_ERROR("Failed to initialize the underlying socket");
    return ret;
}

rtp_error_t media_stream::impl::find_reception_flow()
{
    reception_flow_ = sfp_->get_reception_flow_ptr(socket_);
    if (reception_flow_)
        return RTP_OK;
    // The socket belongs to another stream's RTCP port; leaving the flow leaves it and its port alone.
    LOG_ERROR("No reception flow found");
    return RTP_GENERIC_ERROR;
}

// The order matters: rtcp_ is handed rtp_ and, with SRTP, srtcp_, so both must exist before it.
// rtcp_ is created even without RCE_RTCP, and other steps rely on that when they dereference it.
rtp_error_t media_stream::impl::create_components()
{
    rtp_ = std::make_shared<rtp>(fmt_, ssrc_, ipv6_);
    create_fec();
    create_srtp_contexts();
    // With SRTP the reports are protected and verified by the stream's SRTCP context.
    rtcp_ = std::make_shared<rtcp>(rtp_, ssrc_, remote_ssrc_, cname_, sfp_, (rce_flags_ & RCE_SRTP) ? srtcp_ : nullptr,
                                   rce_flags_);
    return create_transport_cc();
}

rtp_error_t media_stream::impl::install_rtcp_send_handler()
{
    // Registered under ssrc_, the same key that start_recovery uses for its capture handler and
    // that release() passes to remove_handler.
    return socket_->install_handler(ssrc_, &rtcp_impl_of(*rtcp_), rtcp_impl::send_packet_handler_vec);
}

rtp_error_t media_stream::impl::install_receive_handlers()
{
    return uses_zrtp() ? install_zrtp_handler() : install_packet_handlers();
}

rtp_error_t media_stream::impl::install_packet_handlers()
{
    // The handlers hold plain pointers to rtp_ and rtcp_, so remove_handlers must run before
    // free_resources lets those go.
    rtp *r = rtp_.get();
    reception_flow_->install_stream_flags(remote_ssrc_, rce_flags_);
    reception_flow_->install_handler(
        HANDLER_RTP, remote_ssrc_,
        [r](void *args, int flags, uint8_t *ptr, size_t size, frame::rtp_frame **out) {
            return r->packet_handler(args, flags, ptr, size, out);
        },
        nullptr);
    if (rce_flags_ & RCE_TRANSPORT_CC)
        reception_flow_->install_handler(
            HANDLER_ARRIVAL, remote_ssrc_,
            [r](void *args, int, uint8_t *, size_t, frame::rtp_frame **) {
                r->note_arrival(*static_cast<const packet_record *>(args));
                return RTP_OK;
            },
            nullptr);

    rtcp_impl *c = &rtcp_impl_of(*rtcp_);
    if (rce_flags_ & RCE_RTCP)
        reception_flow_->install_handler(HANDLER_RTCP_COMMON, remote_ssrc_, rtcp_impl::recv_packet_handler_common, c);
    // With multiplexing, RTCP arrives on the media socket and has to be picked out here. Otherwise
    // it comes through the reader set up in connect_rtcp_sockets.
    if (rce_flags_ & RCE_RTCP_MUX)
        reception_flow_->install_handler(
            HANDLER_RTCP, remote_ssrc_,
            [c](void *args, int flags, uint8_t *ptr, size_t size, frame::rtp_frame **out) {
                return c->handle_incoming_packet(args, flags, ptr, size, out);
            },
            nullptr);
    return install_srtp_handlers();
}

rtp_error_t media_stream::impl::create_media()
{
    rtp_error_t ret = create_format();
    // media_ is touched only after create_format succeeded. The constructor's defaults of 30 over
    // 1 give 30 frames per second.
    if (ret == RTP_OK)
        media_->set_fps(fps_numerator_, fps_denominator_);
    return ret;
}

rtp_error_t media_stream::impl::start_holepuncher()
{
    if ((rce_flags_ & RCE_HOLEPUNCH_KEEPALIVE) && holepuncher_)
        return holepuncher_->start();
    return RTP_OK;
}

rtp_error_t media_stream::impl::start_rtcp()
{
    if (!(rce_flags_ & RCE_RTCP))
        return RTP_OK;
    const bool mux = rce_flags_ & RCE_RTCP_MUX;
    // Missing addresses are logged but do not fail the set-up: the stream goes on without running
    // RTCP. Streams with RCE_NACK do not get this far, since recovery_possible refuses them in
    // init().
    if (remote_address_.empty() || src_port_ == 0 || dst_port_ == 0) {
        LOG_ERROR("Using RTCP requires setting at least remote address, local port and remote port");
        return RTP_OK;
    }
    if (!mux && (src_port_ == UINT16_MAX || dst_port_ == UINT16_MAX)) {
        // port + 1 would wrap to 0: an ephemeral local port, or sending to port 0.
        LOG_ERROR("RTCP needs port + 1, which does not exist for port 65535; use RCE_RTCP_MUX");
        return RTP_INVALID_VALUE;
    }
    // Without multiplexing RTCP uses the next port up on both sides: media on 5004 puts RTCP on
    // 5005. With it, both numbers stay those of the media.
    const uint16_t rtcp_src = mux ? src_port_ : static_cast<uint16_t>(src_port_ + 1);
    const uint16_t rtcp_dst = mux ? dst_port_ : static_cast<uint16_t>(dst_port_ + 1);
    rtcp_impl &r = rtcp_impl_of(*rtcp_);
    r.set_network_addresses(local_address_, remote_address_, rtcp_src, rtcp_dst, ipv6_);
    r.add_initial_participant(rtp_->get_clock_rate());
    bandwidth_ = rtcp_stats::get_default_bandwidth_kbps(fmt_);
    rtcp_->set_session_bandwidth(bandwidth_);

    rtp_error_t ret = connect_rtcp_sockets(rtcp_src, mux);
    if (ret == RTP_OK)
        ret = rtcp_->start();
    if (ret != RTP_OK)
        LOG_ERROR("Failed to start RTCP");
    return ret;
}

rtp_error_t media_stream::impl::connect_rtcp_sockets(uint16_t rtcp_src, bool mux)
{
    // Multiplexed reports leave through the media socket, so neither a second port nor a reader is
    // needed.
    if (mux) {
        rtcp_impl_of(*rtcp_).set_socket(socket_);
        return RTP_OK;
    }
    std::shared_ptr<socket> rtcp_socket = sfp_->get_socket_ptr(SOCKET_TYPE_RTCP, rtcp_src, {ipv6_, local_address_});
    std::shared_ptr<rtcp_reader> reader = sfp_->get_rtcp_reader(rtcp_src);
    if (!rtcp_socket || !reader) {
        // The port is held by another stream's RTP socket, which has no reader.
        LOG_ERROR("RTCP port %u is not available", rtcp_src);
        return RTP_BIND_ERROR;
    }
    rtcp_impl_of(*rtcp_).set_socket(rtcp_socket);
    // The reader finds this stream's RTCP by the peer's SSRC, which lets several streams share one
    // RTCP port.
    reader->map_ssrc_to_rtcp(remote_ssrc_, rtcp_);
    reader->set_socket(rtcp_socket);
    return RTP_OK;
}

rtp_error_t media_stream::impl::start_reception()
{
    // Leaves room for the authentication tag, so that a full payload with its tag still fits the
    // limit for the address family.
    if (rce_flags_ & RCE_SRTP_AUTHENTICATE_RTP)
        rtp_->set_payload_size((ipv6_ ? MAX_IPV6_MEDIA_PAYLOAD : MAX_IPV4_MEDIA_PAYLOAD) - srtp_tag_size(rce_flags_));
    // Set before the flow starts, so that a call made as soon as packets arrive is not turned away
    // as uninitialized.
    initialized_ = true;
    return reception_flow_->start(socket_, rce_flags_);
}

// Parts that are optional are checked here or in the method called, so a stage can be released
// even if its flag was off and its step did nothing.
void media_stream::impl::release(stop_stage stage)
{
    switch (stage) {
    case stop_stage::pacer:
        stop_congestion_control();
        break;
    case stop_stage::send_handlers:
        socket_->remove_handler(ssrc_);
        break;
    case stop_stage::recovery:
        stop_recovery();
        break;
    case stop_stage::transport_cc:
        stop_transport_cc();
        break;
    case stop_stage::rtcp:
        if ((rce_flags_ & RCE_RTCP) && rtcp_)
            rtcp_->stop();
        break;
    case stop_stage::flow:
        leave_reception_flow();
        break;
    case stop_stage::holepuncher:
        if ((rce_flags_ & RCE_HOLEPUNCH_KEEPALIVE) && holepuncher_)
            holepuncher_->stop();
        break;
    // Takes the components stage; a new stage without its own case would also end up freeing
    // everything.
    default:
        free_resources();
        break;
    }
}

void media_stream::impl::leave_reception_flow()
{
    initialized_ = false;
    // A socket made for this stream alone comes with a flow in the factory even when the stream
    // never got that far; leaving it releases both and the port.
    if (!reception_flow_)
        reception_flow_ = sfp_->get_reception_flow_ptr(socket_);
    if (!reception_flow_)
        return;
    // Stopped first, because the stage's own hand-out goes through this flow under the same remote
    // SSRC.
    stop_playout();
    reception_flow_->remove_handlers(remote_ssrc_);
    // True means that the flow has no further use, so it is stopped and its socket given back;
    // otherwise it keeps running. A port entry held by another socket must survive, hence port 0
    // when owns_port_ is false.
    if (reception_flow_->clear_stream_from_flow(remote_ssrc_)) {
        reception_flow_->stop();
        sfp_->clear_port(owns_port_ ? src_port_ : 0, socket_);
    }
    reception_flow_.reset();
}

// Drops this stream's references; a socket or component that is also held elsewhere lives on until
// its last owner lets go. socket_ goes last, after the holepuncher that was built on it.
void media_stream::impl::free_resources()
{
    initialized_ = false;
    rtcp_.reset();
    rtp_.reset();
    srtp_.reset();
    srtcp_.reset();
    holepuncher_.reset();
    recovery_.reset();
    media_.reset();
    socket_.reset();
}

} // namespace quorix
