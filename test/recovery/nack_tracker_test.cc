// SPDX-License-Identifier: BSD-2-Clause
// The receiver's gap tracker on a fake clock: the reorder wait, repeats spaced by the round trip,
// giving up after a few or at the playout deadline, the 16-bit wrap and the bounds of its window.

#include "recovery/nack_tracker.hh"

#include <gtest/gtest.h>

#include <vector>

using namespace quorix;

namespace {

constexpr uint32_t SRC = 0x1234;

struct tracker_fixture : testing::Test {
    nack_tracker t;

    void SetUp() override
    {
        nack_tracker::timing timing;
        timing.reorder_wait_ms = 5;
        timing.give_up_after_ms = 500;
        timing.rtt_ms = 40;
        t.set_timing(timing);
    }

    void arrive(std::initializer_list<int> seqs, int64_t now)
    {
        for (int s : seqs)
            (void)t.on_packet(SRC, static_cast<uint16_t>(s), now);
    }

    std::vector<uint16_t> due(int64_t now)
    {
        std::vector<uint16_t> out(nack_tracker::WINDOW);
        out.resize(t.collect_due(now, out.data(), out.size()));
        return out;
    }
};

typedef std::vector<uint16_t> seqs;

} // namespace

TEST_F(tracker_fixture, GapWaitsForReorderingThenIsAskedFor)
{
    arrive({100, 101}, 0);
    EXPECT_TRUE(t.on_packet(SRC, 104, 10).sooner); // 102, 103 missing: a deadline at 15
    EXPECT_EQ(15, t.next_deadline());
    EXPECT_FALSE(t.on_packet(SRC, 106, 12).sooner); // 105 missing, due later than 15: no earlier wake

    EXPECT_EQ(seqs{}, due(14));
    arrive({102}, 14); // reordered, not lost: never asked for
    EXPECT_EQ((seqs{103}), due(15));
    EXPECT_EQ((seqs{105}), due(17));
    EXPECT_EQ(2u, t.missing());
    EXPECT_EQ(0u, t.packets_recovered());
}

TEST_F(tracker_fixture, RepeatsSpacedByTheRoundTripThenGivesUp)
{
    arrive({10, 12}, 0);
    const int64_t spacing = 40 + 40 / 4 + 5;
    EXPECT_EQ((seqs{11}), due(5));
    EXPECT_EQ(5 + spacing, t.next_deadline());
    EXPECT_EQ(seqs{}, due(5 + spacing - 1));
    EXPECT_EQ((seqs{11}), due(5 + spacing));
    EXPECT_EQ((seqs{11}), due(5 + 2 * spacing));
    // Three NACKs sent: the next deadline gives it up.
    EXPECT_EQ(seqs{}, due(5 + 3 * spacing));
    EXPECT_EQ(0u, t.missing());
    EXPECT_EQ(1u, t.packets_given_up());
    EXPECT_EQ(nack_tracker::NEVER, t.next_deadline());

    // Arriving after it was given up changes nothing (the format drops it).
    arrive({11}, 500);
    EXPECT_EQ(0u, t.packets_recovered());
}

TEST_F(tracker_fixture, RecoveredPacketsAndWithoutRoundTrip)
{
    nack_tracker::timing timing = t.get_timing();
    timing.rtt_ms = -1;
    t.set_timing(timing);
    arrive({1, 4}, 0);
    EXPECT_EQ((seqs{2, 3}), due(5));
    EXPECT_EQ(5 + nack_tracker::DEFAULT_SPACING_MS, t.next_deadline());
    EXPECT_FALSE(t.on_packet(SRC, 3, 20).duplicate); // the retransmission
    EXPECT_TRUE(t.on_packet(SRC, 3, 21).duplicate);  // and another copy of it
    EXPECT_EQ(1u, t.packets_recovered());
    EXPECT_EQ((seqs{2}), due(5 + nack_tracker::DEFAULT_SPACING_MS));
}

// Repeats are spaced by the RTCP round trip; a receiver without one (it sends no media, so no report
// on its packets comes back) uses the time its NACKs took to bring their packets.
TEST_F(tracker_fixture, RepeatSpacingFollowsTheRoundTrip)
{
    struct row {
        const char *name;
        int64_t rtcp_rtt_ms;  // -1: none
        int64_t nack_trip_ms; // a first recovery this long after its first NACK, -1: none
        bool asked_twice;     // and recovered after the repeat
        int64_t playout_delay_ms;
        int64_t spacing_ms;
    };
    const row rows[] = {
        {"RTCP round trip", 40, -1, false, 0, 40 + 10 + 5},
        {"no round trip at all", -1, -1, false, 0, nack_tracker::DEFAULT_SPACING_MS},
        {"a NACK's trip without RTCP", -1, 80, false, 0, 80 + 20 + 5},
        {"RTCP first", 40, 80, false, 0, 40 + 10 + 5},
        {"recovered after a repeat", -1, 80, true, 0, 80 + 20 + 5},
        {"with a playout delay: a round trip and a margin", 40, -1, false, 300, 40 + 5},
        {"with a playout delay: a NACK's trip", -1, 80, false, 300, 80 + 5},
        {"with a playout delay: a trip after a repeat is not measured", -1, 80, true, 300,
         nack_tracker::DEFAULT_SPACING_MS},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        nack_tracker fresh;
        nack_tracker::timing timing = t.get_timing();
        timing.rtt_ms = r.rtcp_rtt_ms;
        timing.playout_delay_ms = r.playout_delay_ms;
        fresh.set_timing(timing);
        (void)fresh.on_packet(SRC, 1, 0);
        (void)fresh.on_packet(SRC, 3, 0);
        uint16_t out[4];
        ASSERT_EQ(1u, fresh.collect_due(5, out, 4));
        if (r.asked_twice) {
            ASSERT_EQ(1u, fresh.collect_due(5 + nack_tracker::DEFAULT_SPACING_MS, out, 4));
        }
        if (r.nack_trip_ms >= 0)
            (void)fresh.on_packet(SRC, 2, 5 + r.nack_trip_ms);
        (void)fresh.on_packet(SRC, 5, 200); // 4 missing (and 2 asked again where it never came)
        const size_t n = fresh.collect_due(205, out, 4);
        ASSERT_GE(n, 1u);
        EXPECT_EQ(4, out[n - 1]);
        EXPECT_EQ(205 + r.spacing_ms, fresh.next_deadline());
    }
}

// Nothing is asked for that could only arrive after the payload format gave its frame up; the format
// keeps a frame for its whole lifetime, so a retransmission landing exactly then is still asked for.
TEST_F(tracker_fixture, NoNackTooLateForTheFrame)
{
    struct row {
        const char *name;
        int64_t give_up_after_ms;
        bool asked; // at 5, the retransmission landing at 5 + 40
    };
    const row rows[] = {
        {"lands well before the lifetime", 60, true},
        {"lands exactly at the lifetime", 45, true},
        {"lands a millisecond after it", 44, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        nack_tracker fresh;
        nack_tracker::timing timing = t.get_timing();
        timing.give_up_after_ms = r.give_up_after_ms;
        fresh.set_timing(timing);
        (void)fresh.on_packet(SRC, 1, 0);
        (void)fresh.on_packet(SRC, 3, 0);
        uint16_t out[4];
        EXPECT_EQ(r.asked ? 1u : 0u, fresh.collect_due(5, out, 4));
        // The repeat a spacing later lands past every lifetime here: given up, not asked again.
        EXPECT_EQ(0u, fresh.collect_due(5 + 55, out, 4));
        EXPECT_EQ(r.asked ? 1u : 0u, fresh.packets_given_up());
        EXPECT_EQ(0u, fresh.missing());
    }
}

// With a playout delay the frame's deadline (its first packet's arrival plus the delay) bounds the
// repeats in place of a count: asked again a round trip and a margin apart while the answer can still
// arrive by then. Each row loses one number (the tail: nothing follows it) and lists when it is asked.
TEST_F(tracker_fixture, RepeatsWhileTheAnswerCanMakeTheDeadline)
{
    struct arrival {
        int seq;
        bool ends_frame;
        int64_t at;
    };
    struct row {
        const char *name;
        int64_t playout_delay_ms; // 0: none, the payload format's lifetime of 500 applies
        std::vector<arrival> arrivals;
        std::vector<int64_t> asked_at;
    };
    const row rows[] = {
        {"as long as the delay allows", 300, {{1, true, 0}, {2, false, 0}, {4, true, 0}}, {5, 50, 95, 140, 185, 230}},
        {"the deadline counts from the frame's first packet",
         150,
         {{1, true, 0}, {2, false, 0}, {4, true, 40}},
         {45, 90}},
        {"lost after a frame's end: from the packet after it",
         150,
         {{1, true, 0}, {2, true, 0}, {4, true, 60}},
         {65, 110, 155}},
        {"the tail of a frame", 150, {{1, true, 0}, {2, false, 0}}, {50, 95}},
        {"without a playout delay: a few tries", 0, {{1, true, 0}, {2, false, 0}, {4, true, 0}}, {5, 60, 115}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        nack_tracker fresh;
        nack_tracker::timing timing = t.get_timing();
        timing.playout_delay_ms = r.playout_delay_ms;
        if (r.playout_delay_ms)
            timing.give_up_after_ms = r.playout_delay_ms; // the formats keep a frame no longer
        fresh.set_timing(timing);
        std::vector<int64_t> asked_at;
        size_t next = 0;
        for (int64_t now = 0; now < 1000; ++now) {
            for (; next < r.arrivals.size() && r.arrivals[next].at == now; ++next)
                (void)fresh.on_packet(SRC, static_cast<uint16_t>(r.arrivals[next].seq), now,
                                      r.arrivals[next].ends_frame);
            if (fresh.next_deadline() > now)
                continue;
            uint16_t out[4];
            if (fresh.collect_due(now, out, 4))
                asked_at.push_back(now);
        }
        EXPECT_EQ(r.asked_at, asked_at);
        EXPECT_EQ(0u, fresh.missing());
        EXPECT_EQ(nack_tracker::NEVER, fresh.next_deadline());
    }
}

// Nothing follows a packet that does not end its frame: after the tail wait the next number is asked
// for, as a gap would be, unless the source never marks frame ends.
TEST_F(tracker_fixture, TailOfAFrameIsAskedForAfterSilence)
{
    struct arrival {
        int seq;
        bool ends_frame;
        int64_t at;
    };
    struct row {
        const char *name;
        std::vector<arrival> arrivals;
        std::vector<std::pair<int64_t, seqs>> asked; // collect_due at, expected
        uint32_t recovered;
    };
    const int64_t wait = nack_tracker::TAIL_WAIT_MS, spacing = 40 + 40 / 4 + 5;
    const row rows[] = {
        {"the frame's end is asked for, repeated, then left",
         {{1, true, 0}, {2, false, 0}},
         {{wait - 1, {}}, {wait, {3}}, {wait + spacing, {3}}, {wait + 2 * spacing, {3}}, {wait + 3 * spacing, {}}},
         0},
        {"the asked number arrives", {{1, true, 0}, {2, false, 0}, {3, true, wait + 20}}, {{wait, {3}}}, 1},
        {"the frame ended", {{1, true, 0}, {2, true, 0}}, {{wait, {}}}, 0},
        {"a later packet restarts the wait",
         {{1, true, 0}, {2, false, 0}, {3, false, 30}},
         {{wait, {}}, {30 + wait, {4}}},
         0},
        {"a source that never marks", {{1, false, 0}, {2, false, 0}}, {{wait, {}}}, 0},
        {"after a gap: the gap first", {{1, true, 0}, {3, false, 0}}, {{5, {2}}, {wait, {4}}}, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        nack_tracker fresh;
        fresh.set_timing(t.get_timing());
        size_t next = 0;
        for (const auto &check : r.asked) {
            for (; next < r.arrivals.size() && r.arrivals[next].at <= check.first; ++next) {
                const arrival &a = r.arrivals[next];
                (void)fresh.on_packet(SRC, static_cast<uint16_t>(a.seq), a.at, a.ends_frame);
            }
            std::vector<uint16_t> out(8);
            out.resize(fresh.collect_due(check.first, out.data(), out.size()));
            EXPECT_EQ(check.second, out) << "at " << check.first;
        }
        for (; next < r.arrivals.size(); ++next)
            (void)fresh.on_packet(SRC, static_cast<uint16_t>(r.arrivals[next].seq), r.arrivals[next].at,
                                  r.arrivals[next].ends_frame);
        EXPECT_EQ(r.recovered, fresh.packets_recovered());
        EXPECT_EQ(0u, fresh.packets_given_up());
    }
}

TEST_F(tracker_fixture, SequenceWrap)
{
    arrive({65533, 65534}, 0);
    arrive({1}, 1); // 65535 and 0 missing
    EXPECT_EQ((seqs{65535, 0}), due(6));
    arrive({0}, 7);
    arrive({65535}, 8);
    EXPECT_EQ(2u, t.packets_recovered());
    EXPECT_EQ(0u, t.missing());
    // An old packet from before the wrap is no gap and no recovery.
    arrive({65000}, 9);
    EXPECT_EQ(2u, t.packets_recovered());
    EXPECT_EQ(0u, t.missing());
}

TEST_F(tracker_fixture, StateStaysWithinTheWindow)
{
    // A loss longer than the window: the oldest gaps fall out unasked.
    arrive({0}, 0);
    arrive({static_cast<int>(nack_tracker::WINDOW)}, 1);
    EXPECT_EQ(nack_tracker::WINDOW - 1, t.missing());
    arrive({static_cast<int>(nack_tracker::WINDOW + 100)}, 2);
    EXPECT_LT(t.missing(), nack_tracker::WINDOW);
    auto asked = due(10);
    EXPECT_EQ(t.missing(), asked.size());
    EXPECT_EQ(static_cast<uint16_t>(101), asked.front()); // the window's oldest, in order
    EXPECT_EQ(static_cast<uint16_t>(nack_tracker::WINDOW + 99), asked.back());

    // A jump further than the window (a restarted sender) starts over without a flood of gaps.
    arrive({30000}, 20);
    EXPECT_EQ(0u, t.missing());
    EXPECT_EQ(asked.size(), t.packets_given_up());

    // A new source starts over too.
    arrive({30002}, 21);
    (void)t.on_packet(SRC + 1, 7, 22);
    EXPECT_EQ(0u, t.missing());
    EXPECT_EQ(SRC + 1, t.ssrc());
}

// Whatever arrived within the bitmap is a repeat when it comes again, however old; what never arrived
// is not, even once its gap was given up.
TEST_F(tracker_fixture, RepeatsAreToldFromLatePackets)
{
    for (int s = 0; s < 3000; ++s) {
        if (s != 1500) {
            ASSERT_FALSE(t.on_packet(SRC, static_cast<uint16_t>(s), s).duplicate) << s;
        }
    }
    EXPECT_TRUE(t.on_packet(SRC, 2999, 3000).duplicate);
    EXPECT_TRUE(t.on_packet(SRC, 0, 3000).duplicate);     // 2999 behind: only the bitmap knows
    EXPECT_FALSE(t.on_packet(SRC, 1500, 3000).duplicate); // lost, its gap long abandoned
    EXPECT_TRUE(t.on_packet(SRC, 1500, 3001).duplicate);
    EXPECT_EQ(3u, t.duplicates());
}

TEST_F(tracker_fixture, CollectRespectsTheOutputSize)
{
    arrive({0, 10}, 0);
    std::vector<uint16_t> out(4);
    EXPECT_EQ(4u, t.collect_due(5, out.data(), out.size()));
    EXPECT_EQ((seqs{1, 2, 3, 4}), out);
    EXPECT_EQ(5, t.next_deadline()); // the rest stays due
    EXPECT_EQ((seqs{5, 6, 7, 8, 9}), due(5));
}
