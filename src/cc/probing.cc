// SPDX-License-Identifier: BSD-2-Clause
#include "cc/probing.hh"

#include <algorithm>

namespace quorix {
namespace cc {

namespace {

// Decides when to send a burst above the estimate and turns the packet results into a measured
// rate. next hands out one cluster and then waits on its id; on_result ends that wait and may set
// the rate of a follow-up, which a later next call issues. probe_result does the measuring:
// on_packet counts nothing until start has given an id, and finish_if_done reports nothing until
// end has closed the window.
constexpr uint64_t FIRST_FACTOR = 3;
constexpr uint64_t NEXT_FACTOR = 2;
constexpr double SUCCESS_FRACTION = 0.7;
constexpr int64_t BURST_US = 15000;
constexpr uint32_t BURST_PACKETS = 5;
constexpr int64_t RESULT_TIMEOUT_US = 1000000;
constexpr uint32_t MIN_RECEIVED = 4;
constexpr int64_t PERIODIC_US = 5000000;

} // namespace

probe_cluster probe_controller::make(uint64_t bitrate)
{
    probe_cluster c;
    c.id = next_id_++;
    c.bitrate = std::min(bitrate, max_bps_);
    // At 900000 bit/s this gives 1687 bytes, so with 1200-byte packets it is the packet minimum
    // that sets the burst's length.
    c.min_bytes = c.bitrate * BURST_US / 8000000;
    c.min_packets = BURST_PACKETS;
    return c;
}

probe_cluster probe_controller::next(uint64_t estimate_bps, int64_t now_us)
{
    if (awaited_id_ != 0 && now_us - awaited_since_us_ > RESULT_TIMEOUT_US)
        awaited_id_ = 0; // its feedback never came: the path is too broken to probe
    if (awaited_id_ != 0)
        return {};
    if (!started_) {
        started_ = true;
        pending_bps_ = estimate_bps * FIRST_FACTOR;
    } else if (pending_bps_ == 0 && now_us - last_probe_us_ >= PERIODIC_US) {
        pending_bps_ = estimate_bps * NEXT_FACTOR;
    }
    // A pending rate is kept, not cleared, while the estimate sits at the maximum.
    if (pending_bps_ == 0 || estimate_bps >= max_bps_)
        return {};
    probe_cluster c = make(pending_bps_);
    pending_bps_ = 0;
    awaited_id_ = c.id;
    awaited_bps_ = c.bitrate;
    awaited_since_us_ = now_us;
    last_probe_us_ = now_us;
    return c;
}

void probe_controller::on_result(int id, uint64_t result_bps, uint64_t estimate_bps)
{
    // Ignores a result that comes after its wait timed out.
    if (id != awaited_id_)
        return;
    awaited_id_ = 0;
    // A burst at 900000 that measured 700000 passes; with an estimate of 650000 the next one is
    // set to 1400000. A burst already at the maximum has no follow-up.
    if (static_cast<double>(result_bps) >= SUCCESS_FRACTION * static_cast<double>(awaited_bps_) &&
        awaited_bps_ < max_bps_)
        pending_bps_ = std::max(result_bps, estimate_bps) * NEXT_FACTOR;
}

void probe_result::start(int id, uint64_t sent_at_bps, int64_t first_send_us)
{
    *this = probe_result{};
    id_ = id;
    sent_at_bps_ = sent_at_bps;
    first_send_us_ = first_send_us;
}

void probe_result::on_packet(int64_t send_us, uint32_t size, bool received, int64_t arrival_us)
{
    if (!id_ || send_us < first_send_us_ || send_us > last_send_us_)
        return;
    sent_bytes_ += size;
    if (send_us >= newest_in_window_us_) {
        newest_in_window_us_ = send_us;
        last_sent_size_ = size;
    }
    if (!received)
        return;
    received_bytes_ += size;
    // Results may come in any arrival order, so the earliest arrival is searched for, along with
    // its size.
    if (received_ == 0 || arrival_us < first_arrival_us_) {
        first_arrival_us_ = arrival_us;
        first_received_size_ = size;
    }
    if (received_ == 0 || arrival_us > last_arrival_us_)
        last_arrival_us_ = arrival_us;
    ++received_;
}

uint64_t probe_result::finish_if_done(int64_t newest_send_us, int *id_out)
{
    *id_out = 0;
    if (!id_ || newest_send_us <= last_send_us_)
        return 0;
    *id_out = id_;
    id_ = 0;
    // A failed burst returns 0 with its id set, which tells it apart from one still open.
    if (received_ < MIN_RECEIVED)
        return 0;
    const double send_span_s = static_cast<double>(std::max<int64_t>(last_send_us_ - first_send_us_, 1000)) / 1e6;
    // The last packet's bytes go out after the span ends, so they are left out: five 1200-byte
    // packets 3 ms apart are 4800 bytes in 12 ms, or 3200000 bit/s.
    const double send_bps = static_cast<double>(sent_bytes_ - last_sent_size_) * 8 / send_span_s;
    const int64_t arrival_span_us = last_arrival_us_ - first_arrival_us_;
    // Stands in when all arrivals share one time and no span can be divided by.
    double receive_bps = send_bps;
    if (arrival_span_us > 0)
        receive_bps = static_cast<double>(received_bytes_ - first_received_size_) * 8 / (arrival_span_us / 1e6);
    // Arrivals squeezed closer than they were sent come from a queue draining, or a liar.
    receive_bps = std::min(receive_bps, 2 * send_bps);
    if (receive_bps < 0.9 * send_bps)
        return static_cast<uint64_t>(0.95 * receive_bps); // the path, not the burst, set the pace
    return static_cast<uint64_t>(std::min(send_bps, receive_bps));
}

} // namespace cc
} // namespace quorix
