// SPDX-License-Identifier: BSD-2-Clause
#include "holepuncher.hh"

#include "debug.hh"
#include "thread_name.hh"

#include <memory>
#include <quorix/clock.hh>

#include <chrono>
#include <cstring>

namespace quorix {

// Runs a thread that sends one byte to the remote address whenever the stream has been quiet for
// too long. notify moves the time of the last datagram forward, and the thread compares it with
// the clock at each check. Call set_remote_address before start, since the thread reads the
// addresses without a lock.
holepuncher::holepuncher(std::shared_ptr<socket> socket)
    : socket_(std::move(socket)), last_dgram_sent_(0), active_(false)
{
    std::memset(&remote_sockaddr_, 0, sizeof(remote_sockaddr_));
    std::memset(&remote_sockaddr_ip6_, 0, sizeof(remote_sockaddr_ip6_));
}

holepuncher::~holepuncher()
{
    stop();
}

rtp_error_t holepuncher::set_remote_address(sockaddr_in &addr, sockaddr_in6 &addr6)
{
    remote_sockaddr_ = addr;
    remote_sockaddr_ip6_ = addr6;
    return RTP_OK;
}

rtp_error_t holepuncher::start()
{
    if (runner_)
        return RTP_OK;
    active_ = true;
    runner_ = std::make_unique<std::thread>(&holepuncher::keepalive, this);
    return RTP_OK;
}

rtp_error_t holepuncher::stop()
{
    {
        // Cleared under the mutex so that the thread cannot test active_, miss the notification
        // and then sleep out its interval.
        std::lock_guard<std::mutex> lock(wait_mtx_);
        active_ = false;
    }
    wait_cv_.notify_all();
    if (runner_ && runner_->joinable())
        runner_->join();
    // With runner_ empty, start can launch a new thread and a repeated stop has nothing to join.
    runner_.reset();
    return RTP_OK;
}

rtp_error_t holepuncher::notify()
{
    last_dgram_sent_ = clock::ntp::now();
    return RTP_OK;
}

bool holepuncher::keepalive_due(uint64_t last_dgram_ntp, uint64_t now_ntp)
{
    return clock::ntp::diff(last_dgram_ntp, now_ntp) >= HOLEPUNCH_IDLE_MS;
}

void holepuncher::keepalive()
{
    name_this_thread("qx-keepalive");
    LOG_DEBUG("Starting holepuncher");

    while (active_) {
        if (!keepalive_due(last_dgram_sent_, clock::ntp::now())) {
            std::unique_lock<std::mutex> lock(wait_mtx_);
            wait_cv_.wait_for(lock, std::chrono::milliseconds(HOLEPUNCH_CHECK_INTERVAL_MS),
                              [this] { return !active_; });
            continue;
        }

        LOG_DEBUG("Sending keep-alive");
        uint8_t payload = HOLEPUNCH_KEEPALIVE_BYTE;
        (void)socket_->sendto(remote_sockaddr_, remote_sockaddr_ip6_, &payload, 1, 0);
        // The keep-alive counts as traffic itself, otherwise the next pass would send again at
        // once.
        last_dgram_sent_ = clock::ntp::now();
    }

    LOG_DEBUG("Stopping holepuncher");
}

} // namespace quorix
