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

namespace {

// What a frame of `payloads` must be delivered as: the payloads in turn; for H.265 their data behind
// a start code and the NAL header rebuilt from the FU headers.
std::vector<uint8_t> joined(rtp_format_t fmt, const std::vector<std::vector<uint8_t>> &payloads)
{
    const bool fu = fmt == RTP_FORMAT_H265;
    std::vector<uint8_t> out;
    if (fu)
        out = {0, 0, 0, 1, 0x02, 0x01};
    for (const auto &p : payloads)
        out.insert(out.end(), p.begin() + (fu ? 3 : 0), p.end());
    return out;
}

enum class arrival { in_order, reversed, start_last, pairs_swapped };

// Positions of a frame's fragments in the order they arrive.
std::vector<size_t> arrival_order(arrival how, size_t count)
{
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i)
        order[i] = i;
    if (how == arrival::reversed)
        std::reverse(order.begin(), order.end());
    if (how == arrival::start_last)
        std::rotate(order.begin(), order.begin() + 1, order.end());
    for (size_t i = 1; how == arrival::pairs_swapped && i + 1 < count; i += 2)
        std::swap(order[i], order[i + 1]);
    return order;
}

// Feeds frames of the given fragment counts, each in the order `how` but the first (a stream's first
// packet begins a frame), and returns what comes out.
template <typename Format>
std::vector<std::vector<uint8_t>> receive(Format &fmt, int rce_flags, rtp_format_t type, arrival how,
                                          const std::vector<size_t> &counts)
{
    quorix_test::borrowed_packet in;
    std::vector<std::vector<uint8_t>> out;
    uint16_t seq = 100;
    uint32_t ts = 0;
    for (size_t count : counts) {
        ts += 3000;
        const auto payloads = fragments_of(type, count);
        for (size_t i : arrival_order(out.empty() ? arrival::in_order : how, count)) {
            frame::rtp_header h;
            h.version = 2;
            h.timestamp = ts;
            h.seq = static_cast<uint16_t>(seq + i);
            h.marker = i + 1 == count;
            frame::rtp_frame *f = in.set(h, payloads[i].data(), payloads[i].size());
            rtp_error_t ret = fmt.packet_handler(nullptr, rce_flags, nullptr, 0, &f);
            if (ret == RTP_PKT_READY && in.owned(f)) {
                out.emplace_back(f->payload, f->payload + f->payload_len);
                (void)frame::dealloc_frame(f);
            }
            while (ret == RTP_MULTIPLE_PKTS_READY && fmt.frame_getter(&f) == RTP_PKT_READY) {
                out.emplace_back(f->payload, f->payload + f->payload_len);
                (void)frame::dealloc_frame(f);
            }
        }
        seq = static_cast<uint16_t>(seq + count);
    }
    return out;
}

} // namespace

// Fragments are written into the unit they join as they arrive, out of order too; a unit outgrowing
// the size guessed for it, or smaller than the last one, comes out the same.
TEST(ReassemblyJoin, DeliversTheBytesWhateverTheOrder)
{
    const std::vector<size_t> counts = {3, 200, 5, 200, 2};
    struct row {
        const char *name;
        rtp_format_t fmt;
        arrival how;
    };
    const row rows[] = {
        {"generic, in order", RTP_FORMAT_GENERIC, arrival::in_order},
        {"generic, reversed", RTP_FORMAT_GENERIC, arrival::reversed},
        {"generic, first last", RTP_FORMAT_GENERIC, arrival::start_last},
        {"generic, neighbours swapped", RTP_FORMAT_GENERIC, arrival::pairs_swapped},
        {"H.265, in order", RTP_FORMAT_H265, arrival::in_order},
        {"H.265, reversed", RTP_FORMAT_H265, arrival::reversed},
        {"H.265, start last", RTP_FORMAT_H265, arrival::start_last},
        {"H.265, neighbours swapped", RTP_FORMAT_H265, arrival::pairs_swapped},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = std::make_shared<rtp>(r.fmt, std::make_shared<std::atomic<uint32_t>>(1u), false);
        std::vector<std::vector<uint8_t>> got;
        if (r.fmt == RTP_FORMAT_GENERIC) {
            media fmt(nullptr, ctx, RCE_FRAGMENT_GENERIC);
            got = receive(fmt, RCE_FRAGMENT_GENERIC, r.fmt, r.how, counts);
        } else {
            h265 fmt(nullptr, ctx, 0);
            got = receive(fmt, 0, r.fmt, r.how, counts);
        }
        ASSERT_EQ(counts.size(), got.size());
        for (size_t i = 0; i < counts.size(); ++i)
            EXPECT_EQ(joined(r.fmt, fragments_of(r.fmt, counts[i])), got[i]) << "frame " << i;
    }
}

namespace {

// Holds packet `ext` of `u` as a format does: in place if an assembly takes it, else stored.
bool hold_either(reassembly_window &w, reassembly_unit &u, uint32_t ext, uint8_t flags, bool may_start,
                 const std::vector<uint8_t> &payload, reassembly_window::run *run)
{
    frame::rtp_frame pkt;
    pkt.payload = const_cast<uint8_t *>(payload.data());
    pkt.payload_len = payload.size();
    static const uint8_t prefix[2] = {0xAA, 0xBB};
    return w.hold_in_place(u, ext, pkt, 1, prefix, sizeof(prefix), may_start, flags, run) ||
           w.hold(u, ext, pkt, flags, run);
}

} // namespace

// A run written in order, or whose early packets moved in once the gap before them filled, is handed
// out as the block it was written in: no copy at the join.
TEST(ReassemblyJoin, RunWrittenInPlaceIsHandedOutAsItIs)
{
    struct row {
        const char *name;
        std::vector<uint32_t> order;
    };
    const row rows[] = {
        {"in order", {0, 1, 2, 3, 4}},
        {"one early", {0, 2, 1, 3, 4}},
        {"the start last", {1, 2, 3, 4, 0}},
        {"the end first", {4, 0, 1, 2, 3}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        reassembly_window w(64, size_t{1} << 20);
        reassembly_unit *u = w.open_unit(3000, std::chrono::steady_clock::now());
        reassembly_window::run run{};
        for (uint32_t ext : r.order) {
            const uint8_t flags = ext == 0 ? SLOT_BOUNDARY_BEFORE : ext == 4 ? SLOT_BOUNDARY_AFTER : 0;
            const std::vector<uint8_t> payload(300, static_cast<uint8_t>(ext));
            // The format knows the packet that begins the run.
            ASSERT_TRUE(hold_either(w, *u, 100 + ext, flags, ext == 0, payload, &run));
        }
        ASSERT_EQ(100u, run.first);
        ASSERT_EQ(104u, run.last);
        const uint8_t *written = w.held(100)->data - 2;
        size_t len = 0;
        std::unique_ptr<uint8_t[]> block(w.join(run, 1, nullptr, 0, &len));
        EXPECT_EQ(written, block.get());
        ASSERT_EQ(2 + 5 * 299u, len);
        EXPECT_EQ(0xAA, block[0]);
        for (size_t i = 0; i < 5 * 299; ++i)
            ASSERT_EQ(i / 299, block[2 + i]) << "byte " << i;
        EXPECT_EQ(0u, w.held_bytes());
    }
}

// Where no assembly takes a packet, hold_in_place leaves everything as it was, for the store to take.
TEST(ReassemblyJoin, InPlaceRefusesWithoutChangingAnything)
{
    const std::vector<uint8_t> payload(300, 7);
    frame::rtp_frame pkt;
    pkt.payload = const_cast<uint8_t *>(payload.data());
    pkt.payload_len = payload.size();
    const auto now = std::chrono::steady_clock::now();
    {
        SCOPED_TRACE("a middle packet with nothing to continue");
        reassembly_window w(64, size_t{1} << 20);
        reassembly_unit *u = w.open_unit(1, now);
        EXPECT_FALSE(w.hold_in_place(*u, 10, pkt, 0, nullptr, 0, false, 0, nullptr));
        EXPECT_EQ(nullptr, w.find(10));
    }
    {
        SCOPED_TRACE("a bound without room for the packet");
        reassembly_window w(64, 200);
        reassembly_unit *u = w.open_unit(1, now);
        EXPECT_FALSE(w.hold_in_place(*u, 10, pkt, 0, nullptr, 0, true, SLOT_BOUNDARY_BEFORE, nullptr));
        EXPECT_EQ(0u, w.held_bytes());
    }
    {
        SCOPED_TRACE("every assembly in use");
        reassembly_window w(64, size_t{1} << 20);
        size_t taken = 0;
        for (uint32_t i = 0; i < 16; ++i) {
            reassembly_unit *u = w.open_unit(i, now);
            taken += w.hold_in_place(*u, 2 * i, pkt, 0, nullptr, 0, true, SLOT_BOUNDARY_BEFORE, nullptr) ? 1 : 0;
        }
        EXPECT_GT(taken, 0u);
        EXPECT_LT(taken, 16u);
        EXPECT_EQ(nullptr, w.find(30));
    }
}
