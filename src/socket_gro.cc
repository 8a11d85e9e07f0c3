// SPDX-License-Identifier: BSD-2-Clause
// The receive side's coalescing switch of a socket.

#include "socket.hh"

#include "debug.hh"

#include <netinet/in.h>
#include <netinet/udp.h>

namespace quorix {

bool socket::request_udp_gro()
{
    std::lock_guard<std::mutex> lock(conf_mutex_);
    if (gro_off_ || gro_refused_)
        return false;
    if (gro_on_)
        return true;
    int one = 1;
    if (::setsockopt(socket_, SOL_UDP, UDP_GRO, &one, sizeof(one)) < 0) {
        // Older kernels and other socket types: datagrams simply arrive one by one.
        LOG_DEBUG("UDP GRO is not available on this socket, datagrams are read one by one");
        gro_refused_ = true;
        return false;
    }
    gro_on_ = true;
    return true;
}

void socket::disable_udp_gro()
{
    std::lock_guard<std::mutex> lock(conf_mutex_);
    gro_off_ = true;
    if (!gro_on_)
        return;
    int zero = 0;
    (void)::setsockopt(socket_, SOL_UDP, UDP_GRO, &zero, sizeof(zero));
    // Reads already queued coalesced now come without their segment size and are dropped as too
    // long; turning it off is meant for before the peer sends.
    gro_on_ = false;
}

} // namespace quorix
