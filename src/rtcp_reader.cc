// SPDX-License-Identifier: BSD-2-Clause
#include "rtcp_reader.hh"

#include "debug.hh"
#include "poll.hh"
#include "rtcp.hh"
#include "rtcp_packets.hh"
#include "socket.hh"
#include "thread_name.hh"

#include <memory>
#include <quorix/rtcp.hh>

#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

namespace quorix {

namespace {

// Larger than the 65507 bytes a UDP datagram over IPv4 can carry, so none is cut short.
constexpr size_t RTCP_READ_BUFFER_SIZE = 65536;
constexpr int RTCP_READ_TIMEOUT_MS = 100;

} // namespace

rtcp_reader::rtcp_reader() : active_(false), wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (wake_fd_ < 0)
        log_platform_error("eventfd(2) failed");
}

rtcp_reader::~rtcp_reader()
{
    // A loop that broke off on a poll error leaves active_ true, so its thread is still joined
    // here. The join comes before the close because the thread polls wake_fd_.
    if (active_)
        stop();
    if (wake_fd_ >= 0)
        ::close(wake_fd_);
}

rtp_error_t rtcp_reader::set_socket(std::shared_ptr<socket> socket)
{
    std::lock_guard<std::mutex> lock(run_mutex_);
    socket_ = std::move(socket);
    return RTP_OK;
}

rtp_error_t rtcp_reader::map_ssrc_to_rtcp(const std::shared_ptr<std::atomic<uint32_t>> &ssrc,
                                          std::shared_ptr<rtcp> rtcp)
{
    std::lock_guard<std::mutex> lock(map_mutex_);
    // Keys compare by cell address, so two streams whose cells hold the same SSRC keep separate
    // entries, while mapping the same cell again replaces its instance.
    rtcps_map_[ssrc] = std::move(rtcp);
    return RTP_OK;
}

int rtcp_reader::clear_rtcp_from_reader(const std::shared_ptr<std::atomic<uint32_t>> &remote_ssrc)
{
    std::shared_ptr<rtcp> released;
    {
        std::lock_guard<std::mutex> lock(map_mutex_);
        auto it = rtcps_map_.find(remote_ssrc);
        if (it != rtcps_map_.end()) {
            // Dropped after the lock: the instance may be the caller itself.
            released = std::move(it->second);
            rtcps_map_.erase(it);
        }
        if (!rtcps_map_.empty())
            return 0;
    }
    // map_mutex_ is free again by now: the thread may need it to finish a datagram, and joining
    // with it held would deadlock. Removing an unknown cell from an empty map also ends up here.
    stop();
    return 1;
}

rtp_error_t rtcp_reader::start()
{
    // Streams of one port may start together; a second thread object would replace a running one.
    std::lock_guard<std::mutex> lock(run_mutex_);
    if (!active_) {
        if (wake_fd_ >= 0) {
            uint64_t stale = 0; // a stop without a running thread left its signal
            (void)!::read(wake_fd_, &stale, sizeof(stale));
        }
        // Set before the thread exists, since its loop tests the flag first and would otherwise
        // exit at once.
        active_ = true;
        report_reader_ = std::make_unique<std::thread>(&rtcp_reader::rtcp_report_reader, this, socket_);
    }
    return RTP_OK;
}

rtp_error_t rtcp_reader::stop()
{
    std::lock_guard<std::mutex> lock(run_mutex_);
    // Cleared before the eventfd is signalled, so the woken thread finds it false. The join then
    // waits for any datagram in progress, so this must not run on the reader thread itself.
    active_ = false;
    if (wake_fd_ >= 0) {
        uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof(one));
    }
    if (report_reader_ && report_reader_->joinable()) {
        LOG_DEBUG("Waiting for RTCP reader to exit");
        report_reader_->join();
    }
    return RTP_OK;
}

void rtcp_reader::rtcp_report_reader(std::shared_ptr<socket> socket)
{
    name_this_thread("qx-rtcp-rd");
    LOG_INFO("RTCP report reader created!");

    std::unique_ptr<uint8_t[]> buffer(new uint8_t[RTCP_READ_BUFFER_SIZE]);
    std::vector<std::shared_ptr<quorix::socket>> sockets = {std::move(socket)};

    while (active_) {
        int nread = 0;
        rtp_error_t ret =
            poll::poll(sockets, wake_fd_, buffer.get(), RTCP_READ_BUFFER_SIZE, RTCP_READ_TIMEOUT_MS, &nread);

        if (ret == RTP_OK && nread > 0) {
            // The sender SSRC of the first packet; a datagram too short to hold it matches no key.
            bool have_sender = nread >= 8;
            uint32_t sender = have_sender ? read_u32_be(buffer.get() + 4) : 0;

            // Held through the handling, so once clear_rtcp_from_reader() has erased an instance,
            // no further datagram reaches it.
            std::lock_guard<std::mutex> lock(map_mutex_);
            // A lone instance gets every datagram whatever its SSRC, even a 6-byte one; with two
            // mapped, that one would be dropped.
            if (rtcps_map_.size() == 1) {
                rtcp_impl_of(*rtcps_map_.begin()->second)
                    .handle_incoming_packet(nullptr, 0, buffer.get(), static_cast<size_t>(nread), nullptr);
            } else if (have_sender) {
                // The map is ordered by cell address and the values can change at any time, so
                // matching an SSRC takes a full scan.
                for (auto &entry : rtcps_map_) {
                    if (entry.first->load() == sender)
                        rtcp_impl_of(*entry.second)
                            .handle_incoming_packet(nullptr, 0, buffer.get(), static_cast<size_t>(nread), nullptr);
                }
            }
        } else if (ret == RTP_OK || ret == RTP_INTERRUPTED) {
            continue;
        } else {
            LOG_ERROR("poll failed, %d", ret);
            break;
        }
    }

    LOG_DEBUG("Exited RTCP report reader loop");
}

} // namespace quorix
