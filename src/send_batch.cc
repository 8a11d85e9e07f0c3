// SPDX-License-Identifier: BSD-2-Clause
#include "send_batch.hh"

#include <cstring>

namespace quorix {

/*
 * The kernel cuts an offload buffer every gso_size bytes, so a run is datagrams of one size with at
 * most one shorter datagram closing it; anything else would come out cut at other places.
 */
size_t send_batch::run_length(const pkt_vec &packets, size_t first) const
{
    const size_t segment = sizes_[first];
    if (segment == 0)
        return 1;
    size_t count = 1, bytes = segment, iovecs = packets[first].size();
    while (first + count < packets.size() && count < GSO_MAX_SEGMENTS) {
        const buf_vec &next = packets[first + count];
        const size_t size = sizes_[first + count];
        if (size == 0 || size > segment || bytes + size > GSO_MAX_BYTES || iovecs + next.size() > GSO_MAX_IOVECS)
            break;
        ++count;
        bytes += size;
        iovecs += next.size();
        if (size < segment)
            break;
    }
    return count;
}

void send_batch::reserve(size_t messages, size_t iovecs)
{
    if (messages_.size() < messages) {
        messages_.resize(messages);
        controls_.resize(messages);
        first_packet_.resize(messages);
    }
    if (iovecs_.size() < iovecs)
        iovecs_.resize(iovecs);
}

void send_batch::build(pkt_vec &packets, size_t first, void *destination, socklen_t length, bool coalesce)
{
    // Pointers into the arrays are handed out below, so they are sized once, before any is taken;
    // the datagrams' sizes are summed in the same walk over their buffers.
    if (sizes_.size() < packets.size())
        sizes_.resize(packets.size());
    size_t iovecs = 0;
    total_bytes_ = 0;
    for (size_t i = first; i < packets.size(); ++i) {
        size_t size = 0;
        for (auto &buffer : packets[i])
            size += buffer.first;
        sizes_[i] = size;
        total_bytes_ += size;
        iovecs += packets[i].size();
    }
    reserve(packets.size(), iovecs);
    count_ = 0;
    used_iovecs_ = 0;
    segmented_ = 0;

    for (size_t i = first; i < packets.size();) {
        size_t run = coalesce ? run_length(packets, i) : 1;
        add_message(packets, i, run, destination, length);
        i += run;
    }
}

void send_batch::add_message(pkt_vec &packets, size_t first, size_t count, void *destination, socklen_t length)
{
    mmsghdr &message = messages_[count_];
    std::memset(&message, 0, sizeof(message));
    iovec *iov = &iovecs_[used_iovecs_];
    size_t n = 0;
    for (size_t p = first; p < first + count; ++p) {
        for (auto &buffer : packets[p]) {
            iov[n].iov_base = buffer.second;
            iov[n].iov_len = buffer.first;
            ++n;
        }
    }
    used_iovecs_ += n;

    message.msg_hdr.msg_name = destination;
    message.msg_hdr.msg_namelen = length;
    message.msg_hdr.msg_iov = iov;
    message.msg_hdr.msg_iovlen = n;
    if (count > 1) {
        control &c = controls_[count_];
        std::memset(&c, 0, sizeof(c));
        c.header.cmsg_level = SOL_UDP;
        c.header.cmsg_type = UDP_SEGMENT;
        c.header.cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t segment = static_cast<uint16_t>(sizes_[first]);
        std::memcpy(CMSG_DATA(&c.header), &segment, sizeof(segment));
        message.msg_hdr.msg_control = c.space;
        message.msg_hdr.msg_controllen = sizeof(c.space);
        ++segmented_;
    }
    first_packet_[count_] = first;
    ++count_;
}

} // namespace quorix
