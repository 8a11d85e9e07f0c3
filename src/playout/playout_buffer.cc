// SPDX-License-Identifier: BSD-2-Clause
#include "playout/playout_buffer.hh"

#include "debug.hh"

#include <cstring>

namespace quorix {
namespace playout {

using formats::ext_diff;

// Puts received packets and the frames made from them back into units and releases those in
// sequence order. on_packet notes every number in a ring, on_frame queues frames sorted in
// pending_, and advance() calls step() until the unit at next_ can be neither completed nor given
// up. finish_unit then frees the unit's frames or moves them to ready_, from where pop() passes
// them and their ownership to the caller. next_ only moves past settled units, so anything
// arriving behind it is late.
playout_buffer::playout_buffer() : packets_(PACKET_WINDOW) {}

playout_buffer::~playout_buffer()
{
    // Entries before the head index have been freed or moved on already, so only the rest is still
    // owned here.
    for (size_t i = pending_head_; i < pending_.size(); ++i)
        (void)frame::dealloc_frame(pending_[i].frame);
    for (size_t i = ready_head_; i < ready_.size(); ++i)
        (void)frame::dealloc_frame(ready_[i]);
}

bool playout_buffer::on_packet(uint16_t seq, uint32_t ts, bool marker, int64_t now_ms)
{
    const uint32_t ext = seqs_.extend(seq);
    if (!started_) {
        started_ = true;
        next_ = verified_ = ext;
        // One behind the first packet, so that it counts as new when highest_ is updated below.
        highest_ = ext - 1;
    }
    if (ext_diff(ext, next_) < 0)
        return false; // its unit has been handed out or given up already
    // A number far ahead reuses slots of packets still held: what they belong to goes first.
    while (ext_diff(ext, next_) >= static_cast<int32_t>(PACKET_WINDOW)) {
        // Nothing recorded is left to settle, so no step could close the distance; the buffer
        // restarts at the new number.
        if (ext_diff(highest_, next_) < 0) {
            LOG_DEBUG_LIMITED("Sequence number jumped %d ahead, starting over", ext_diff(ext, next_));
            next_ = verified_ = ext;
            start_unknown_ = true;
            deadline_valid_ = false;
            break;
        }
        (void)step(now_ms, true);
    }
    packet_entry &e = packets_[ext & (PACKET_WINDOW - 1)];
    // The full number is compared because a slot is shared by numbers PACKET_WINDOW apart;
    // equality means a duplicate.
    if (e.seen && e.ext == ext)
        return false;
    e.ext = ext;
    e.ts = ts;
    e.arrival_ms = now_ms;
    e.seen = true;
    e.marker = marker;
    e.refused = false;
    if (ext_diff(ext, highest_) > 0)
        highest_ = ext;
    return true;
}

void playout_buffer::on_refused(uint16_t seq)
{
    if (!started_)
        return;
    const uint32_t ext = extend_frame_seq(seq);
    packet_entry &e = packets_[ext & (PACKET_WINDOW - 1)];
    // The slot may belong to another packet by now, which must not be marked.
    if (e.seen && e.ext == ext)
        e.refused = true;
}

bool playout_buffer::any_refused(uint32_t first, uint32_t last) const
{
    for (uint32_t e = first; ext_diff(e, last) <= 0; ++e) {
        const packet_entry *p = seen(e);
        if (p && p->refused)
            return true;
    }
    return false;
}

// A frame carries the header of one of its packets, all of them already seen.
uint32_t playout_buffer::extend_frame_seq(uint16_t seq) const
{
    // Counts back from highest_: with highest_ 0x10002 and seq 0xFFFF the 16-bit distance is 3,
    // giving 0xFFFF. A number ahead of highest_ would land almost 65536 too low.
    return highest_ - static_cast<uint16_t>(static_cast<uint16_t>(highest_) - seq);
}

void playout_buffer::on_frame(frame::rtp_frame *f)
{
    if (!f)
        return;
    const uint32_t ext = extend_frame_seq(f->header.seq);
    // The buffer owns the frame from the call on, so a late one is freed here.
    if (!started_ || ext_diff(ext, next_) < 0) {
        ++counters_.late;
        LOG_DEBUG_LIMITED("Frame of packet %u completed after its deadline, dropped", f->header.seq);
        (void)frame::dealloc_frame(f);
        return;
    }
    pending_.push_back({ext, f});
    pending_bytes_ += f->payload_len;
    // Frames complete nearly in order: a late one moves back past a few.
    for (size_t i = pending_.size() - 1; i > pending_head_ && ext_diff(pending_[i - 1].ext, ext) > 0; --i)
        std::swap(pending_[i - 1], pending_[i]);
}

void playout_buffer::on_unit_dropped(uint32_t ts)
{
    // The oldest entry is overwritten, so only the last DROPPED_TS drops are remembered.
    dropped_ts_[dropped_count_++ % DROPPED_TS] = ts;
}

bool playout_buffer::format_dropped(uint32_t ts) const
{
    const size_t n = dropped_count_ < DROPPED_TS ? dropped_count_ : DROPPED_TS;
    for (size_t i = 0; i < n; ++i)
        if (dropped_ts_[i] == ts)
            return true;
    return false;
}

bool playout_buffer::over_bounds() const
{
    return held_frames() > settings_.max_frames || pending_bytes_ > settings_.max_bytes;
}

void playout_buffer::advance(int64_t now_ms)
{
    if (!started_)
        return;
    // The bounds are checked anew for each step, so units are forced out only until the rest fits.
    while (ext_diff(highest_, next_) >= 0 && step(now_ms, over_bounds())) {
    }
    compact();
}

uint32_t playout_buffer::first_seen_after(uint32_t ext) const
{
    uint32_t e = ext + 1;
    while (ext_diff(e, highest_) < 0 && !seen(e))
        ++e;
    // This is highest_ when nothing in between has arrived.
    return e;
}

// A later packet of another timestamp, or a marker, means the unit of `ts` has stopped arriving.
bool playout_buffer::next_unit_started(uint32_t from, uint32_t ts) const
{
    for (uint32_t e = from; ext_diff(e, highest_) <= 0; ++e) {
        const packet_entry *p = seen(e);
        if (p && (p->ts != ts || p->marker))
            return true;
    }
    return false;
}

bool playout_buffer::deadline_passed(int64_t now_ms, int64_t arrival_ms, bool next_started)
{
    // Without a delay there is no time to wait for: the unit is given up as soon as the next one
    // shows.
    if (settings_.delay_ms <= 0) {
        deadline_valid_ = false;
        return next_started;
    }
    // Fixed once per head position, so later arrivals or a changed delay do not move it. A packet
    // that came at 1000 with a delay of 200 gives 1200, and at 1200 the deadline has passed.
    if (!deadline_valid_ || deadline_for_ != next_) {
        deadline_ms_ = arrival_ms + settings_.delay_ms;
        deadline_for_ = next_;
        deadline_valid_ = true;
    }
    return now_ms >= deadline_ms_;
}

// A unit given up before it ended: up to its marker or the packet before the next timestamp; with
// neither in yet, everything so far, and its later packets follow it.
uint32_t playout_buffer::unit_end_for_give_up(uint32_t from, uint32_t ts)
{
    for (uint32_t e = from; ext_diff(e, highest_) <= 0; ++e) {
        const packet_entry *p = seen(e);
        if (!p)
            continue;
        if (p->ts != ts)
            return e - 1;
        if (p->marker)
            return e;
    }
    // The end is not known yet, so step() has to recognise the rest of this unit by its timestamp
    // and discard it uncounted.
    skipping_ = true;
    skipping_ts_ = ts;
    return highest_;
}

bool playout_buffer::step(int64_t now_ms, bool forced)
{
    const packet_entry *h = seen(next_);
    if (!h)
        return step_gap(now_ms, forced);
    const uint32_t ts = h->ts;
    const int64_t arrival_ms = h->arrival_ms;

    // The scan resumes where the last one stopped, so packets already checked are not walked again
    // on every call.
    if (ext_diff(verified_, next_) < 0)
        verified_ = next_;
    uint32_t e = verified_;
    bool ended = false;
    uint32_t last = 0;
    // Stops at the first missing packet, so a unit ends only by an unbroken run. With 10 and 11 of
    // one timestamp and 12 of another, last is 11.
    for (; ext_diff(e, highest_) <= 0; ++e) {
        const packet_entry *p = seen(e);
        if (!p)
            break;
        if (p->ts != ts) {
            ended = true;
            last = e - 1;
            break;
        }
        if (p->marker) {
            ended = true;
            last = e;
            break;
        }
    }
    verified_ = e;

    if (skipping_ && ts == skipping_ts_) {
        // Cleared before the call below, since unit_end_for_give_up sets it again when the end is
        // still not in.
        skipping_ = false;
        finish_unit(ended ? last : unit_end_for_give_up(e, ts), ts, false, false);
        return true;
    }
    skipping_ = false;
    if (ended) {
        finish_unit(last, ts, !(start_unknown_ && settings_.access_units), true);
        return true;
    }
    if (!forced && !deadline_passed(now_ms, arrival_ms, next_unit_started(e, ts)))
        return false;
    LOG_DEBUG_LIMITED("Giving up unit %u: packet %u missing at its deadline", ts, static_cast<uint16_t>(e));
    finish_unit(unit_end_for_give_up(e, ts), ts, false, true);
    return true;
}

// The head's first packets are missing: a unit lost whole, or the start of the next one.
bool playout_buffer::step_gap(int64_t now_ms, bool forced)
{
    const uint32_t r = first_seen_after(next_);
    const packet_entry *p = seen(r);
    if (!p)
        return false;
    if (!forced && !deadline_passed(now_ms, p->arrival_ms, next_unit_started(r, p->ts)))
        return false;
    LOG_DEBUG_LIMITED("Giving up packets %u-%u at their deadline", static_cast<uint16_t>(next_),
                      static_cast<uint16_t>(r - 1));
    // With access units the unit after the gap may lack its start and is counted when it ends.
    if (!settings_.access_units)
        ++counters_.given_up;
    // The timestamps of the missing packets are unknown, so the first one after the gap is
    // reported.
    lose_reference(p->ts);
    next_ = verified_ = r;
    start_unknown_ = true;
    deadline_valid_ = false;
    return true;
}

void playout_buffer::lose_reference(uint32_t ts)
{
    if (!settings_.dependency_enforcement)
        return;
    waiting_for_key_ = true;
    if (lost_cb_)
        lost_cb_(lost_arg_, ts);
}

// Dependants of a unit given up wait for the next key picture.
bool playout_buffer::passes_reference_check(size_t first, size_t end, bool whole)
{
    if (!settings_.dependency_enforcement || !waiting_for_key_)
        return true;
    // Only a whole unit can end the wait, as a damaged key picture is no reference to build on.
    if (whole && key_test_) {
        for (size_t i = first; i < end; ++i) {
            const frame::rtp_frame *f = pending_[i].frame;
            if (key_test_(f->payload, f->payload_len)) {
                waiting_for_key_ = false;
                return true;
            }
        }
    }
    return false;
}

void playout_buffer::finish_unit(uint32_t last, uint32_t ts, bool whole, bool counted)
{
    // Every packet may have arrived and the unit still be unusable, because one was refused or the
    // format dropped it.
    if (format_dropped(ts) || any_refused(next_, last))
        whole = false;
    const size_t first = pending_head_;
    size_t end = first;
    // pending_ is sorted, so the unit's frames are the leading ones up to last.
    while (end < pending_.size() && ext_diff(pending_[end].ext, last) <= 0)
        ++end;

    // The rest of a unit given up earlier: its loss has been counted and reported before.
    if (!counted) {
        drop_pending(first, end);
    } else if (!passes_reference_check(first, end, whole)) {
        drop_pending(first, end);
        ++counters_.given_up;
        // Reported again for each unit dropped while waiting, not just for the first loss.
        lose_reference(ts);
    } else if (settings_.access_units) {
        if (!whole)
            ++counters_.incomplete;
        if (!whole && (!settings_.incomplete_units || first == end)) {
            drop_pending(first, end);
            ++counters_.given_up;
            lose_reference(ts);
        } else if (first != end) {
            hand_out_merged(first, end);
        }
    } else {
        if (!whole) {
            ++counters_.given_up;
            lose_reference(ts);
        }
        // Without access units, the frames that did complete go out even when others of the unit
        // are lost.
        move_to_ready(first, end);
    }
    pending_head_ = end;

    next_ = verified_ = last + 1;
    // If the packet just before the next unit never came, that unit may lack its start. With 20
    // and 22 of different timestamps and 21 given up, last is 21 and the start at 22 is unknown.
    start_unknown_ = seen(last) == nullptr;
    deadline_valid_ = false;
}

void playout_buffer::drop_pending(size_t first, size_t end)
{
    for (size_t i = first; i < end; ++i) {
        // Read before the frame is freed on the next line.
        pending_bytes_ -= pending_[i].frame->payload_len;
        (void)frame::dealloc_frame(pending_[i].frame);
    }
}

void playout_buffer::move_to_ready(size_t first, size_t end)
{
    for (size_t i = first; i < end; ++i) {
        pending_bytes_ -= pending_[i].frame->payload_len;
        ready_.push_back(pending_[i].frame);
    }
}

// One frame of the unit's payloads in order, with the first one's header and the marker set.
void playout_buffer::hand_out_merged(size_t first, size_t end)
{
    frame::rtp_frame *head = pending_[first].frame;
    // A single frame goes out as it is, without a copy.
    if (end - first == 1) {
        pending_bytes_ -= head->payload_len;
        head->header.marker = 1;
        ready_.push_back(head);
        return;
    }
    size_t total = 0;
    for (size_t i = first; i < end; ++i)
        total += pending_[i].frame->payload_len;
    frame::rtp_frame *unit = frame::alloc_rtp_frame(total);
    if (!unit) {
        drop_pending(first, end);
        ++counters_.given_up;
        return;
    }
    unit->header = head->header;
    unit->header.marker = 1;
    // Swapped, not copied, so each block keeps one owner when drop_pending frees the head frame.
    std::swap(unit->csrc, head->csrc);
    std::swap(unit->ext, head->ext);
    size_t at = 0;
    for (size_t i = first; i < end; ++i) {
        const frame::rtp_frame *f = pending_[i].frame;
        if (f->payload_len)
            std::memcpy(unit->payload + at, f->payload, f->payload_len);
        at += f->payload_len;
    }
    drop_pending(first, end);
    ready_.push_back(unit);
}

frame::rtp_frame *playout_buffer::pop()
{
    if (ready_head_ == ready_.size())
        return nullptr;
    frame::rtp_frame *f = ready_[ready_head_++];
    // Emptied once drained, so the head index does not grow without end.
    if (ready_head_ == ready_.size()) {
        ready_.clear();
        ready_head_ = 0;
    }
    return f;
}

void playout_buffer::compact()
{
    if (pending_head_ == pending_.size()) {
        pending_.clear();
        pending_head_ = 0;
    } else if (pending_head_ >= 64 && pending_head_ * 2 >= pending_.size()) {
        // Erasing waits until at least 64 entries and half the vector are spent, which keeps moves
        // rare: 64 of 100 are erased, 64 of 200 stay.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_head_));
        pending_head_ = 0;
    }
}

void playout_buffer::flush()
{
    // Hands out everything pending without checking for completeness, grouping by timestamp alone
    // when access units are on. Frames in ready_ stay there for pop().
    size_t first = pending_head_;
    while (first < pending_.size()) {
        size_t end = first + 1;
        if (settings_.access_units) {
            while (end < pending_.size() &&
                   pending_[end].frame->header.timestamp == pending_[first].frame->header.timestamp)
                ++end;
            hand_out_merged(first, end);
        } else {
            move_to_ready(first, end);
        }
        first = end;
    }
    // Every entry has been moved or freed above, so clearing loses no frame.
    pending_.clear();
    pending_head_ = 0;
    pending_bytes_ = 0;
    // The next packet sets the numbering anew.
    started_ = false;
    skipping_ = false;
    start_unknown_ = false;
    waiting_for_key_ = false;
    deadline_valid_ = false;
    seqs_ = formats::seq_extender();
    for (packet_entry &e : packets_)
        e.seen = false;
}

} // namespace playout
} // namespace quorix
