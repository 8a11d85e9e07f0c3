// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Shared by the RTCP tests: a view into an rtcp instance's private state, a plain loopback UDP endpoint
// that sees exactly what an instance sends, and small wire helpers.

#include "rtcp.hh"
#include "rtp.hh"

#include <gtest/gtest.h>

#include <quorix/frame.hh>
#include <quorix/rtcp.hh>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorix {

// Plain reads of the implementation's state; its members are open to the library and its tests.
class rtcp_test_access {
public:
    static size_t members(rtcp_impl &r) { return r.members_; }

    // Copy of a participant's state; probation is UINT32_MAX when the SSRC is not in the table.
    static rtcp_participant participant(rtcp_impl &r, uint32_t ssrc)
    {
        std::lock_guard<std::mutex> lock(r.participants_mutex_);
        rtcp_participant copy;
        auto it = r.participants_.find(ssrc);
        if (it == r.participants_.end()) {
            copy.probation = UINT32_MAX;
            return copy;
        }
        copy.stats = it->second->stats;
        copy.probation = it->second->probation;
        copy.role = it->second->role;
        return copy;
    }

    static std::map<uint32_t, uint32_t> silence(rtcp_impl &r)
    {
        std::lock_guard<std::mutex> lock(r.participants_mutex_);
        return r.ms_since_last_rep_;
    }

    static void set_destination(rtcp_impl &r, uint16_t port)
    {
        std::memset(&r.socket_address_, 0, sizeof(r.socket_address_));
        r.socket_address_.sin_family = AF_INET;
        r.socket_address_.sin_port = htons(port);
        r.socket_address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }

    static double interval(rtcp_impl &r, int members, int senders, double bw, bool we_sent, double avg, bool red_min,
                           bool randomisation)
    {
        return r.rtcp_interval(members, senders, bw, we_sent, avg, red_min, randomisation);
    }

    static void timeout_step(rtcp_impl &r, uint32_t elapsed_ms) { r.remove_timed_out_sources(elapsed_ms); }
    static uint32_t reduced_minimum(rtcp_impl &r) { return r.reduced_minimum_; }
    static double rtcp_bandwidth(rtcp_impl &r) { return r.rtcp_bandwidth_; }
    static uint64_t avg_rtcp_size(rtcp_impl &r) { return r.avg_rtcp_size_; }
    static uint64_t avg_rtcp_size(rtcp &r) { return avg_rtcp_size(rtcp_impl_of(r)); }
    static RTCP_ROLE our_role(rtcp_impl &r) { return r.our_role_; }
    static sender_statistics our_stats(rtcp_impl &r) { return r.our_stats; }

    // As after start(), without the timer thread or sockets of its own, so a test decides when
    // reports go out.
    static uint32_t early_spacing_ms(rtcp_impl &r)
    {
        return rtcp_stats::early_feedback_spacing_ms(r.members_, r.rtcp_bandwidth_,
                                                     static_cast<double>(r.avg_rtcp_size_.load()));
    }

    static void mark_running(rtcp_impl &r)
    {
        r.active_ = true;
        r.started_ = true;
    }
};

namespace rtcp_test {

// A plain UDP socket on 127.0.0.1:port, independent of the library.
class udp_peer {
public:
    explicit udp_peer(uint16_t port) : port_(port)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr = loopback(port);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    }
    ~udp_peer() { ::close(fd_); }

    bool bound() const { return bound_; }

    static sockaddr_in loopback(uint16_t port)
    {
        sockaddr_in addr;
        std::memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }

    // Loopback delivery is complete when sendto returns, so a non-blocking read sees everything sent.
    std::vector<std::vector<uint8_t>> drain()
    {
        std::vector<std::vector<uint8_t>> out;
        uint8_t buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
            if (n < 0)
                break;
            out.emplace_back(buf, buf + n);
        }
        return out;
    }

    void send_to(uint16_t port, const std::vector<uint8_t> &bytes)
    {
        sockaddr_in addr = loopback(port);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    }

private:
    int fd_;
    uint16_t port_;
    bool bound_;
};

typedef std::vector<uint8_t> bytes;

inline bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The common header of a received packet, built independently of the library's writers.
inline bytes header(uint8_t count, uint8_t type, size_t total_size)
{
    uint16_t words = static_cast<uint16_t>(total_size / 4 - 1);
    return {static_cast<uint8_t>(0x80 | count), type, static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words)};
}

inline rtp_error_t deliver(rtcp_impl &r, bytes datagram)
{
    return r.handle_incoming_packet(nullptr, 0, datagram.data(), datagram.size(), nullptr);
}

// Runs fn with standard error captured and returns what it logged.
inline std::string captured(std::function<void()> fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

inline void put32(std::vector<uint8_t> &v, uint32_t x)
{
    v.push_back(static_cast<uint8_t>(x >> 24));
    v.push_back(static_cast<uint8_t>(x >> 16));
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}

inline uint32_t get32(const std::vector<uint8_t> &v, size_t off)
{
    return (static_cast<uint32_t>(v[off]) << 24) | (static_cast<uint32_t>(v[off + 1]) << 16) |
           (static_cast<uint32_t>(v[off + 2]) << 8) | v[off + 3];
}

// A received RTP packet as the RTP handler would have parsed it.
inline frame::rtp_frame rtp_packet(uint32_t ssrc, uint16_t seq, uint32_t ts, size_t payload_len = 100)
{
    frame::rtp_frame f;
    f.header.version = 2;
    f.header.ssrc = ssrc;
    f.header.seq = seq;
    f.header.timestamp = ts;
    f.payload_len = payload_len;
    return f;
}

inline rtp_error_t feed(rtcp_impl &r, frame::rtp_frame f)
{
    frame::rtp_frame *p = &f;
    return rtcp_impl::recv_packet_handler_common(&r, RCE_RTCP, nullptr, 0, &p);
}

// Waits (bounded) until pred holds; the bound only keeps a broken test from hanging.
template <typename Pred> bool wait_until(std::mutex &m, std::condition_variable &cv, Pred pred, int seconds = 10)
{
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(seconds), pred);
}

inline std::shared_ptr<rtcp_impl> make_rtcp(uint32_t own_ssrc, uint32_t remote_ssrc, const std::string &cname,
                                            int flags = RCE_RTCP, rtp_format_t fmt = RTP_FORMAT_GENERIC)
{
    auto ssrc = std::make_shared<std::atomic<uint32_t>>(own_ssrc);
    auto remote = std::make_shared<std::atomic<uint32_t>>(remote_ssrc);
    auto state = std::make_shared<rtp>(fmt, ssrc, false);
    return std::make_shared<rtcp_impl>(state, ssrc, remote, cname, nullptr, nullptr, flags);
}

} // namespace rtcp_test
} // namespace quorix
