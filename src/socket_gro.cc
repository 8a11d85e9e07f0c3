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
    gro_requested_ = true;
    apply_udp_gro();
    return gro_on_;
}

void socket::set_udp_gro(const std::shared_ptr<std::atomic<uint32_t>> &stream, bool on)
{
    std::lock_guard<std::mutex> lock(conf_mutex_);
    if (on)
        gro_opt_outs_.erase(stream);
    else
        gro_opt_outs_.insert(stream);
    apply_udp_gro();
}

bool socket::udp_gro_wanted(const std::shared_ptr<std::atomic<uint32_t>> &stream)
{
    std::lock_guard<std::mutex> lock(conf_mutex_);
    return gro_opt_outs_.count(stream) == 0;
}

void socket::refuse_udp_gro()
{
    std::lock_guard<std::mutex> lock(conf_mutex_);
    gro_refused_ = true;
    apply_udp_gro();
}

// Turning it off takes effect for what arrives from then on: reads already queued coalesced come
// without their segment size and are dropped as too long, so it is best done before the peer sends.
void socket::apply_udp_gro()
{
    bool want = gro_requested_ && !gro_refused_ && gro_opt_outs_.empty();
    if (want == gro_on_)
        return;
    int value = want ? 1 : 0;
    if (::setsockopt(socket_, SOL_UDP, UDP_GRO, &value, sizeof(value)) < 0) {
        if (want) {
            // Older kernels and other socket types: datagrams simply arrive one by one.
            LOG_DEBUG("UDP GRO is not available on this socket, datagrams are read one by one");
            gro_refused_ = true;
        }
        return;
    }
    gro_on_ = want;
}

} // namespace quorix
