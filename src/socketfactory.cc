// SPDX-License-Identifier: BSD-2-Clause
#include "socketfactory.hh"

#include "debug.hh"
#include "reception_flow.hh"

#include "rtcp_reader.hh"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace quorix {

namespace {

// Creates UDP sockets for media streams and keeps the tables that let later streams on the same
// local port find the same socket. A request goes through get_socket_ptr, which returns the socket
// recorded for the port or makes, binds and records a new one, adding a reception flow for RTP or
// a reader for RTCP. Public methods that touch these tables take conf_mutex_, which is not
// recursive, so code already holding it must call the _locked variants. clear_port undoes the
// records once a port is finished with.
rtp_error_t bind_to(socket &soc, sockaddr_in &addr)
{
    return soc.bind(addr);
}

// The address type picks the overload at compile time, so bind_if_free stays one template although
// the socket names its two binds differently.
rtp_error_t bind_to(socket &soc, sockaddr_in6 &addr)
{
    return soc.bind_ip6(addr);
}

// A multicast address is bound even on a used port (every receiver of the group binds it), a
// unicast one only on a free port; `bound` tells whether a bind was tried.
template <class Address>
rtp_error_t bind_if_free(socket &soc, Address &addr, bool port_used, const std::string &text, bool &bound)
{
    if (socket::is_multicast(addr))
        quorix_debug(QUORIX_LEVEL_INFO, "bind_socket", "The used address %s is a multicast address", text.c_str());
    else if (port_used)
        return RTP_OK;
    // Set before the attempt, so the caller can tell a skipped bind (RTP_OK, false) from one that
    // ran, whether it succeeded or failed.
    bound = true;
    return bind_to(soc, addr);
}

} // namespace

socketfactory::socketfactory(int rce_flags) : rce_flags_(rce_flags) {}

socketfactory::~socketfactory() {}

std::shared_ptr<socket> socketfactory::create_new_socket(int type, uint16_t port, const local_endpoint &local,
                                                         int stream_flags)
{
    std::lock_guard<std::mutex> lock(conf_mutex_);
    return create_new_socket_locked(type, port, local, stream_flags);
}

std::shared_ptr<socket> socketfactory::create_new_socket_locked(int type, uint16_t port, const local_endpoint &local,
                                                                int stream_flags)
{
    // A socket that fails to initialise is returned as null before any table has seen it, so there
    // is nothing to undo.
    auto soc = std::make_shared<socket>(rce_flags_);
    if (soc->init(local.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0) != RTP_OK)
        return nullptr;

    if (stream_flags & RCE_SYSTEM_CALL_CLUSTERING)
        soc->enable_flags(RCE_SYSTEM_CALL_CLUSTERING);

    // Recorded even if the bind below fails: the socket is still returned and stays here until
    // clear_port, but a later get_socket_ptr for that port makes another one.
    used_sockets_.push_back(soc);

    // A failed bind is reported by the socket; the port is then not recorded as used.
    if (port != 0) {
        if (local.address.empty())
            (void)bind_anyip_locked(soc, port);
        else
            (void)bind_socket_locked(soc, port, local.address);
    }

    // The flow is stored with its socket because get_reception_flow_ptr looks it up that way. The
    // RTCP reader is tied to the port number instead.
    if (type == SOCKET_TYPE_RTP)
        reception_flows_.emplace(std::make_shared<reception_flow>(local.ipv6), soc);
    else if (type == SOCKET_TYPE_RTCP)
        (void)install_rtcp_reader_locked(port);

    return soc;
}

rtp_error_t socketfactory::bind_socket(std::shared_ptr<socket> soc, uint16_t port, const std::string &local_address)
{
    std::lock_guard<std::mutex> lock(conf_mutex_);
    return bind_socket_locked(std::move(soc), port, local_address);
}

// The lines name bind_socket: this is its body, split out for callers already holding the lock.
rtp_error_t socketfactory::bind_socket_locked(std::shared_ptr<socket> soc, uint16_t port,
                                              const std::string &local_address)
{
    if (!soc)
        return RTP_INVALID_VALUE;

    // Looked up before binding, as it decides whether a unicast address is bound at all.
    const bool port_used = used_ports_.find(port) != used_ports_.end();
    bool bound = false;
    rtp_error_t ret;
    if (soc->is_ipv6()) {
        sockaddr_in6 addr = socket::create_ip6_sockaddr(local_address, port);
        ret = bind_if_free(*soc, addr, port_used, local_address, bound);
    } else {
        sockaddr_in addr = socket::create_sockaddr(AF_INET, local_address, port);
        ret = bind_if_free(*soc, addr, port_used, local_address, bound);
    }
    // The port already has a socket in this factory: soc stays unbound, the table is unchanged,
    // and the caller sees success.
    if (!bound)
        return RTP_OK;

    if (ret != RTP_OK)
        return ret;
    // emplace keeps an existing entry. If two sockets bind the same multicast group on port 5004,
    // both binds run but the port goes on naming the first socket, which is the one get_socket_ptr
    // hands out.
    used_ports_.emplace(port, soc);
    return RTP_OK;
}

rtp_error_t socketfactory::bind_socket_anyip(std::shared_ptr<socket> soc, uint16_t port)
{
    std::lock_guard<std::mutex> lock(conf_mutex_);
    return bind_anyip_locked(std::move(soc), port);
}

rtp_error_t socketfactory::bind_anyip_locked(std::shared_ptr<socket> soc, uint16_t port)
{
    if (!soc)
        return RTP_INVALID_VALUE;
    // Unlike bind_socket_locked there is no multicast exception: the wildcard address is bound
    // only on a port not yet recorded, and otherwise the call succeeds without touching soc.
    if (used_ports_.find(port) != used_ports_.end())
        return RTP_OK;

    rtp_error_t ret;
    if (soc->is_ipv6()) {
        sockaddr_in6 addr = socket::create_ip6_sockaddr_any(port);
        ret = soc->bind_ip6(addr);
    } else {
        ret = soc->bind(AF_INET, INADDR_ANY, port);
    }
    if (ret == RTP_OK)
        used_ports_.emplace(port, soc);
    return ret;
}

// Lookup and creation happen under one lock, so two streams asking for port 5004 at the same
// moment get one socket: the second finds what the first recorded. The type and the local address
// matter only when a new socket is made.
std::shared_ptr<socket> socketfactory::get_socket_ptr(int type, uint16_t port, const local_endpoint &local,
                                                      int stream_flags)
{
    std::lock_guard<std::mutex> lock(conf_mutex_);
    auto it = used_ports_.find(port);
    if (it != used_ports_.end()) {
        // A port has one entry whatever the address family, so an IPv6 stream cannot join a port
        // held by an IPv4 socket.
        if (it->second->is_ipv6() != local.ipv6) {
            LOG_ERROR("Port %u is in use by an %s socket", port, it->second->is_ipv6() ? "IPv6" : "IPv4");
            return nullptr;
        }
        // Batching is only ever switched on here; a later stream without the flag leaves it on for
        // those sharing the socket.
        if (stream_flags & RCE_SYSTEM_CALL_CLUSTERING)
            it->second->enable_flags(RCE_SYSTEM_CALL_CLUSTERING);
        return it->second;
    }
    return create_new_socket_locked(type, port, local, stream_flags);
}

std::shared_ptr<reception_flow> socketfactory::get_reception_flow_ptr(const std::shared_ptr<socket> &socket)
{
    std::lock_guard<std::mutex> lock(conf_mutex_);
    // The map is keyed by flow, so finding one by its socket takes a scan. A socket made for RTCP,
    // or one already cleared, has no entry and gives null.
    for (auto &entry : reception_flows_) {
        if (entry.second == socket)
            return entry.first;
    }
    return nullptr;
}

std::shared_ptr<reception_threads> socketfactory::get_shared_reception_threads()
{
    std::lock_guard<std::mutex> lock(conf_mutex_);
    // clear_port leaves these threads alone, so they survive the last port being cleared and serve
    // the next one.
    if (!shared_threads_)
        shared_threads_ = std::make_shared<reception_threads>(true);
    return shared_threads_;
}

std::shared_ptr<rtcp_reader> socketfactory::install_rtcp_reader(uint16_t port)
{
    std::lock_guard<std::mutex> lock(conf_mutex_);
    return install_rtcp_reader_locked(port);
}

std::shared_ptr<rtcp_reader> socketfactory::install_rtcp_reader_locked(uint16_t port)
{
    // Each call makes a new reader, even for a port that has one. The map is ordered by reader
    // pointer, so with several on a port get_rtcp_reader returns the first in that order, not the
    // oldest.
    auto reader = std::make_shared<rtcp_reader>();
    rtcp_readers_to_ports_.emplace(reader, port);
    return reader;
}

std::shared_ptr<rtcp_reader> socketfactory::get_rtcp_reader(uint16_t port)
{
    std::lock_guard<std::mutex> lock(conf_mutex_);
    for (auto &entry : rtcp_readers_to_ports_) {
        if (entry.second == port)
            return entry.first;
    }
    return nullptr;
}

// Call this when no stream needs the port any more: the next get_socket_ptr for it makes a fresh
// socket. Only the factory's references are dropped, so a socket, flow or reader still held
// elsewhere lives on.
bool socketfactory::clear_port(uint16_t port, const std::shared_ptr<socket> &socket)
{
    std::lock_guard<std::mutex> lock(conf_mutex_);

    // The entry goes by port number alone, whichever socket it names.
    if (port != 0)
        used_ports_.erase(port);

    for (auto it = rtcp_readers_to_ports_.begin(); it != rtcp_readers_to_ports_.end(); ++it) {
        if (it->second == port) {
            rtcp_readers_to_ports_.erase(it);
            break;
        }
    }

    used_sockets_.erase(std::remove(used_sockets_.begin(), used_sockets_.end(), socket), used_sockets_.end());

    // Creation adds one flow for each new RTP socket, so the search can stop at the first match.
    for (auto it = reception_flows_.begin(); it != reception_flows_.end(); ++it) {
        if (it->second == socket) {
            reception_flows_.erase(it);
            break;
        }
    }
    return true;
}

bool socketfactory::is_port_in_use(uint16_t port)
{
    std::lock_guard<std::mutex> lock(conf_mutex_);
    return used_ports_.find(port) != used_ports_.end();
}

} // namespace quorix
