// SPDX-License-Identifier: BSD-2-Clause
#include "gro_split.hh"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/mman.h>

#include <cstring>

namespace quorix {

namespace {

size_t ceil_div(size_t a, size_t b)
{
    return a / b + (a % b != 0);
}

} // namespace

gro_split_plan plan_gro_split(size_t total, size_t stored, size_t segment_size, size_t slot_size)
{
    gro_split_plan plan;
    plan.segment_size = segment_size;
    if (total == 0)
        return plan;
    if (segment_size == 0) {
        plan.fault = gro_fault::zero_segment;
        plan.dropped = 1;
        return plan;
    }
    if (segment_size > slot_size) {
        plan.fault = gro_fault::segment_too_large;
        plan.dropped = ceil_div(total, segment_size);
        return plan;
    }
    if (stored < total) {
        // Only whole segments are known to be datagrams; the piece after them is a cut one.
        plan.fault = gro_fault::truncated;
        plan.datagrams = stored / segment_size;
        plan.last_size = segment_size;
        plan.dropped = ceil_div(total, segment_size) - plan.datagrams;
        return plan;
    }
    plan.datagrams = ceil_div(total, segment_size);
    size_t tail = total % segment_size;
    plan.last_size = tail ? tail : segment_size;
    return plan;
}

bool gro_segment_size(const msghdr &hdr, size_t *segment_size)
{
    if (!hdr.msg_control || hdr.msg_controllen < sizeof(cmsghdr))
        return false;
    msghdr &h = const_cast<msghdr &>(hdr); // CMSG_NXTHDR takes a mutable header
    for (cmsghdr *c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int)))
            continue;
        int value = 0;
        std::memcpy(&value, CMSG_DATA(c), sizeof(value));
        *segment_size = value > 0 ? static_cast<size_t>(value) : 0;
        return true;
    }
    return false;
}

const char *gro_fault_text(gro_fault fault)
{
    switch (fault) {
    case gro_fault::zero_segment:
        return "segment size 0";
    case gro_fault::segment_too_large:
        return "segments larger than a receive slot";
    case gro_fault::truncated:
        return "read cut short";
    case gro_fault::none:
        break;
    }
    return "none";
}

gro_staging::~gro_staging()
{
    release();
}

void gro_staging::release()
{
    if (block_)
        ::munmap(block_, areas_ * GRO_STAGING_SIZE);
    block_ = nullptr;
}

bool gro_staging::ensure()
{
    if (block_)
        return true;
    void *block = ::mmap(nullptr, areas_ * GRO_STAGING_SIZE, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED)
        return false;
    block_ = static_cast<uint8_t *>(block);
    return true;
}

} // namespace quorix
