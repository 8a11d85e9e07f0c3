// SPDX-License-Identifier: BSD-2-Clause
#include "playout/playout_stage.hh"

#include "playout/key_picture.hh"
#include "recovery/clock_ms.hh"
#include "thread_name.hh"

#include <algorithm>
#include <chrono>

namespace quorix {
namespace playout {

namespace {

constexpr int64_t ADAPT_INTERVAL_MS = 100;
constexpr size_t MIN_ADAPT_SAMPLES = 16;

int64_t monotonic_ms()
{
    return steady_ms();
}

} // namespace

playout_stage::playout_stage(bool access_units, rtp_format_t fmt, frame::rtp_frame *(*copy)(const frame::rtp_frame &))
    : access_units_(access_units), copy_(copy), now_(&monotonic_ms)
{
    settings s;
    s.access_units = access_units;
    buffer_.configure(s);
    buffer_.set_key_test(key_test_for(fmt));
}

playout_stage::~playout_stage()
{
    stop();
}

rtp_error_t playout_stage::handle(const handler_fn &format, const getter_fn &format_getter, void *args, int rce_flags,
                                  uint8_t *datagram, size_t size, frame::rtp_frame **out)
{
    if (!active())
        return format(args, rce_flags, datagram, size, out);

    frame::rtp_frame *incoming = *out;
    const frame::rtp_header header = incoming->header;
    const int64_t now = now_();
    const rtp_error_t ret = format(args, rce_flags, datagram, size, out);

    // The packet and what the format made of it go in together: a unit seen whole by its packets
    // must not be closed (by the deadline thread or a pull) while a NAL unit is still in the format.
    std::lock_guard<std::mutex> lock(mutex_);
    const bool fresh = buffer_.on_packet(header.seq, header.timestamp, header.marker, now);
    jitter_.on_packet(header.timestamp, now);
    // A packet of a unit the format gave up (past its lifetime, pushed out of its window) is refused
    // without a notice; a duplicate is refused too, but the buffer knew it already.
    if (fresh && ret != RTP_OK && ret != RTP_PKT_READY && ret != RTP_MULTIPLE_PKTS_READY)
        buffer_.on_refused(header.seq);
    collect(format_getter, ret, incoming, out);
    apply_delay_locked(now);
    buffer_.advance(now);
    wake_if_sooner_locked();
    if (buffer_.ready_frames())
        return RTP_MULTIPLE_PKTS_READY;
    return ret == RTP_PKT_READY || ret == RTP_MULTIPLE_PKTS_READY ? RTP_OK : ret;
}

// What the format completed goes into the buffer. A frame still pointing at the packet the chain
// lent (or allocated) stays with the chain, which frees it; the buffer keeps a copy.
void playout_stage::collect(const getter_fn &format_getter, rtp_error_t ret, frame::rtp_frame *incoming,
                            frame::rtp_frame **out)
{
    if (ret == RTP_PKT_READY && *out) {
        if (*out == incoming) {
            buffer_.on_frame(copy_(*incoming));
        } else {
            buffer_.on_frame(*out);
            *out = nullptr;
        }
    } else if (ret == RTP_MULTIPLE_PKTS_READY && format_getter) {
        frame::rtp_frame *f = nullptr;
        while (format_getter(&f) == RTP_PKT_READY) {
            buffer_.on_frame(f);
            f = nullptr;
        }
    }
}

rtp_error_t playout_stage::take(const getter_fn &format_getter, frame::rtp_frame **out)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (active() || buffer_.ready_frames()) {
            buffer_.advance(now_());
            *out = buffer_.pop();
            return *out ? RTP_PKT_READY : RTP_NOT_FOUND;
        }
    }
    return format_getter ? format_getter(out) : RTP_NOT_FOUND;
}

// Adaptive: the frames' delay variation at its 95th percentile plus a round trip (a retransmission's
// time) within the bounds, from the upper bound down once enough frames have been measured.
void playout_stage::apply_delay_locked(int64_t now_ms)
{
    const bool on = active();
    if (was_active_ && !on) {
        buffer_.flush();
        flushed_ = true;
    }
    was_active_ = on;

    settings s = buffer_.config();
    int64_t delay = fixed_ms_.load();
    if (adaptive()) {
        const int64_t lo = min_ms_.load(), hi = max_ms_.load();
        if (now_ms >= next_adapt_ms_ && jitter_.samples() >= MIN_ADAPT_SAMPLES) {
            next_adapt_ms_ = now_ms + ADAPT_INTERVAL_MS;
            const int64_t rtt = rtt_ms_ ? rtt_ms_() : -1;
            target_ms_ = jitter_.spread_ms() + (rtt > 0 ? rtt : 0);
        }
        delay = std::min(hi, std::max(lo, target_ms_ < 0 ? hi : target_ms_));
    }
    if (delay != delay_ms_.load() && delay_changed_)
        delay_changed_(delay);
    delay_ms_.store(delay);
    s.delay_ms = delay;
    if (max_bytes_)
        s.max_bytes = max_bytes_();
    buffer_.configure(s);
}

void playout_stage::wake_if_sooner_locked()
{
    if (buffer_.next_deadline_ms() < sleeping_until_ || flushed_)
        wake_.notify_one();
}

void playout_stage::set_delay(int64_t ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    fixed_ms_.store(ms);
    apply_delay_locked(now_());
    wake_.notify_one();
}

void playout_stage::set_adaptive_bounds(int64_t min_ms, int64_t max_ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    min_ms_.store(min_ms);
    max_ms_.store(max_ms);
    apply_delay_locked(now_());
}

template <typename Change> void playout_stage::change_settings(Change change)
{
    std::lock_guard<std::mutex> lock(mutex_);
    settings s = buffer_.config();
    change(s);
    buffer_.configure(s);
}

void playout_stage::set_incomplete_units(bool on)
{
    change_settings([on](settings &s) { s.incomplete_units = on; });
}

bool playout_stage::incomplete_units() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return buffer_.config().incomplete_units;
}

void playout_stage::set_max_frames(size_t frames)
{
    change_settings([frames](settings &s) { s.max_frames = frames; });
}

size_t playout_stage::max_frames() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return buffer_.config().max_frames;
}

void playout_stage::set_dependency_enforcement(bool on)
{
    change_settings([on](settings &s) { s.dependency_enforcement = on; });
}

void playout_stage::on_lost_reference(void *arg, void (*callback)(void *arg, uint32_t ts))
{
    std::lock_guard<std::mutex> lock(mutex_);
    buffer_.on_lost_reference(arg, callback);
}

void playout_stage::unit_dropped(void *arg, uint32_t ts)
{
    auto *stage = static_cast<playout_stage *>(arg);
    {
        std::lock_guard<std::mutex> lock(stage->mutex_);
        stage->buffer_.on_unit_dropped(ts);
    }
    if (stage->forward_cb_)
        stage->forward_cb_(stage->forward_arg_, ts);
}

void playout_stage::set_clock_rate(uint32_t hz)
{
    std::lock_guard<std::mutex> lock(mutex_);
    jitter_.set_clock_rate(hz);
}

playout_stats playout_stage::stats() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    playout_stats s;
    s.delay_ms = static_cast<double>(delay_ms_.load());
    s.frames_given_up = buffer_.stats().given_up;
    s.frames_late = buffer_.stats().late;
    s.access_units_incomplete = buffer_.stats().incomplete;
    return s;
}

void playout_stage::start(std::function<void()> hand_out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable())
        return;
    hand_out_ = std::move(hand_out);
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

void playout_stage::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    hand_out_ = nullptr;
}

// Sleeps until the earliest deadline; frames it makes ready leave through the hand-out, as from
// the chain.
void playout_stage::run()
{
    name_this_thread("qx-playout");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        const int64_t due = buffer_.next_deadline_ms();
        sleeping_until_ = due;
        if (!flushed_ && !buffer_.ready_frames()) {
            if (due == INT64_MAX)
                wake_.wait(lock);
            else
                wake_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::milliseconds(due)));
        }
        sleeping_until_ = INT64_MAX;
        if (stop_)
            break;
        buffer_.advance(now_());
        if (!flushed_ && !buffer_.ready_frames())
            continue;
        flushed_ = false;
        lock.unlock();
        hand_out_();
        lock.lock();
        // Nobody took them (the stream is leaving its flow): not again before the next wake-up.
        if (buffer_.ready_frames() && !stop_)
            wake_.wait_for(lock, std::chrono::milliseconds(10));
    }
}

} // namespace playout
} // namespace quorix
