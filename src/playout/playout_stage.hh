// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The playout buffer on a stream: it wraps the payload format's receive handler and frame getter,
// keeps the buffer under a lock of its own (settings change from the application's thread, frames
// leave from the reception thread and the deadline thread), and wakes at the earliest deadline when
// no packet comes to do it. With no delay and no access units the format's handler runs alone.

#include "playout/jitter_estimator.hh"
#include "playout/playout_buffer.hh"

#include <quorix/frame.hh>
#include <quorix/stats.hh>
#include <quorix/util.hh>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace quorix {
namespace playout {

using handler_fn =
    std::function<rtp_error_t(void *args, int rce_flags, uint8_t *datagram, size_t size, frame::rtp_frame **out)>;
using getter_fn = std::function<rtp_error_t(frame::rtp_frame **out)>;
using clock_fn = int64_t (*)();

class playout_stage {
public:
    // `copy` turns a frame the format left pointing at the chain's borrowed packet into one of its own.
    playout_stage(bool access_units, rtp_format_t fmt, frame::rtp_frame *(*copy)(const frame::rtp_frame &));
    ~playout_stage();

    playout_stage(const playout_stage &) = delete;
    playout_stage &operator=(const playout_stage &) = delete;

    rtp_error_t handle(const handler_fn &format, const getter_fn &format_getter, void *args, int rce_flags,
                       uint8_t *datagram, size_t size, frame::rtp_frame **out);
    rtp_error_t take(const getter_fn &format_getter, frame::rtp_frame **out);

    // RCC_PLAYOUT_DELAY and friends; any time.
    void set_delay(int64_t ms);
    void set_adaptive_bounds(int64_t min_ms, int64_t max_ms);
    void set_incomplete_units(bool on);
    void set_max_frames(size_t frames);
    // Read on every packet, so the bound follows the setting it comes from.
    void set_max_bytes(std::function<size_t()> bytes) { max_bytes_ = std::move(bytes); }
    void set_dependency_enforcement(bool on);
    void set_round_trip(std::function<int64_t()> rtt_ms) { rtt_ms_ = std::move(rtt_ms); }
    // Told the delay in force whenever it changes (the formats' and loss recovery's frame lifetime).
    void on_delay_change(std::function<void(int64_t)> changed) { delay_changed_ = std::move(changed); }
    void on_lost_reference(void *arg, void (*callback)(void *arg, uint32_t ts));
    // The format gave up a unit; its arg is the stage, which passes it on to `callback`.
    static void unit_dropped(void *arg, uint32_t ts);
    void forward_unit_drops(void *arg, void (*callback)(void *arg, uint32_t ts))
    {
        forward_arg_ = arg;
        forward_cb_ = callback;
    }
    void set_clock_rate(uint32_t hz);

    int64_t delay_ms() const { return delay_ms_.load(); }
    // Whether frames go through the buffer: the deadline thread is needed then.
    bool waits() const { return fixed_ms_.load() > 0 || adaptive(); }
    int64_t fixed_ms() const { return fixed_ms_.load(); }
    int64_t min_ms() const { return min_ms_.load(); }
    int64_t max_ms() const { return max_ms_.load(); }
    bool incomplete_units() const;
    size_t max_frames() const;
    playout_stats stats() const;

    // The deadline thread; `hand_out` runs the stage's getter the way the reception chain does.
    void start(std::function<void()> hand_out);
    void stop();

    // For tests: the clock every time is read from.
    void set_clock(clock_fn now) { now_ = now; }

private:
    // One of the buffer's settings changed under the lock, the others kept.
    template <typename Change> void change_settings(Change change);
    bool adaptive() const { return min_ms_.load(std::memory_order_relaxed) < max_ms_.load(std::memory_order_relaxed); }
    bool active() const { return access_units_ || fixed_ms_.load(std::memory_order_relaxed) > 0 || adaptive(); }
    void collect(const getter_fn &format_getter, rtp_error_t ret, frame::rtp_frame *incoming, frame::rtp_frame **out);
    void apply_delay_locked(int64_t now_ms);
    void wake_if_sooner_locked();
    void run();

    const bool access_units_;
    frame::rtp_frame *(*copy_)(const frame::rtp_frame &);
    clock_fn now_;

    mutable std::mutex mutex_;
    playout_buffer buffer_;
    jitter_estimator jitter_;
    std::atomic<int64_t> delay_ms_{0}; // in force: fixed, or the adaptive target
    std::atomic<int64_t> fixed_ms_{0}; // RCC_PLAYOUT_DELAY
    std::atomic<int64_t> min_ms_{0}, max_ms_{0};
    std::function<int64_t()> rtt_ms_;
    std::function<size_t()> max_bytes_;
    std::function<void(int64_t)> delay_changed_;
    void *forward_arg_ = nullptr;
    void (*forward_cb_)(void *arg, uint32_t ts) = nullptr;
    bool was_active_ = false;
    int64_t next_adapt_ms_ = 0;
    int64_t target_ms_ = -1; // the adaptive target once measured

    std::condition_variable wake_;
    std::function<void()> hand_out_;
    std::thread thread_;
    bool stop_ = false;
    bool flushed_ = false;
    int64_t sleeping_until_ = INT64_MAX;
};

} // namespace playout
} // namespace quorix
