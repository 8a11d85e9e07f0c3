// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// A UDP relay between a sender and its receiver that loses, duplicates and reorders datagrams on
// purpose, with a seeded generator so a failing run can be repeated. The kernel here has no netem;
// this is the part of a lossy link nftables cannot do.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace lossy {

struct impairment {
    unsigned drop_percent = 0;
    unsigned duplicate_percent = 0;
    unsigned reorder_percent = 0; // held back behind the next one to three datagrams
    unsigned delay_ms = 0;        // every datagram forwarded this much later, in order
    unsigned jitter_ms = 0;       // and up to this much more at random, still in order
    unsigned burst_percent = 0;   // chance that a datagram starts a burst of losses
    unsigned burst_length = 0;    // datagrams one burst drops, the first included
    unsigned burst_permille = 0;  // when set, the chance per thousand instead of burst_percent
    uint32_t seed = 1;
    std::string trace_path; // when set, one line per datagram: time, length, what became of it
};

struct relay_counts {
    uint64_t received = 0;
    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
    uint64_t overflowed = 0; // dropped because the delay line was full
    uint64_t sent = 0;       // datagrams sent on, duplicates included
};

class relay {
public:
    // Listens on listen_addr:listen_port and forwards to to_addr:to_port. The sockets live in the
    // network namespace of the calling thread.
    relay(const std::string &listen_addr, uint16_t listen_port, const std::string &to_addr, uint16_t to_port,
          impairment how);
    ~relay();
    relay(const relay &) = delete;
    relay &operator=(const relay &) = delete;

    bool ok() const { return fd_ >= 0; }
    relay_counts counts() const;

private:
    // Datagrams waiting out the delay, in preallocated slots: the relay shares the process with
    // tests that count the live heap.
    struct delay_line {
        static constexpr size_t SLOTS = 4096;
        static constexpr size_t SLOT_BYTES = 2048;
        std::vector<uint8_t> bytes = std::vector<uint8_t>(SLOTS * SLOT_BYTES);
        std::vector<size_t> len = std::vector<size_t>(SLOTS);
        std::vector<int64_t> due_us = std::vector<int64_t>(SLOTS);
        size_t head = 0, count = 0;
    };

    void run();
    void forward(const uint8_t *data, size_t len);
    void emit(const uint8_t *data, size_t len);
    void send_delayed(const uint8_t *data, size_t len);
    void release_due();
    int poll_timeout_ms() const;
    void release_held();
    unsigned roll();
    bool lose();
    bool starts_burst();
    void trace(const char *what, size_t len);

    int fd_ = -1;
    int out_fd_ = -1; // unbound, so the kernel picks the source address toward any destination
    sockaddr_in to_{};
    impairment how_;
    uint32_t state_;
    std::vector<uint8_t> buf_;
    std::vector<uint8_t> held_;
    size_t held_len_ = 0;
    int held_for_ = 0; // datagrams still to pass the held one
    unsigned burst_left_ = 0;
    int64_t last_due_us_ = 0;
    FILE *trace_ = nullptr;
    delay_line line_;
    std::atomic<uint64_t> received_{0}, dropped_{0}, duplicated_{0}, reordered_{0}, overflowed_{0}, sent_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace lossy
