// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// A flood of small RTP datagrams (each one a whole generic frame) at a steady rate toward a set of
// loopback ports, from a thread of its own until stopped: the traffic that streams are set up and
// torn down under.

#include "loopback.hh"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace loopback {

class sprayer {
public:
    // per_second datagrams in all, spread over the ports in turn.
    sprayer(std::vector<uint16_t> ports, unsigned per_second) : ports_(std::move(ports)), per_second_(per_second)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~sprayer() { stop(); }
    sprayer(const sprayer &) = delete;
    sprayer &operator=(const sprayer &) = delete;

    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    uint64_t sent() const { return sent_; }

private:
    void run()
    {
        using clock = std::chrono::steady_clock;
        udp out;
        std::vector<uint8_t> payload(100, 0x5a);
        const auto start = clock::now();
        uint16_t seq = 0;
        // Sent in millisecond steps, each catching up with the rate: sleeps are coarser than a
        // datagram's interval.
        for (uint64_t step = 1; !stop_; ++step) {
            uint64_t due = per_second_ * step / 1000;
            for (; sent_ < due && !stop_; ++seq) {
                uint16_t port = ports_[sent_ % ports_.size()];
                (void)out.send_to("127.0.0.1", port, rtp_packet(0x1234, seq, seq * 90u, payload, true));
                ++sent_;
            }
            std::this_thread::sleep_until(start + std::chrono::milliseconds(step));
        }
    }

    std::vector<uint16_t> ports_;
    uint64_t per_second_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

} // namespace loopback
