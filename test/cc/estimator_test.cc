// SPDX-License-Identifier: BSD-2-Clause
// The estimator's parts on made-up feedback: the delay detector's verdicts, the loss bound's
// bands, a probe's measured result, the bit rates before any feedback, hostile feedback that
// must leave every rate within its bounds and the loop able to recover, and GStreamer's feedback
// recorded on the emulated link.

#include "cc/estimator.hh"
#include "cc_sim.hh"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace quorix;
using namespace quorix::cc;

namespace {

constexpr uint64_t MBIT = 1000000;
constexpr int64_t S = 1000000;

} // namespace

TEST(CcDelayDetector, TellsAQueueFromSteadyDelay)
{
    struct row {
        const char *name;
        // At 0.1, packets sent 1000 us apart arrive 1100 us apart, and the delay has grown by 200
        // ms after the two seconds.
        double extra_delay_per_ms; // one-way delay added per millisecond of sending
        delay_signal expected;
    };
    const row rows[] = {
        {"steady delay", 0.0, delay_signal::normal},
        {"queue building at 10 % over capacity", 0.1, delay_signal::overusing},
        {"queue draining", -0.1, delay_signal::underusing},
    };
    for (const row &r : rows) {
        delay_detector d;
        // Starts at 300 ms so that the draining row can lose 200 ms and still end far above the 1
        // ms floor. On the floor the delay would turn steady, and the row would no longer show a
        // draining queue.
        double delay = 300000;
        for (int64_t send = 0; send < 2 * S; send += 1000) {
            delay = std::max(1000.0, delay + r.extra_delay_per_ms * 1000);
            d.on_packet(send, send + static_cast<int64_t>(delay), send + 20000);
        }
        EXPECT_EQ(d.state(), r.expected) << r.name;
    }
}

TEST(CcLossBound, HoldsOrCutsByBand)
{
    struct row {
        const char *name;
        uint64_t lost_of_100;
        // Counts when the bound is held or cut: 5 % loss brings the bound from 2 Mbit/s down to
        // the 1.5 in use, and a cut starts from this rate where it is below the bound.
        uint64_t in_use; // the rate in use when the window closes
        uint64_t expected;
    };
    // Growth compounds over the 300 ms window: 2000000 * 1.05^3 = 2315250. A cut takes off half
    // the lost fraction: 20 % leaves 0.9 of the rate, and 100 % leaves 75000 of 150000, which the
    // minimum raises to 100000.
    const row rows[] = {
        {"no loss: grows 5 % per 100 ms", 0, 2 * MBIT, 2315250},
        {"1 %: still grows", 1, 2 * MBIT, 2315250},
        {"5 %: held, at the rate in use", 5, 1500000, 1500000},
        {"20 %: cut by half the fraction", 20, 2 * MBIT, 1800000},
        {"20 % below the bound: cut from the rate in use", 20, 1 * MBIT, 900000},
        {"100 %: cut to the minimum at most", 100, 150000, 100000},
    };
    for (const row &r : rows) {
        loss_bound b(100000, 2 * MBIT, 10 * MBIT);
        // The received packets come at 0 and the lost ones close the window at 300 ms, so the
        // verdict rests on both calls together, and with 100 packets the lost count is the
        // percentage.
        b.on_packets(100 - r.lost_of_100, 0, 0, r.in_use);
        b.on_packets(0, r.lost_of_100, 300000, r.in_use);
        EXPECT_NEAR(static_cast<double>(b.bound()), static_cast<double>(r.expected), 10.0) << r.name;
    }
}

TEST(CcProbeResult, MeasuresWhatThePathTook)
{
    struct row {
        const char *name;
        int64_t send_gap_us;    // 1200-byte packets: 1000 us is 9.6 Mbit/s
        int64_t arrival_gap_us; // at the receiver
        int received_of_10;
        uint64_t low, high;
    };
    // In the second row 9600 bits every 2 ms are 4.8 Mbit/s, and 95 % of that is 4.56. In the
    // third the arrivals span no time at all, so the send rate has to limit the result.
    const row rows[] = {
        {"path faster than the burst: the burst's rate", 1000, 1000, 10, 9000000, 9700000},
        {"bottleneck at 4.8 Mbit/s: 95 % of it", 1000, 2000, 10, 4300000, 4700000},
        {"arrivals squeezed together: no more than sent", 1000, 0, 10, 9000000, 9700000},
        {"too few received: failed", 1000, 1000, 3, 0, 0},
    };
    for (const row &r : rows) {
        probe_result p;
        p.start(7, 9600000, 0);
        for (int i = 0; i < 10; ++i)
            p.on_packet(i * r.send_gap_us, 1200, i < r.received_of_10, 50000 + i * r.arrival_gap_us);
        p.end(9 * r.send_gap_us);
        int id = 0;
        // Asked at the last packet's own send time, the probe must stay open, as only a later time
        // shows that the burst is over. A return of 0 with the id untouched means not finished.
        EXPECT_EQ(p.finish_if_done(9 * r.send_gap_us, &id), 0u) << r.name << ": finished before a later packet";
        EXPECT_EQ(id, 0) << r.name;
        // A failed probe also returns 0, so the id is what tells it from an unfinished one: it
        // becomes 7 here even in the row where too few packets were received.
        const uint64_t bps = p.finish_if_done(10 * r.send_gap_us, &id);
        EXPECT_EQ(id, 7) << r.name;
        EXPECT_GE(bps, r.low) << r.name;
        EXPECT_LE(bps, r.high) << r.name;
    }
}

TEST(CcEstimator, RatesBeforeFeedbackWithinSettings)
{
    struct row {
        const char *name;
        uint64_t min, start, max;
        uint64_t expected_estimate;
    };
    // The start rate is clamped into [min, max]. A floor of 1000 bit/s holds even when every
    // setting is 0, which leaves room for a target above 0 once headers are taken off.
    const row rows[] = {
        {"start between the bounds", 100000, 300000, 5 * MBIT, 300000},
        {"start below the minimum", 500000, 100000, 5 * MBIT, 500000},
        {"start above the maximum", 100000, 8 * MBIT, 2 * MBIT, 2 * MBIT},
        {"all zero: still a rate", 0, 0, 0, 1000},
    };
    for (const row &r : rows) {
        estimator_settings s;
        s.min_bitrate = r.min;
        s.start_bitrate = r.start;
        s.max_bitrate = r.max;
        const estimator e(s);
        EXPECT_EQ(e.estimate(), r.expected_estimate) << r.name;
        EXPECT_GT(e.target_bitrate(), 0u) << r.name;
        EXPECT_LT(e.target_bitrate(), e.estimate()) << r.name << ": headers not subtracted";
        congestion_stats stats;
        e.fill(stats);
        EXPECT_EQ(stats.target_bitrate, e.target_bitrate()) << r.name;
        EXPECT_EQ(stats.delay_based_bitrate, r.expected_estimate) << r.name;
        EXPECT_EQ(stats.loss_based_bitrate, r.expected_estimate) << r.name;
        // The pacer runs at 2.5 times the estimate, 750000 for 300000, so a frame leaves faster
        // than the average rate and the queue can empty between frames.
        EXPECT_EQ(stats.pacing_bitrate, static_cast<uint64_t>(2.5 * static_cast<double>(r.expected_estimate)))
            << r.name;
    }
}

// Three seconds of hostile feedback in the closed loop, then an honest peer again: every rate
// stays within [min, max] throughout, and the estimate climbs back near the path afterwards.
TEST(CcEstimator, HostileFeedbackStaysWithinBoundsAndRecovers)
{
    using tamper_fn = std::function<void(twcc_feedback &, int64_t)>;
    struct row {
        const char *name;
        tamper_fn tamper;
    };
    const row rows[] = {
        {"arrivals before sending, running backwards",
         [](twcc_feedback &fb, int64_t t) {
             // The first packet is reported at -30 s when t is 3 s and at -30.5 s when t is 3.05
             // s: between reports the receiver's clock runs backwards at ten times real speed, and
             // within one by 1 ms a packet.
             for (size_t i = 0; i < fb.packets.size(); ++i)
                 fb.packets[i].arrival_us = -t * 10 - static_cast<int64_t>(i) * 1000;
         }},
        {"arrivals hours apart",
         [](twcc_feedback &fb, int64_t) {
             for (size_t i = 0; i < fb.packets.size(); ++i)
                 fb.packets[i].arrival_us += static_cast<int64_t>(i) * 3600 * S;
         }},
        {"arrivals at the wire's extremes",
         [](twcc_feedback &fb, int64_t) {
             // The wire carries the reference time as a signed 24-bit count of 64 ms units, so
             // 2^23 of them, about 6.2 days, is as far as it reaches either way.
             const int64_t far = (int64_t{1} << 23) * 64000;
             for (size_t i = 0; i < fb.packets.size(); ++i)
                 fb.packets[i].arrival_us = i % 2 ? far : -far;
         }},
        {"arrivals at the extremes of the type",
         [](twcc_feedback &fb, int64_t) {
             // The difference between two neighbours does not fit in int64_t, so a plain
             // subtraction of their arrivals would overflow.
             for (size_t i = 0; i < fb.packets.size(); ++i)
                 fb.packets[i].arrival_us = i % 2 ? INT64_MAX : INT64_MIN;
         }},
        {"every arrival at one instant",
         [](twcc_feedback &fb, int64_t) {
             // The arrivals span no time, within a report or from one to the next, so a rate taken
             // over that span would divide by zero.
             for (twcc_status &s : fb.packets)
                 s.arrival_us = 5 * S;
         }},
        {"delay swinging by two seconds",
         [](twcc_feedback &fb, int64_t t) {
             // Matches the simulation's default 50 ms feedback interval, so every second report is
             // shifted: t = 3.00 s is slot 60 and unchanged, 3.05 s is slot 61 and 2 s late.
             // Another interval would change the pattern.
             for (twcc_status &s : fb.packets)
                 s.arrival_us += (t / 50000) % 2 ? 2 * S : 0;
         }},
        {"100 % loss",
         [](twcc_feedback &fb, int64_t) {
             for (twcc_status &s : fb.packets)
                 s.received = false;
         }},
    };
    for (const row &r : rows) {
        cc_sim::config cfg;
        cfg.estimator.min_bitrate = 200000;
        cfg.estimator.start_bitrate = 2 * MBIT;
        cfg.estimator.max_bitrate = 10 * MBIT;
        cfg.capacity = {{0, 6 * MBIT}};
        cfg.duration_us = 16 * S;
        cfg.tamper = r.tamper;
        cfg.tamper_from_us = 3 * S;
        cfg.tamper_to_us = 6 * S;
        const cc_sim::result res = cc_sim::simulation(cfg).run();
        uint64_t best_after = 0;
        for (const cc_sim::sample &s : res.samples) {
            for (uint64_t rate : {s.estimate, s.delay_based, s.loss_based}) {
                EXPECT_GE(rate, cfg.estimator.min_bitrate) << r.name << " at " << s.t_us / 1000 << " ms";
                EXPECT_LE(rate, cfg.estimator.max_bitrate) << r.name << " at " << s.t_us / 1000 << " ms";
            }
            EXPECT_GT(s.target, 0u) << r.name;
            if (s.t_us >= 6 * S)
                best_after = std::max(best_after, s.estimate);
        }
        EXPECT_GE(best_after, 4 * MBIT) << r.name << ": did not recover within 10 s of honest feedback";
    }
}

TEST(CcProbeController, ClimbsWhileThePathTakesIt)
{
    struct row {
        const char *name;
        uint64_t result_of_first; // of the 900 kbit/s burst
        int64_t next_ask_us;      // when the controller is asked again
        uint64_t expected_next;   // the rate of the burst it then wants, 0 for none
    };
    // 850000 of 900000 counts as taken, so the next burst doubles that result. 400000 does not, so
    // the controller waits for the periodic probe, which doubles the estimate of 300000.
    const row rows[] = {
        {"taken: twice the result next", 850000, 200000, 1700000},
        {"not taken: nothing until the periodic probe", 400000, 200000, 0},
        {"not taken, 5 s on: twice the estimate", 400000, 5000000, 600000},
        {"no result at all: given up, so the periodic one still comes", UINT64_MAX, 5200000, 600000},
    };
    for (const row &r : rows) {
        probe_controller c(20 * MBIT);
        const probe_cluster first = c.next(300000, 0);
        ASSERT_NE(first.id, 0) << r.name;
        // The first burst asks for three times the estimate, and min_bytes is 15 ms at that rate:
        // 900000 * 15 / 8000 = 1687, rounded down.
        EXPECT_EQ(first.bitrate, 900000u) << r.name;
        EXPECT_EQ(first.min_bytes, 900000u * 15 / 8000) << r.name;
        EXPECT_EQ(c.next(300000, 10000).id, 0) << r.name << ": a second burst while one is awaited";
        // UINT64_MAX marks the row in which on_result() is never called, so the controller has to
        // stop waiting by itself.
        if (r.result_of_first != UINT64_MAX)
            c.on_result(first.id, r.result_of_first, 300000);
        EXPECT_EQ(c.next(300000, r.next_ask_us).bitrate, r.expected_next) << r.name;
    }
    // Three times 600000 would be 1.8 Mbit/s, so the maximum limits the burst. By 6 s a periodic
    // probe would be due, yet none may come, as the estimate has no room left to climb.
    probe_controller capped(1 * MBIT);
    EXPECT_EQ(capped.next(600000, 0).bitrate, 1 * MBIT) << "a burst above the maximum";
    EXPECT_EQ(capped.next(1 * MBIT, 6000000).id, 0) << "probing at the maximum already";
}

// Feedback as GStreamer's rtpbin made it on the emulated link, replayed into a fresh estimator: its
// grouping of reports and its arrival clock (in 250 us steps) must leave the estimate within its
// bounds throughout and, after the capacity was halved, near the new capacity at the end.
TEST(CcEstimator, FollowsGStreamerFeedbackFromTheEmulatedLink)
{
    struct row {
        const char *file;
        uint64_t capacity_at_start, capacity_at_end;
    };
    const row rows[] = {
        {"gst_twcc_4_to_2mbit.txt", 4 * MBIT, 2 * MBIT},
    };
    for (const row &r : rows) {
        std::ifstream in(std::string(QUORIX_TEST_DATA_DIR) + "/" + r.file);
        ASSERT_TRUE(in) << r.file;
        estimator_settings settings;
        settings.min_bitrate = 100000;
        // The replay has no probes: it starts at the first capacity, and must see the cut in the feedback.
        settings.start_bitrate = r.capacity_at_start;
        settings.max_bitrate = 30 * MBIT;
        settings.probing = false;
        estimator e(settings);
        std::string line;
        std::vector<packet_result> results;
        size_t reports = 0;
        // A record is a "feedback N" line followed by N lines of sequence number, send time, size,
        // received flag and arrival. Other lines between records are skipped, but a short or
        // malformed record ends the test.
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            size_t count = 0;
            if (std::sscanf(line.c_str(), "feedback %zu", &count) != 1)
                continue;
            results.assign(count, packet_result{});
            for (packet_result &p : results) {
                unsigned seq = 0, size = 0;
                int received = 0;
                long long send = 0, arrival = 0;
                ASSERT_TRUE(std::getline(in, line));
                ASSERT_EQ(std::sscanf(line.c_str(), "%u %lld %u %d %lld", &seq, &send, &size, &received, &arrival), 5)
                    << line;
                p.seq = static_cast<uint16_t>(seq);
                p.send_us = send;
                p.size = size;
                p.received = received != 0;
                p.arrival_us = arrival;
            }
            // Handed over one report at a time, as recorded: merging or splitting them would hide
            // the grouping this test is about.
            e.on_packet_results(results.data(), results.size());
            ++reports;
            EXPECT_GE(e.estimate(), settings.min_bitrate) << r.file << " report " << reports;
            EXPECT_LE(e.estimate(), settings.max_bitrate) << r.file << " report " << reports;
            EXPECT_GT(e.target_bitrate(), 0u);
        }
        EXPECT_GT(reports, 100u) << r.file;
        // For an end at 2 Mbit/s the range is 1 to 3 Mbit/s. The start rate of 4 lies outside it,
        // so an estimator that ignores the cut fails.
        EXPECT_GE(e.estimate(), r.capacity_at_end / 2) << r.file;
        EXPECT_LE(e.estimate(), r.capacity_at_end * 3 / 2) << r.file;
    }
}
