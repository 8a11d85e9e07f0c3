// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// A sender's log of the packets it sent with a transport-wide sequence number (send time and
// size), bounded, against which TWCC feedback is matched. Each logged packet is reported once, as
// received (with its arrival time) or lost, to a feedback_observer such as a congestion
// controller. No threads or clocks of its own: send times are handed in.

#include "seq_unwrap.hh"
#include "twcc_packets.hh"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix {

struct packet_result {
    uint16_t seq = 0;
    int64_t send_us = 0;
    uint32_t size = 0;
    bool received = false;
    int64_t arrival_us = 0; // the receiver's clock (only differences between arrivals mean anything)
};

class feedback_observer {
public:
    virtual ~feedback_observer() = default;
    // The packets one feedback packet settled, in the order it reported them.
    virtual void on_packet_results(const packet_result *results, size_t count) = 0;
};

struct send_log_counts {
    uint64_t packets_reported_received = 0;
    uint64_t packets_reported_lost = 0;
    uint64_t reports_refused = 0;  // statuses about sequence numbers never sent (or long forgotten)
    uint64_t reports_repeated = 0; // statuses about packets already settled, ignored
};

class twcc_send_log {
public:
    // capacity (rounded up to a power of two): the most recent packets kept for matching.
    explicit twcc_send_log(size_t capacity = 8192);

    void on_sent(uint16_t seq, int64_t send_us, uint32_t size);

    // Matches one parsed feedback packet. RTP_INVALID_VALUE when it spoke of sequence numbers
    // never sent (the caller counts it as refused feedback); its other statuses still count.
    rtp_error_t on_feedback(const twcc_feedback &fb, feedback_observer *observer);

    const send_log_counts &counts() const { return counts_; }

private:
    struct entry {
        int64_t ext = -1; // extended sequence number, -1 for an empty slot
        int64_t send_us = 0;
        uint32_t size = 0;
        bool settled = false;
    };

    entry *find(uint16_t seq);

    seq_unwrapper unwrap_;
    std::vector<entry> entries_;
    std::vector<packet_result> results_;
    send_log_counts counts_;
};

} // namespace quorix
