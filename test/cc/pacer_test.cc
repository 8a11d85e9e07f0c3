// SPDX-License-Identifier: BSD-2-Clause
// The pacer: the rate and burst it lets packets out at, batches sized to the budget, extras
// charged to it, probes, and frames dropped whole when they would leave too late.

#include "cc/pacer.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace quorix::cc;

namespace {

// Drives the pacer on time supplied by the tests in microseconds, so nothing sleeps. Tests set a
// rate and push frames as lists of packet sizes, then ask what may leave at a chosen moment; bytes
// sent outside the queue are charged through on_extra_sent. The calls share one budget that time
// refills, so their order and their times decide the expected counts.
constexpr int64_t MS = 1000;

void push(pacer &p, int64_t now_us, size_t packets, uint32_t size = 1200)
{
    const std::vector<uint32_t> sizes(packets, size);
    ASSERT_TRUE(p.push_frame(now_us, sizes.data(), sizes.size()));
}

} // namespace

TEST(CcPacer, PacesAtTheRateInShortBursts)
{
    const uint64_t rates[] = {300000, 2500000, 25000000};
    for (uint64_t rate : rates) {
        pacer_settings s;
        // Raised far above the two seconds of backlog, so that no frame is dropped as late and the
        // byte total measures the rate alone.
        s.max_queue_delay_us = 10'000'000;
        pacer p(s);
        p.set_pacing_rate(rate);
        push(p, 0, rate / 8 / 1200 * 2); // two seconds' worth: always a backlog
        uint64_t total = 0, largest_tick = 0;
        for (int64_t t = 0; t <= 1000 * MS; t += MS) {
            const pacer_batch b = p.take_batch(t, 64);
            EXPECT_EQ(b.dropped_packets, 0u);
            total += b.bytes;
            largest_tick = std::max(largest_tick, b.bytes);
        }
        const double expected = static_cast<double>(rate) / 8;
        EXPECT_NEAR(static_cast<double>(total), expected, 2400 + expected * 0.01) << rate;
        // Bits per second times microseconds over 8,000,000 gives bytes: 5 ms at 2.5 Mbit/s is
        // 1562. One packet more is allowed because the last one may overdraw the budget.
        EXPECT_LE(largest_tick, rate * s.burst_us / 8'000'000 + 1200) << rate << ": burst longer than allowed";
    }
}

TEST(CcPacer, SizesBatchesToTheBudget)
{
    pacer p;                      // 5 ms bursts
    p.set_pacing_rate(9'600'000); // 1200 bytes a millisecond
    push(p, 0, 40);
    EXPECT_EQ(p.take_batch(0, 64).packets, 5u) << "one burst's budget at the start";
    pacer_batch b = p.take_batch(20 * MS, 3);
    EXPECT_EQ(b.packets, 3u) << "the batch's room, not the budget, limits";
    EXPECT_EQ(b.bytes, 3600u);
    EXPECT_EQ(p.take_batch(20 * MS, 64).packets, 2u) << "5 ms of budget, not 20";
    EXPECT_EQ(p.take_batch(20 * MS, 64).packets, 0u);
    // The budget is exactly spent here, yet the wait is 1 us and not the 1 ms a whole packet
    // costs: any positive budget lets a packet go.
    EXPECT_EQ(p.next_send_us(20 * MS), 20 * MS + 1);
    EXPECT_EQ(p.take_batch(21 * MS, 64).packets, 1u);

    // A retransmission spends the same budget: nothing of the queue leaves until it is earned back.
    p.on_extra_sent(21 * MS, 4800);
    // The charge leaves the budget at -4800 bytes at 21 ms. At 1200 a millisecond it is -2400 at
    // 23 ms, zero at 25 ms and worth one packet at 26 ms.
    EXPECT_EQ(p.take_batch(23 * MS, 64).packets, 0u);
    EXPECT_GE(p.next_send_us(23 * MS), 25 * MS);
    EXPECT_EQ(p.take_batch(26 * MS, 64).packets, 1u);
    EXPECT_EQ(p.queued_packets(), 40u - 12u);
}

TEST(CcPacer, DropsLateFramesWholeNeverHalfSent)
{
    struct row {
        const char *name;
        bool first_packet_sent; // of the first frame, at once
        int64_t second_push_us; // of a second frame
        size_t dropped_frames;
        size_t dropped_packets;
    };
    const row rows[] = {
        {"untouched frame past its delay: dropped", false, 200 * MS, 1, 10},
        {"frame already started: finishes", true, 200 * MS, 0, 0},
        {"both past their delay: both dropped", false, 50 * MS, 2, 20},
    };
    for (const row &r : rows) {
        pacer p; // 300 ms at most in the queue
        p.set_pacing_rate(9'600'000);
        push(p, 0, 10);
        if (r.first_packet_sent) {
            EXPECT_EQ(p.take_batch(1 * MS, 1).packets, 1u) << r.name;
        }
        push(p, r.second_push_us, 10);
        // At 1200 bytes a millisecond this debt takes over 800 ms to earn back, so at 400 ms the
        // queue can shrink only by drops. The first frame has then waited 400 ms, the second 200
        // or 350 ms, against the limit of 300.
        p.on_extra_sent(r.second_push_us, 1'000'000); // a long stall, as on a starved link
        const pacer_batch b = p.take_batch(400 * MS, 64);
        EXPECT_EQ(b.dropped_packets, r.dropped_packets) << r.name;
        EXPECT_EQ(p.frames_dropped(), r.dropped_frames) << r.name;
        EXPECT_EQ(p.queued_packets(), 20u - r.dropped_packets - (r.first_packet_sent ? 1 : 0)) << r.name;
    }

    pacer_settings s;
    // The first frame leaves room for 6 packets, too few for the second, whose refusal counts as a
    // dropped frame.
    s.packet_capacity = 16;
    pacer full(s);
    const std::vector<uint32_t> sizes(10, 1200);
    EXPECT_TRUE(full.push_frame(0, sizes.data(), sizes.size()));
    EXPECT_FALSE(full.push_frame(0, sizes.data(), sizes.size())) << "no room: refused whole";
    EXPECT_EQ(full.frames_dropped(), 1u);
    EXPECT_EQ(full.queued_packets(), 10u);
}

TEST(CcPacer, ProbeBurstsAtItsRateWithPadding)
{
    pacer p;
    p.set_pacing_rate(1'000'000);
    probe_cluster c;
    c.id = 3;
    c.bitrate = 10'000'000;
    c.min_bytes = 18'750; // 15 ms at 10 Mbit/s
    c.min_packets = 5;
    p.take_batch(0, 64);
    p.start_probe(c, 0);
    uint64_t padding = 0;
    // Start values that fail the checks below if the probe never finishes.
    int id = 0;
    int64_t last = -1;
    for (int64_t t = 0; t < 100 * MS && !p.take_finished_probe(&id, &last); t += 250) {
        while (const uint32_t n = p.probe_padding_wanted(t, 1200)) {
            padding += n;
            // Reporting the padding as sent is how the pacer learns that it left, so this must
            // come before the next request.
            p.on_extra_sent(t, n);
        }
    }
    EXPECT_EQ(id, 3);
    EXPECT_GE(padding, c.min_bytes);
    EXPECT_GE(last, 14 * MS) << "faster than the probe's rate";
    EXPECT_LE(last, 17 * MS) << "slower than the probe's rate";
    EXPECT_EQ(p.probe_padding_wanted(last + 10 * MS, 1200), 0u) << "padding after the probe ended";
}

TEST(CcPacer, ReportsQueueDelayAndDrops)
{
    pacer p;
    p.set_pacing_rate(1'000'000);
    push(p, 0, 10, 1250); // 100 ms at 1 Mbit/s
    quorix::congestion_stats stats;
    p.fill(stats);
    EXPECT_DOUBLE_EQ(stats.queue_delay_ms, 100.0);
    EXPECT_EQ(stats.frames_dropped_by_pacer, 0u);
    // The frame has waited 1000 ms, past the default limit, so this call discards it and empties
    // the queue.
    p.take_batch(1000 * MS, 64);
    p.fill(stats);
    EXPECT_EQ(stats.frames_dropped_by_pacer, 1u);
    EXPECT_DOUBLE_EQ(stats.queue_delay_ms, 0.0);
}
