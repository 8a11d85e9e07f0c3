// SPDX-License-Identifier: BSD-2-Clause
#include "twcc_generator.hh"

#include <algorithm>

namespace quorix {

namespace {

// Turns noted packet arrivals into feedback packets. on_packet() puts each arrival into an
// arrival_window, a single one for TWCC or one per SSRC for RFC 8888. write_next() takes the
// oldest unreported numbers from there, fills the reused fb_ and passes it to the packet writer;
// reported_up_to() moves the window on, so the next call continues behind them. Nothing here
// locks, so the caller must keep calls on one generator from overlapping.
constexpr size_t MIN_PACKET_BYTES = 64;
constexpr size_t CCFB_FIXED_BYTES = 12; // header, sender SSRC, report timestamp
constexpr size_t CCFB_BLOCK_BYTES = 8;

int64_t floor_div(int64_t a, int64_t b)
{
    // Rounds towards minus infinity where plain division rounds towards zero: -1 by 1000000 gives
    // -1, not 0.
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

feedback_generator_config checked(feedback_generator_config c)
{
    c.max_packet_bytes = std::max(c.max_packet_bytes, MIN_PACKET_BYTES);
    // Capped by the smaller of the two formats' limits, so one check serves both generators; at
    // least 1, so a packet can always make progress.
    c.max_statuses = std::min(std::max<size_t>(c.max_statuses, 1), std::min(TWCC_MAX_STATUSES, CCFB_MAX_REPORTS));
    c.window = std::max<size_t>(c.window, 1);
    return c;
}

void count_added(arrival_window::added a, feedback_generator_counts &counts)
{
    if (a == arrival_window::added::duplicate)
        ++counts.duplicates;
    else if (a == arrival_window::added::already_reported)
        ++counts.late;
}

} // namespace

uint32_t ntp_short_from_us(int64_t us)
{
    const int64_t seconds = floor_div(us, 1000000);
    // Flooring the seconds keeps this from going negative, even for times before zero. For 1500000
    // us it is (500000 << 16) / 1000000 = 32768, giving 0x00018000.
    const int64_t fraction = ((us - seconds * 1000000) << 16) / 1000000;
    return static_cast<uint32_t>((static_cast<uint64_t>(seconds) << 16) + static_cast<uint64_t>(fraction));
}

twcc_generator::twcc_generator(const feedback_generator_config &config)
    : config_(checked(config)), window_(config_.window)
{
    fb_.sender_ssrc = config_.sender_ssrc;
    fb_.media_ssrc = config_.media_ssrc;
    fb_.packets.reserve(config_.max_statuses);
}

void twcc_generator::on_packet(uint16_t seq, int64_t arrival_us)
{
    count_added(window_.add(seq, arrival_us), counts_);
}

feedback_generator_counts twcc_generator::counts() const
{
    feedback_generator_counts c = counts_;
    c.forgotten = window_.forgotten();
    return c;
}

// The oldest unreported numbers up to the newest arrival, cut where the packet would grow past
// its limits or a delta past 16 bits; the rest waits for the next packet, with a reference time
// of its own.
bool twcc_generator::write_next(uint8_t *frame, size_t &ptr, size_t capacity)
{
    if (!pending() || ptr >= capacity)
        return false;
    const int64_t first = window_.next();
    // Stops at the newest arrival, since numbers beyond it may simply not have arrived yet.
    const int64_t last = std::min(window_.newest(), first + static_cast<int64_t>(config_.max_statuses) - 1);
    fb_.packets.clear();
    bool referenced = false;
    for (int64_t ext = first; ext <= last; ++ext) {
        twcc_status s;
        s.seq = static_cast<uint16_t>(ext);
        s.received = window_.arrival(ext, s.arrival_us);
        if (s.received && !referenced) {
            // Rounded down so that the first delta is not negative: in 64 ms units an arrival at
            // 130000 us gives 2, leaving 2000 us for the delta. If nothing in the range arrived,
            // the previous reference is used again.
            last_reference_ = static_cast<int32_t>(floor_div(s.arrival_us, TWCC_REFERENCE_US));
            referenced = true;
        }
        fb_.packets.push_back(s);
    }
    fb_.base_seq = static_cast<uint16_t>(first);
    fb_.reference_time = last_reference_;
    fb_.fb_count = fb_count_;
    // Cuts the list to the leading statuses that fit, without changing those kept.
    fb_.packets.resize(twcc_statuses_that_fit(fb_, std::min(config_.max_packet_bytes, capacity - ptr)));
    if (fb_.packets.empty() || !construct_twcc_packet(frame, ptr, fb_))
        return false;
    // Reached only once the packet is written, so a failed attempt leaves its numbers pending and
    // fb_count_ unchanged.
    window_.reported_up_to(first + static_cast<int64_t>(fb_.packets.size()));
    ++fb_count_;
    return true;
}

ccfb_generator::ccfb_generator(const feedback_generator_config &config) : config_(checked(config))
{
    sources_.reserve(config_.max_sources);
    fb_.sender_ssrc = config_.sender_ssrc;
    fb_.blocks.reserve(config_.max_sources);
    fb_.reports.reserve(config_.max_packet_bytes / 2);
}

void ccfb_generator::on_packet(uint32_t ssrc, uint16_t seq, int64_t arrival_us)
{
    auto it = std::find_if(sources_.begin(), sources_.end(), [ssrc](const source &s) { return s.ssrc == ssrc; });
    if (it == sources_.end()) {
        // Sources are never removed, so once the table is full a new SSRC is counted and ignored
        // for this generator's lifetime.
        if (sources_.size() == config_.max_sources) {
            ++counts_.unknown_sources;
            return;
        }
        sources_.push_back({ssrc, arrival_window(config_.window)});
        it = sources_.end() - 1;
    }
    count_added(it->window.add(seq, arrival_us), counts_);
}

bool ccfb_generator::pending() const
{
    return std::any_of(sources_.begin(), sources_.end(), [](const source &s) { return s.window.pending(); });
}

feedback_generator_counts ccfb_generator::counts() const
{
    feedback_generator_counts c = counts_;
    for (const source &s : sources_)
        c.forgotten += s.window.forgotten();
    return c;
}

void ccfb_generator::add_block(source &src, size_t budget, int64_t now_us)
{
    const uint32_t report_timestamp = ntp_short_from_us(now_us);
    const int64_t first = src.window.next();
    // Reports take two bytes each and fill whole 4-byte words: a budget of 1188 gives (1188 - 8) /
    // 4 * 2 = 590. The caller ensures at least 12 bytes, without which the subtraction would wrap.
    const auto room = static_cast<int64_t>(std::min((budget - CCFB_BLOCK_BYTES) / 4 * 2, config_.max_statuses));
    const int64_t last = std::min(src.window.newest(), first + room - 1);
    ccfb_block b;
    b.ssrc = src.ssrc;
    b.begin_seq = static_cast<uint16_t>(first);
    b.first = fb_.reports.size();
    b.count = static_cast<size_t>(last - first + 1);
    for (int64_t ext = first; ext <= last; ++ext) {
        ccfb_report r;
        int64_t arrival_us = 0;
        r.received = src.window.arrival(ext, arrival_us);
        // Both times are converted the same way, and report_timestamp equals the one in the
        // packet, so the receiver of the feedback can count back from it.
        if (r.received)
            r.arrival_offset = ccfb_arrival_offset(report_timestamp, ntp_short_from_us(arrival_us));
        fb_.reports.push_back(r);
    }
    fb_.blocks.push_back(b);
    src.window.reported_up_to(last + 1);
}

bool ccfb_generator::write_next(uint8_t *frame, size_t &ptr, size_t capacity, int64_t now_us)
{
    if (!pending() || ptr >= capacity)
        return false;
    size_t budget = std::min(config_.max_packet_bytes, capacity - ptr);
    // The smallest useful packet is 12 + 8 + 4 = 24 bytes: one block with one word of reports.
    if (budget < CCFB_FIXED_BYTES + CCFB_BLOCK_BYTES + 4)
        return false;
    budget -= CCFB_FIXED_BYTES;
    fb_.blocks.clear();
    fb_.reports.clear();
    fb_.report_timestamp = ntp_short_from_us(now_us);
    for (size_t i = 0; i < sources_.size() && budget >= CCFB_BLOCK_BYTES + 4; ++i) {
        // With three sources and next_source_ at 2, the order is 2, 0, 1.
        source &src = sources_[(next_source_ + i) % sources_.size()];
        if (!src.window.pending())
            continue;
        const size_t before = fb_.reports.size();
        add_block(src, budget, now_us);
        // An odd number of reports is padded to a full word: three reports cost 8 + 2 * 4 = 16
        // bytes.
        budget -= CCFB_BLOCK_BYTES + ((fb_.reports.size() - before + 1) / 2) * 4;
    }
    // sources_ cannot be empty here, as pending() was true, so the modulo is defined.
    next_source_ = (next_source_ + 1) % sources_.size();
    return construct_ccfb_packet(frame, ptr, fb_);
}

} // namespace quorix
