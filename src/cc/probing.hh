// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Probing: short bursts sent faster than the estimate, so a start rate well below the path climbs
// in seconds instead of the tens of seconds 8 %/s would take. The controller asks for a burst at
// 3x the start rate, then, while a result reaches at least 70 % of what its burst was
// sent at (the path took it), one more at 2x the new estimate, up to the maximum; and every 5 s one at 2x the
// estimate, so capacity that came back (after a drop, or a competing flow leaving) is found in
// about a second rather than by 8 %/s growth. Each burst is
// 15 ms of sending and at least 5 packets; its result is measured from the feedback on the
// packets sent during it (media and padding alike, whatever shared the link then).

#include <climits>
#include <cstddef>
#include <cstdint>

namespace quorix {
namespace cc {

struct probe_cluster {
    int id = 0;
    uint64_t bitrate = 0;     // bit/s to send the burst at
    uint64_t min_bytes = 0;   // the burst lasts until this many bytes and
    uint32_t min_packets = 0; // this many packets have left
};

class probe_controller {
public:
    explicit probe_controller(uint64_t max_bps) : max_bps_(max_bps) {}

    // The next burst to send, if one is due (id 0: none). estimate_bps: the current estimate.
    probe_cluster next(uint64_t estimate_bps, int64_t now_us);
    // A burst's result (0: it failed), to decide whether to go on probing.
    void on_result(int id, uint64_t result_bps, uint64_t estimate_bps);

private:
    probe_cluster make(uint64_t bitrate);

    uint64_t max_bps_;
    bool started_ = false;
    int next_id_ = 1;
    uint64_t pending_bps_ = 0;
    int awaited_id_ = 0;
    uint64_t awaited_bps_ = 0;
    int64_t awaited_since_us_ = 0;
    int64_t last_probe_us_ = 0;
};

// Measures one burst from the packet results whose send times fall in its window.
class probe_result {
public:
    // From the burst's first packet on; end() closes the window at its last.
    void start(int id, uint64_t sent_at_bps, int64_t first_send_us);
    void end(int64_t last_send_us) { last_send_us_ = last_send_us; }
    void on_packet(int64_t send_us, uint32_t size, bool received, int64_t arrival_us);
    // Once a packet sent after the window is settled (or this is called late): the measured
    // rate, 0 for a failed burst; the id of the finished burst in id_out, 0 when none finished.
    uint64_t finish_if_done(int64_t newest_send_us, int *id_out);

    bool active() const { return id_ != 0; }
    int64_t first_send() const { return first_send_us_; }
    int id() const { return id_; }
    uint64_t sent_at() const { return sent_at_bps_; }

private:
    int id_ = 0;
    uint64_t sent_at_bps_ = 0;
    int64_t first_send_us_ = 0;
    int64_t last_send_us_ = INT64_MAX;
    uint64_t sent_bytes_ = 0;
    uint64_t last_sent_size_ = 0;
    int64_t newest_in_window_us_ = 0;
    uint64_t received_bytes_ = 0;
    uint64_t first_received_size_ = 0;
    uint32_t received_ = 0;
    int64_t first_arrival_us_ = 0;
    int64_t last_arrival_us_ = 0;
};

} // namespace cc
} // namespace quorix
