// SPDX-License-Identifier: BSD-2-Clause
#include "recovery/loss_recovery.hh"

#include "debug.hh"
#include "recovery/clock_ms.hh"
#include "thread_name.hh"

#include <algorithm>
#include <chrono>

namespace quorix {

namespace {

// How often the round trip and the frame lifetime are read again.
constexpr int64_t TIMING_REFRESH_MS = 250;

// The count must come from steady_ms(), which measures from the steady clock's own epoch; only
// then does it convert back to the same instant.
std::chrono::steady_clock::time_point as_time_point(int64_t ms)
{
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
}

} // namespace

// Without a send function no retransmitter is made: on_nack then returns at once and the history
// setters still report success. The NACK thread does not run until start().
loss_recovery::loss_recovery(feedback_sender *sender, retransmitter::send_fn send, size_t slot_bytes, inputs in)
    : sender_(sender), inputs_(std::move(in))
{
    if (send) {
        retransmitter_ = std::make_unique<retransmitter>(history_packets_, history_ms_, slot_bytes, std::move(send));
        // An allocation that failed leaves an empty history: every NACK is then refused.
        if (retransmitter_->history_packets() == 0)
            LOG_ERROR("No memory for a history of %zu packets", history_packets_);
    }
}

loss_recovery::~loss_recovery()
{
    stop();
}

// A second call while the thread exists changes nothing. The flag is cleared before the thread is
// made, or a restart after stop() would leave run() at once.
rtp_error_t loss_recovery::start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable())
        return RTP_OK;
    stop_ = false;
    try {
        thread_ = std::thread(&loss_recovery::run, this);
    } catch (...) {
        LOG_ERROR("Failed to start the NACK thread");
        return RTP_GENERIC_ERROR;
    }
    return RTP_OK;
}

void loss_recovery::stop()
{
    {
        // Setting the flag under the lock keeps it from slipping in between run()'s test of stop_
        // and its wait, where the notification would be lost.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // Joined without the lock, because run() has to take it again to see the flag. The join also
    // waits out a NACK being sent.
    if (thread_.joinable())
        thread_.join();
}

// A new packet returns RTP_PKT_NOT_HANDLED, as does a call with nothing to look at; only a
// duplicate returns RTP_GENERIC_ERROR.
rtp_error_t loss_recovery::observe_handler(void *args, int, uint8_t *, size_t, frame::rtp_frame **out)
{
    if (!args || !out || !*out)
        return RTP_PKT_NOT_HANDLED;
    const frame::rtp_header &h = (*out)->header;
    const bool fresh = static_cast<loss_recovery *>(args)->observe(h.ssrc, h.seq, h.marker != 0);
    return fresh ? RTP_PKT_NOT_HANDLED : RTP_GENERIC_ERROR;
}

bool loss_recovery::observe(uint32_t ssrc, uint16_t seq, bool ends_frame)
{
    nack_tracker::arrival a;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        a = tracker_.on_packet(ssrc, seq, steady_ms(), ends_frame);
    }
    // The thread sleeps until the deadline it last saw, so it needs waking only when this packet
    // brought that forward.
    if (a.sooner)
        wake_.notify_one();
    return !a.duplicate;
}

// Called with the lock held; the figures are read without it (their sources take their own locks).
void loss_recovery::refresh_timing(std::unique_lock<std::mutex> &lock)
{
    // Both are copied before unlocking, since observe() may change the tracker meanwhile.
    const bool has_source = tracker_.has_source();
    const uint32_t ssrc = tracker_.ssrc();
    lock.unlock();
    const int64_t rtt = inputs_.rtt_ms && has_source ? inputs_.rtt_ms(ssrc) : -1;
    const int64_t lifetime = inputs_.frame_lifetime_ms ? inputs_.frame_lifetime_ms() : -1;
    const int64_t playout_delay = inputs_.playout_delay_ms ? inputs_.playout_delay_ms() : 0;
    lock.lock();
    // The timing is fetched after locking again, so a reorder wait set in the meantime is not
    // overwritten with an old one.
    nack_tracker::timing t = tracker_.get_timing();
    t.rtt_ms = rtt;
    t.playout_delay_ms = playout_delay;
    // A lifetime of zero or less, or no source for it, keeps the previous limit.
    if (lifetime > 0)
        t.give_up_after_ms = lifetime;
    tracker_.set_timing(t);
}

void loss_recovery::run()
{
    name_this_thread("qx-nack");
    uint16_t due[nack_tracker::WINDOW];
    // Zero makes the first pass read the timing before any NACK is collected.
    int64_t next_refresh = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        const int64_t now = steady_ms();
        if (now >= next_refresh) {
            refresh_timing(lock);
            next_refresh = now + TIMING_REFRESH_MS;
            // The refresh let go of the lock, so stop_ and the deadline are tested afresh.
            continue;
        }
        if (tracker_.next_deadline() <= now) {
            const size_t n = tracker_.collect_due(now, due, nack_tracker::WINDOW);
            const uint32_t ssrc = tracker_.ssrc();
            // Sending happens unlocked so that observe() is not held up by it; due and ssrc are
            // this thread's own copies.
            lock.unlock();
            if (n && sender_)
                (void)sender_->send_nack(ssrc, due, n);
            lock.lock();
            continue;
        }
        // With a deadline at 1040 and a refresh at 1250 the thread wakes at 1040. An early or
        // spurious wake-up merely runs the loop again.
        const int64_t wake = std::min(tracker_.next_deadline(), next_refresh);
        wake_.wait_until(lock, as_time_point(wake));
    }
}

void loss_recovery::on_nack(uint32_t sender_ssrc, uint32_t, const uint16_t *seqs, size_t count)
{
    if (!seqs || !retransmitter_)
        return;
    const int64_t now = coarse_steady_ms();
    // At most about one read per 250 ms, however many NACKs arrive; callers that coincide may both
    // read. This path does not take mutex_.
    if (now >= next_rtt_read_ms_.load(std::memory_order_relaxed)) {
        next_rtt_read_ms_.store(now + TIMING_REFRESH_MS, std::memory_order_relaxed);
        retransmitter_->set_round_trip_ms(inputs_.rtt_ms ? inputs_.rtt_ms(sender_ssrc) : -1);
    }
    retransmitter_->answer_nack(seqs, count, now);
}

void loss_recovery::on_key_picture_request(uint32_t, uint32_t, bool)
{
    // The application's key-picture hook gets these from RTCP; nothing is resent for them.
}

rtp_error_t loss_recovery::set_history_packets(size_t packets)
{
    if (!retransmitter_)
        return RTP_OK;
    rtp_error_t ret = retransmitter_->set_history_packets(packets);
    if (ret != RTP_OK)
        LOG_ERROR("No memory for a history of %zu packets", packets);
    return ret;
}

rtp_error_t loss_recovery::set_history_ms(int64_t ms)
{
    // Kept even without a retransmitter, so history_ms() reports the value set.
    history_ms_ = ms;
    if (retransmitter_)
        retransmitter_->set_history_ms(ms);
    return RTP_OK;
}

void loss_recovery::set_reorder_wait_ms(int64_t ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    nack_tracker::timing t = tracker_.get_timing();
    t.reorder_wait_ms = ms;
    tracker_.set_timing(t);
}

int loss_recovery::history_packets() const
{
    // The retransmitter's own count wins, so a failed allocation in the constructor shows as 0
    // rather than the configured size.
    return static_cast<int>(retransmitter_ ? retransmitter_->history_packets() : history_packets_);
}

int loss_recovery::history_ms() const
{
    return static_cast<int>(history_ms_);
}

int loss_recovery::reorder_wait_ms() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(tracker_.get_timing().reorder_wait_ms);
}

void loss_recovery::fill_stats(recovery_stats &stats) const
{
    // Without a retransmitter these three fields keep what the caller put there.
    if (retransmitter_) {
        stats.packets_retransmitted = retransmitter_->packets_retransmitted();
        stats.retransmissions_refused = retransmitter_->retransmissions_refused();
        stats.repeats_ignored = retransmitter_->repeats_ignored();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    stats.packets_recovered = tracker_.packets_recovered();
    stats.packets_given_up = tracker_.packets_given_up();
    stats.duplicates_dropped = tracker_.duplicates();
}

} // namespace quorix
