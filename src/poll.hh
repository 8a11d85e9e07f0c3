// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Waiting for a datagram on one socket, or on whichever of several becomes readable first.

#include "socket.hh"

#include <quorix/util.hh>

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorix {

// Size of the descriptor table of poll::poll; at most MULTICAST_MAX_PEERS - 1 sockets at once.
constexpr int MULTICAST_MAX_PEERS = 64;

namespace poll {

rtp_error_t poll(std::vector<std::shared_ptr<socket>> &sockets, uint8_t *buf, size_t buf_len, int timeout,
                 int *bytes_read);

// As poll, and also returns RTP_INTERRUPTED (bytes_read 0) at once when wake_fd, an eventfd, is
// signalled; the signal is consumed. This is how a reader thread is stopped whatever its time-out.
rtp_error_t poll(std::vector<std::shared_ptr<socket>> &sockets, int wake_fd, uint8_t *buf, size_t buf_len, int timeout,
                 int *bytes_read);

rtp_error_t blocked_recv(const std::shared_ptr<socket> &socket, uint8_t *buf, size_t buf_len, int timeout,
                         int *bytes_read);

// The select(2) time-out that blocked_recv uses for a time-out in milliseconds.
timeval timeout_to_timeval(int timeout_ms);

} // namespace poll
} // namespace quorix
