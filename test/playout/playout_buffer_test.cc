// SPDX-License-Identifier: BSD-2-Clause
// The playout buffer on a fake clock: order, deadlines, late frames, access units, dependency
// enforcement and the bounds a hostile sender runs into.

#include "playout/playout_buffer.hh"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorix;
using namespace quorix::playout;

namespace {

// A frame whose payload is the low byte of its packet's number, so merged units spell their parts.
frame::rtp_frame *frame_of(uint16_t seq, uint32_t ts, uint8_t first_byte)
{
    frame::rtp_frame *f = frame::alloc_rtp_frame(1);
    f->header.seq = seq;
    f->header.timestamp = ts;
    f->payload[0] = first_byte;
    return f;
}

struct buffer_fixture : testing::Test {
    playout_buffer b;
    std::vector<std::string> out; // one entry per frame handed out: its payload bytes as numbers
    int lost_references = 0;

    void configure(int64_t delay, bool units = false, bool incomplete = false, bool dependency = false)
    {
        settings s;
        s.delay_ms = delay;
        s.access_units = units;
        s.incomplete_units = incomplete;
        s.dependency_enforcement = dependency;
        b.configure(s);
        // Payload byte 0x80 and above marks a key picture.
        b.set_key_test([](const uint8_t *p, size_t len) { return len > 0 && p[0] >= 0x80; });
        b.on_lost_reference(this, [](void *arg, uint32_t) { ++static_cast<buffer_fixture *>(arg)->lost_references; });
    }

    // A packet that completes a one-packet frame (complete = false: a piece of a longer one).
    void arrive(uint16_t seq, uint32_t ts, bool marker, int64_t now, bool complete = true, bool key = false)
    {
        b.on_packet(seq, ts, marker, now);
        if (complete)
            b.on_frame(frame_of(seq, ts, static_cast<uint8_t>((seq & 0x7f) | (key ? 0x80 : 0))));
        drain(now);
    }

    void drain(int64_t now)
    {
        b.advance(now);
        while (frame::rtp_frame *f = b.pop()) {
            std::string s;
            for (size_t i = 0; i < f->payload_len; ++i)
                s += (s.empty() ? "" : ",") + std::to_string(f->payload[i] & 0x7f);
            out.push_back(s);
            (void)frame::dealloc_frame(f);
        }
    }
};

TEST_F(buffer_fixture, FramesCompletedEarlyWaitForTheOnesBefore)
{
    configure(100);
    arrive(1, 100, true, 0);
    arrive(3, 300, true, 1);
    arrive(4, 400, true, 2);
    EXPECT_EQ(out, (std::vector<std::string>{"1"}));
    arrive(2, 200, true, 30);
    EXPECT_EQ(out, (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(b.stats().given_up, 0u);
    EXPECT_EQ(b.stats().late, 0u);
}

// A frame lost whole is waited for from the arrival of the first packet after it; one that
// completes once its successors are out is dropped, never handed out.
TEST_F(buffer_fixture, MissingFrameIsGivenUpAtItsDeadlineAndItsLateCompletionDropped)
{
    configure(100);
    arrive(1, 100, true, 0);
    arrive(3, 300, true, 50);
    drain(149);
    EXPECT_EQ(b.next_deadline_ms(), 150);
    EXPECT_EQ(out, (std::vector<std::string>{"1"}));
    drain(150);
    EXPECT_EQ(out, (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(b.stats().given_up, 1u);
    arrive(2, 200, true, 160);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(b.stats().late, 1u);
    EXPECT_EQ(b.held_frames(), 0u);
}

// A frame whose first packet came waits from that packet's arrival.
TEST_F(buffer_fixture, PartlyReceivedFrameWaitsFromItsFirstPacket)
{
    configure(100, true);
    arrive(1, 100, false, 10);
    arrive(3, 100, true, 20); // 2 missing
    arrive(4, 200, true, 30);
    drain(109);
    EXPECT_TRUE(out.empty());
    drain(110);
    EXPECT_EQ(out, (std::vector<std::string>{"4"}));
    EXPECT_EQ(b.stats().incomplete, 1u);
    EXPECT_EQ(b.stats().given_up, 1u);
}

struct unit_case {
    const char *name;
    bool incomplete_allowed;
    std::vector<int> lost; // of packets 1-6: ts 100 = 1,2,3(M); ts 200 = 4,5 (no marker); ts 300 = 6(M)
    std::vector<std::string> expected;
    uint64_t incomplete;
};

struct access_units : buffer_fixture, testing::WithParamInterface<unit_case> {};

// Access units end at their marker or where the next timestamp starts; with delay 0 a unit with a
// part missing goes as soon as the next one has started.
TEST_P(access_units, OneFramePerUnit)
{
    const unit_case &c = GetParam();
    configure(0, true, c.incomplete_allowed);
    const struct {
        uint16_t seq;
        uint32_t ts;
        bool marker;
    } wire[] = {{1, 100, false}, {2, 100, false}, {3, 100, true}, {4, 200, false}, {5, 200, false}, {6, 300, true}};
    for (const auto &p : wire) {
        bool lost = false;
        for (int l : c.lost)
            lost = lost || l == p.seq;
        if (!lost)
            arrive(p.seq, p.ts, p.marker, 0);
    }
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(b.stats().incomplete, c.incomplete);
}

INSTANTIATE_TEST_SUITE_P(Cases, access_units,
                         testing::Values(unit_case{"whole", false, {}, {"1,2,3", "4,5", "6"}, 0},
                                         unit_case{"middle_lost", false, {2}, {"4,5", "6"}, 1},
                                         unit_case{"middle_lost_handed_out", true, {2}, {"1,3", "4,5", "6"}, 1},
                                         unit_case{"first_lost", false, {4}, {"1,2,3", "6"}, 1},
                                         unit_case{"unit_lost_whole", false, {4, 5}, {"1,2,3"}, 1}),
                         [](const testing::TestParamInfo<unit_case> &i) { return i.param.name; });

TEST_F(buffer_fixture, DependantsOfAGivenUpUnitWaitForTheNextKeyPicture)
{
    configure(50, true, false, true);
    arrive(1, 100, true, 0, true, true);
    arrive(3, 300, true, 0); // 2 lost
    arrive(4, 400, true, 0);
    drain(50);
    arrive(5, 500, true, 60, true, true);
    arrive(6, 600, true, 61);
    EXPECT_EQ(out, (std::vector<std::string>{"1", "5", "6"}));
    EXPECT_GE(lost_references, 1);
    EXPECT_EQ(b.stats().given_up, 2u); // 3, whose start may have been lost, and 4 that refers to it
}

TEST_F(buffer_fixture, UnitsTheFormatDroppedAreNotWhole)
{
    configure(0, true);
    arrive(1, 100, true, 0);
    b.on_unit_dropped(200);
    arrive(2, 200, true, 0);
    arrive(3, 300, true, 0);
    EXPECT_EQ(out, (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(b.stats().incomplete, 1u);
}

// An access unit that never ends holds no more than the bound: its oldest part goes, counted.
TEST_F(buffer_fixture, EndlessUnitStaysWithinTheFrameBound)
{
    configure(1000, true);
    settings s = b.config();
    s.max_frames = 64;
    b.configure(s);
    for (uint16_t seq = 0; seq < 20000; ++seq) {
        arrive(seq, 7, false, 0);
        ASSERT_LE(b.held_frames(), 65u);
    }
    EXPECT_GT(b.stats().given_up, 0u);
    arrive(20000, 7, true, 1);
    arrive(20001, 8, true, 2);
    EXPECT_EQ(out, (std::vector<std::string>{std::to_string(20001 & 0x7f)}));
}

struct hostile_case {
    const char *name;
    uint16_t (*seq)(int i);
    uint32_t (*ts)(int i);
    bool (*marker)(int i);
    bool (*completes)(int i); // whether the packet completes a frame in the format
};

struct hostile : buffer_fixture, testing::WithParamInterface<hostile_case> {};

// Whatever a sender does with its numbers, frames leave in order, nothing is held past its
// deadline and what is held stays bounded.
TEST_P(hostile, NoStallAndBoundedMemory)
{
    const hostile_case &c = GetParam();
    configure(20, true);
    int64_t now = 0;
    for (int i = 0; i < 50000; ++i, now += (i % 10 == 0)) {
        const uint16_t seq = c.seq(i);
        if (i % 7 == 3)
            continue; // lost
        arrive(seq, c.ts(i), c.marker(i), now, c.completes(i));
        ASSERT_LE(b.held_frames(), DEFAULT_MAX_FRAMES + 1);
    }
    drain(now + 1000);
    EXPECT_EQ(b.held_frames(), 0u);
    EXPECT_GT(out.size() + b.stats().given_up, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, hostile,
    testing::Values(hostile_case{"timestamps_back_and_forth", [](int i) { return static_cast<uint16_t>(i); },
                                 [](int i) { return static_cast<uint32_t>(i % 2 ? 1000 : 5000000); },
                                 [](int) { return false; }, [](int) { return true; }},
                    hostile_case{"marker_on_every_packet", [](int i) { return static_cast<uint16_t>(i); },
                                 [](int i) { return static_cast<uint32_t>(i / 50); }, [](int) { return true; },
                                 [](int) { return true; }},
                    hostile_case{"one_endless_unit", [](int i) { return static_cast<uint16_t>(i); },
                                 [](int) { return 42u; }, [](int) { return false; }, [](int) { return true; }},
                    hostile_case{"numbers_jump_ahead", [](int i) { return static_cast<uint16_t>(i * 9973); },
                                 [](int i) { return static_cast<uint32_t>(i); }, [](int) { return true; },
                                 [](int) { return true; }},
                    // Fragments whose frames never complete, under timestamps of their own.
                    hostile_case{"frames_never_complete", [](int i) { return static_cast<uint16_t>(i); },
                                 [](int i) { return static_cast<uint32_t>(i / 3); }, [](int) { return false; },
                                 [](int) { return false; }}),
    [](const testing::TestParamInfo<hostile_case> &i) { return i.param.name; });

TEST_F(buffer_fixture, NumbersWrapAround)
{
    configure(100);
    arrive(65534, 1, true, 0);
    arrive(0, 3, true, 0);
    arrive(65535, 2, true, 1);
    EXPECT_EQ(out, (std::vector<std::string>{"126", "127", "0"}));
}

TEST_F(buffer_fixture, FlushHandsOutWhatIsHeldInOrder)
{
    configure(100);
    arrive(1, 100, true, 0);
    arrive(3, 300, true, 0);
    arrive(4, 400, true, 0);
    b.flush();
    drain(1);
    EXPECT_EQ(out, (std::vector<std::string>{"1", "3", "4"}));
}

} // namespace
