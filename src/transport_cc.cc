// SPDX-License-Identifier: BSD-2-Clause
#include "transport_cc.hh"

#include "byte_order.hh"
#include "debug.hh"
#include "thread_name.hh"

#include <chrono>

namespace quorix {

namespace {

// Feedback packets one turn of the timer sends at most, each within one datagram's room.
constexpr size_t PACKETS_PER_TURN = 4;
constexpr size_t FEEDBACK_PACKET_BYTES = 1200;
constexpr int64_t NTP_SHORT_UNITS = 65536;
constexpr int64_t ATO_UNITS = 1024;

// A 16.16 NTP time in microseconds; only differences between the times of one report matter.
int64_t us_from_ntp_short(uint32_t ntp)
{
    // Widening to 64 bits comes first because the fraction times 1000000 can exceed 32 bits. For
    // 0x00018000 the sum is 1000000 + 32768 * 1000000 / 65536 = 1500000.
    return static_cast<int64_t>(ntp >> 16) * 1000000 + (static_cast<int64_t>(ntp & 0xFFFF) * 1000000) / NTP_SHORT_UNITS;
}

} // namespace

transport_cc::transport_cc(std::shared_ptr<std::atomic<uint32_t>> ssrc)
    : ssrc_(std::move(ssrc)), log_(std::make_unique<twcc_send_log>())
{
}

transport_cc::~transport_cc()
{
    // Destroying a std::thread that is still joinable ends the process, so the timer is joined
    // before the members go.
    stop();
}

int64_t transport_cc::now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void transport_cc::set_rfc8888(bool on)
{
    // exchange() returns the old mode, so setting the mode already in force keeps the log and the
    // generators.
    if (rfc8888_.exchange(on) == on)
        return;
    {
        // The two locks are taken one after the other, never nested, so this adds no lock order
        // between the send and receive sides.
        std::lock_guard<std::mutex> lock(send_mutex_);
        log_ = std::make_unique<twcc_send_log>();
    }
    std::lock_guard<std::mutex> lock(receive_mutex_);
    // Both generators must go: build_feedback() picks the format by whether ccfb_ exists, and
    // on_packet_received() creates the one for the new mode at the next arrival.
    twcc_.reset();
    ccfb_.reset();
}

rtp_error_t transport_cc::on_packet_sent(uint16_t seq, int64_t send_us, uint32_t size)
{
    std::lock_guard<std::mutex> lock(send_mutex_);
    log_->on_sent(seq, send_us, size);
    return RTP_OK;
}

void transport_cc::on_transport_packet(const uint8_t *header, uint16_t transport_seq, uint32_t size)
{
    if (!rfc8888()) {
        on_packet_sent(transport_seq, now_us(), size);
        return;
    }
    // RTX packets travel under another SSRC, which RFC 8888 reports in a block of its own.
    if (read_u32_be(header + 8) == ssrc_->load(std::memory_order_relaxed))
        on_packet_sent(read_u16_be(header + 2), now_us(), size);
}

void transport_cc::refuse(const char *why)
{
    rejected_.fetch_add(1, std::memory_order_relaxed);
    LOG_WARN_LIMITED("Transport-wide feedback refused: %s", why);
}

rtp_error_t transport_cc::on_feedback(const uint8_t *buffer, size_t read_ptr, size_t packet_end,
                                      const frame::rtcp_header &header)
{
    // Held to the end, since the parse results and matched_ are members reused from packet to
    // packet, and the log must not be replaced while it is being matched.
    std::lock_guard<std::mutex> lock(send_mutex_);
    const bool ccfb = header.fmt == RTCP_RTPFB_CCFB;
    // The log is keyed by transport-wide numbers in one mode and RTP sequence numbers in the
    // other, so feedback in the wrong format would match unrelated packets.
    if (ccfb != rfc8888()) {
        refuse(ccfb ? "RFC 8888 feedback on a TWCC stream" : "TWCC feedback on an RFC 8888 stream");
        return RTP_INVALID_VALUE;
    }
    rtp_error_t ret = ccfb ? parse_ccfb_packet(buffer, read_ptr, packet_end, header, parsed_ccfb_)
                           : parse_twcc_packet(buffer, read_ptr, packet_end, header, parsed_);
    if (ret != RTP_OK) {
        refuse("malformed");
        return RTP_INVALID_VALUE;
    }
    // Counts reports that parsed, so one the log then refuses appears in both reports_received_
    // and rejected_.
    reports_received_.fetch_add(1, std::memory_order_relaxed);
    ret = ccfb ? match_ccfb(parsed_ccfb_) : log_->on_feedback(parsed_, observer_);
    if (ret != RTP_OK)
        rejected_.fetch_add(1, std::memory_order_relaxed); // the log said why
    return ret;
}

// The blocks about our own SSRC, as statuses in the log's terms: arrivals on the report's clock.
rtp_error_t transport_cc::match_ccfb(const ccfb_feedback &fb)
{
    const uint32_t own = ssrc_->load(std::memory_order_relaxed);
    const int64_t report_us = us_from_ntp_short(fb.report_timestamp);
    matched_.packets.clear();
    for (const ccfb_block &block : fb.blocks) {
        if (block.ssrc != own)
            continue;
        for (size_t i = 0; i < block.count; ++i) {
            const ccfb_report &r = fb.reports[block.first + i];
            twcc_status s;
            // The cast wraps at 16 bits: with begin_seq 65535, the report at i = 1 is for sequence
            // number 0.
            s.seq = static_cast<uint16_t>(block.begin_seq + i);
            s.received = r.received;
            // An offset from CCFB_ATO_OVERRANGE up gives no usable distance, so the arrival is
            // placed at the report time itself. An offset of 512 puts it 512 * 1000000 / 1024 =
            // 500000 us earlier.
            const int64_t offset = r.arrival_offset >= CCFB_ATO_OVERRANGE ? 0 : r.arrival_offset;
            s.arrival_us = report_us - offset * 1000000 / ATO_UNITS;
            matched_.packets.push_back(s);
        }
    }
    // A report with no block about our SSRC is accepted without calling the log or the observer.
    return matched_.packets.empty() ? RTP_OK : log_->on_feedback(matched_, observer_);
}

void transport_cc::on_packet_received(uint32_t ssrc, uint16_t seq, int64_t arrival_us)
{
    std::lock_guard<std::mutex> lock(receive_mutex_);
    // Only used when a generator is created below, so TWCC's media_ssrc stays that of the first
    // packet noted since then.
    feedback_generator_config config;
    config.sender_ssrc = ssrc_->load(std::memory_order_relaxed);
    config.media_ssrc = ssrc;
    config.max_packet_bytes = FEEDBACK_PACKET_BYTES;
    if (rfc8888()) {
        if (!ccfb_)
            ccfb_ = std::make_unique<ccfb_generator>(config);
        ccfb_->on_packet(ssrc, seq, arrival_us);
        return;
    }
    if (!twcc_)
        twcc_ = std::make_unique<twcc_generator>(config);
    twcc_->on_packet(seq, arrival_us);
}

// turn_mutex_ and receive_mutex_ held: the feedback packets pending, back to back in out_.
size_t transport_cc::build_feedback(int64_t now_us)
{
    out_.resize(PACKETS_PER_TURN * FEEDBACK_PACKET_BYTES);
    size_t ptr = 0;
    for (built_ = 0; built_ < PACKETS_PER_TURN; ++built_) {
        // An end offset, not a size: after a first packet of 300 bytes the second may reach up to
        // 1500. As no packet exceeds its share, ptr never passes the end of out_.
        const size_t capacity = ptr + FEEDBACK_PACKET_BYTES;
        const bool written = ccfb_ ? ccfb_->write_next(out_.data(), ptr, capacity, now_us)
                                   : twcc_ && twcc_->write_next(out_.data(), ptr, capacity);
        if (!written)
            break;
    }
    return ptr;
}

rtp_error_t transport_cc::send_pending(int64_t now_us)
{
    // Taken before receive_mutex_ and kept during the send, because send_ reads out_ and another
    // turn would overwrite it.
    std::lock_guard<std::mutex> turn(turn_mutex_);
    size_t size = 0;
    {
        // The receive path waits for the build only, not for the send.
        std::lock_guard<std::mutex> lock(receive_mutex_);
        size = build_feedback(now_us);
    }
    if (size == 0 || !send_)
        return RTP_OK;
    // The build has already moved the windows on, so these numbers are not built again if the send
    // fails.
    rtp_error_t ret = send_(out_.data(), size);
    if (ret == RTP_OK)
        reports_sent_.fetch_add(built_, std::memory_order_relaxed);
    return ret;
}

rtp_error_t transport_cc::start()
{
    if (timer_.joinable())
        return RTP_INVALID_VALUE;
    // Lets the timer start again after stop(). No timer thread exists at this point, so the flag
    // needs no lock.
    stopping_ = false;
    try {
        timer_ = std::thread(&transport_cc::run, this);
    } catch (...) {
        return RTP_GENERIC_ERROR;
    }
    return RTP_OK;
}

void transport_cc::stop()
{
    {
        std::lock_guard<std::mutex> lock(timer_mutex_);
        // Set under the mutex so that the change cannot fall between run()'s check of the flag and
        // its sleep, where the notification would be lost.
        stopping_ = true;
    }
    wake_.notify_all();
    // The check makes repeated calls harmless, such as stop() followed by the destructor. The
    // timer thread cannot join itself, so send_ must not call stop().
    if (timer_.joinable())
        timer_.join();
}

void transport_cc::run()
{
    name_this_thread("qx-tcc");
    std::unique_lock<std::mutex> lock(timer_mutex_);
    while (!stopping_) {
        // The interval is read anew for each wait, so a change applies from the next turn. The
        // predicate keeps a spurious wake-up from sending early.
        wake_.wait_for(lock, std::chrono::milliseconds(interval_ms()), [this] { return stopping_; });
        if (stopping_)
            break;
        // Unlocked during the send so that stop() can set the flag meanwhile; its join still waits
        // for this turn to end.
        lock.unlock();
        if (send_pending(now_us()) != RTP_OK)
            LOG_WARN_LIMITED("Transport-wide feedback was not sent");
        lock.lock();
    }
}

void transport_cc::fill_stats(transport_feedback_stats &out) const
{
    out.reports_sent = reports_sent_.load(std::memory_order_relaxed);
    out.reports_received = reports_received_.load(std::memory_order_relaxed);
    out.feedback_rejected = rejected_.load(std::memory_order_relaxed);
    // These two counts belong to the current log, which set_rfc8888() replaces, while the atomic
    // counters above run on across a change of mode.
    std::lock_guard<std::mutex> lock(send_mutex_);
    out.packets_reported_received = log_->counts().packets_reported_received;
    out.packets_reported_lost = log_->counts().packets_reported_lost;
}

} // namespace quorix
