// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// A raw UDP sender that hands the kernel whole runs of datagrams as one segmentation offload buffer
// (UDP_SEGMENT), as a GSO peer does: a receiver with UDP_GRO on loopback gets them coalesced.

#include "test_util.hh"

#include <netinet/udp.h>

#include <algorithm>

namespace quorix_test {

class segment_sender {
public:
    segment_sender() { fd_ = ::socket(AF_INET, SOCK_DGRAM, 0); }
    ~segment_sender() { ::close(fd_); }
    segment_sender(const segment_sender &) = delete;
    segment_sender &operator=(const segment_sender &) = delete;

    // data, cut into datagrams of segment bytes (the last may be shorter), as one send.
    bool send(uint16_t port, const std::vector<uint8_t> &data, uint16_t segment)
    {
        sockaddr_in to = loopback(port);
        iovec iov{const_cast<uint8_t *>(data.data()), data.size()};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr m{};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
        return ::sendmsg(fd_, &m, 0) == static_cast<ssize_t>(data.size());
    }

    // The same datagrams one by one, in one sendmmsg: what a sender without offload puts on the wire.
    bool send_each(uint16_t port, const std::vector<uint8_t> &data, uint16_t segment)
    {
        sockaddr_in to = loopback(port);
        mmsghdr msgs[64] = {};
        iovec iov[64];
        unsigned count = 0;
        for (size_t off = 0; off < data.size() && count < 64; off += segment, ++count) {
            iov[count] = {const_cast<uint8_t *>(data.data()) + off, std::min<size_t>(segment, data.size() - off)};
            msgs[count].msg_hdr.msg_name = &to;
            msgs[count].msg_hdr.msg_namelen = sizeof(to);
            msgs[count].msg_hdr.msg_iov = &iov[count];
            msgs[count].msg_hdr.msg_iovlen = 1;
        }
        return ::sendmmsg(fd_, msgs, count, 0) == static_cast<int>(count);
    }

    bool send_plain(uint16_t port, const std::vector<uint8_t> &data)
    {
        sockaddr_in to = loopback(port);
        return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) ==
               static_cast<ssize_t>(data.size());
    }

private:
    int fd_ = -1;
};

} // namespace quorix_test
