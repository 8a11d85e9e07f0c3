// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The sending half of loss recovery: keeps what the stream sends (as the last send-side handler of
// the socket, so after SRTP) and answers NACKs by sending the kept datagrams again as they are,
// past the send-side handlers: a retransmission is neither protected twice nor counted as a new
// packet in the RTCP sender statistics.

#include "recovery/send_history.hh"

#include <quorix/util.hh>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace quorix {

// A NACK flood can make the sender retransmit at most this many packets beyond one per packet it
// sent originally (a token bucket filled by the send rate).
constexpr uint32_t RETRANSMIT_BURST = 512;

// A packet asked for again within about a round trip of its retransmission is not sent again: the
// request left before the retransmission could have arrived (a NACK naming it twice, or a receiver
// repeating itself early). Without a measured round trip the window is the default; a measured one
// counts no less than the floor, which also stays above the coarse clock's step.
constexpr int64_t DEFAULT_REPEAT_WINDOW_MS = 20;
constexpr int64_t MIN_REPEAT_WINDOW_MS = 10;

class retransmitter {
public:
    // Hands a datagram to the network as it is.
    typedef std::function<rtp_error_t(const uint8_t *data, size_t size)> send_fn;

    retransmitter(size_t packets, int64_t max_age_ms, size_t slot_bytes, send_fn send);

    // Send-side handler of the socket (packet_handler_vec); arg is the retransmitter.
    static rtp_error_t capture_handler(void *arg, buf_vec &packet);
    void capture(const buf_vec &packet, int64_t now_ms);

    // Sends again each asked packet that is still kept, within the rate and not retransmitted within
    // the repeat window; the rest is refused.
    void answer_nack(const uint16_t *seqs, size_t count, int64_t now_ms);
    // The round trip to the receiver asking, -1 while unknown.
    void set_round_trip_ms(int64_t rtt_ms);

    rtp_error_t set_history_packets(size_t packets);
    void set_history_ms(int64_t ms);
    size_t history_packets() const;
    int64_t history_ms() const;

    uint32_t packets_retransmitted() const { return retransmitted_; }
    uint32_t retransmissions_refused() const { return refused_; }
    uint32_t repeats_ignored() const { return repeats_ignored_; }

private:
    // The one place a kept packet goes out again.
    rtp_error_t send_again(const packet_view &packet);

    mutable std::mutex mutex_; // the sending thread stores while the RTCP thread looks up
    send_history history_;
    send_fn send_;
    uint32_t tokens_ = 0;
    int64_t repeat_window_ms_ = DEFAULT_REPEAT_WINDOW_MS;
    std::atomic<uint32_t> retransmitted_{0};
    std::atomic<uint32_t> refused_{0};
    std::atomic<uint32_t> repeats_ignored_{0};
};

} // namespace quorix
