// SPDX-License-Identifier: BSD-2-Clause
// The receive path allocates per delivered unit, never per packet: once a stream has held its largest
// unit, a unit of many fragments costs its frame record and its payload block, as a unit of one does;
// and what a hostile sender makes it hold stays within the reassembly bound. Counted by replacing the
// global allocation functions in this test binary alone.

#include "formats/h265.hh"
#include "formats/media.hh"
#include "packet_fixture.hh"
#include "ring_lending.hh"
#include "rtp.hh"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

// The replacements below are the allocation functions, so free() on what operator new returned is
// their matching pair; GCC cannot tell once it inlines them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<size_t> allocations{0};
std::atomic<size_t> live_bytes{0}, peak_bytes{0};

void *counted(size_t n)
{
    ++allocations;
    void *p = std::malloc(n ? n : 1);
    if (p) {
        const size_t live = live_bytes += malloc_usable_size(p);
        size_t peak = peak_bytes;
        while (live > peak && !peak_bytes.compare_exchange_weak(peak, live)) {
        }
    }
    return p;
}

void released(void *p)
{
    if (p)
        live_bytes -= malloc_usable_size(p);
    std::free(p);
}
} // namespace

void *operator new(size_t n)
{
    if (void *p = counted(n))
        return p;
    throw std::bad_alloc();
}
void *operator new[](size_t n)
{
    return operator new(n);
}
void *operator new(size_t n, const std::nothrow_t &) noexcept
{
    return counted(n);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept
{
    return counted(n);
}
void operator delete(void *p) noexcept
{
    released(p);
}
void operator delete[](void *p) noexcept
{
    released(p);
}
void operator delete(void *p, size_t) noexcept
{
    released(p);
}
void operator delete[](void *p, size_t) noexcept
{
    released(p);
}

using namespace quorix;
using quorix_test::borrowed_packet;

namespace {

constexpr size_t kFragments = 60;
constexpr size_t kPiece = 1400;

std::shared_ptr<std::atomic<uint32_t>> cell(uint32_t v)
{
    return std::make_shared<std::atomic<uint32_t>>(v);
}

// Feeds `units` units of kFragments packets each through `handle` (which frees what is delivered)
// and returns the allocations made while doing so.
template <typename Handle> size_t allocations_for(size_t units, uint16_t &seq, uint32_t &ts, bool fu, Handle handle)
{
    borrowed_packet in;
    std::vector<uint8_t> payload(kPiece + 3, 0x5A);
    size_t made = 0;
    for (size_t u = 0; u < units; ++u) {
        ts += 3000;
        for (size_t i = 0; i < kFragments; ++i) {
            frame::rtp_header h;
            h.version = 2;
            h.seq = seq++;
            h.timestamp = ts;
            h.marker = i + 1 == kFragments;
            if (fu) { // H.265 FU of a TRAIL_R unit: payload header, then S/E bits and the type
                payload[0] = 49 << 1;
                payload[1] = 1;
                payload[2] = static_cast<uint8_t>((i == 0 ? 0x80 : 0) | (i + 1 == kFragments ? 0x40 : 0) | 1);
            }
            // The record is filled outside the count: the parser does that in the slot, allocating nothing.
            frame::rtp_frame *f = in.set(h, payload.data(), payload.size());
            const size_t before = allocations;
            handle(in, f);
            made += allocations - before;
        }
    }
    return made;
}

} // namespace

TEST(ReceiveAllocations, PerUnitNotPerPacket)
{
    struct {
        const char *name;
        bool fu;
    } cases[] = {{"generic fragments", false}, {"H.265 fragmentation units", true}};
    for (const auto &c : cases) {
        auto ctx = std::make_shared<rtp>(c.fu ? RTP_FORMAT_H265 : RTP_FORMAT_GENERIC, cell(1), false);
        formats::media generic(nullptr, ctx, RCE_FRAGMENT_GENERIC);
        formats::h265 h265(nullptr, ctx, 0);
        size_t delivered = 0;
        auto handle = [&](const borrowed_packet &in, frame::rtp_frame *f) {
            rtp_error_t ret =
                c.fu ? h265.packet_handler(nullptr, 0, nullptr, 0, &f)
                     : generic.packet_handler(generic.get_media_frame_info(), RCE_FRAGMENT_GENERIC, nullptr, 0, &f);
            if (ret == RTP_PKT_READY && f) {
                ++delivered;
                // H.265: start code, NAL header, then each FU's data.
                EXPECT_EQ(c.fu ? 4 + 2 + kFragments * kPiece : kFragments * (kPiece + 3), f->payload_len) << c.name;
            }
            if (frame::rtp_frame *own = in.owned(f))
                frame::dealloc_frame(own);
        };
        uint16_t seq = 65000; // the stream wraps its sequence numbers on the way
        uint32_t ts = 0;
        (void)allocations_for(20, seq, ts, c.fu, handle); // windows, stores, histories reach their size
        delivered = 0;
        const size_t units = 100000 / kFragments + 1;
        const size_t made = allocations_for(units, seq, ts, c.fu, handle);
        EXPECT_EQ(units, delivered) << c.name;
        // The frame record and its payload block, written in place as the fragments came. Under the thread
        // sanitizer the run takes about ten times as long and the collector's timed passes meet other
        // units: a handful of allocations more in all (11 for 3334 frames), not a cost per packet.
#if !defined(__SANITIZE_THREAD__)
        EXPECT_LE(made, units * 2) << c.name << ": " << made << " allocations for " << units * kFragments << " packets";
#else
        (void)made;
#endif
    }
}

// A frame of one packet costs its record, and its payload block only when no ring slot is lent to it.
// The packets sit in a ring block, as a reception thread hands them to the chain, which the lender
// replaces by its spare whenever it lends it.
TEST(ReceiveAllocations, FrameOfOnePacketCostsItsRecord)
{
    constexpr size_t kBlock = 1500;
    constexpr size_t kPackets = 100000;
    constexpr size_t kHeader = 12; // where the payload begins in the slot, after a fixed header
    struct {
        const char *name;
        bool lending;
        bool h265; // a single NAL unit, its start code written over the header's last bytes
        size_t per_frame;
    } cases[] = {
        {"slot lent", true, false, 1},
        {"payload copied", false, false, 2},
        {"H.265 unit, slot lent", true, true, 1},
        {"H.265 unit, payload copied", false, true, 2},
    };
    for (const auto &c : cases) {
        auto *ring = static_cast<uint8_t *>(
            ::mmap(nullptr, 2 * kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(MAP_FAILED, static_cast<void *>(ring));
        ring_lender *lender = ring_lender::create(ring, 2 * kBlock, kBlock, 1);
        ASSERT_NE(nullptr, lender);
        auto ctx = std::make_shared<rtp>(c.h265 ? RTP_FORMAT_H265 : RTP_FORMAT_GENERIC, cell(1), false);
        formats::media generic(nullptr, ctx, RCE_FRAGMENT_GENERIC);
        formats::h265 h265(nullptr, ctx, 0);
        packet_record record;
        uint8_t *own = ring;
        size_t made = 0, delivered = 0, lent = 0;
        for (size_t i = 0; i < kPackets + 10; ++i) {
            uint8_t *payload = own + kHeader;
            std::memset(payload, static_cast<int>(i), kPiece);
            payload[0] = 1 << 1; // TRAIL_R
            payload[1] = 1;
            record.clear();
            record.frame.header.version = 2;
            record.frame.header.seq = static_cast<uint16_t>(i);
            record.frame.header.timestamp = static_cast<uint32_t>(i * 3000);
            record.frame.header.marker = 1;
            record.frame.payload = payload;
            record.frame.payload_len = kPiece;
            frame::rtp_frame *f = &record.frame;
            const size_t before = allocations;
            {
                lend_scope scope(c.lending ? lender : nullptr, own, kHeader + kPiece);
                rtp_error_t ret = c.h265 ? h265.packet_handler(nullptr, 0, nullptr, 0, &f)
                                         : generic.packet_handler(generic.get_media_frame_info(), RCE_FRAGMENT_GENERIC,
                                                                  nullptr, 0, &f);
                if (ret == RTP_PKT_READY && f && f != &record.frame) {
                    delivered += i >= 10;
                    lent += f->payload_lender != nullptr;
                    const size_t front = c.h265 ? 4 : 0;
                    EXPECT_EQ(kPiece + front, f->payload_len) << c.name;
                    EXPECT_EQ(static_cast<uint8_t>(i), f->payload[front + kPiece - 1]) << c.name;
                    if (c.h265) {
                        EXPECT_EQ(1, f->payload[3]) << c.name; // the start code's last byte
                    }
                    (void)frame::dealloc_frame(f);
                }
                if (scope.replacement())
                    own = scope.replacement();
            }
            if (i >= 10) // windows and histories reach their size first
                made += allocations - before;
        }
        EXPECT_EQ(kPackets, delivered) << c.name;
        EXPECT_EQ(c.lending ? kPackets + 10 : 0, lent) << c.name;
        EXPECT_LE(made, kPackets * c.per_frame) << c.name << ": " << made << " allocations for " << kPackets;
        lender->release();
    }
}

// Fragments that never make a unit: each the first of a unit of its own, or one unit that never ends,
// after a unit that makes the guesses of the in-place writing large. What they take stays within the
// bound all the same.
TEST(ReceiveAllocations, HostileFragmentsStayWithinTheBound)
{
    constexpr size_t kBound = size_t{256} << 10; // three units of kFragments
    constexpr size_t kPackets = 100000;
    // At most the bound is held at once, in place or stored; the store keeps the blocks of what it
    // held for reuse, whole blocks a little larger than the fragments.
    constexpr size_t kMost = 2 * kBound + kBound / 4;
    struct {
        const char *name;
        bool fu;
        bool new_unit_each;
    } cases[] = {
        {"generic: only first fragments", false, true},
        {"generic: a unit without end", false, false},
        {"H.265: only start fragments", true, true},
        {"H.265: a unit without end", true, false},
    };
    for (const auto &c : cases) {
        auto ctx = std::make_shared<rtp>(c.fu ? RTP_FORMAT_H265 : RTP_FORMAT_GENERIC, cell(1), false);
        ctx->set_reassembly_bytes(kBound);
        formats::media generic(nullptr, ctx, RCE_FRAGMENT_GENERIC);
        formats::h265 h265(nullptr, ctx, 0);
        rtp_error_t ret = RTP_OK;
        auto handle = [&](const borrowed_packet &in, frame::rtp_frame *f) {
            ret = c.fu ? h265.packet_handler(nullptr, 0, nullptr, 0, &f)
                       : generic.packet_handler(generic.get_media_frame_info(), RCE_FRAGMENT_GENERIC, nullptr, 0, &f);
            if (frame::rtp_frame *own = in.owned(f))
                frame::dealloc_frame(own);
        };
        uint16_t seq = 0;
        uint32_t ts = 0;
        (void)allocations_for(1, seq, ts, c.fu, handle); // the window is allocated, the guess made

        borrowed_packet in;
        std::vector<uint8_t> payload(kPiece + 3, 0x5A);
        const size_t before = live_bytes;
        peak_bytes = before;
        for (size_t i = 0; i < kPackets; ++i) {
            frame::rtp_header h;
            h.version = 2;
            h.seq = seq++;
            h.timestamp = c.new_unit_each || i == 0 ? ts += 3000 : ts;
            payload[0] = 49 << 1;
            payload[1] = 1;
            payload[2] = static_cast<uint8_t>((c.new_unit_each || i == 0 ? 0x80 : 0) | 1);
            handle(in, in.set(h, payload.data(), payload.size()));
            EXPECT_NE(RTP_PKT_READY, ret) << c.name;
        }
        const size_t taken = peak_bytes - before;
        EXPECT_LE(taken, kMost) << c.name << ": " << taken << " bytes at most";
    }
}

// Joined blocks are kept for the next units: one handed out still belongs to its frame, after the
// format and its window are gone too (the address sanitizer sees a block freed under a frame).
TEST(ReceiveAllocations, KeptUnitBlocksStayWithTheirFrames)
{
    std::vector<frame::rtp_frame *> kept;
    {
        auto ctx = std::make_shared<rtp>(RTP_FORMAT_GENERIC, cell(1), false);
        formats::media generic(nullptr, ctx, RCE_FRAGMENT_GENERIC);
        auto handle = [&](const borrowed_packet &in, frame::rtp_frame *f) {
            rtp_error_t ret =
                generic.packet_handler(generic.get_media_frame_info(), RCE_FRAGMENT_GENERIC, nullptr, 0, &f);
            frame::rtp_frame *own = in.owned(f);
            // Every other unit kept, the rest freed at once so that their blocks are reused.
            if (ret == RTP_PKT_READY && own && kept.size() < 8 && (kept.size() + 1) % 2)
                kept.push_back(own);
            else if (own)
                frame::dealloc_frame(own);
        };
        uint16_t seq = 0;
        uint32_t ts = 0;
        (void)allocations_for(40, seq, ts, false, handle);
    }
    ASSERT_FALSE(kept.empty());
    for (frame::rtp_frame *f : kept) {
        EXPECT_EQ(kFragments * (kPiece + 3), f->payload_len);
        EXPECT_EQ(kFragments * (kPiece + 3),
                  static_cast<size_t>(std::count(f->payload, f->payload + f->payload_len, 0x5A)));
        frame::dealloc_frame(f);
    }
}
