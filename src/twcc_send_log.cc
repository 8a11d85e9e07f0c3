// SPDX-License-Identifier: BSD-2-Clause
#include "twcc_send_log.hh"

#include "debug.hh"

namespace quorix {

// Matches transport-wide feedback against a ring of sent packets. on_sent overwrites the slot
// picked by the low bits of the extended number, find looks in that same slot for a reported
// 16-bit number, and on_feedback settles a match once and hands the whole batch to the observer.
// Sending and matching share one unwrapper, so packets must be logged before feedback about them
// is handled.
twcc_send_log::twcc_send_log(size_t capacity) : entries_(ring_size_for(capacity))
{
    // A feedback packet every 50-100 ms covers far fewer; a larger one grows it once.
    results_.reserve(1024);
}

void twcc_send_log::on_sent(uint16_t seq, int64_t send_us, uint32_t size)
{
    const int64_t ext = unwrap_.unwrap(seq);
    entry &e = entries_[static_cast<size_t>(ext) & (entries_.size() - 1)];
    e.ext = ext;
    e.send_us = send_us;
    e.size = size;
    e.settled = false;
}

twcc_send_log::entry *twcc_send_log::find(uint16_t seq)
{
    if (!unwrap_.started())
        return nullptr;
    // Numbers after the newest sent were never sent; peek keeps them from moving the log.
    const int64_t ext = unwrap_.peek(seq);
    entry &e = entries_[static_cast<size_t>(ext) & (entries_.size() - 1)];
    // With 8192 slots, 8195 & 8191 is 3, so packet 8195 replaces packet 3. Comparing ext makes a
    // late report on packet 3 come back null instead of settling the wrong one.
    return e.ext == ext ? &e : nullptr;
}

rtp_error_t twcc_send_log::on_feedback(const twcc_feedback &fb, feedback_observer *observer)
{
    results_.clear();
    uint64_t refused = 0;
    for (const twcc_status &s : fb.packets) {
        entry *e = find(s.seq);
        if (!e) {
            ++refused;
            continue;
        }
        if (e->settled) {
            ++counts_.reports_repeated;
            continue;
        }
        e->settled = true;
        ++(s.received ? counts_.packets_reported_received : counts_.packets_reported_lost);
        packet_result r;
        r.seq = s.seq;
        r.send_us = e->send_us;
        r.size = e->size;
        r.received = s.received;
        r.arrival_us = s.arrival_us;
        results_.push_back(r);
    }
    if (observer && !results_.empty())
        observer->on_packet_results(results_.data(), results_.size());
    counts_.reports_refused += refused;
    if (refused) {
        LOG_WARN_LIMITED("Transport feedback about %llu packets never sent", static_cast<unsigned long long>(refused));
        return RTP_INVALID_VALUE;
    }
    return RTP_OK;
}

} // namespace quorix
