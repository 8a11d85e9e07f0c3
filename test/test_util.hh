// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Loopback helpers shared by the network tests: bound UDP sockets and datagram capture.

#include "socket.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace quorix_test {

inline sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A library socket bound to 127.0.0.1:port (port 0: unbound).
inline std::shared_ptr<quorix::socket> make_socket(uint16_t port, int flags = 0)
{
    auto s = std::make_shared<quorix::socket>(flags);
    if (s->init(AF_INET, SOCK_DGRAM, 0) != RTP_OK)
        return nullptr;
    if (port) {
        sockaddr_in a = loopback(port);
        if (s->bind(a) != RTP_OK)
            return nullptr;
    }
    return s;
}

// A plain receiving socket with a large buffer, so bursts of test packets are not lost.
class capture {
public:
    explicit capture(uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        int size = 8 * 1024 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        sockaddr_in a = loopback(port);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    }
    ~capture() { ::close(fd_); }
    bool ok() const { return ok_; }

    // One datagram, or an empty vector after timeout_ms without one.
    std::vector<uint8_t> next(int timeout_ms = 2000)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return {};
        std::vector<uint8_t> buf(70000);
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }

    std::vector<std::vector<uint8_t>> all(size_t count, int timeout_ms = 2000)
    {
        std::vector<std::vector<uint8_t>> out;
        while (out.size() < count) {
            auto d = next(timeout_ms);
            if (d.empty())
                break;
            out.push_back(std::move(d));
        }
        return out;
    }

    // Sends raw bytes to a port on the loopback address.
    bool send_to(uint16_t port, const uint8_t *data, size_t len)
    {
        sockaddr_in a = loopback(port);
        return ::sendto(fd_, data, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == static_cast<ssize_t>(len);
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

inline uint16_t rd16(const std::vector<uint8_t> &d, size_t off)
{
    return static_cast<uint16_t>((d[off] << 8) | d[off + 1]);
}

inline uint32_t rd32(const std::vector<uint8_t> &d, size_t off)
{
    return (static_cast<uint32_t>(d[off]) << 24) | (static_cast<uint32_t>(d[off + 1]) << 16) |
           (static_cast<uint32_t>(d[off + 2]) << 8) | d[off + 3];
}

// Frame data whose bytes depend on their position, so misplaced fragments show.
inline std::vector<uint8_t> pattern(size_t len, uint8_t seed = 0)
{
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; ++i)
        v[i] = static_cast<uint8_t>((i * 131 + (i >> 8) * 7 + seed) & 0xff);
    return v;
}

} // namespace quorix_test
