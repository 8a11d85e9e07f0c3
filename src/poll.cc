// SPDX-License-Identifier: BSD-2-Clause
#include "poll.hh"

#include "debug.hh"
#include "memory.hh"

#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorix {
namespace poll {

// Waits for input and receives one datagram into the caller's buffer, using poll(2) for a list of
// sockets and select(2) for a single one. This overload passes -1 as the wake descriptor, which
// makes the longer one leave that entry out. A time-out comes back as RTP_INTERRUPTED with a byte
// count of 0, so callers can tell it from a failure. Nothing is kept between calls.
rtp_error_t poll(std::vector<std::shared_ptr<socket>> &sockets, uint8_t *buf, size_t buf_len, int timeout,
                 int *bytes_read)
{
    return poll(sockets, -1, buf, buf_len, timeout, bytes_read);
}

rtp_error_t poll(std::vector<std::shared_ptr<socket>> &sockets, int wake_fd, uint8_t *buf, size_t buf_len, int timeout,
                 int *bytes_read)
{
    if (!buf || buf_len == 0)
        return RTP_INVALID_VALUE;

    // With a limit of 64, at most 63 sockets pass, so the fixed table below also has room for the
    // wake entry.
    if (sockets.size() >= static_cast<size_t>(MULTICAST_MAX_PEERS)) {
        LOG_ERROR("Too many participants!");
        return RTP_INVALID_VALUE;
    }

    pollfd fds[MULTICAST_MAX_PEERS + 1];
    for (size_t i = 0; i < sockets.size(); ++i) {
        fds[i].fd = sockets[i]->get_raw_socket();
        fds[i].events = POLLIN | POLLERR;
        fds[i].revents = 0;
    }
    size_t count = sockets.size();
    // The wake entry goes last, so that fds[i] still belongs to sockets[i] and the entry is found
    // at count - 1.
    if (wake_fd >= 0)
        fds[count++] = pollfd{wake_fd, POLLIN, 0};

    int ret = ::poll(fds, count, timeout);
    if (ret == -1 && errno == EINTR) {
        set_bytes(bytes_read, 0);
        return RTP_INTERRUPTED; // callers poll again, as after a time-out
    }
    if (ret == -1) {
        set_bytes(bytes_read, -1);
        LOG_ERROR("Poll failed: %s", std::strerror(errno));
        return RTP_GENERIC_ERROR;
    }
    // A wake-up wins over readable sockets; their datagrams stay queued in the kernel for a later
    // call.
    if (ret == 0 || (wake_fd >= 0 && (fds[count - 1].revents & POLLIN))) {
        if (ret > 0) {
            // Reading the eventfd's 8-byte counter resets it; otherwise the next poll would return
            // at once.
            uint64_t signalled = 0;
            (void)!::read(wake_fd, &signalled, sizeof(signalled));
        }
        set_bytes(bytes_read, 0);
        return RTP_INTERRUPTED;
    }

    // Only the first readable socket in list order is served; the others are still readable at the
    // next call.
    for (size_t i = 0; i < sockets.size(); ++i) {
        if (!(fds[i].revents & POLLIN))
            continue;
        rtp_error_t r = sockets[i]->recv(buf, buf_len, 0, bytes_read);
        if (r != RTP_OK) {
            LOG_ERROR_LIMITED("recv() for socket %d failed: %s", fds[i].fd, std::strerror(errno));
            set_bytes(bytes_read, -1);
            return RTP_GENERIC_ERROR;
        }
        return RTP_OK;
    }
    return RTP_GENERIC_ERROR;
}

timeval timeout_to_timeval(int timeout_ms)
{
    timeval tv{};
    tv.tv_sec = timeout_ms / 1000;
    // The remainder becomes microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000.
    tv.tv_usec = static_cast<suseconds_t>(timeout_ms % 1000) * 1000;
    return tv;
}

rtp_error_t blocked_recv(const std::shared_ptr<socket> &socket, uint8_t *buf, size_t buf_len, int timeout,
                         int *bytes_read)
{
    if (!buf || buf_len == 0)
        return RTP_INVALID_VALUE;

    int fd = socket->get_raw_socket();
    // select(2) cannot watch a descriptor beyond its set.
    if (fd < 0 || fd >= FD_SETSIZE) {
        LOG_ERROR("Socket descriptor %d cannot be waited for", fd);
        return RTP_GENERIC_ERROR;
    }

    fd_set read_fds;
    FD_ZERO(&read_fds);
    FD_SET(fd, &read_fds);
    timeval tv = timeout_to_timeval(timeout);

    // select(2) takes the highest descriptor plus one, not a count.
    int ret = ::select(fd + 1, &read_fds, nullptr, nullptr, &tv);
    if (ret < 0) {
        log_platform_error("select(2) failed");
        return RTP_GENERIC_ERROR;
    }
    if (ret == 0) {
        set_bytes(bytes_read, 0);
        return RTP_INTERRUPTED;
    }

    rtp_error_t r = socket->recv(buf, buf_len, 0, bytes_read);
    if (r != RTP_OK) {
        set_bytes(bytes_read, -1);
        log_platform_error("recv(2) failed");
    }
    return r;
}

} // namespace poll
} // namespace quorix
