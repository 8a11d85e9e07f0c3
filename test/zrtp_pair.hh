// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Two ZRTP engines on loopback, each with its own socket and a receiver thread that hands the
// datagrams and their senders' addresses to its engine, through a link that can drop or rewrite
// chosen messages. Each endpoint counts the datagrams its engine refused.

#include "crypto.hh"
#include "crypto_required.hh"
#include "socket.hh"
#include "zrtp.hh"
#include "zrtp/defines.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorix_test {

inline uint64_t zrtp_type_of(const uint8_t *p, size_t size)
{
    return size >= 24 ? quorix::zrtp_msg::read_u64_le(p + 16) : 0;
}

// Recomputes the CRC of a rewritten packet, so the change reaches the parsers.
inline void zrtp_fix_crc(std::vector<uint8_t> &packet)
{
    size_t n = packet.size() - 4;
    quorix::zrtp_msg::write_u32_le(packet.data() + n, quorix::crypto::crc32::calculate_crc32(packet.data(), n));
}

// What a link does with one datagram before the receiving engine sees it: false drops it.
typedef std::function<bool(std::vector<uint8_t> &packet)> zrtp_link_fn;

class zrtp_endpoint {
public:
    zrtp_endpoint(std::shared_ptr<quorix::zrtp> engine, uint32_t ssrc) : engine_(std::move(engine)), ssrc_(ssrc)
    {
        socket_ = std::make_shared<quorix::socket>(0);
        socket_->init(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socket_->bind(any);
        socklen_t len = sizeof(local_);
        ::getsockname(socket_->get_raw_socket(), reinterpret_cast<sockaddr *>(&local_), &len);
    }
    ~zrtp_endpoint() { stop(); }

    void start_receiving(zrtp_link_fn link)
    {
        link_ = std::move(link);
        receiver_ = std::thread([this] { receive_loop(); });
    }
    void stop()
    {
        stop_ = true;
        if (receiver_.joinable())
            receiver_.join();
    }

    std::future<rtp_error_t> run(const zrtp_endpoint &peer, bool perform_dh)
    {
        peer_ = peer.local_;
        return std::async(std::launch::async, [this, perform_dh] {
            sockaddr_in6 none{};
            return engine_->init(ssrc_, socket_, peer_, none, perform_dh, false);
        });
    }

    quorix::zrtp &engine() { return *engine_; }
    int refused() const { return refused_.load(); }
    std::shared_ptr<quorix::socket> sock() { return socket_; }
    sockaddr_in address() const { return local_; }

private:
    void receive_loop()
    {
        uint8_t buf[2048];
        while (!stop_) {
            pollfd p{socket_->get_raw_socket(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t from_len = sizeof(from);
            ssize_t n = ::recvfrom(socket_->get_raw_socket(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from),
                                   &from_len);
            if (n <= 0)
                continue;
            std::vector<uint8_t> packet(buf, buf + n);
            if (link_ && !link_(packet))
                continue;
            rtp_error_t ret =
                engine_->receive(socket_.get(), reinterpret_cast<sockaddr *>(&from), packet.data(), packet.size());
            if (ret != RTP_OK && ret != RTP_PKT_NOT_HANDLED)
                ++refused_;
        }
    }

    std::shared_ptr<quorix::zrtp> engine_;
    uint32_t ssrc_;
    std::shared_ptr<quorix::socket> socket_;
    sockaddr_in local_{};
    sockaddr_in peer_{};
    zrtp_link_fn link_;
    std::atomic<bool> stop_{false};
    std::atomic<int> refused_{0};
    std::thread receiver_;
};

struct srtp_material {
    uint8_t our_key[16], their_key[16], our_salt[14], their_salt[14];
};

inline rtp_error_t fetch_keys(quorix::zrtp &engine, srtp_material &m)
{
    return engine.get_srtp_keys(m.our_key, 128, m.their_key, 128, m.our_salt, 112, m.their_salt, 112);
}

// Each side's own key is the other's peer key, and likewise for the salts.
inline bool keys_mirror(const srtp_material &a, const srtp_material &b)
{
    return std::memcmp(a.our_key, b.their_key, 16) == 0 && std::memcmp(a.their_key, b.our_key, 16) == 0 &&
           std::memcmp(a.our_salt, b.their_salt, 14) == 0 && std::memcmp(a.their_salt, b.our_salt, 14) == 0 &&
           std::memcmp(a.our_key, a.their_key, 16) != 0;
}

} // namespace quorix_test
