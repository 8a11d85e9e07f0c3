// SPDX-License-Identifier: BSD-2-Clause
// The shared reception core: extended sequence numbers, runs of held packets in the window, the
// memory of dropped timestamps. Each is checked against a plain reference on random input. Also the
// byte bound as both formats that join fragments apply it.

#include "formats/h265.hh"
#include "formats/media.hh"
#include "formats/reassembly.hh"
#include "packet_fixture.hh"
#include "rtp.hh"
#include "socket.hh"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <random>
#include <vector>

using namespace quorix;
using namespace quorix::formats;

TEST(SeqExtender, UnwrapsAgainstTheHighestSeen)
{
    struct step {
        uint16_t seq;
        int32_t ext_from_first;
    };
    const std::vector<step> steps = {
        {65530, 0}, {65535, 5}, {0, 6}, {65534, 4}, {3, 9}, {32000, 32006}, {63000, 63006}, {1, 65543}, {65000, 65006},
    };
    seq_extender x;
    const uint32_t first = x.extend(steps[0].seq);
    for (size_t i = 1; i < steps.size(); ++i)
        EXPECT_EQ(steps[i].ext_from_first, ext_diff(x.extend(steps[i].seq), first)) << "step " << i;
    EXPECT_EQ(0, ext_diff(x.lowest(), first));
}

// After every packet held, the run it reports is the longest stretch of held packets of its unit
// around it that no boundary cuts, as a walk over the whole window finds it.
TEST(ReassemblyWindow, RunsMatchAWalkWhateverTheOrder)
{
    std::mt19937 rng(5);
    for (int iter = 0; iter < 200; ++iter) {
        reassembly_window w(64);
        reassembly_unit *a = w.open_unit(1, std::chrono::steady_clock::now());
        reassembly_unit *b = w.open_unit(2, std::chrono::steady_clock::now());
        ASSERT_TRUE(a && b);
        struct pkt {
            uint32_t ext;
            reassembly_unit *unit;
            uint8_t flags;
        };
        std::vector<pkt> pkts;
        for (uint32_t e = 100; e < 130; ++e) {
            const unsigned r = rng() % 6;
            const uint8_t flags = r == 0 ? SLOT_BOUNDARY_BEFORE : r == 1 ? SLOT_BOUNDARY_AFTER : 0;
            pkts.push_back({e, e < 115 ? a : b, flags});
        }
        std::shuffle(pkts.begin(), pkts.end(), rng);
        pkts.resize(pkts.size() - rng() % 5); // some never arrive

        uint8_t bytes[10] = {};
        frame::rtp_frame pkt;
        pkt.payload = bytes;
        pkt.payload_len = sizeof(bytes);
        for (auto &p : pkts) {
            reassembly_window::run run{};
            ASSERT_TRUE(w.hold(*p.unit, p.ext, pkt, p.flags, &run));
            auto joined = [&](uint32_t e) { // e and e + 1 are one run
                packet_slot *x = w.held(e), *y = w.held(e + 1);
                return x && y && x->unit == y->unit && !(x->flags & SLOT_BOUNDARY_AFTER) &&
                       !(y->flags & SLOT_BOUNDARY_BEFORE);
            };
            uint32_t first = p.ext, last = p.ext;
            while (joined(first - 1))
                --first;
            while (joined(last))
                ++last;
            ASSERT_EQ(first, run.first) << "iteration " << iter;
            ASSERT_EQ(last, run.last) << "iteration " << iter;
            ASSERT_EQ(last, w.other_end(first));
            ASSERT_EQ(first, w.other_end(last));
        }
        // Taking a packet out of the middle leaves two runs whose ends still point at each other.
        packet_slot *mid = w.held(pkts[0].ext);
        uint32_t first = pkts[0].ext, last = pkts[0].ext;
        while (w.linked_to_next(first - 1))
            --first;
        while (w.linked_to_next(last))
            ++last;
        w.take(*mid);
        if (first != pkts[0].ext) {
            EXPECT_EQ(first, w.other_end(pkts[0].ext - 1));
        }
        if (last != pkts[0].ext) {
            EXPECT_EQ(last, w.other_end(pkts[0].ext + 1));
        }
        size_t released = 0;
        w.close_unit(*a, &released);
        w.close_unit(*b);
        EXPECT_EQ(0u, w.held_bytes());
        EXPECT_EQ(0u, w.open_units());
    }
}

// Held packets keep copies of their bytes (the ring slot is reused at once), in blocks that later
// packets reuse: a stream allocates while its largest unit grows, not per packet.
TEST(FragmentStore, CopiesAndReusesBlocks)
{
    fragment_store store;
    std::vector<uint8_t> big(fragment_store::BLOCK_BYTES + 1, 0xB1);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::pair<uint8_t *, size_t>> held;
        for (size_t i = 0; i < 100; ++i) {
            std::vector<uint8_t> src(i % 2 ? fragment_store::BLOCK_BYTES : i, static_cast<uint8_t>(i));
            uint8_t *b = store.put(src.data(), src.size());
            ASSERT_NE(nullptr, b);
            std::fill(src.begin(), src.end(), 0xFF);
            held.emplace_back(b, i % 2 ? fragment_store::BLOCK_BYTES : i);
        }
        uint8_t *oversize = store.put(big.data(), big.size());
        ASSERT_NE(nullptr, oversize);
        EXPECT_EQ(big, std::vector<uint8_t>(oversize, oversize + big.size()));
        for (size_t i = 0; i < held.size(); ++i) {
            const auto &h = held[i];
            EXPECT_EQ(std::vector<uint8_t>(h.second, static_cast<uint8_t>(i)),
                      std::vector<uint8_t>(h.first, h.first + h.second));
        }
        for (const auto &h : held)
            store.release(h.first, h.second);
        store.release(oversize, big.size());
        EXPECT_EQ(2u, store.chunk_count()) << "round " << round; // 100 blocks at most held at once
    }
}

TEST(DroppedTimestamps, RemembersTheLastDroppedInOrder)
{
    std::mt19937 rng(11);
    dropped_timestamps d(600);
    std::deque<uint32_t> reference;
    for (int i = 0; i < 20000; ++i) {
        // Clustered values collide in the index; repeats must not be stored twice.
        const uint32_t ts = (rng() % 4 == 0) ? rng() : (rng() % 3000) * 1024;
        d.insert(ts);
        if (std::find(reference.begin(), reference.end(), ts) == reference.end()) {
            reference.push_back(ts);
            if (reference.size() > 600)
                reference.pop_front();
        }
        ASSERT_EQ(reference.size(), d.size());
        if (i % 97 == 0) {
            for (uint32_t probe = 0; probe < 3000 * 1024; probe += 1024) {
                const bool want = std::find(reference.begin(), reference.end(), probe) != reference.end();
                ASSERT_EQ(want, d.contains(probe)) << "step " << i << " ts " << probe;
            }
        }
    }
    // A wrap of the timestamp does not make brand-new timestamps the first forgotten.
    dropped_timestamps w(3);
    for (uint32_t ts : {0xFFFFFF00u, 0xFFFFFFF0u, 0x10u, 0x20u})
        w.insert(ts);
    EXPECT_FALSE(w.contains(0xFFFFFF00u));
    EXPECT_TRUE(w.contains(0x10u));
    EXPECT_TRUE(w.contains(0x20u));
}

namespace {

constexpr size_t FRAGMENT_BYTES = 100;

// The payloads of one frame cut into `count` fragments of FRAGMENT_BYTES: plain for the generic
// format, H.265 fragmentation units of one TRAIL_R unit otherwise.
std::vector<std::vector<uint8_t>> fragments_of(rtp_format_t fmt, size_t count)
{
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i < count; ++i) {
        std::vector<uint8_t> p(FRAGMENT_BYTES, static_cast<uint8_t>(0x10 + i));
        if (fmt == RTP_FORMAT_H265) {
            const uint8_t position = i == 0 ? 0x80 : i + 1 == count ? 0x40 : 0x00;
            p[0] = 0x62;
            p[1] = 0x01;
            p[2] = static_cast<uint8_t>(position | 0x01);
        }
        out.push_back(p);
    }
    return out;
}

// Feeds the fragments in order to a receiving format; true when it hands out a frame.
template <typename Format> bool delivers(Format &fmt, int rce_flags, const std::vector<std::vector<uint8_t>> &payloads)
{
    quorix_test::borrowed_packet in;
    bool delivered = false;
    for (size_t i = 0; i < payloads.size(); ++i) {
        frame::rtp_header h;
        h.version = 2;
        h.timestamp = 9000;
        h.seq = static_cast<uint16_t>(500 + i);
        h.marker = i + 1 == payloads.size();
        frame::rtp_frame *f = in.set(h, payloads[i].data(), payloads[i].size());
        const rtp_error_t ret = fmt.packet_handler(nullptr, rce_flags, nullptr, 0, &f);
        if (ret == RTP_PKT_READY || ret == RTP_MULTIPLE_PKTS_READY)
            delivered = true;
        if (frame::rtp_frame *own = ret == RTP_PKT_READY ? in.owned(f) : nullptr)
            (void)frame::dealloc_frame(own);
        while (ret == RTP_MULTIPLE_PKTS_READY && fmt.frame_getter(&f) == RTP_PKT_READY)
            (void)frame::dealloc_frame(f);
    }
    return delivered;
}

} // namespace

// The bound counts every fragment a frame needs held at once, the one completing it too: a frame
// larger than the bound is given up, never delivered.
TEST(ReassemblyBound, FrameLargerThanTheBoundIsNotDelivered)
{
    struct row {
        const char *name;
        rtp_format_t fmt;
        size_t fragments;
        size_t bound_fragments;
        bool delivered;
    };
    const row rows[] = {
        {"generic, three fragments over a bound of two", RTP_FORMAT_GENERIC, 3, 2, false},
        {"generic, three fragments within a bound of three", RTP_FORMAT_GENERIC, 3, 3, true},
        {"generic, two fragments within a bound of two", RTP_FORMAT_GENERIC, 2, 2, true},
        {"H.265, three fragments over a bound of two", RTP_FORMAT_H265, 3, 2, false},
        {"H.265, three fragments within a bound of three", RTP_FORMAT_H265, 3, 3, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        auto sock = std::make_shared<quorix::socket>(0);
        ASSERT_EQ(RTP_OK, sock->init(AF_INET, SOCK_DGRAM, 0));
        auto ctx = std::make_shared<rtp>(r.fmt, std::make_shared<std::atomic<uint32_t>>(1u), false);
        ctx->set_reassembly_bytes(r.bound_fragments * FRAGMENT_BYTES);
        const auto payloads = fragments_of(r.fmt, r.fragments);
        if (r.fmt == RTP_FORMAT_GENERIC) {
            media fmt(sock, ctx, RCE_FRAGMENT_GENERIC);
            EXPECT_EQ(r.delivered, delivers(fmt, RCE_FRAGMENT_GENERIC, payloads));
        } else {
            h265 fmt(sock, ctx, 0);
            EXPECT_EQ(r.delivered, delivers(fmt, 0, payloads));
        }
    }
}
