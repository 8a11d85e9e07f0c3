// SPDX-License-Identifier: BSD-2-Clause
#include "recovery/nack_tracker.hh"

#include "rtp.hh"

#include <algorithm>

namespace quorix {

nack_tracker::nack_tracker() = default;

void nack_tracker::restart(uint32_t ssrc, uint16_t seq)
{
    for (auto &g : gaps_) {
        if (g.open)
            close_gap(g, false);
    }
    received_.reset();
    mark(seq, true);
    tail_ = tail_probe{};
    marks_frames_ = false;
    newest_ends_frame_ = true;
    started_ = true;
    ssrc_ = ssrc;
    highest_ = seq;
    next_deadline_ = NEVER;
}

nack_tracker::arrival nack_tracker::on_packet(uint32_t ssrc, uint16_t seq, int64_t now_ms, bool ends_frame)
{
    arrival a;
    if (!started_ || ssrc != ssrc_) {
        restart(ssrc, seq);
        a.sooner = arm_tail(ends_frame, now_ms);
        return a;
    }

    const int16_t ahead = seq_diff(seq, highest_);
    if (ahead <= 0) {
        // Late, reordered or sent again. Further behind than the bitmap reaches, the payload format
        // judges alone; packets given up are dropped there too.
        if (static_cast<size_t>(-ahead) >= RECEIVED_WINDOW)
            return a;
        if (arrived(seq)) {
            ++duplicates_;
            a.duplicate = true;
            return a;
        }
        mark(seq, true);
        gap &g = slot_of(seq);
        if (g.open && g.seq == seq) {
            note_nack_trip(g.tries, g.first_asked_ms, now_ms);
            close_gap(g, true);
        }
        return a;
    }
    if (static_cast<size_t>(ahead) > WINDOW) {
        // Too far ahead to tell loss from a restarted sender: start over from here.
        restart(ssrc, seq);
        a.sooner = arm_tail(ends_frame, now_ms);
        return a;
    }

    if (ahead == 1 && tail_.tries) { // the number asked for after a frame's tail
        note_nack_trip(tail_.tries, tail_.first_asked_ms, now_ms);
        ++recovered_;
    }
    const bool opens_gaps = ahead > 1;
    advance_to(seq, now_ms);
    const int64_t due = now_ms + timing_.reorder_wait_ms;
    if (opens_gaps && due < next_deadline_) {
        next_deadline_ = due;
        a.sooner = true;
    }
    if (arm_tail(ends_frame, now_ms))
        a.sooner = true;
    return a;
}

// Called for each new newest packet; true when the wait it starts ends before next_deadline() did.
bool nack_tracker::arm_tail(bool ends_frame, int64_t now_ms)
{
    note_frame(ends_frame, now_ms);
    marks_frames_ = marks_frames_ || ends_frame;
    tail_ = tail_probe{};
    if (ends_frame || !marks_frames_)
        return false;
    tail_ = tail_probe{true, 0, now_ms, frame_start_ms_, now_ms + TAIL_WAIT_MS, 0};
    if (tail_.due_ms >= next_deadline_)
        return false;
    next_deadline_ = tail_.due_ms;
    return true;
}

// The packet after a frame's last starts the next frame. Without marker bits no frame is known, and
// each packet stands for its own.
void nack_tracker::note_frame(bool ends_frame, int64_t now_ms)
{
    if (newest_ends_frame_)
        frame_start_ms_ = now_ms;
    newest_ends_frame_ = ends_frame || !marks_frames_;
}

void nack_tracker::advance_to(uint16_t seq, int64_t now_ms)
{
    for (uint16_t s = static_cast<uint16_t>(highest_ + 1); s != seq; ++s) {
        mark(s, false); // forgets the arrival a whole bitmap older
        open_gap(s, now_ms);
    }
    mark(seq, true);
    gap &arrived_slot = slot_of(seq); // may still hold a gap a whole window older
    if (arrived_slot.open)
        close_gap(arrived_slot, false);
    highest_ = seq;
}

void nack_tracker::open_gap(uint16_t seq, int64_t now_ms)
{
    gap &g = slot_of(seq);
    if (g.open)
        close_gap(g, false); // fell out of the window
    // Lost after a frame's end, it belongs to a frame whose first packet to arrive is the one now; else
    // to the newest packet's frame (or a later one, whose deadline is later).
    const int64_t frame_start = newest_ends_frame_ ? now_ms : frame_start_ms_;
    g = gap{true, seq, 0, now_ms, frame_start, now_ms + timing_.reorder_wait_ms, 0};
    ++missing_;
}

void nack_tracker::close_gap(gap &g, bool arrived)
{
    g.open = false;
    --missing_;
    if (g.tries == 0)
        return; // never asked for: reordered, or abandoned unasked
    if (arrived)
        ++recovered_;
    else
        ++given_up_;
}

int64_t nack_tracker::round_trip_ms() const
{
    return timing_.rtt_ms >= 0 ? timing_.rtt_ms : nack_trip_ms_;
}

// Measured from the first NACK: a packet recovered by a later one (the first retransmission lost)
// makes the figure longer, which only spaces the repeats wider. Smoothed as TCP smooths its round
// trip, so one slow retransmission moves it an eighth of the way.
//
// With a playout delay the figure also bounds the repeats by the deadline, where a longer one gives up
// tries that could have made it: only packets asked for once are measured then.
void nack_tracker::note_nack_trip(uint16_t tries, int64_t first_asked_ms, int64_t now_ms)
{
    if (tries == 0 || (tries > 1 && timing_.playout_delay_ms > 0))
        return;
    const int64_t sample = std::max<int64_t>(0, now_ms - first_asked_ms);
    nack_trip_ms_ = nack_trip_ms_ < 0 ? sample : (7 * nack_trip_ms_ + sample) / 8;
}

int64_t nack_tracker::spacing_ms() const
{
    const int64_t rtt = round_trip_ms();
    if (rtt < 0)
        return DEFAULT_SPACING_MS;
    if (timing_.playout_delay_ms > 0)
        return std::max<int64_t>(10, rtt + DEADLINE_SPACING_MARGIN_MS);
    return std::max<int64_t>(10, rtt + rtt / 4 + 5);
}

// A retransmission asked for now arrives about a round trip later; past the frame's lifetime the
// payload format has given the frame up and the packet would only be dropped. The format gives up
// a frame older than its lifetime, so one landing at exactly the lifetime still completes it.
bool nack_tracker::can_still_help(int64_t first_missed_ms, int64_t now_ms) const
{
    const int64_t trip = std::max<int64_t>(0, round_trip_ms());
    return now_ms + trip <= first_missed_ms + timing_.give_up_after_ms;
}

// The playout stage hands out the frame's successors at its deadline; a retransmission landing
// exactly then still completes it.
bool nack_tracker::makes_deadline(int64_t frame_start_ms, int64_t now_ms) const
{
    const int64_t trip = std::max<int64_t>(0, round_trip_ms());
    return now_ms + trip <= frame_start_ms + timing_.playout_delay_ms;
}

// Without a playout delay a gap is left once not worth asking again.
int64_t nack_tracker::last_answer_due(int64_t frame_start_ms) const
{
    return timing_.playout_delay_ms > 0 ? frame_start_ms + timing_.playout_delay_ms : 0;
}

bool nack_tracker::worth_asking(uint16_t tries, int64_t first_missed_ms, int64_t frame_start_ms, int64_t now_ms) const
{
    if (!can_still_help(first_missed_ms, now_ms))
        return false;
    if (timing_.playout_delay_ms > 0)
        return makes_deadline(frame_start_ms, now_ms);
    return tries < MAX_TRIES;
}

size_t nack_tracker::collect_due(int64_t now_ms, uint16_t *out, size_t max)
{
    size_t n = 0;
    // Oldest first, so the NACK lists ascending numbers and packs into few PID/BLP pairs.
    for (size_t back = WINDOW - 1; missing_ && back > 0; --back) {
        const uint16_t seq = static_cast<uint16_t>(highest_ - back);
        gap &g = slot_of(seq);
        if (!g.open || g.seq != seq || g.due_ms > now_ms)
            continue;
        if (!worth_asking(g.tries, g.first_missed_ms, g.frame_start_ms, now_ms)) {
            // The last answer may still come before the deadline: it counts as recovered then.
            const int64_t wait_until = last_answer_due(g.frame_start_ms);
            if (g.tries && now_ms < wait_until)
                g.due_ms = wait_until;
            else
                close_gap(g, false);
            continue;
        }
        if (n == max)
            continue; // stays due for the next call
        out[n++] = seq;
        if (g.tries++ == 0)
            g.first_asked_ms = now_ms;
        g.due_ms = now_ms + spacing_ms();
    }
    collect_tail(now_ms, out, max, n);
    recompute_deadline();
    return n;
}

// After the gaps: the number after the newest is the highest asked for.
void nack_tracker::collect_tail(int64_t now_ms, uint16_t *out, size_t max, size_t &n)
{
    if (!tail_.armed || tail_.due_ms > now_ms)
        return;
    if (!worth_asking(tail_.tries, tail_.since_ms, tail_.frame_start_ms, now_ms)) {
        tail_ = tail_probe{}; // never counted as given up: the number may never have been sent
        return;
    }
    if (n == max)
        return;
    out[n++] = static_cast<uint16_t>(highest_ + 1);
    if (tail_.tries++ == 0)
        tail_.first_asked_ms = now_ms;
    tail_.due_ms = now_ms + spacing_ms();
}

void nack_tracker::recompute_deadline()
{
    next_deadline_ = tail_.armed ? tail_.due_ms : NEVER;
    for (const auto &g : gaps_) {
        if (g.open)
            next_deadline_ = std::min(next_deadline_, g.due_ms);
    }
}

} // namespace quorix
