// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// A deterministic simulated path for the congestion controller's closed loop, with no real time:
// an encoder that follows the target, the pacer, a bottleneck (a FIFO drained at a capacity that
// may change, tail-dropping past a queue limit, with optional random loss), a one-way delay each
// way, and a receiver that reports arrivals every 50 ms through the send log to the estimator.

#include "cc/estimator.hh"
#include "cc/pacer.hh"
#include "twcc_send_log.hh"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace cc_sim {

// A step takes effect at at_us itself: with {0, 10 Mbit/s} and {10 s, 5 Mbit/s}, a packet sent at
// exactly 10 s already gets 5 Mbit/s.
struct capacity_step {
    int64_t at_us;
    uint64_t bps;
};

struct config {
    quorix::cc::estimator_settings estimator;
    // Must not be empty, because capacity_at() takes the front without a check.
    std::vector<capacity_step> capacity; // from at_us on, in order; the first at 0
    double random_loss = 0;
    int64_t one_way_us = 20000;
    // A limit on waiting time, not on bytes: 300 ms is 187500 bytes at 5 Mbit/s and twice that at
    // 10.
    int64_t queue_limit_us = 300000;
    // Must be above 0 and a multiple of TICK_US, because report() tests t % feedback_interval_us
    // and t moves only in ticks.
    int64_t feedback_interval_us = 50000;
    int64_t duration_us = 10000000;
    double fps = 30;
    uint32_t seed = 1;
    // A hostile or broken peer: rewrites each feedback sent in [tamper_from_us, tamper_to_us).
    std::function<void(quorix::twcc_feedback &, int64_t t_us)> tamper;
    int64_t tamper_from_us = 0;
    int64_t tamper_to_us = 0;
};

struct sample {
    int64_t t_us = 0;
    uint64_t capacity = 0;
    uint64_t estimate = 0;
    uint64_t target = 0;
    uint64_t delay_based = 0;
    uint64_t loss_based = 0;
    double link_queue_ms = 0; // what the bottleneck holds
    double utilisation = 0;   // bytes through the bottleneck over the last sample period / capacity
};

struct result {
    std::vector<sample> samples; // every 100 ms
    uint64_t frames_dropped_by_pacer = 0;
    uint64_t packets_dropped_by_link = 0;
};

class simulation {
public:
    // The + 1 gives seed 0 a state of 1; from a state of 0 the shifts and xors in uniform() would
    // yield 0 for ever.
    explicit simulation(const config &cfg) : cfg_(cfg), est_(cfg.estimator), rng_(cfg.seed * 2654435761u + 1)
    {
        est_.set_rtt(2 * cfg.one_way_us);
    }

    result run()
    {
        result res;
        for (int64_t t = 0; t <= cfg_.duration_us; t += TICK_US) {
            step(t);
            if (t % SAMPLE_US == 0)
                res.samples.push_back(take_sample(t));
        }
        res.frames_dropped_by_pacer = pacer_.frames_dropped();
        res.packets_dropped_by_link = link_drops_;
        return res;
    }

private:
    static constexpr int64_t TICK_US = 250;
    static constexpr int64_t SAMPLE_US = 100000;
    static constexpr uint32_t PACKET = 1200;
    static constexpr int64_t RECEIVER_CLOCK_OFFSET_US = 987654321;

    uint64_t capacity_at(int64_t t) const
    {
        uint64_t bps = cfg_.capacity.front().bps;
        for (const capacity_step &s : cfg_.capacity)
            if (s.at_us <= t)
                bps = s.bps;
        return bps;
    }

    // An xorshift generator whose top 53 bits are scaled into [0, 1). As 1 is out of reach, a
    // random_loss of 0 loses nothing and one of 1 loses every packet.
    double uniform()
    {
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 7;
        rng_ ^= rng_ << 17;
        return static_cast<double>(rng_ >> 11) / static_cast<double>(1ull << 53);
    }

    void encode(int64_t t)
    {
        const int64_t interval = static_cast<int64_t>(1e6 / cfg_.fps);
        if (t < next_frame_us_)
            return;
        // Advancing from the planned time, not from t, keeps tick rounding from adding up: at 30
        // fps the frames due at 33333, 66666 and 99999 us are made at 33500, 66750 and 100000.
        next_frame_us_ += interval;
        uint64_t bytes = est_.target_bitrate() * static_cast<uint64_t>(interval) / 8000000;
        frame_sizes_.clear();
        while (bytes > 0) {
            // At 1 Mbit/s and 30 fps a frame is 4166 bytes: three payloads of 1152 and one of 710,
            // so packets of 1200, 1200, 1200 and 758.
            const uint32_t payload = static_cast<uint32_t>(std::min<uint64_t>(bytes, PACKET - 48));
            frame_sizes_.push_back(payload + 48);
            bytes -= payload;
        }
        // A refused frame must stay out of queued_: take_batch() returns only counts and queued_
        // supplies the sizes, so the two queues have to match packet for packet.
        if (pacer_.push_frame(t, frame_sizes_.data(), frame_sizes_.size()))
            queued_.insert(queued_.end(), frame_sizes_.begin(), frame_sizes_.end());
    }

    void send(int64_t t, uint32_t size)
    {
        // The index in arrivals_ is the sequence number before truncation to 16 bits, so every
        // path through send() must append exactly one arrival.
        const int64_t ext = static_cast<int64_t>(arrivals_.size());
        log_.on_sent(static_cast<uint16_t>(ext), t, size);
        const uint64_t cap = capacity_at(t);
        const int64_t start = std::max(t, link_free_us_);
        int64_t arrival = -1;
        if (start - t > cfg_.queue_limit_us) {
            ++link_drops_;
        } else {
            // The link is busy for the packet's serialisation time, 1920 us for 1200 bytes at 5
            // Mbit/s. Capacity is read at sending, so a packet already queued keeps its old rate
            // across a capacity step.
            link_free_us_ = start + static_cast<int64_t>(static_cast<double>(size) * 8e6 / static_cast<double>(cap));
            delivered_bytes_ += size;
            // Random loss strikes behind the bottleneck: the lost packet has used link time and
            // counts in delivered_bytes_.
            if (uniform() >= cfg_.random_loss)
                arrival = link_free_us_ + cfg_.one_way_us;
        }
        arrivals_.push_back(arrival);
    }

    void pace(int64_t t)
    {
        const quorix::cc::probe_cluster probe = est_.process(t);
        if (probe.id) {
            pacer_.start_probe(probe, t);
            est_.on_probe_started(probe.id, probe.bitrate, t);
        }
        pacer_.set_pacing_rate(est_.pacing_bitrate());
        const quorix::cc::pacer_batch batch = pacer_.take_batch(t, 64);
        // Drops come off the front before the batch does; in the other order the sizes sent would
        // be those of dropped packets.
        queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(batch.dropped_packets));
        for (size_t i = 0; i < batch.packets; ++i) {
            send(t, queued_.front());
            queued_.pop_front();
        }
        for (int i = 0; i < 64; ++i) {
            const uint32_t padding = pacer_.probe_padding_wanted(t, PACKET);
            if (!padding)
                break;
            send(t, padding);
            pacer_.on_extra_sent(t, padding);
        }
        int id = 0;
        int64_t last = 0;
        if (pacer_.take_finished_probe(&id, &last))
            est_.on_probe_finished(id, last);
    }

    void report(int64_t t)
    {
        if (t % cfg_.feedback_interval_us == 0) {
            int64_t newest = -1;
            // Searches back for the newest packet that has arrived by t. Lost packets before it
            // are reported as lost; those after it wait, as a receiver notices a gap only when a
            // later packet comes.
            for (int64_t e = static_cast<int64_t>(arrivals_.size()) - 1; e >= reported_; --e)
                if (arrivals_[static_cast<size_t>(e)] >= 0 && arrivals_[static_cast<size_t>(e)] <= t) {
                    newest = e;
                    break;
                }
            if (newest >= reported_) {
                quorix::twcc_feedback fb;
                fb.base_seq = static_cast<uint16_t>(reported_);
                for (int64_t e = reported_; e <= newest; ++e) {
                    const int64_t a = arrivals_[static_cast<size_t>(e)];
                    quorix::twcc_status s;
                    s.seq = static_cast<uint16_t>(e);
                    s.received = a >= 0;
                    // Shifted to the receiver's own clock, then rounded down to a 250 us step: an
                    // arrival at 20960 becomes 987675281 and then 987675250.
                    s.arrival_us = s.received ? (a + RECEIVER_CLOCK_OFFSET_US) / 250 * 250 : 0;
                    fb.packets.push_back(s);
                }
                reported_ = newest + 1;
                if (cfg_.tamper && t >= cfg_.tamper_from_us && t < cfg_.tamper_to_us)
                    cfg_.tamper(fb, t);
                in_flight_.push_back({t + cfg_.one_way_us, std::move(fb)});
            }
        }
        while (!in_flight_.empty() && in_flight_.front().first <= t) {
            log_.on_feedback(in_flight_.front().second, &est_);
            in_flight_.pop_front();
        }
    }

    // Encoding before pacing lets a frame start leaving in the tick that made it. Reporting comes
    // last, so feedback landing in this tick affects the encoder from the next one on.
    void step(int64_t t)
    {
        encode(t);
        pace(t);
        report(t);
    }

    sample take_sample(int64_t t)
    {
        sample s;
        s.t_us = t;
        s.capacity = capacity_at(t);
        s.estimate = est_.estimate();
        s.target = est_.target_bitrate();
        s.delay_based = est_.delay_based_bitrate();
        s.loss_based = est_.loss_based_bitrate();
        s.link_queue_ms = static_cast<double>(std::max<int64_t>(link_free_us_ - t, 0)) / 1000.0;
        // Bytes count when a packet enters the queue, not when it drains, so a growing queue can
        // lift this above 1. Against 5 Mbit/s, 62500 bytes in a period give exactly 1.
        s.utilisation = static_cast<double>(delivered_bytes_ - sampled_bytes_) * 8e6 / static_cast<double>(SAMPLE_US) /
                        static_cast<double>(s.capacity);
        sampled_bytes_ = delivered_bytes_;
        return s;
    }

    config cfg_;
    quorix::cc::estimator est_;
    quorix::cc::pacer pacer_;
    quorix::twcc_send_log log_{65536 / 2};
    uint64_t rng_;
    int64_t next_frame_us_ = 0;
    std::vector<uint32_t> frame_sizes_;
    std::deque<uint32_t> queued_;
    std::vector<int64_t> arrivals_; // per packet sent: arrival on our clock, -1 lost
    int64_t reported_ = 0;
    std::deque<std::pair<int64_t, quorix::twcc_feedback>> in_flight_;
    int64_t link_free_us_ = 0;
    uint64_t link_drops_ = 0;
    uint64_t delivered_bytes_ = 0;
    uint64_t sampled_bytes_ = 0;
};

} // namespace cc_sim
