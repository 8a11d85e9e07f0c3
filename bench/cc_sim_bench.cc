// SPDX-License-Identifier: BSD-2-Clause
// The congestion controller's closed loop on a simulated bottleneck (no real time, deterministic):
// per scenario, how much of the capacity it used, the queue it kept at the bottleneck, the frames
// its pacer dropped, how long it took to reach half and 90 % of the path and, after a change of
// capacity, to get below a lower one or within 90 % of a higher one (-1: never). The reference, run
// beside each scenario, is the same loop without probing.
//
// Usage: cc_sim_bench

#include "../test/cc/cc_sim.hh"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr uint64_t MBIT = 1000000;
constexpr int64_t S = 1000000;

struct scenario {
    const char *name;
    uint64_t start_bps;
    std::vector<cc_sim::capacity_step> capacity;
    double random_loss;
    int64_t duration_us;
    int64_t settled_from_us; // utilisation and queue figures from here on
    int64_t one_way_us = 20000;
};

struct figures {
    double utilisation = 0;
    double mean_queue_ms = 0;
    double p95_queue_ms = 0;
    double half_s = -1;   // first time the estimate reached half the capacity
    double ninety_s = -1; // and 90 % of it
    double react_s = -1;  // after the last capacity change: below a lower one, or 90 % of a higher one
    uint64_t frames_dropped = 0;
    uint64_t link_drops = 0;
};

figures measure(const scenario &sc, bool probing)
{
    cc_sim::config cfg;
    cfg.estimator.start_bitrate = sc.start_bps;
    cfg.estimator.max_bitrate = 50 * MBIT;
    cfg.estimator.probing = probing;
    cfg.capacity = sc.capacity;
    cfg.random_loss = sc.random_loss;
    cfg.duration_us = sc.duration_us;
    cfg.one_way_us = sc.one_way_us;
    const cc_sim::result r = cc_sim::simulation(cfg).run();

    figures f;
    std::vector<double> queue;
    double used = 0;
    const cc_sim::capacity_step last = sc.capacity.back();
    const uint64_t before = sc.capacity.size() > 1 ? sc.capacity[sc.capacity.size() - 2].bps : last.bps;
    for (const cc_sim::sample &s : r.samples) {
        const double t = static_cast<double>(s.t_us) / 1e6;
        const bool reacted = last.bps < before ? s.estimate <= last.bps : s.estimate * 10 >= last.bps * 9;
        if (before != last.bps && f.react_s < 0 && s.t_us >= last.at_us && reacted)
            f.react_s = static_cast<double>(s.t_us - last.at_us) / 1e6;
        if (f.half_s < 0 && s.estimate * 2 >= s.capacity)
            f.half_s = t;
        if (f.ninety_s < 0 && s.estimate * 10 >= s.capacity * 9)
            f.ninety_s = t;
        if (s.t_us < sc.settled_from_us)
            continue;
        used += s.utilisation;
        queue.push_back(s.link_queue_ms);
    }
    if (!queue.empty()) {
        f.utilisation = used / static_cast<double>(queue.size());
        for (double q : queue)
            f.mean_queue_ms += q / static_cast<double>(queue.size());
        std::sort(queue.begin(), queue.end());
        f.p95_queue_ms = queue[queue.size() * 95 / 100];
    }
    f.frames_dropped = r.frames_dropped_by_pacer;
    f.link_drops = r.packets_dropped_by_link;
    return f;
}

void print(const char *name, const char *variant, const figures &f)
{
    std::printf("%-38s %-11s util %5.1f %%  queue mean %6.1f ms p95 %6.1f ms  half %5.1f s  90%% %5.1f s  "
                "react %5.1f s  pacer drops %4llu  link drops %5llu\n",
                name, variant, f.utilisation * 100, f.mean_queue_ms, f.p95_queue_ms, f.half_s, f.ninety_s, f.react_s,
                static_cast<unsigned long long>(f.frames_dropped), static_cast<unsigned long long>(f.link_drops));
}

} // namespace

int main()
{
    const scenario scenarios[] = {
        {"steady 5 Mbit/s", 1 * MBIT, {{0, 5 * MBIT}}, 0, 30 * S, 10 * S},
        {"300 kbit/s start on 20 Mbit/s", 300000, {{0, 20 * MBIT}}, 0, 30 * S, 10 * S},
        {"10 Mbit/s halved at 10 s", 2 * MBIT, {{0, 10 * MBIT}, {10 * S, 5 * MBIT}}, 0, 30 * S, 12 * S},
        {"5 Mbit/s restored to 10 at 10 s", 2 * MBIT, {{0, 5 * MBIT}, {10 * S, 10 * MBIT}}, 0, 30 * S, 20 * S},
        {"8 Mbit/s, 5 % random loss", 2 * MBIT, {{0, 8 * MBIT}}, 0.05, 30 * S, 10 * S},
        {"8 Mbit/s, 1 % random loss", 2 * MBIT, {{0, 8 * MBIT}}, 0.01, 30 * S, 10 * S},
        {"40 Mbit/s", 1 * MBIT, {{0, 40 * MBIT}}, 0, 30 * S, 10 * S},
        {"10 Mbit/s halved, 200 ms round trip",
         1 * MBIT,
         {{0, 10 * MBIT}, {15 * S, 5 * MBIT}},
         0,
         30 * S,
         17 * S,
         100000},
        {"2 Mbit/s, 5 ms round trip", 300000, {{0, 2 * MBIT}}, 0, 30 * S, 10 * S, 2500},
    };
    for (const scenario &sc : scenarios) {
        print(sc.name, "probing", measure(sc, true));
        print(sc.name, "no probing", measure(sc, false));
    }
    return 0;
}
