// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Helpers for the public-interface tests: raw loopback sockets to probe ports and to play a peer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace loopback {

// A UDP socket that is closed when it goes out of scope.
class udp {
public:
    explicit udp(int family = AF_INET) : family_(family), fd_(::socket(family, SOCK_DGRAM, 0)) {}
    ~udp()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    udp(const udp &) = delete;
    udp &operator=(const udp &) = delete;

    // Binds the wildcard address; false when the port is taken.
    bool bind_any(uint16_t port)
    {
        if (family_ == AF_INET6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            a.sin6_port = htons(port);
            return ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        return ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    }

    bool send_to(const std::string &host, uint16_t port, const std::vector<uint8_t> &data)
    {
        if (family_ == AF_INET6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
            return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)) ==
                   static_cast<ssize_t>(data.size());
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)) ==
               static_cast<ssize_t>(data.size());
    }

    // One datagram, or empty when none arrives within timeout_ms.
    std::vector<uint8_t> receive(int timeout_ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return {};
        std::vector<uint8_t> buf(65536);
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }

    int fd() const { return fd_; }

private:
    int family_;
    int fd_;
};

// True when nothing on this host holds the UDP port (IPv4 wildcard).
inline bool port_free(uint16_t port)
{
    udp probe;
    return probe.bind_any(port);
}

// A minimal RTP datagram: version 2, the given payload type, sequence, timestamp and SSRC.
inline std::vector<uint8_t> rtp_packet(uint32_t ssrc, uint16_t seq, uint32_t ts, const std::vector<uint8_t> &payload,
                                       bool marker = false, uint8_t pt = 0)
{
    std::vector<uint8_t> p(12 + payload.size());
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (pt & 0x7f));
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
        p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    }
    std::copy(payload.begin(), payload.end(), p.begin() + 12);
    return p;
}

inline uint32_t be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

} // namespace loopback
