// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Ordered hand-out of completed frames (a playout delay) and, for H.26x, one frame per access unit.
// The buffer sits behind the payload format: it sees every packet the format is given (sequence
// number, timestamp, marker, arrival) and every frame the format completes, and hands frames out
// in sequence-number order. Packets of one timestamp up to a marker, or up to a packet of another
// timestamp, form a unit (a frame, an access unit); a unit is whole when all its numbers arrived,
// its start is known and the format refused none of them. A unit with a number missing is waited for until its
// deadline, then given up. It keeps no clock: every call is given the time, so tests drive it.

#include "formats/reassembly.hh"

#include <quorix/frame.hh>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix {
namespace playout {

constexpr int64_t MAX_DELAY_MS = 10000;
constexpr size_t DEFAULT_MAX_FRAMES = 8192;
constexpr size_t MAX_FRAMES = 1000000;
constexpr size_t DEFAULT_MAX_BYTES = size_t{64} * 1024 * 1024;
// Packets tracked past the first one not yet handed out; a packet further ahead gives up the oldest.
constexpr uint32_t PACKET_WINDOW = 16384;

struct settings {
    int64_t delay_ms = 0;          // 0: no waiting; a missing unit goes as soon as the next one starts
    bool access_units = false;     // merge a unit's frames into one
    bool incomplete_units = false; // with access_units: hand out units with a part missing
    bool dependency_enforcement = false;
    size_t max_frames = DEFAULT_MAX_FRAMES; // frames held back (each NAL unit of an access unit counts)
    size_t max_bytes = DEFAULT_MAX_BYTES;   // their payload bytes
};

struct counters {
    uint64_t given_up = 0;   // units waited for until their deadline, or dropped for a bound or a reference
    uint64_t late = 0;       // frames completed after their unit was handed out or given up
    uint64_t incomplete = 0; // access units with a part missing
};

// Whether a frame's payload (behind `prefix` bytes of start code) is a key picture.
using key_test = bool (*)(const uint8_t *payload, size_t len);

class playout_buffer {
public:
    playout_buffer();
    ~playout_buffer();

    playout_buffer(const playout_buffer &) = delete;
    playout_buffer &operator=(const playout_buffer &) = delete;

    void configure(const settings &s) { settings_ = s; }
    const settings &config() const { return settings_; }
    void set_key_test(key_test test) { key_test_ = test; }
    // Called once per loss of a reference with dependency enforcement (a key picture request).
    void on_lost_reference(void *arg, void (*callback)(void *arg, uint32_t ts))
    {
        lost_arg_ = arg;
        lost_cb_ = callback;
    }

    // A packet the payload format was given, before the frames it completed; false when seen before.
    bool on_packet(uint16_t seq, uint32_t ts, bool marker, int64_t now_ms);
    // The format refused a packet on_packet() took as new: what it carried never becomes a frame,
    // so its unit is not whole however many of its packets arrived.
    void on_refused(uint16_t seq);
    // A frame the format completed; the buffer owns it from now on.
    void on_frame(frame::rtp_frame *f);
    // The format gave up a unit of this timestamp (a part or its reference missing).
    void on_unit_dropped(uint32_t ts);

    // Hands out what is whole and gives up what is past its deadline.
    void advance(int64_t now_ms);
    // The next frame to hand out, or null.
    frame::rtp_frame *pop();
    // When advance() has something to give up next; INT64_MAX while nothing waits for time.
    int64_t next_deadline_ms() const { return deadline_valid_ ? deadline_ms_ : INT64_MAX; }
    // Hands out everything held in order, whole or not (the delay is being turned off).
    void flush();

    const counters &stats() const { return counters_; }
    size_t held_frames() const { return pending_.size() - pending_head_; }
    size_t ready_frames() const { return ready_.size() - ready_head_; }

private:
    struct packet_entry {
        uint32_t ext = 0;
        uint32_t ts = 0;
        int64_t arrival_ms = 0;
        bool seen = false;
        bool marker = false;
        bool refused = false;
    };
    struct pending_frame {
        uint32_t ext;
        frame::rtp_frame *frame;
    };

    const packet_entry *seen(uint32_t ext) const
    {
        const packet_entry &e = packets_[ext & (PACKET_WINDOW - 1)];
        return e.seen && e.ext == ext ? &e : nullptr;
    }
    uint32_t extend_frame_seq(uint16_t seq) const;
    bool step(int64_t now_ms, bool forced);
    bool step_gap(int64_t now_ms, bool forced);
    uint32_t first_seen_after(uint32_t ext) const;
    bool next_unit_started(uint32_t from, uint32_t ts) const;
    uint32_t unit_end_for_give_up(uint32_t from, uint32_t ts);
    bool deadline_passed(int64_t now_ms, int64_t arrival_ms, bool next_started);
    // counted: false for the rest of a unit already given up.
    void finish_unit(uint32_t last, uint32_t ts, bool whole, bool counted);
    void lose_reference(uint32_t ts);
    bool passes_reference_check(size_t first, size_t end, bool whole);
    void hand_out_merged(size_t first, size_t end);
    void drop_pending(size_t first, size_t end);
    void move_to_ready(size_t first, size_t end);
    void compact();
    bool over_bounds() const;
    bool format_dropped(uint32_t ts) const;
    bool any_refused(uint32_t first, uint32_t last) const;

    settings settings_;
    key_test key_test_ = nullptr;
    void *lost_arg_ = nullptr;
    void (*lost_cb_)(void *arg, uint32_t ts) = nullptr;

    std::vector<packet_entry> packets_;
    formats::seq_extender seqs_;
    bool started_ = false;
    uint32_t highest_ = 0;
    uint32_t next_ = 0;     // first number not yet handed out or given up
    uint32_t verified_ = 0; // numbers from next_ up to here are seen, of one timestamp, no marker
    bool start_unknown_ = false;
    bool skipping_ = false; // the rest of a unit given up before its end arrived
    uint32_t skipping_ts_ = 0;
    bool waiting_for_key_ = false;
    int64_t deadline_ms_ = 0;
    bool deadline_valid_ = false;
    uint32_t deadline_for_ = 0; // the head the deadline belongs to

    // Frames by ascending number from pending_head_, and those ready in hand-out order.
    std::vector<pending_frame> pending_;
    size_t pending_head_ = 0;
    size_t pending_bytes_ = 0;
    std::vector<frame::rtp_frame *> ready_;
    size_t ready_head_ = 0;

    static constexpr size_t DROPPED_TS = 16;
    uint32_t dropped_ts_[DROPPED_TS] = {};
    size_t dropped_count_ = 0;

    counters counters_;
};

} // namespace playout
} // namespace quorix
