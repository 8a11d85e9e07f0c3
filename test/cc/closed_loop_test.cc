// SPDX-License-Identifier: BSD-2-Clause
// The estimator and pacer in a closed loop on a simulated bottleneck: convergence to a steady
// capacity, reaction to a halved and a restored one, the climb from a low start rate with
// probing, and random loss held by the loss bound.

#include "cc_sim.hh"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint64_t MBIT = 1000000;
constexpr int64_t S = 1000000;

// Over [from_us, to_us] of the run, every sample's estimate (or, with any, at least one) lies
// within [low, high] bit/s.
struct expectation {
    int64_t from_us;
    int64_t to_us;
    uint64_t low;
    uint64_t high;
    bool any;
};

struct scenario {
    const char *name;
    uint64_t start_bps;
    std::vector<cc_sim::capacity_step> capacity;
    double random_loss;
    int64_t duration_us;
    std::vector<expectation> expect;
    int64_t one_way_us = 20000;
};

std::string trace(const cc_sim::result &r)
{
    std::string out;
    for (size_t i = 0; i < r.samples.size(); i += 5) {
        const cc_sim::sample &s = r.samples[i];
        out += std::to_string(s.t_us / 1000) + "ms cap " + std::to_string(s.capacity / 1000) + " est " +
               std::to_string(s.estimate / 1000) + " delay " + std::to_string(s.delay_based / 1000) + " loss " +
               std::to_string(s.loss_based / 1000) + " q " + std::to_string(static_cast<int>(s.link_queue_ms)) + "\n";
    }
    return out;
}

} // namespace

TEST(CcClosedLoop, FollowsTheBottleneck)
{
    const scenario rows[] = {
        {"steady 5 Mbit/s", 1 * MBIT, {{0, 5 * MBIT}}, 0, 20 * S, {{8 * S, 20 * S, 3 * MBIT, 55 * MBIT / 10, false}}},
        {"halved 10 to 5 Mbit/s",
         2 * MBIT,
         {{0, 10 * MBIT}, {10 * S, 5 * MBIT}},
         0,
         14 * S,
         {{6 * S, 10 * S, 6 * MBIT, 11 * MBIT, false},
          {10 * S, 11 * S, 0, 5 * MBIT, true},
          {11 * S + S / 2, 14 * S, 2 * MBIT, 55 * MBIT / 10, false}}},
        {"restored 5 to 10 Mbit/s",
         2 * MBIT,
         {{0, 10 * MBIT}, {8 * S, 5 * MBIT}, {14 * S, 10 * MBIT}},
         0,
         26 * S,
         {{14 * S, 24 * S, 8 * MBIT, 11 * MBIT, true}}},
        {"300 kbit/s start on 20 Mbit/s",
         300000,
         {{0, 20 * MBIT}},
         0,
         8 * S,
         {{0, 5 * S, 10 * MBIT, 21 * MBIT, true}, {5 * S, 8 * S, 10 * MBIT, 21 * MBIT, false}}},
        // A 200 ms round trip: the cut waits longer for its effect, but must not wait for seconds.
        {"halved on a 200 ms round trip",
         2 * MBIT,
         {{0, 10 * MBIT}, {10 * S, 5 * MBIT}},
         0,
         14 * S,
         {{10 * S, 11 * S + S / 2, 0, 5 * MBIT, true}, {12 * S, 14 * S, 2 * MBIT, 55 * MBIT / 10, false}},
         100000},
        // 5 % is in the band where the loss bound holds: no collapse, no climb past the path.
        {"random loss 5 % at 8 Mbit/s",
         2 * MBIT,
         {{0, 8 * MBIT}},
         0.05,
         15 * S,
         {{3 * S, 15 * S, 1 * MBIT, 85 * MBIT / 10, false}}},
        // 20 % is beyond it: the bound cuts the estimate far below the path.
        {"random loss 20 % at 8 Mbit/s",
         4 * MBIT,
         {{0, 8 * MBIT}},
         0.20,
         10 * S,
         {{5 * S, 10 * S, 0, 2 * MBIT, false}}},
    };
    for (const scenario &row : rows) {
        cc_sim::config cfg;
        cfg.estimator.start_bitrate = row.start_bps;
        cfg.estimator.min_bitrate = 100000;
        cfg.estimator.max_bitrate = 30 * MBIT;
        cfg.capacity = row.capacity;
        cfg.random_loss = row.random_loss;
        cfg.duration_us = row.duration_us;
        cfg.one_way_us = row.one_way_us;
        const cc_sim::result r = cc_sim::simulation(cfg).run();
        for (const expectation &e : row.expect) {
            bool any = false, all = true;
            for (const cc_sim::sample &s : r.samples) {
                if (s.t_us < e.from_us || s.t_us > e.to_us)
                    continue;
                const bool in = s.estimate >= e.low && s.estimate <= e.high;
                any |= in;
                all &= in;
            }
            EXPECT_TRUE(e.any ? any : all)
                << row.name << ": estimate " << (e.any ? "never" : "not always") << " in [" << e.low << ", " << e.high
                << "] over [" << e.from_us / 1000 << ", " << e.to_us / 1000 << "] ms\n"
                << trace(r);
        }
        for (const cc_sim::sample &s : r.samples) {
            EXPECT_GE(s.estimate, cfg.estimator.min_bitrate) << row.name;
            EXPECT_LE(s.estimate, cfg.estimator.max_bitrate) << row.name;
            EXPECT_GT(s.target, 0u) << row.name;
        }
    }
}
