// SPDX-License-Identifier: BSD-2-Clause
#include "gro_split.hh"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/mman.h>

#include <cstring>

namespace quorix {

namespace {

// Works out how a coalesced UDP read splits back into datagrams, and keeps the memory areas those
// datagrams stay in while ring slots point at them. The segment size comes from the read's control
// message, and the split plan is plain arithmetic on sizes. An area goes from pick_free through
// hold to release_slots, and its counter in pending_ says how many slots still use it. ensure must
// succeed before an area is touched.
size_t ceil_div(size_t a, size_t b)
{
    return a / b + (a % b != 0);
}

} // namespace

gro_split_plan plan_gro_split(size_t total, size_t stored, size_t segment_size, size_t slot_size)
{
    gro_split_plan plan;
    plan.segment_size = segment_size;
    // An empty read is neither a datagram nor a fault, whatever its segment size.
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
        // A read of 5000 bytes in segments of 1400 with 4096 stored keeps 4096 / 1400 = 2
        // datagrams and drops 4 - 2 = 2.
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
        // The copy avoids reading an int through a pointer that need not be aligned. A value of 0
        // or less becomes 0, which plan_gro_split turns into zero_segment.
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

gro_staging::gro_staging(size_t areas, size_t batch)
    : areas_(areas), batch_(batch), pending_(new std::atomic<uint32_t>[areas])
{
    forget_holds();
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
    forget_holds();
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

size_t gro_staging::pick_free(size_t want, uint16_t *out)
{
    size_t got = 0;
    for (size_t k = 0, i = cursor_; k < areas_ && got < want; ++k, i = i + 1 < areas_ ? i + 1 : 0) {
        // Acquire: the handlers' last reads of the area come before the kernel writes it again.
        if (pending_[i].load(std::memory_order_acquire) == 0)
            out[got++] = static_cast<uint16_t>(i);
    }
    // With four areas, the cursor at 2 and area 3 held, a want of 2 gives 2 and 0 and moves the
    // cursor to 1. Picking reserves nothing: an area counts as held only after hold.
    if (got > 0)
        cursor_ = out[got - 1] + 1u < areas_ ? out[got - 1] + 1u : 0;
    return got;
}

void gro_staging::hold(size_t i, uint32_t slots)
{
    // Overwrites the counter, so the area must have no slots left from an earlier read.
    pending_[i].store(slots, std::memory_order_relaxed);
    held_.fetch_add(1, std::memory_order_relaxed);
}

bool gro_staging::release_slot(const uint8_t *p)
{
    long i = area_of(p);
    if (i < 0)
        return false;
    release_slots(static_cast<size_t>(i), 1);
    return true;
}

void gro_staging::release_slots(size_t i, uint32_t n)
{
    // fetch_sub returns the count before the step, so equality with n marks the last release, and
    // only that one lowers held_. Its release half pairs with the acquire load in pick_free.
    if (pending_[i].fetch_sub(n, std::memory_order_acq_rel) == n)
        held_.fetch_sub(1, std::memory_order_relaxed);
}

void gro_staging::forget_holds()
{
    for (size_t i = 0; i < areas_; ++i)
        pending_[i].store(0, std::memory_order_relaxed);
    held_.store(0, std::memory_order_relaxed);
}

} // namespace quorix
