// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// A paced UDP flow for measuring an emulated link: numbered, timestamped datagrams sent at an
// offered rate, a receiver thread that records what arrived and when, and (optionally) feedback
// datagrams the receiver sends back every 50 ms. Sockets are made by the caller, in whichever
// namespace it wants; every run stops by itself.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lossy {

struct flow_plan {
    unsigned offered_kbit = 15000;
    unsigned datagram_bytes = 1200;
    unsigned duration_ms = 3000;
    // Called on the sending thread about every 10 ms with the time since the start: capacity
    // changes and per-second counters go here.
    std::function<void(int64_t elapsed_ms)> tick;
};

struct flow_result {
    uint64_t sent = 0;
    uint64_t received = 0; // distinct datagrams
    uint64_t duplicates = 0;
    uint64_t feedback_sent = 0;
    uint64_t feedback_received = 0;
    int64_t longest_gap_us = 0; // between arrivals while sending
    double mean_delay_ms = 0, p95_delay_ms = 0;
    // Receive rate over each half of the run, and over all of it, kbit/s.
    double first_half_kbit = 0, second_half_kbit = 0, rate_kbit = 0;
};

// Sends from tx_fd to `to`, receives on rx_fd. With feedback, the receiver answers on rx_fd to the
// datagrams' source, and the sender counts what comes back on tx_fd.
flow_result run_flow(int tx_fd, int rx_fd, const std::string &to_addr, uint16_t to_port, const flow_plan &plan,
                     bool feedback);

// A UDP socket bound to addr:port with large buffers, -1 on failure.
int udp_socket(const std::string &addr, uint16_t port);

} // namespace lossy
