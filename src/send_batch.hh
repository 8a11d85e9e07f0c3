// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The message array of a batched send: one mmsghdr per datagram, or, with UDP segmentation offload,
// one per run of datagrams of one size (the last of a run may be shorter), which the kernel cuts
// back into exactly those datagrams. Gathered from the packets' own buffers; nothing is copied.

#include "buffers.hh"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix {

// Kernel limits of one segmentation offload buffer: UDP_MAX_SEGMENTS of older kernels, the
// largest UDP payload an IPv6 datagram carries (IPv4 allows 20 bytes more), and UIO_MAXIOV.
constexpr size_t GSO_MAX_SEGMENTS = 64;
constexpr size_t GSO_MAX_BYTES = 65535 - 40 - 8;
constexpr size_t GSO_MAX_IOVECS = 1024;

class send_batch {
public:
    // Describes packets[first..] for `destination`; runs become offload buffers when `coalesce`.
    // Storage grows to the largest frame seen and is then reused, so a steady stream allocates nothing.
    void build(pkt_vec &packets, size_t first, void *destination, socklen_t length, bool coalesce);

    mmsghdr *messages() { return messages_.data(); }
    size_t message_count() const { return count_; }
    // Index in the pkt_vec of the first datagram of message i, and whether message i is an offload buffer.
    size_t first_packet(size_t i) const { return first_packet_[i]; }
    bool is_segmented(size_t i) const { return messages_[i].msg_hdr.msg_controllen != 0; }
    size_t segmented_count() const { return segmented_; }
    // Bytes of the datagrams described by the last build.
    size_t total_bytes() const { return total_bytes_; }

private:
    union control {
        cmsghdr header;
        uint8_t space[CMSG_SPACE(sizeof(uint16_t))];
    };

    void reserve(size_t messages, size_t iovecs);
    // How many packets from `first` on may leave as one offload buffer; 1 when no run starts there.
    size_t run_length(const pkt_vec &packets, size_t first) const;
    void add_message(pkt_vec &packets, size_t first, size_t count, void *destination, socklen_t length);

    std::vector<mmsghdr> messages_;
    std::vector<iovec> iovecs_;
    std::vector<control> controls_;
    std::vector<size_t> first_packet_;
    std::vector<size_t> sizes_; // bytes of each datagram, from the first one described
    size_t total_bytes_ = 0;
    size_t count_ = 0;
    size_t used_iovecs_ = 0;
    size_t segmented_ = 0;
};

} // namespace quorix
