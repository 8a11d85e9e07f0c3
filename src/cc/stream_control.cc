// SPDX-License-Identifier: BSD-2-Clause
#include "cc/stream_control.hh"

#include "debug.hh"
#include "thread_name.hh"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorix {
namespace cc {

namespace {

// Datagrams per sendmmsg/GSO call: a batch never exceeds the budget, only the kernel's room.
constexpr size_t MAX_BATCH = 64;
// The estimator's timers (probes) and the stop flag are looked at this often while idle.
constexpr int64_t IDLE_WAKE_US = 5000;
constexpr int64_t PROBE_WAKE_US = 1000;
// The hook hears of a changed target at most this often.
constexpr auto HOOK_INTERVAL = std::chrono::milliseconds(250);
constexpr int64_t OVERHEAD_WINDOW_US = 1000000;
constexpr size_t PARTS_PER_PACKET = 6;
// Bytes of padding in a probe's padding packet: the most the RTP padding count says.
constexpr size_t MAX_PADDING = 255;

int64_t steady_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

pacer_settings pacer_settings_for(const stream_control_settings &s)
{
    pacer_settings p;
    p.max_queue_delay_us = s.max_queue_delay_us;
    p.packet_capacity = s.slots;
    p.frame_capacity = s.slots;
    return p;
}

} // namespace

stream_control::stream_control(std::shared_ptr<datagram_sender> out, stream_control_settings settings)
    : out_(std::move(out)), settings_(std::move(settings)), now_(steady_us), estimator_(settings_.estimate),
      pacer_(pacer_settings_for(settings_)), store_(new uint8_t[settings_.slots * settings_.slot_bytes]),
      ring_(settings_.slots)
{
    for (size_t i = 0; i < ring_.size(); ++i)
        ring_[i].parts.reserve(PARTS_PER_PACKET);
    staged_sizes_.reserve(settings_.slots);
    batch_.reserve(MAX_BATCH);
    spare_.resize(MAX_BATCH);
    for (auto &p : spare_)
        p.reserve(PARTS_PER_PACKET + 2); // handlers may add a tag
    padding_.reserve(settings_.slot_bytes);
    pacer_.set_pacing_rate(estimator_.pacing_bitrate());
    if (const char *path = std::getenv("QUORIX_CC_TRACE"))
        trace_ = std::fopen(path, "w");
}

stream_control::~stream_control()
{
    stop();
    if (trace_)
        std::fclose(trace_);
}

rtp_error_t stream_control::start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_)
        return RTP_OK;
    running_ = true;
    extra_since_us_ = now_();
    try {
        pacer_thread_ = std::thread(&stream_control::pacer_loop, this);
        hook_thread_ = std::thread(&stream_control::hook_loop, this);
    } catch (...) {
        running_ = false;
        wake_.notify_all();
        if (pacer_thread_.joinable())
            pacer_thread_.join();
        return RTP_MEMORY_ERROR;
    }
    return RTP_OK;
}

void stream_control::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    wake_.notify_all();
    hook_wake_.notify_all();
    if (pacer_thread_.joinable())
        pacer_thread_.join();
    if (hook_thread_.joinable())
        hook_thread_.join();
}

void stream_control::begin_frame()
{
    std::lock_guard<std::mutex> lock(mutex_);
    staging_ = true;
    staging_failed_ = false;
    staged_ = 0;
    offered_ = 0;
    staged_sizes_.clear();
}

void stream_control::end_frame()
{
    std::lock_guard<std::mutex> lock(mutex_);
    staging_ = false;
    if (staged_ == 0)
        return;
    if (staging_failed_) {
        ++frames_refused_;
        refused_packets_ = static_cast<uint16_t>(refused_packets_ + offered_);
    } else if (pacer_.push_frame(now_(), staged_sizes_.data(), staged_)) {
        queued_ += staged_;
        wake_.notify_all();
    }
    staged_ = 0;
}

void stream_control::abort_frame()
{
    std::lock_guard<std::mutex> lock(mutex_);
    staging_ = false;
    staged_ = 0;
}

// Copies a packet behind the queue; the pacer thread never reads past queued_, so only the count
// needs the lock.
bool stream_control::stage(uint32_t ssrc, const buf_vec &packet)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++offered_;
    if (staging_failed_)
        return false;
    if (queued_ + in_flight_ + staged_ >= ring_.size()) {
        staging_failed_ = true;
        return false;
    }
    slot &s = ring_[(head_ + queued_ + in_flight_ + staged_) % ring_.size()];
    uint8_t *room = store_.get() + ((&s - ring_.data()) * settings_.slot_bytes);
    size_t used = 0;
    s.parts.clear();
    for (const auto &part : packet) {
        if (part.first > settings_.slot_bytes - used || s.parts.size() == PARTS_PER_PACKET) {
            LOG_ERROR_LIMITED("A packet of %zu parts does not fit the pacer's slot of %zu bytes", packet.size(),
                              settings_.slot_bytes);
            staging_failed_ = true;
            return false;
        }
        if (part.first)
            std::memcpy(room + used, part.second, part.first);
        s.parts.emplace_back(part.first, room + used);
        used += part.first;
    }
    s.ssrc = ssrc;
    s.bytes = static_cast<uint32_t>(used);
    s.refused_before = refused_packets_;
    staged_sizes_.push_back(s.bytes);
    ++staged_;
    return true;
}

rtp_error_t stream_control::sendto(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *buf, size_t len, int flags)
{
    on_extra_sent(len);
    return out_->sendto(addr, addr6, buf, len, flags);
}

rtp_error_t stream_control::sendto(uint32_t ssrc, sockaddr_in &addr, sockaddr_in6 &addr6, buf_vec &packet, int flags)
{
    pkt_vec one{packet};
    return sendto(ssrc, addr, addr6, one, flags, nullptr, send_coalescing::allowed);
}

rtp_error_t stream_control::sendto(uint32_t ssrc, sockaddr_in &addr, sockaddr_in6 &addr6, pkt_vec &packets, int flags,
                                   int *bytes_sent, send_coalescing coalescing)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        addr_ = &addr;
        addr6_ = &addr6;
        if (!staging_) {
            // Nothing outside a push should reach here; send it rather than lose it.
            return out_->sendto(ssrc, addr, addr6, packets, flags, bytes_sent, coalescing);
        }
    }
    int bytes = 0;
    for (const auto &packet : packets) {
        if (!stage(ssrc, packet))
            continue; // counted, so that its sequence number is given back
        for (const auto &part : packet)
            bytes += static_cast<int>(part.first);
    }
    if (bytes_sent)
        *bytes_sent = bytes;
    return RTP_OK;
}

std::string stream_control::destination_text(const sockaddr_in &addr, const sockaddr_in6 &addr6) const
{
    return out_->destination_text(addr, addr6);
}

void stream_control::on_packet_results(const packet_result *results, size_t count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (trace_) {
        std::fprintf(trace_, "feedback %zu\n", count);
        for (size_t i = 0; i < count; ++i)
            std::fprintf(trace_, "%u %lld %u %d %lld\n", results[i].seq, static_cast<long long>(results[i].send_us),
                         results[i].size, results[i].received ? 1 : 0, static_cast<long long>(results[i].arrival_us));
    }
    estimator_.on_packet_results(results, count);
    pacer_.set_pacing_rate(estimator_.pacing_bitrate());
}

void stream_control::on_extra_sent(size_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = now_();
    pacer_.on_extra_sent(now, static_cast<uint32_t>(bytes));
    extra_bytes_ += bytes;
    update_overhead(now);
}

void stream_control::set_fec_rate(uint64_t bps)
{
    std::lock_guard<std::mutex> lock(mutex_);
    fec_bps_ = bps;
    estimator_.set_extra_rate(overhead_rate());
}

// What the target leaves out beyond the headers: retransmissions and probe padding as measured over
// the last second, and FEC as its encoder declares it.
uint64_t stream_control::overhead_rate() const
{
    return extra_bps_ + fec_bps_;
}

void stream_control::update_overhead(int64_t now)
{
    if (now - extra_since_us_ < OVERHEAD_WINDOW_US)
        return;
    extra_bps_ = extra_bytes_ * 8 * 1000000 / static_cast<uint64_t>(std::max<int64_t>(now - extra_since_us_, 1));
    extra_bytes_ = 0;
    extra_since_us_ = now;
    estimator_.set_extra_rate(overhead_rate());
}

void stream_control::install_target_hook(void *arg, void (*hook)(void *arg, uint64_t bps))
{
    std::lock_guard<std::mutex> lock(hook_mutex_);
    hook_arg_ = arg;
    hook_ = hook;
}

uint64_t stream_control::target_bitrate() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return std::max<uint64_t>(estimator_.target_bitrate(), 1);
}

void stream_control::fill(congestion_stats &stats) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    estimator_.fill(stats);
    pacer_.fill(stats);
    stats.target_bitrate = std::max<uint64_t>(stats.target_bitrate, 1);
    stats.frames_dropped_by_pacer += frames_refused_;
}

rtp_error_t stream_control::set_bounds(uint64_t min_bps, uint64_t start_bps, uint64_t max_bps)
{
    if (min_bps == 0 || min_bps > max_bps)
        return RTP_INVALID_VALUE;
    std::lock_guard<std::mutex> lock(mutex_);
    estimator_settings &e = settings_.estimate;
    // A running estimate carries on from where it is, within the new bounds.
    const uint64_t from = estimator_.acked_bitrate() > 0 ? estimator_.estimate() : start_bps;
    e.min_bitrate = min_bps;
    e.max_bitrate = max_bps;
    e.start_bitrate = std::min(std::max(from, min_bps), max_bps);
    estimator_ = estimator(e);
    e.start_bitrate = std::min(std::max(start_bps, min_bps), max_bps);
    estimator_.set_extra_rate(overhead_rate());
    pacer_.set_pacing_rate(estimator_.pacing_bitrate());
    return RTP_OK;
}

estimator_settings stream_control::bounds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_.estimate;
}

int64_t stream_control::max_queue_delay_us() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_.max_queue_delay_us;
}

void stream_control::set_max_queue_delay_ms(int64_t ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.max_queue_delay_us = ms * 1000;
    pacer_.set_max_queue_delay_us(settings_.max_queue_delay_us);
}

void stream_control::drive_probe(int64_t now)
{
    // A probe needs padding when the application sends less than it: wait for the first packet.
    if (settings_.probe_padding && padding_.empty())
        return;
    const probe_cluster probe = estimator_.process(now);
    if (probe.id) {
        pacer_.start_probe(probe, now);
        estimator_.on_probe_started(probe.id, probe.bitrate, now);
    }
    int id = 0;
    int64_t last = 0;
    if (pacer_.take_finished_probe(&id, &last))
        estimator_.on_probe_finished(id, last);
    pacer_.set_pacing_rate(estimator_.pacing_bitrate());
}

// Under the lock: drops what waited too long and moves what the budget lets go into batch_.
size_t stream_control::take_batch(int64_t now)
{
    const pacer_batch batch = pacer_.take_batch(now, MAX_BATCH);
    head_ = (head_ + batch.dropped_packets) % ring_.size();
    queued_ -= batch.dropped_packets;
    dropped_packets_ = static_cast<uint16_t>(dropped_packets_ + batch.dropped_packets);
    for (size_t i = 0; i < batch.packets; ++i) {
        const slot &s = ring_[(head_ + i) % ring_.size()];
        buf_vec parts = std::move(spare_.back());
        spare_.pop_back();
        parts.assign(s.parts.begin(), s.parts.end());
        close_sequence_gap(parts, s.refused_before);
        batch_.push_back(std::move(parts));
    }
    if (batch.packets)
        padding_ssrc_ = ring_[head_].ssrc;
    queued_ -= batch.packets;
    in_flight_ = batch.packets;
    return batch.packets;
}

// The RTP sequence number, less the packets before it that never left.
void stream_control::close_sequence_gap(buf_vec &packet, uint16_t refused_before) const
{
    const auto gap = static_cast<uint16_t>(refused_before + dropped_packets_);
    if (gap == 0 || packet.empty() || packet[0].first < 4)
        return;
    uint8_t *header = packet[0].second;
    const auto seq = static_cast<uint16_t>(((header[2] << 8) | header[3]) - gap);
    header[2] = static_cast<uint8_t>(seq >> 8);
    header[3] = static_cast<uint8_t>(seq);
}

// Outside the lock: the slots of batch_ are the pacer thread's until it gives them back.
void stream_control::send_batch(sockaddr_in &addr, sockaddr_in6 &addr6)
{
    if (batch_.empty())
        return;
    if (settings_.stamp) {
        for (auto &packet : batch_) {
            size_t size = 0;
            for (const auto &part : packet)
                size += part.first;
            if (!packet.empty())
                settings_.stamp(packet[0].second, packet[0].first, size);
        }
    }
    if (out_->sendto(padding_ssrc_, addr, addr6, batch_, 0, nullptr, send_coalescing::allowed) != RTP_OK)
        LOG_ERROR_LIMITED("The pacer failed to send %zu packets", batch_.size());
    keep_for_padding(batch_.back());
    while (!batch_.empty()) {
        spare_.push_back(std::move(batch_.back()));
        batch_.pop_back();
    }
}

// A probe's padding packet after the last packet sent: its header (and extension block) with the
// P bit and only padding behind it. It repeats that packet's sequence number, so it leaves no gap
// and a receiver drops it as a duplicate or as empty; its own transport-wide number has it reported.
void stream_control::keep_for_padding(const buf_vec &packet)
{
    // The leading buffer is the fixed header and extension block; with CSRCs it would not be.
    if (!settings_.probe_padding || packet.empty() || packet[0].first < 12 || (packet[0].second[0] & 0x0f) ||
        packet[0].first + MAX_PADDING > padding_.capacity())
        return;
    const auto &header = packet[0];
    padding_.assign(header.second, header.second + header.first);
    padding_[0] |= 0x20; // padding
    padding_[1] &= 0x7f; // no marker: no frame ends here
    padding_.resize(header.first + MAX_PADDING, 0);
    padding_.back() = static_cast<uint8_t>(MAX_PADDING);
}

// Fills what a probe wants beyond the queued media with padding packets.
void stream_control::send_padding(std::unique_lock<std::mutex> &lock, int64_t now)
{
    if (!settings_.probe_padding || padding_.empty() || !addr_)
        return;
    for (size_t i = 0; i < MAX_BATCH; ++i) {
        if (pacer_.probe_padding_wanted(now, static_cast<uint32_t>(padding_.size())) == 0)
            return;
        pacer_.on_extra_sent(now, static_cast<uint32_t>(padding_.size()));
        extra_bytes_ += padding_.size();
        sockaddr_in *to = addr_;
        sockaddr_in6 *to6 = addr6_;
        lock.unlock();
        if (settings_.stamp)
            settings_.stamp(padding_.data(), padding_.size(), padding_.size());
        out_->sendto(*to, *to6, padding_.data(), padding_.size(), 0);
        lock.lock();
    }
}

void stream_control::pacer_loop()
{
    name_this_thread("qx-pacer");
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_) {
        int64_t now = now_();
        drive_probe(now);
        if (take_batch(now) > 0) {
            sockaddr_in *to = addr_;
            sockaddr_in6 *to6 = addr6_;
            lock.unlock();
            send_batch(*to, *to6);
            lock.lock();
            head_ = (head_ + in_flight_) % ring_.size();
            in_flight_ = 0;
        }
        send_padding(lock, now);
        update_overhead(now);
        now = now_();
        // A probe padding the queue out is paced like queued packets.
        int64_t wait_us = pacer_.probing() ? PROBE_WAKE_US : IDLE_WAKE_US;
        if (queued_ > 0 || pacer_.probing())
            wait_us = std::min(std::max<int64_t>(pacer_.next_send_us(now) - now, 0), wait_us);
        if (wait_us > 0)
            wake_.wait_for(lock, std::chrono::microseconds(wait_us));
    }
    head_ = (head_ + queued_) % ring_.size();
    queued_ = 0;
}

void stream_control::hook_loop()
{
    name_this_thread("qx-target");
    uint64_t told = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_) {
        const uint64_t target = std::max<uint64_t>(estimator_.target_bitrate(), 1);
        lock.unlock();
        void (*hook)(void *, uint64_t) = nullptr;
        void *arg = nullptr;
        {
            std::lock_guard<std::mutex> hook_lock(hook_mutex_);
            hook = hook_;
            arg = hook_arg_;
        }
        if (hook && target != told) {
            hook(arg, target);
            told = target;
        }
        lock.lock();
        const auto until = std::chrono::steady_clock::now() + HOOK_INTERVAL;
        while (running_ && hook_wake_.wait_until(lock, until) != std::cv_status::timeout) {
        }
    }
}

} // namespace cc
} // namespace quorix
