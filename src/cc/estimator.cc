// SPDX-License-Identifier: BSD-2-Clause
#include "cc/estimator.hh"

#include <algorithm>

namespace quorix {
namespace cc {

namespace {

constexpr double ACKED_SMOOTHING = 0.3;
// Packets sent over at least this long make one measure of the acknowledged rate: at low rates a
// single feedback may hold two packets of one burst, whose spacing says nothing about the path.
constexpr int64_t ACKED_WINDOW_US = 50000;
constexpr int64_t PROBE_GIVE_UP_US = 1000000;
// Far beyond any arrival time the wire can carry (24 bits of 64 ms), small enough that differences
// of two never overflow.
constexpr int64_t ARRIVAL_LIMIT_US = int64_t{1} << 50;

int64_t arrival_of(const packet_result &r)
{
    return std::clamp(r.arrival_us, -ARRIVAL_LIMIT_US, ARRIVAL_LIMIT_US);
}

estimator_settings sane(estimator_settings s)
{
    s.min_bitrate = std::max<uint64_t>(s.min_bitrate, 1000);
    s.max_bitrate = std::max(s.max_bitrate, s.min_bitrate);
    s.start_bitrate = std::clamp(s.start_bitrate, s.min_bitrate, s.max_bitrate);
    s.typical_packet = std::max<uint32_t>(s.typical_packet, 1);
    s.packet_overhead = std::min(s.packet_overhead, s.typical_packet / 2);
    s.pacing_factor = std::max(s.pacing_factor, 1.0);
    return s;
}

} // namespace

estimator::estimator(const estimator_settings &settings)
    : settings_(sane(settings)), delay_rate_(settings_.min_bitrate, settings_.start_bitrate, settings_.max_bitrate),
      loss_(settings_.min_bitrate, settings_.start_bitrate, settings_.max_bitrate), probes_(settings_.max_bitrate)
{
}

void estimator::on_packet_results(const packet_result *results, size_t count)
{
    if (count == 0)
        return;
    int64_t newest_send = results[0].send_us;
    uint64_t received = 0;
    for (size_t i = 0; i < count; ++i) {
        newest_send = std::max(newest_send, results[i].send_us);
        received += results[i].received ? 1 : 0;
    }
    now_us_ = have_time_ ? std::max(now_us_, newest_send) : newest_send;
    have_time_ = true;

    update_acked(results, count);
    for (size_t i = 0; i < count; ++i) {
        const packet_result &r = results[i];
        probe_.on_packet(r.send_us, r.size, r.received, arrival_of(r));
        if (r.received)
            detector_.on_packet(r.send_us, arrival_of(r), now_us_);
    }
    loss_.on_packets(received, count - received, now_us_, estimate());
    // The smoothed rate lags a drop in capacity: a cut is taken from the lower of it and the latest.
    const double acked = latest_acked_bps_ > 0 ? std::min(acked_bps_, latest_acked_bps_) : acked_bps_;
    delay_rate_.update(detector_.state(), static_cast<uint64_t>(acked), now_us_);
    finish_probe(newest_send);
}

void estimator::update_acked(const packet_result *results, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const packet_result &r = results[i];
        if (!r.received)
            continue;
        const int64_t arrival = arrival_of(r);
        acked_window &w = acked_window_;
        if (w.packets == 0) {
            w.first_arrival = w.last_arrival = arrival;
            w.first_send = w.last_send = r.send_us;
        }
        w.first_arrival = std::min(w.first_arrival, arrival);
        w.last_arrival = std::max(w.last_arrival, arrival);
        w.first_send = std::min(w.first_send, r.send_us);
        w.last_send = std::max(w.last_send, r.send_us);
        w.bytes += r.size;
        ++w.packets;
    }
    const acked_window w = acked_window_;
    if (w.packets < 2 || w.last_send - w.first_send < ACKED_WINDOW_US)
        return;
    acked_window_ = acked_window{};
    const int64_t send_span = w.last_send - w.first_send;
    const int64_t arrival_span = std::max<int64_t>(w.last_arrival - w.first_arrival, 1000);
    if (arrival_span > 10 * send_span + 1000000)
        return; // arrivals spread far wider than any queue could: a broken or lying clock
    const double send_bps = static_cast<double>(w.bytes) * 8e6 / static_cast<double>(send_span);
    const double bps = std::min(static_cast<double>(w.bytes) * 8e6 / static_cast<double>(arrival_span), 2 * send_bps);
    latest_acked_bps_ = bps;
    acked_bps_ = acked_bps_ > 0 ? (1 - ACKED_SMOOTHING) * acked_bps_ + ACKED_SMOOTHING * bps : bps;
}

void estimator::finish_probe(int64_t newest_send_us)
{
    int id = 0;
    const uint64_t result = probe_.finish_if_done(newest_send_us, &id);
    if (id == 0)
        return;
    if (result > delay_rate_.rate()) {
        delay_rate_.set_estimate(result, now_us_);
        // The burst's receive rate is the freshest acknowledged rate; the smoothed one still
        // remembers the slower sending before it, and a cut from it would undo the probe.
        acked_bps_ = std::max(acked_bps_, static_cast<double>(result));
        latest_acked_bps_ = std::max(latest_acked_bps_, static_cast<double>(result));
    }
    if (result > 0)
        loss_.lift(result);
    probes_.on_result(id, result, estimate());
}

probe_cluster estimator::process(int64_t now_us)
{
    now_us_ = have_time_ ? std::max(now_us_, now_us) : now_us;
    have_time_ = true;
    if (probe_.active() && now_us_ - probe_.first_send() > PROBE_GIVE_UP_US) {
        probes_.on_result(probe_.id(), 0, estimate());
        probe_ = probe_result{};
    }
    if (!settings_.probing || probe_.active())
        return {};
    return probes_.next(estimate(), now_us_);
}

void estimator::on_probe_started(int id, uint64_t bitrate, int64_t first_send_us)
{
    probe_.start(id, bitrate, first_send_us);
}

void estimator::on_probe_finished(int id, int64_t last_send_us)
{
    if (probe_.id() == id)
        probe_.end(last_send_us);
}

uint64_t estimator::estimate() const
{
    return std::min(delay_rate_.rate(), loss_.bound());
}

uint64_t estimator::target_bitrate() const
{
    const uint64_t est = estimate();
    const uint64_t payload = est / settings_.typical_packet * (settings_.typical_packet - settings_.packet_overhead);
    const uint64_t floor = std::max<uint64_t>(settings_.min_bitrate / 2, 1);
    return payload > extra_bps_ + floor ? payload - extra_bps_ : floor;
}

uint64_t estimator::pacing_bitrate() const
{
    return static_cast<uint64_t>(static_cast<double>(estimate()) * settings_.pacing_factor);
}

void estimator::fill(congestion_stats &stats) const
{
    stats.target_bitrate = target_bitrate();
    stats.delay_based_bitrate = delay_based_bitrate();
    stats.loss_based_bitrate = loss_based_bitrate();
    stats.pacing_bitrate = pacing_bitrate();
}

} // namespace cc
} // namespace quorix
