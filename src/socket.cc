// SPDX-License-Identifier: BSD-2-Clause
#include "socket.hh"

#include "debug.hh"
#include "memory.hh"
#include "send_batch.hh"

#include <netdb.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace quorix {

namespace {

// Messages handed to the kernel per sendmmsg when system call clustering is on.
constexpr size_t CLUSTER_BATCH_SIZE = 1024;

// The length has to match the structure that destination picks, so both take the same ipv6 flag;
// the kernel reads that many bytes from the pointer.
socklen_t address_length(bool ipv6)
{
    return ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Returns a pointer into the caller's own structure, not a copy, so the address must stay alive
// until the send that uses it has returned.
void *destination(sockaddr_in &addr, sockaddr_in6 &addr6, bool ipv6)
{
    return ipv6 ? static_cast<void *>(&addr6) : static_cast<void *>(&addr);
}

} // namespace

// Makes no system call: the descriptor exists once init succeeds, and opened_ tells a real
// descriptor from the initial 0. Segmentation support starts as unknown and is settled by
// gso_usable at the first batched send that could use it.
socket::socket(int rce_flags)
    : socket_(0), ipv6_(false), rce_flags_(rce_flags), sent_packets_(0), received_packets_(0), opened_(false),
      sendmmsg_(::sendmmsg), getsockopt_(::getsockopt), gso_wanted_(true), gso_support_(GSO_UNKNOWN)
{
    std::memset(&local_address_, 0, sizeof(local_address_));
    std::memset(&local_ip6_address_, 0, sizeof(local_ip6_address_));
    // header_ is reused for every single-packet send and __sendtov fills in just some of its
    // fields, so the rest must start out as zero.
    std::memset(&header_, 0, sizeof(header_));
    std::memset(chunks_, 0, sizeof(chunks_));
}

// Closes the descriptor if init ever succeeded. The counters are atomics of a fixed width, hence
// the casts to the type that the format string names.
socket::~socket()
{
    LOG_DEBUG("Socket total sent packets is %lu and received packets is %lu", static_cast<unsigned long>(sent_packets_),
              static_cast<unsigned long>(received_packets_));
    if (opened_)
        ::close(socket_);
}

// Can be called again on an open socket: the new descriptor replaces the old one, and options or a
// binding made on the old one do not carry over. The family chosen here decides which of the two
// address forms later sends and receives use.
rtp_error_t socket::init(short family, int type, int protocol)
{
    ipv6_ = (family == AF_INET6);

    int fd = ::socket(family, type, protocol);
    if (fd < 0) {
        LOG_ERROR("Failed to create socket: %s", std::strerror(errno));
        return RTP_SOCKET_ERROR;
    }
    // The old descriptor is closed after the new one has been created, so a failed creation leaves
    // socket_ and opened_ as they were.
    if (opened_)
        ::close(socket_);
    socket_ = fd;
    opened_ = true;
    return RTP_OK;
}

// Shares conf_mutex_ with the option changes in bind_address, so options are set one at a time.
// Any failure comes back as RTP_GENERIC_ERROR, whatever the system's reason.
rtp_error_t socket::setsockopt(int level, int optname, const void *optval, socklen_t optlen)
{
    std::lock_guard<std::mutex> lock(conf_mutex_);
    if (::setsockopt(socket_, level, optname, optval, optlen) < 0) {
        LOG_ERROR("Failed to set socket options");
        return RTP_GENERIC_ERROR;
    }
    return RTP_OK;
}

// host is in host byte order, because create_sockaddr converts it: 0x7f000001 binds to 127.0.0.1.
// The family check is an assert and disappears in builds that define NDEBUG.
rtp_error_t socket::bind(short family, unsigned int host, short port)
{
    assert(family == AF_INET);
    sockaddr_in addr = create_sockaddr(family, host, port);
    return bind(addr);
}

// Binds from a member copy, so the caller's structure is neither changed nor needed afterwards.
// For a multicast group the copy keeps the group address, although the socket itself is bound to
// the wildcard.
rtp_error_t socket::bind(sockaddr_in &address)
{
    local_address_ = address;
    return bind_address(local_address_, "bind");
}

rtp_error_t socket::bind_ip6(sockaddr_in6 &address)
{
    local_ip6_address_ = address;
    return bind_address(local_ip6_address_, "bind_ip6");
}

namespace {

// This and the following overload pairs hide the differences between the two address structures,
// which lets bind_address be one template: the compiler picks the right function from the type of
// its argument.
std::string address_text(const sockaddr_in &a)
{
    return socket::sockaddr_to_string(a);
}

std::string address_text(const sockaddr_in6 &a)
{
    return socket::sockaddr_ip6_to_string(a);
}

unsigned port_of(const sockaddr_in &a)
{
    return ntohs(a.sin_port);
}

unsigned port_of(const sockaddr_in6 &a)
{
    return ntohs(a.sin6_port);
}

// Replaces the address alone; family and port stay, so the wildcard bind still lands on the
// group's port.
void make_wildcard(sockaddr_in &a)
{
    a.sin_addr.s_addr = htonl(INADDR_ANY);
}

void make_wildcard(sockaddr_in6 &a)
{
    a.sin6_addr = in6addr_any;
}

// Returns the result of setsockopt, so a negative value means failure with the reason in errno.
// INADDR_ANY as the interface leaves the choice of network interface to the system.
int join_group(socket_t fd, const sockaddr_in &group)
{
    ip_mreq mreq;
    std::memset(&mreq, 0, sizeof(mreq));
    mreq.imr_multiaddr = group.sin_addr;
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq));
}

// Interface index 0 leaves the choice to the system, as INADDR_ANY does for IPv4.
int join_group(socket_t fd, const sockaddr_in6 &group)
{
    ipv6_mreq mreq;
    std::memset(&mreq, 0, sizeof(mreq));
    mreq.ipv6mr_multiaddr = group.sin6_addr;
    mreq.ipv6mr_interface = 0;
    return ::setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof(mreq));
}

} // namespace

// Both families bind alike; `func` keeps the log lines naming the public call.
template <class Address> rtp_error_t socket::bind_address(Address &local, const char *func)
{
    quorix_debug(QUORIX_LEVEL_DEBUG, func, "Binding to address %s", address_text(local).c_str());

    // A unicast address is bound as given; the remaining steps apply to multicast groups alone.
    if (!is_multicast(local)) {
        if (::bind(socket_, reinterpret_cast<sockaddr *>(&local), sizeof(local)) < 0) {
            quorix_debug(QUORIX_LEVEL_ERROR, func, "Binding to port %u failed: %s", port_of(local),
                         std::strerror(errno));
            return RTP_BIND_ERROR;
        }
        return RTP_OK;
    }

    // A group is received on the wildcard address; several receivers of the group may share the port.
    int reuse = 1;
    {
        std::lock_guard<std::mutex> lock(conf_mutex_);
        // This has to precede the bind to have an effect on it. A failure is just logged, since
        // the bind can still succeed when nobody else holds the port.
        if (::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) < 0) {
            quorix_debug(QUORIX_LEVEL_ERROR, func, "Reuse address failed: %s", std::strerror(errno));
        }
    }

    Address any = local;
    make_wildcard(any);
    if (::bind(socket_, reinterpret_cast<sockaddr *>(&any), sizeof(any)) < 0) {
        quorix_debug(QUORIX_LEVEL_ERROR, func, "Binding to port %u failed: %s", port_of(local), std::strerror(errno));
        return RTP_BIND_ERROR;
    }

    int rc;
    {
        std::lock_guard<std::mutex> lock(conf_mutex_);
        rc = join_group(socket_, local);
    }
    if (rc < 0) {
        quorix_debug(QUORIX_LEVEL_ERROR, func, "Multicast join failed: %s", std::strerror(errno));
        return RTP_BIND_ERROR;
    }
    return RTP_OK;
}

// Takes host and port in host byte order. The port is a signed short, so values above 32767 arrive
// negative and the cast restores them: 50000 comes in as -15536 and becomes 50000 again before
// htons.
sockaddr_in socket::create_sockaddr(short family, unsigned int host, short port)
{
    assert(family == AF_INET);
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = family;
    addr.sin_addr.s_addr = htonl(host);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

sockaddr_in socket::create_sockaddr(short family, const std::string &host, short port)
{
    assert(family == AF_INET);
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = family;
    // Text that does not parse leaves 0.0.0.0; callers validate with check_family first.
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// As in the IPv4 form, text that does not parse leaves the zeroed address, here "::". Flow label
// and scope id stay 0.
sockaddr_in6 socket::create_ip6_sockaddr(const std::string &host, short port)
{
    sockaddr_in6 addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin6_family = AF_INET6;
    inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr);
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// Yields the IPv6 wildcard address with the given port, for receiving on all local interfaces.
sockaddr_in6 socket::create_ip6_sockaddr_any(short port)
{
    sockaddr_in6 addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    return addr;
}

std::string socket::sockaddr_to_string(const sockaddr_in &addr)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

// The address is not put in brackets, so ::1 with port 5004 reads "::1:5004". That suits a log
// line but cannot be split back reliably into address and port.
std::string socket::sockaddr_ip6_to_string(const sockaddr_in6 &addr6)
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &addr6.sin6_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(addr6.sin6_port));
}

bool socket::is_multicast(sockaddr_in &addr)
{
    return (ntohl(addr.sin_addr.s_addr) & 0xf0000000u) == 0xe0000000u;
}

// IPv6 multicast is the prefix ff00::/8, so the first byte decides: ff02::1 matches, fe80::1 does
// not.
bool socket::is_multicast(sockaddr_in6 &addr6)
{
    return addr6.sin6_addr.s6_addr[0] == 0xff;
}

// Returns 2 for an IPv6 address, 1 for an IPv4 address and -1 for text that is no numeric address.
// These are codes of this function, not AF_ constants.
int socket::check_family(const std::string &address)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    // Numeric text alone is accepted, so a host name fails at once instead of starting a name
    // lookup that could block.
    hints.ai_flags = AI_NUMERICHOST;

    addrinfo *result = nullptr;
    if (getaddrinfo(address.c_str(), nullptr, &hints, &result) != 0 || !result) {
        LOG_ERROR("Invalid IP address");
        return -1;
    }
    int family = result->ai_family;
    freeaddrinfo(result);

    if (family == AF_INET6) {
        LOG_DEBUG("Using an IPv6 address");
        return 2;
    }
    LOG_DEBUG("Using an IPv4 address");
    return 1;
}

// A stream may install several handlers under one cell; they run in the order of installation, and
// installing the same one twice runs it twice. The map orders its keys by pointer, so the SSRC
// inside a cell may change later without disturbing it.
rtp_error_t socket::install_handler(std::shared_ptr<std::atomic<uint32_t>> local_ssrc, void *arg,
                                    packet_handler_vec handler)
{
    std::lock_guard<std::mutex> lock(handlers_mutex_);
    // The send path dereferences the key, so a null cell is refused like a null handler.
    if (!handler || !local_ssrc)
        return RTP_INVALID_VALUE;
    vec_handlers_.emplace(std::move(local_ssrc), socket_packet_handler{arg, handler});
    return RTP_OK;
}

// Drops all handlers of the cell at once and returns RTP_OK even if there were none. The send pass
// runs under the same mutex, so once this returns no sender is still inside one of these handlers.
rtp_error_t socket::remove_handler(const std::shared_ptr<std::atomic<uint32_t>> &local_ssrc)
{
    // Withdraws the stream's choice about coalesced reads. That state belongs to conf_mutex_, so
    // it is dealt with before handlers_mutex_ is taken.
    set_udp_gro(local_ssrc, true);
    std::lock_guard<std::mutex> lock(handlers_mutex_);
    vec_handlers_.erase(local_ssrc);
    // The stream is leaving the socket: its wish about segmentation offload goes with it.
    gso_opt_outs_.erase(local_ssrc);
    gso_wanted_ = gso_opt_outs_.empty();
    return RTP_OK;
}

// Keeps a set of the streams that object, so repeated calls count once. If streams A and B both
// turn it off and A turns it on again, it stays off for the socket until B agrees or leaves.
void socket::set_udp_gso(const std::shared_ptr<std::atomic<uint32_t>> &stream, bool on)
{
    std::lock_guard<std::mutex> lock(handlers_mutex_);
    if (on)
        gso_opt_outs_.erase(stream);
    else
        gso_opt_outs_.insert(stream);
    // The atomic mirrors whether the set is empty, which lets gso_usable and udp_gso_active read
    // it without the mutex.
    gso_wanted_ = gso_opt_outs_.empty();
}

// Answers for this one stream; another stream's objection can still keep offload off for the
// socket, which udp_gso_active reports.
bool socket::udp_gso_wanted(const std::shared_ptr<std::atomic<uint32_t>> &stream)
{
    std::lock_guard<std::mutex> lock(handlers_mutex_);
    return gso_opt_outs_.count(stream) == 0;
}

// A kernel that has not been asked yet counts as active here, because only a refusal rules offload
// out. The answer can therefore turn false after the first batched send.
bool socket::udp_gso_active() const
{
    return gso_wanted_ && (rce_flags_.load() & RCE_SYSTEM_CALL_CLUSTERING) && gso_support_ != GSO_REFUSED;
}

// Asked once per socket: a kernel without segmentation offload would send a run as one big datagram.
bool socket::gso_usable()
{
    // Tested before the stored support state, so a socket whose streams do not want offload never
    // queries the kernel.
    if (!gso_wanted_)
        return false;
    int support = gso_support_;
    if (support != GSO_UNKNOWN)
        return support == GSO_SUPPORTED;
    // The value read back is ignored; that the kernel accepts the option at all is the answer.
    int segment = 0;
    socklen_t length = sizeof(segment);
    if (getsockopt_(socket_, SOL_UDP, UDP_SEGMENT, &segment, &length) != 0) {
        refuse_gso(errno, true);
        return false;
    }
    int unknown = GSO_UNKNOWN;
    // Replaces the state only while it is still unknown. If another thread's send was refused
    // meanwhile, GSO_REFUSED must survive, and the second read on the return line picks that up.
    gso_support_.compare_exchange_strong(unknown, GSO_SUPPORTED);
    return gso_support_ == GSO_SUPPORTED;
}

// Whether `error` says this socket's path cannot segment; from then on it sends datagram by datagram.
bool socket::refuse_gso(int error, bool always)
{
    // With always set, as for the failed query, any error counts as a refusal. After a failed send
    // just these three do; others, such as a full buffer, say nothing about segmentation and leave
    // offload on.
    if (!always && error != EINVAL && error != EIO && error != ENOPROTOOPT)
        return false;
    // The exchange lets one thread alone log the change. Later callers still get true, because
    // each has its own batch to rebuild.
    if (gso_support_.exchange(GSO_REFUSED) != GSO_REFUSED)
        LOG_INFO("UDP segmentation offload refused (%s), sending one datagram per message", std::strerror(error));
    return true;
}

// Caller holds handlers_mutex_.
rtp_error_t socket::run_send_handlers(uint32_t ssrc, buf_vec &packet)
{
    // Walks the whole map and compares the current values, since the keys are cells and not SSRC
    // numbers. Handlers run with the mutex held, so one that installs or removes handlers on this
    // socket would deadlock.
    for (auto &entry : vec_handlers_) {
        if (entry.first->load() != ssrc)
            continue;
        // A handler may change the packet, for example append a buffer, and the next one sees the
        // result. The first failure ends the pass.
        rtp_error_t ret = entry.second.handler(entry.second.arg, packet);
        if (ret != RTP_OK) {
            // The handler pass is part of the public send call.
            quorix_debug(QUORIX_LEVEL_ERROR, "sendto", "Malformed packet");
            return ret;
        }
    }
    return RTP_OK;
}

rtp_error_t socket::__sendto(sockaddr_in &addr, sockaddr_in6 &addr6, bool ipv6, uint8_t *buf, size_t len, int flags,
                             int *bytes_sent)
{
    // A signal that arrives while the send blocks on a full buffer interrupts it before anything was sent.
    ssize_t nsend;
    do {
        nsend = ::sendto(socket_, buf, len, flags, static_cast<sockaddr *>(destination(addr, addr6, ipv6)),
                         address_length(ipv6));
    } while (nsend == -1 && errno == EINTR);
    if (nsend == -1) {
        LOG_ERROR_LIMITED("Failed to send data: %s", std::strerror(errno));
        set_bytes(bytes_sent, -1);
        return RTP_SEND_ERROR;
    }
    set_bytes(bytes_sent, static_cast<int>(nsend));
    ++sent_packets_;
    return RTP_OK;
}

// A raw buffer goes out as it is: it passes no handlers and takes no mutex, unlike the sends that
// carry an SSRC.
rtp_error_t socket::sendto(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *buf, size_t len, int flags)
{
    return __sendto(addr, addr6, ipv6_, buf, len, flags, nullptr);
}

rtp_error_t socket::sendto(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *buf, size_t len, int flags, int *bytes_sent)
{
    return __sendto(addr, addr6, ipv6_, buf, len, flags, bytes_sent);
}

// Caller holds handlers_mutex_: header_ and chunks_ are shared by every sender of this socket.
rtp_error_t socket::__sendtov(sockaddr_in &addr, sockaddr_in6 &addr6, bool ipv6, buf_vec &buffers, int flags,
                              int *bytes_sent)
{
    // A send-side handler may have appended buffers (an authentication tag), so check again here.
    if (buffers.size() > static_cast<size_t>(MAX_BUFFER_COUNT)) {
        LOG_ERROR("Packet has %zu buffers, at most %d fit in one datagram", buffers.size(), MAX_BUFFER_COUNT);
        set_bytes(bytes_sent, -1);
        return RTP_INVALID_VALUE;
    }

    int sent_bytes = 0;
    // Gathers pointers and lengths without copying, so the buffers must outlive the system call.
    // Buffers of 12, 1000 and 10 bytes leave as one datagram of 1022.
    for (size_t i = 0; i < buffers.size(); ++i) {
        chunks_[i].iov_base = buffers[i].second;
        chunks_[i].iov_len = buffers[i].first;
        sent_bytes += static_cast<int>(buffers[i].first);
    }

    header_.msg_hdr.msg_name = destination(addr, addr6, ipv6);
    header_.msg_hdr.msg_namelen = address_length(ipv6);
    header_.msg_hdr.msg_iov = chunks_;
    header_.msg_hdr.msg_iovlen = buffers.size();
    header_.msg_hdr.msg_control = nullptr;
    header_.msg_hdr.msg_controllen = 0;

    int sent;
    do {
        sent = sendmmsg_(socket_, &header_, 1, flags);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        LOG_ERROR_LIMITED("Failed to send RTP frame: %s!", std::strerror(errno));
        set_bytes(bytes_sent, -1);
        return RTP_SEND_ERROR;
    }

    ++sent_packets_;
    set_bytes(bytes_sent, sent_bytes);
    return RTP_OK;
}

rtp_error_t socket::sendto(uint32_t ssrc, sockaddr_in &addr, sockaddr_in6 &addr6, buf_vec &packet, int flags)
{
    return sendto(ssrc, addr, addr6, packet, flags, nullptr);
}

rtp_error_t socket::sendto(uint32_t ssrc, sockaddr_in &addr, sockaddr_in6 &addr6, buf_vec &packet, int flags,
                           int *bytes_sent)
{
    // Refused before the handlers run, so that nothing (SRTP, RTCP statistics) sees a packet never sent.
    if (packet.size() > static_cast<size_t>(MAX_BUFFER_COUNT)) {
        LOG_ERROR("Packet has %zu buffers, at most %d fit in one datagram", packet.size(), MAX_BUFFER_COUNT);
        set_bytes(bytes_sent, -1);
        return RTP_INVALID_VALUE;
    }

    // Held through both the handlers and the system call, because __sendtov uses the shared
    // header_ and chunks_. Other streams' sends of this kind wait meanwhile.
    std::lock_guard<std::mutex> lock(handlers_mutex_);
    rtp_error_t ret = run_send_handlers(ssrc, packet);
    if (ret != RTP_OK)
        return ret;
    return __sendtov(addr, addr6, ipv6_, packet, flags, bytes_sent);
}

rtp_error_t socket::__sendtov(sockaddr_in &addr, sockaddr_in6 &addr6, bool ipv6, pkt_vec &buffers, int flags,
                              int *bytes_sent, bool coalesce)
{
    // Without clustering each message gets a system call of its own. With it, 2500 messages go out
    // in calls of up to 1024: 1024, 1024 and 452 if the kernel takes all it is offered.
    const bool clustered = rce_flags_.load() & RCE_SYSTEM_CALL_CLUSTERING;
    const size_t batch = clustered ? CLUSTER_BATCH_SIZE : 1;
    // gso_usable comes last because it may query the kernel, which is pointless for a single
    // packet or an unclustered socket.
    coalesce = coalesce && clustered && buffers.size() > 1 && gso_usable();

    // One message array per sending thread, kept between frames: several streams may send on this
    // socket at once, and a frame should not cost an allocation.
    thread_local send_batch messages;
    void *to = destination(addr, addr6, ipv6);
    messages.build(buffers, 0, to, address_length(ipv6), coalesce);
    // Taken before the loop because a rebuild after a refusal covers just the rest of the frame,
    // and its total would be too small.
    const int sent_bytes = static_cast<int>(messages.total_bytes());

    rtp_error_t ret = RTP_OK;
    size_t done = 0;

    // sendmmsg may accept fewer messages than offered (it then reports the count and keeps the error for
    // the next call), so the rest is offered again rather than being silently dropped.
    while (done < messages.message_count()) {
        size_t now = std::min(messages.message_count() - done, batch);
        int n = sendmmsg_(socket_, messages.messages() + done, static_cast<unsigned int>(now), flags);
        if (n < 0 && errno == EINTR)
            continue;
        // The message at done is the first one not accepted, hence the one the error concerns. An
        // error that refuse_gso does not recognise falls through to the failure branch below.
        if (n < 0 && messages.is_segmented(done) && refuse_gso(errno, false)) {
            // What the kernel took before stays sent; the rest of the frame leaves datagram by datagram.
            messages.build(buffers, messages.first_packet(done), to, address_length(ipv6), false);
            // The rebuilt array starts at the first unsent packet, so counting restarts at 0. If
            // message 0 carried packets 0 to 9 and message 1, from packet 10 on, was refused, the
            // new message 0 is packet 10.
            done = 0;
            continue;
        }
        // Zero is treated as a failure too, as a loop without progress would never end.
        if (n <= 0) {
            log_platform_error("sendmmsg(2) failed");
            ret = RTP_SEND_ERROR;
            break;
        }
        done += static_cast<size_t>(n);
    }

    sent_packets_ += buffers.size();
    set_bytes(bytes_sent, sent_bytes);
    return ret;
}

rtp_error_t socket::sendto(uint32_t ssrc, sockaddr_in &addr, sockaddr_in6 &addr6, pkt_vec &packets, int flags)
{
    return sendto(ssrc, addr, addr6, packets, flags, nullptr);
}

rtp_error_t socket::sendto(uint32_t ssrc, sockaddr_in &addr, sockaddr_in6 &addr6, pkt_vec &packets, int flags,
                           int *bytes_sent)
{
    return sendto(ssrc, addr, addr6, packets, flags, bytes_sent, send_coalescing::allowed);
}

rtp_error_t socket::sendto(uint32_t ssrc, sockaddr_in &addr, sockaddr_in6 &addr6, pkt_vec &packets, int flags,
                           int *bytes_sent, send_coalescing coalescing)
{
    // Every datagram passes the handlers on its own before any are coalesced: SRTP protects and
    // RTCP counts each as if it left alone. One lock for the frame's pass, not one per datagram.
    {
        std::lock_guard<std::mutex> lock(handlers_mutex_);
        for (auto &packet : packets) {
            rtp_error_t ret = run_send_handlers(ssrc, packet);
            if (ret != RTP_OK)
                return ret;
        }
    }
    // Runs after the mutex is released: the message array belongs to the thread, so other streams
    // can pass their handlers during the system calls. If a handler fails on the third packet of
    // five, this line is not reached and none of the five is sent.
    return __sendtov(addr, addr6, ipv6_, packets, flags, bytes_sent, coalescing == send_coalescing::allowed);
}

rtp_error_t socket::__recv(uint8_t *buf, size_t len, int flags, int *bytes_read)
{
    // A zero length is refused because a read into no space would still take a datagram off the
    // queue and lose its contents.
    if (!buf || !len) {
        set_bytes(bytes_read, -1);
        return RTP_INVALID_VALUE;
    }

    ssize_t ret = ::recv(socket_, buf, len, flags);
    if (ret == -1) {
        // No data on a non-blocking read, or a signal, is no error to log: the caller gets
        // RTP_INTERRUPTED with 0 bytes and can try again.
        if (errno == EAGAIN || errno == EINTR) {
            set_bytes(bytes_read, 0);
            return RTP_INTERRUPTED;
        }
        LOG_ERROR_LIMITED("recv(2) failed: %s", std::strerror(errno));
        set_bytes(bytes_read, -1);
        return RTP_GENERIC_ERROR;
    }

    // An empty datagram also reports 0 bytes, but with RTP_OK, so the return code and not the
    // count tells whether something arrived.
    set_bytes(bytes_read, static_cast<int>(ret));
    ++received_packets_;
    return RTP_OK;
}

rtp_error_t socket::recv(uint8_t *buf, size_t len, int flags)
{
    return __recv(buf, len, flags, nullptr);
}

rtp_error_t socket::recv(uint8_t *buf, size_t len, int flags, int *bytes_read)
{
    return __recv(buf, len, flags, bytes_read);
}

rtp_error_t socket::__recvfrom(uint8_t *buf, size_t len, int flags, sockaddr_in *sender, int *bytes_read)
{
    rtp_error_t ret =
        receive_from(buf, len, flags, reinterpret_cast<sockaddr *>(sender), sizeof(sockaddr_in), bytes_read);
    // RTP_INTERRUPTED passes without a log line, since a polling reader meets it whenever the
    // queue is empty.
    if (ret == RTP_GENERIC_ERROR)
        LOG_ERROR_LIMITED("recvfrom failed: %s", std::strerror(errno));
    return ret;
}

rtp_error_t socket::__recvfrom_ip6(uint8_t *buf, size_t len, int flags, sockaddr_in6 *sender6, int *bytes_read)
{
    rtp_error_t ret =
        receive_from(buf, len, flags, reinterpret_cast<sockaddr *>(sender6), sizeof(sockaddr_in6), bytes_read);
    if (ret == RTP_GENERIC_ERROR)
        LOG_ERROR_LIMITED("recvfrom failed: %s", std::strerror(errno));
    return ret;
}

// `sender` may be null: the system is then given no address to fill. A failure leaves errno for the
// caller's log line.
rtp_error_t socket::receive_from(uint8_t *buf, size_t len, int flags, sockaddr *sender, socklen_t addr_len,
                                 int *bytes_read)
{
    // addr_len is this function's own copy, so the length that the kernel writes back is dropped;
    // callers rely on the structure size they passed in.
    ssize_t ret = ::recvfrom(socket_, buf, len, flags, sender, sender ? &addr_len : nullptr);
    if (ret == -1) {
        if (errno == EAGAIN) {
            set_bytes(bytes_read, 0);
            return RTP_INTERRUPTED;
        }
        set_bytes(bytes_read, -1);
        return RTP_GENERIC_ERROR;
    }

    set_bytes(bytes_read, static_cast<int>(ret));
    ++received_packets_;
    return RTP_OK;
}

// The family given to init decides which sender structure is filled; the other is ignored and
// keeps its contents. Either may be null when the caller does not need the address.
rtp_error_t socket::recvfrom(uint8_t *buf, size_t len, int flags, sockaddr_in *sender, sockaddr_in6 *sender6,
                             int *bytes_read)
{
    if (ipv6_)
        return __recvfrom_ip6(buf, len, flags, sender6, bytes_read);
    return __recvfrom(buf, len, flags, sender, bytes_read);
}

rtp_error_t socket::recvfrom(uint8_t *buf, size_t len, int flags, int *bytes_read)
{
    return recvfrom(buf, len, flags, nullptr, nullptr, bytes_read);
}

// On an IPv6 socket sender stays untouched, because the IPv6 form it would need is passed as null
// here.
rtp_error_t socket::recvfrom(uint8_t *buf, size_t len, int flags, sockaddr_in *sender)
{
    return recvfrom(buf, len, flags, sender, nullptr, nullptr);
}

rtp_error_t socket::recvfrom(uint8_t *buf, size_t len, int flags)
{
    return recvfrom(buf, len, flags, nullptr, nullptr, nullptr);
}

} // namespace quorix
