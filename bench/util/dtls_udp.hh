// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// DTLS endpoints over real UDP sockets on loopback, for the handshake benchmark and the OpenSSL
// interop check: a socket that is the endpoint's datagram sender, and a poll loop that hands it
// received records and runs its timers.

#include "datagram_sender.hh"
#include "dtls/endpoint.hh"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace quorix_bench {

// Runs DTLS handshakes across loopback UDP: a bound socket is the sender an endpoint writes its
// records to, and a loop on the calling thread polls the sockets, hands what arrives to the
// matching endpoint and fires due timers. A link owns its descriptor, while the pairs given to the
// loop just point at link and endpoint, so both must outlive the call. Check ok() after
// construction, since a failed bind leaves a link without a descriptor instead of throwing.
class udp_link : public quorix::datagram_sender {
public:
    // Bound to 127.0.0.1:port (0: any free port).
    explicit udp_link(uint16_t port = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(port);
        socklen_t len = sizeof(a);
        // For port 0 the kernel picks one, so getsockname reads the bound address back into a
        // before port_ is taken from it.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            close_fd();
            return;
        }
        port_ = ntohs(a.sin_port);
    }
    ~udp_link() override { close_fd(); }
    udp_link(const udp_link &) = delete;
    udp_link &operator=(const udp_link &) = delete;

    static sockaddr_in loopback(uint16_t port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    uint16_t port() const { return port_; }

    rtp_error_t sendto(sockaddr_in &addr, sockaddr_in6 &, uint8_t *buf, size_t len, int flags) override
    {
        // A datagram counts as sent when the kernel took its full length; a short count and -1
        // both become RTP_SEND_ERROR.
        return ::sendto(fd_, buf, len, flags, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) ==
                       static_cast<ssize_t>(len)
                   ? RTP_OK
                   : RTP_SEND_ERROR;
    }
    rtp_error_t sendto(uint32_t, sockaddr_in &, sockaddr_in6 &, quorix::buf_vec &, int) override
    {
        return RTP_NOT_SUPPORTED;
    }
    rtp_error_t sendto(uint32_t, sockaddr_in &, sockaddr_in6 &, quorix::pkt_vec &, int, int *,
                       quorix::send_coalescing) override
    {
        return RTP_NOT_SUPPORTED;
    }
    std::string destination_text(const sockaddr_in &, const sockaddr_in6 &) const override { return "udp"; }

private:
    void close_fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    uint16_t port_ = 0;
};

struct dtls_over_udp {
    udp_link *link;
    quorix::dtls_endpoint *endpoint;
};

// Until no endpoint is handshaking, or the watchdog ran out (false).
inline bool run_handshakes(const std::vector<dtls_over_udp> &sides, std::chrono::milliseconds watchdog)
{
    using clock = quorix::dtls_endpoint::clock;
    const auto give_up = clock::now() + watchdog;
    auto handshaking = [&] {
        return std::any_of(sides.begin(), sides.end(), [](const dtls_over_udp &s) {
            return s.endpoint->state() == quorix::dtls_state::handshaking;
        });
    };
    std::vector<pollfd> fds;
    for (const dtls_over_udp &s : sides)
        fds.push_back({s.link->fd(), POLLIN, 0});
    uint8_t buf[2048];
    while (handshaking()) {
        auto now = clock::now();
        if (now >= give_up)
            return false;
        auto due = give_up;
        for (const dtls_over_udp &s : sides)
            due = std::min(due, s.endpoint->next_timer(now));
        // The cast drops fractions, so a timer 0.4 ms away gives a poll of 0 and another turn of
        // the loop. An overdue timer is raised to 0, because a negative timeout would block
        // without end.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
        (void)::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait)));
        // poll may have slept up to a deadline; with the old time, the timer it waited for would
        // not look due.
        now = clock::now();
        for (size_t i = 0; i < sides.size(); ++i) {
            // One datagram per side and turn; what stays queued makes the next poll return at
            // once.
            if (fds[i].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                const ssize_t n = ::recvfrom(fds[i].fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &len);
                if (n > 0)
                    (void)sides[i].endpoint->receive(buf, static_cast<size_t>(n), reinterpret_cast<sockaddr *>(&from),
                                                     now);
            }
            if (sides[i].endpoint->next_timer(now) <= now)
                (void)sides[i].endpoint->on_timer(now);
        }
    }
    // Says that no side is still handshaking, not that the handshakes succeeded: the caller reads
    // state() for that.
    return true;
}

} // namespace quorix_bench
