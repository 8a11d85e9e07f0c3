// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// NAT keep-alive: after 2 s without outgoing media, sends the one-byte datagram 0xC0 so that
// translators and firewalls keep the stream's port mapping open.

#include "socket.hh"

#include <quorix/util.hh>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace quorix {

constexpr uint8_t HOLEPUNCH_KEEPALIVE_BYTE = 0xC0;
constexpr uint64_t HOLEPUNCH_IDLE_MS = 2000;
constexpr int HOLEPUNCH_CHECK_INTERVAL_MS = 500;

class holepuncher {
public:
    explicit holepuncher(std::shared_ptr<socket> socket);
    ~holepuncher();

    holepuncher(const holepuncher &) = delete;
    holepuncher &operator=(const holepuncher &) = delete;

    rtp_error_t set_remote_address(sockaddr_in &addr, sockaddr_in6 &addr6);
    rtp_error_t start();
    rtp_error_t stop();
    // Records that the stream just sent media, so no keep-alive goes out while media flows.
    rtp_error_t notify();

    uint64_t get_last_dgram_sent() const { return last_dgram_sent_; }

    // True when a keep-alive is due: the last datagram left HOLEPUNCH_IDLE_MS or more ago.
    static bool keepalive_due(uint64_t last_dgram_ntp, uint64_t now_ntp);

private:
    void keepalive();

    std::shared_ptr<socket> socket_;
    std::atomic<uint64_t> last_dgram_sent_;
    sockaddr_in remote_sockaddr_;
    sockaddr_in6 remote_sockaddr_ip6_;
    std::atomic<bool> active_;
    std::unique_ptr<std::thread> runner_;
    // The thread waits on this between checks, so stop wakes it at once.
    std::mutex wait_mtx_;
    std::condition_variable wait_cv_;
};

} // namespace quorix
