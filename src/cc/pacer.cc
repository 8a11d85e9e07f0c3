// SPDX-License-Identifier: BSD-2-Clause
#include "cc/pacer.hh"

#include <algorithm>

namespace quorix {
namespace cc {

// Releases queued packet sizes as fast as a byte budget allows. Two rings advance together: one of
// sizes, one of frames whose sent count tells when the head frame is finished. Public calls that
// use the budget first refill it to the given time, and take_batch then drops stale frames before
// it picks packets. A running probe can raise the refill rate until charge has counted enough
// bytes and packets; its id then waits for take_finished_probe.
pacer::pacer(const pacer_settings &settings)
    : settings_(settings), sizes_(std::max<size_t>(settings.packet_capacity, 1)),
      frames_(std::max<size_t>(settings.frame_capacity, 1))
{
}

uint64_t pacer::current_rate() const
{
    return probe_.id ? std::max(rate_bps_, probe_.bitrate) : rate_bps_;
}

void pacer::refill(int64_t now_us)
{
    const double rate = static_cast<double>(current_rate());
    // At 1000000 bit/s and 5000 us the cap is 625 bytes, less than one 1200-byte packet, which can
    // still leave because any positive budget lets one go.
    const double cap = rate * static_cast<double>(settings_.burst_us) / 8e6;
    if (last_refill_us_ < 0) {
        budget_ = cap; // the first frame need not wait
        last_refill_us_ = now_us;
        return;
    }
    // A clock that steps back earns no credit; moving the reference lets refilling resume from the
    // new time.
    if (now_us < last_refill_us_) {
        last_refill_us_ = now_us;
        return;
    }
    budget_ = std::min(budget_ + rate * static_cast<double>(now_us - last_refill_us_) / 8e6, cap);
    last_refill_us_ = now_us;
}

void pacer::charge(int64_t now_us, uint64_t bytes, size_t packets)
{
    budget_ -= static_cast<double>(bytes);
    if (!probe_.id || packets == 0)
        return;
    probe_bytes_ += bytes;
    probe_packets_ += static_cast<uint32_t>(packets);
    probe_last_send_us_ = now_us;
    // Both minimums must be met. Clearing probe_ puts current_rate back to the pacing rate.
    if (probe_bytes_ >= probe_.min_bytes && probe_packets_ >= probe_.min_packets) {
        finished_probe_ = probe_.id;
        probe_ = probe_cluster{};
    }
}

bool pacer::push_frame(int64_t now_us, const uint32_t *sizes, size_t count)
{
    if (count == 0)
        return true;
    // Checked before anything is written, so a refused frame leaves both rings untouched.
    if (frame_count_ == frames_.size() || packets_ + count > sizes_.size()) {
        ++frames_dropped_;
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        sizes_[(head_ + packets_ + i) % sizes_.size()] = sizes[i];
        queued_bytes_ += sizes[i];
    }
    packets_ += count;
    frames_[(frame_head_ + frame_count_) % frames_.size()] = {now_us, count, 0};
    ++frame_count_;
    return true;
}

uint32_t pacer::pop_packet()
{
    const uint32_t size = sizes_[head_];
    head_ = (head_ + 1) % sizes_.size();
    --packets_;
    queued_bytes_ -= size;
    frame &f = frames_[frame_head_];
    if (++f.sent == f.packets) {
        frame_head_ = (frame_head_ + 1) % frames_.size();
        --frame_count_;
    }
    return size;
}

size_t pacer::drop_expired(int64_t now_us)
{
    size_t dropped = 0;
    while (frame_count_ > 0) {
        const frame &f = frames_[frame_head_];
        // Frames sit in push order, so the loop can stop at the first one that is young enough or
        // already started.
        if (f.sent > 0 || now_us - f.push_us <= settings_.max_queue_delay_us)
            break;
        const size_t n = f.packets;
        for (size_t i = 0; i < n; ++i)
            pop_packet();
        dropped += n;
        ++frames_dropped_;
    }
    return dropped;
}

pacer_batch pacer::take_batch(int64_t now_us, size_t max_packets)
{
    refill(now_us);
    pacer_batch batch;
    batch.dropped_packets = drop_expired(now_us);
    // Sizes are only peeked at against a copy of the budget; the pops and the single charge follow
    // once the batch is settled.
    double room = budget_;
    while (batch.packets < max_packets && batch.packets < packets_ && room > 0) {
        const uint32_t size = sizes_[(head_ + batch.packets) % sizes_.size()];
        room -= size;
        batch.bytes += size;
        ++batch.packets;
    }
    for (size_t i = 0; i < batch.packets; ++i)
        pop_packet();
    charge(now_us, batch.bytes, batch.packets);
    return batch;
}

void pacer::on_extra_sent(int64_t now_us, uint32_t bytes)
{
    refill(now_us);
    charge(now_us, bytes, 1);
}

void pacer::start_probe(const probe_cluster &cluster, int64_t now_us)
{
    // Credits the time so far at the old rate before the probe's rate takes over.
    refill(now_us);
    probe_ = cluster;
    probe_bytes_ = 0;
    probe_packets_ = 0;
}

uint32_t pacer::probe_padding_wanted(int64_t now_us, uint32_t packet_size)
{
    refill(now_us);
    if (!probe_.id || packets_ > 0 || budget_ <= 0)
        return 0;
    return packet_size;
}

bool pacer::take_finished_probe(int *id, int64_t *last_send_us)
{
    if (!finished_probe_)
        return false;
    *id = finished_probe_;
    *last_send_us = probe_last_send_us_;
    finished_probe_ = 0;
    return true;
}

int64_t pacer::next_send_us(int64_t now_us)
{
    refill(now_us);
    if (budget_ > 0)
        return now_us;
    // With a budget of -575 bytes at 1000000 bit/s the wait is 4600 us; the extra 1 makes up for
    // truncation, so the budget is above zero by then.
    const double wait_us = -budget_ * 8e6 / static_cast<double>(current_rate());
    return now_us + static_cast<int64_t>(wait_us) + 1;
}

double pacer::queue_delay_ms() const
{
    return static_cast<double>(queued_bytes_) * 8e3 / static_cast<double>(rate_bps_);
}

void pacer::fill(congestion_stats &stats) const
{
    stats.queue_delay_ms = queue_delay_ms();
    stats.frames_dropped_by_pacer = frames_dropped_;
}

} // namespace cc
} // namespace quorix
