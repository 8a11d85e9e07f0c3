// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The receiving half of loss recovery: the gaps in one source's sequence numbers, which of them are
// due to be asked for (after a short reorder wait, then again about a round trip later, a few times
// at most) and which to give up. No threads and no clock of its own: every call gets the time, so
// the rules are tested on a fake clock.
//
// The round trip comes from RTCP where it has one. A receiver that sends no media has none (no
// report on its packets comes back), so the time from a NACK to the packet it asked for stands in:
// without it, repeats spaced by a guess shorter than the link's round trip would leave before the
// retransmission could arrive, and a sender that ignores such early repeats would answer none.
//
// A loss at the end of a frame shows as a gap only once the next frame arrives; after a stream's last
// frame, or before a pause, nothing follows. So when the newest packet does not end its frame (no
// marker bit, from a source that marks frame ends) and nothing follows for TAIL_WAIT_MS, the next
// number is asked for as well, with the same repeats and limits as a gap.
//
// With a playout delay the frame's deadline bounds the repeats instead of a count: a gap is asked
// for again, about a round trip apart, while a retransmission sent now can still arrive before the
// deadline the playout stage keeps (the arrival of the frame's first packet plus the delay).
//
// State is a fixed window of the newest sequence numbers: a gap that falls out of it, or that cannot
// arrive before the payload format gives its frame up, is abandoned. A wider bitmap of what arrived
// tells a repeat (a retransmission of a packet that was not lost after all, or one sent on a
// hostile NACK) from a late packet, so the payload format never sees a packet twice.

#include <bitset>
#include <cstddef>
#include <cstdint>

namespace quorix {

constexpr int64_t DEFAULT_NACK_REORDER_WAIT_MS = 5;
constexpr int64_t MAX_NACK_REORDER_WAIT_MS = 1000;

class nack_tracker {
public:
    static constexpr size_t WINDOW = 512;             // sequence numbers behind the newest that are tracked
    static constexpr size_t RECEIVED_WINDOW = 32768;  // behind the newest, arrivals are remembered
    static constexpr unsigned MAX_TRIES = 3;          // NACKs per missing packet without a playout delay
    static constexpr int64_t DEFAULT_SPACING_MS = 50; // between NACKs while no round trip is known
    // Beyond the round trip between deadline-bound repeats: an answer late by this much is repeated
    // for, one still on its way is not (the sender ignores repeats within its round trip).
    static constexpr int64_t DEADLINE_SPACING_MARGIN_MS = 5;
    // Silence after a packet that does not end its frame before the next number is asked for: a
    // frame's packets follow each other far closer, even paced over the frame interval.
    static constexpr int64_t TAIL_WAIT_MS = 50;
    static constexpr int64_t NEVER = INT64_MAX;

    struct timing {
        int64_t reorder_wait_ms = DEFAULT_NACK_REORDER_WAIT_MS;
        int64_t give_up_after_ms = 500; // the payload format's frame lifetime (RCC_PKT_MAX_DELAY)
        int64_t rtt_ms = -1;            // round trip measured by RTCP, -1 while unknown
        int64_t playout_delay_ms = 0;   // the playout delay in force, 0 without one
    };

    nack_tracker();

    void set_timing(const timing &t) { timing_ = t; }
    const timing &get_timing() const { return timing_; }

    struct arrival {
        bool duplicate = false; // it arrived before: drop it
        bool sooner = false;    // it opened a gap (or a wait for the frame's tail) due before next_deadline() was
    };
    // Notes an arrived packet; `ends_frame` is its marker bit.
    arrival on_packet(uint32_t ssrc, uint16_t seq, int64_t now_ms, bool ends_frame = false);
    // Writes the sequence numbers due now (at most max) and gives up what can no longer be helped.
    size_t collect_due(int64_t now_ms, uint16_t *out, size_t max);
    // When collect_due next has something to do; NEVER when nothing is missing.
    int64_t next_deadline() const { return next_deadline_; }

    uint32_t ssrc() const { return ssrc_; }
    bool has_source() const { return started_; }
    size_t missing() const { return missing_; }
    uint32_t packets_recovered() const { return recovered_; }
    uint32_t packets_given_up() const { return given_up_; }
    uint32_t duplicates() const { return duplicates_; }

private:
    struct gap {
        bool open = false;
        uint16_t seq = 0;
        uint16_t tries = 0;
        int64_t first_missed_ms = 0;
        int64_t frame_start_ms = 0; // arrival of its frame's first packet, as far as can be told
        int64_t due_ms = 0;
        int64_t first_asked_ms = 0;
    };

    // The number after the newest, asked for when the newest packet's frame did not end.
    struct tail_probe {
        bool armed = false;
        uint16_t tries = 0;
        int64_t since_ms = 0; // when the newest packet arrived
        int64_t frame_start_ms = 0;
        int64_t due_ms = 0;
        int64_t first_asked_ms = 0;
    };

    void restart(uint32_t ssrc, uint16_t seq);
    bool arm_tail(bool ends_frame, int64_t now_ms);
    void collect_tail(int64_t now_ms, uint16_t *out, size_t max, size_t &n);
    void open_gap(uint16_t seq, int64_t now_ms);
    void close_gap(gap &g, bool arrived);
    void advance_to(uint16_t seq, int64_t now_ms);
    int64_t round_trip_ms() const;
    int64_t spacing_ms() const;
    void note_nack_trip(uint16_t tries, int64_t first_asked_ms, int64_t now_ms);
    bool can_still_help(int64_t first_missed_ms, int64_t now_ms) const;
    bool makes_deadline(int64_t frame_start_ms, int64_t now_ms) const;
    int64_t last_answer_due(int64_t frame_start_ms) const;
    bool worth_asking(uint16_t tries, int64_t first_missed_ms, int64_t frame_start_ms, int64_t now_ms) const;
    void note_frame(bool ends_frame, int64_t now_ms);
    void recompute_deadline();
    gap &slot_of(uint16_t seq) { return gaps_[seq % WINDOW]; }
    bool arrived(uint16_t seq) const { return received_[seq % RECEIVED_WINDOW]; }
    void mark(uint16_t seq, bool value) { received_[seq % RECEIVED_WINDOW] = value; }

    timing timing_;
    gap gaps_[WINDOW];
    std::bitset<RECEIVED_WINDOW> received_;
    tail_probe tail_;
    bool marks_frames_ = false; // the source has set a marker bit
    bool newest_ends_frame_ = true;
    int64_t frame_start_ms_ = 0; // arrival of the first packet of the newest packet's frame
    bool started_ = false;
    uint32_t ssrc_ = 0;
    uint16_t highest_ = 0;
    size_t missing_ = 0;
    int64_t next_deadline_ = NEVER;
    uint32_t recovered_ = 0;
    uint32_t given_up_ = 0;
    uint32_t duplicates_ = 0;
    int64_t nack_trip_ms_ = -1; // smoothed time from a NACK to the packet it asked for
};

} // namespace quorix
