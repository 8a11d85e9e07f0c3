// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Reads the RTCP socket shared by the streams whose RTCP uses one local port and hands each datagram
// to the RTCP instance of the stream it belongs to, chosen by the SSRC of its first packet.

#include <quorix/util.hh>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace quorix {

class rtcp;
class socket;

class rtcp_reader {
public:
    rtcp_reader();
    ~rtcp_reader();

    rtcp_reader(const rtcp_reader &) = delete;
    rtcp_reader &operator=(const rtcp_reader &) = delete;

    // Before start(): the thread reads the socket it finds when it starts.
    rtp_error_t set_socket(std::shared_ptr<socket> socket);

    // Keyed by the stream's remote-SSRC cell itself, so a changed remote SSRC routes without notice.
    rtp_error_t map_ssrc_to_rtcp(const std::shared_ptr<std::atomic<uint32_t>> &ssrc, std::shared_ptr<rtcp> rtcp);

    // 0 while other instances remain; 1 when this was the last one (the reader has then stopped).
    int clear_rtcp_from_reader(const std::shared_ptr<std::atomic<uint32_t>> &remote_ssrc);

    rtp_error_t start();
    rtp_error_t stop();

private:
    void rtcp_report_reader(std::shared_ptr<socket> socket);

    std::atomic<bool> active_;
    std::shared_ptr<socket> socket_;
    std::map<std::shared_ptr<std::atomic<uint32_t>>, std::shared_ptr<rtcp>> rtcps_map_;
    std::unique_ptr<std::thread> report_reader_;
    std::mutex map_mutex_;
    std::mutex run_mutex_; // serialises start, stop and the socket the thread is given
    int wake_fd_;          // eventfd in the thread's poll set: stop wakes it at once
};

} // namespace quorix
