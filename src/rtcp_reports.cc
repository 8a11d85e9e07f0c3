// SPDX-License-Identifier: BSD-2-Clause
// Report timing and sending: the timer thread, the report interval, the composition of each
// compound packet (RFC 3550 section 6.1: SR or RR first, then SDES with a CNAME, then APP and BYE)
// and the queues that feed it.

#include "rtcp.hh"

#include "byte_order.hh"
#include "datagram_sender.hh"
#include "debug.hh"
#include "rtcp_packets.hh"
#include "rtp.hh"
#include "srtp/srtcp.hh"
#include "thread_name.hh"

#include <quorix/clock.hh>

#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <random>

namespace quorix {

double rtcp_impl::rtcp_interval(int members, int senders, double rtcp_bw, bool we_sent, double avg_rtcp_size,
                                bool red_min, bool randomisation)
{
    double u = 0.0;
    if (randomisation) {
        std::random_device rd;
        std::mt19937 gen(rd());
        std::uniform_real_distribution<double> dist(0.0, 1.0);
        u = dist(gen);
    }
    return rtcp_stats::report_interval(members, senders, rtcp_bw, we_sent, avg_rtcp_size, reduced_minimum_, red_min,
                                       randomisation, u);
}

bool rtcp_impl::sleep_unless_stopped(uint32_t ms)
{
    std::unique_lock<std::mutex> lock(runner_mutex_);
    return !runner_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !active_.load(); });
}

void rtcp_impl::remove_timed_out_sources(uint32_t elapsed_ms)
{
    const uint32_t override_ms = interval_override_ms_;
    double interval_s = override_ms ? override_ms / 1000.0
                                    : rtcp_interval(static_cast<int>(members_.load()), 1, rtcp_bandwidth_, true,
                                                    avg_rtcp_size_, false, false);

    std::vector<uint32_t> timed_out;
    {
        std::lock_guard<std::mutex> lock(participants_mutex_);
        timed_out = rtcp_stats::timed_out_sources(ms_since_last_rep_, elapsed_ms, interval_s);
    }

    for (uint32_t ssrc : timed_out) {
        remove_timeout_ssrc(ssrc);
        std::lock_guard<std::mutex> lock(participants_mutex_);
        ms_since_last_rep_.erase(ssrc);
    }
}

void rtcp_impl::rtcp_runner()
{
    name_this_thread("qx-rtcp");
    LOG_INFO("RTCP instance created!");

    const uint32_t nominal = interval_override_ms_ ? interval_override_ms_.load() : interval_ms_.load();
    uint32_t first = nominal / 2;
    LOG_DEBUG("Sleeping for %i ms before sending first RTCP report", static_cast<int>(first));
    sleep_unless_stopped(first);

    uint32_t current = nominal;
    int report_number = 0;

    while (active_) {
        ++report_number;
        LOG_DEBUG("Sending RTCP report number %i", report_number);
        rtp_error_t ret = generate_report();
        if (ret != RTP_OK && ret != RTP_NOT_READY)
            LOG_INFO("Failed to send RTCP status report!");

        remove_timed_out_sources(current);

        double next =
            rtcp_interval(static_cast<int>(members_.load()), 1, rtcp_bandwidth_, true, avg_rtcp_size_, true, true);
        double next_ms = std::round(next * 1000.0);
        if (!std::isfinite(next_ms) || next_ms > UINT32_MAX)
            next_ms = DEFAULT_RTCP_INTERVAL_MS;
        current = interval_override_ms_ ? interval_override_ms_.load() : static_cast<uint32_t>(next_ms);
        sleep_unless_stopped(current);
    }

    LOG_DEBUG("Exited RTCP loop");
}

/* A compound packet as built here (RFC 3550 section 6.1, RFC 4585 section 3.1):
 *
 *   SR (28 + 24 n) or RR (8 + 24 n) | SDES, one chunk (our SSRC + items) | APP ... | feedback ...
 *   | BYE (optional)
 *   [| srtcp_trailer_size() bytes for the SRTCP index word and tag, with RCE_SRTP]
 *
 * The buffer is zero-filled, so SDES padding and the SRTCP room need no writing. */
rtp_error_t rtcp_impl::generate_report()
{
    std::lock_guard<std::mutex> packet_lock(packet_mutex_);
    if (!has_report_audience()) {
        LOG_DEBUG("No other participants in this session. Report not sent.");
        return RTP_OK;
    }
    rtcp_pkt_sent_count_++;

    report_plan plan;
    take_sender_snapshot(plan);

    // Held from counting the report blocks to writing them, so the buffer fits what is written.
    std::unique_lock<std::mutex> participants_lock(participants_mutex_);
    plan_report(plan);

    if (plan.size > UINT32_MAX) {
        LOG_ERROR("Failed to allocate RTCP compound packet of %zu bytes", plan.size);
        return RTP_MEMORY_ERROR;
    }
    std::unique_ptr<uint8_t[]> frame(new (std::nothrow) uint8_t[plan.size]());
    if (!frame) {
        LOG_ERROR("Failed to allocate RTCP compound packet of %zu bytes", plan.size);
        return RTP_MEMORY_ERROR;
    }
    size_t ptr = 0;
    uint32_t ssrc = ssrc_->load();

    rtp_error_t ret = write_report_with_blocks(frame.get(), ptr, plan, ssrc);
    participants_lock.unlock();
    if (ret == RTP_OK)
        ret = write_sdes_app_bye(frame.get(), ptr, plan, ssrc);
    if (ret != RTP_OK)
        return ret;

    LOG_DEBUG("Sending RTCP report compound packet, Total size: %lli", static_cast<long long>(plan.size));
    ret = send_rtcp_packet_to_participants(frame.release(), static_cast<uint32_t>(plan.size), true, plan.dlsr_stamps);
    if (ret == RTP_OK)
        count_feedback_sent(plan.feedback);
    return ret;
}

// A report goes to the sources we know, and from a stream that sends RTP to its destination even
// before anyone is heard: a receiver set up from our session description may send its own reports
// elsewhere, and without SRs it has no NTP/RTP mapping (RFC 3550 section 6). A stream that leaves
// after sending RTP or RTCP says BYE even when the peer's own BYE has already emptied its table
// (section 6.6). A receive-only stream that heard no one stays silent. packet_mutex_ held.
bool rtcp_impl::has_report_audience()
{
    {
        std::lock_guard<std::mutex> lock(participants_mutex_);
        if (!participants_.empty())
            return true;
    }
    if (!started_)
        return false;
    const bool has_destination = !remote_addr_.empty() && dst_port_ != 0;
    std::lock_guard<std::mutex> lock(sender_mutex_);
    if (has_destination && our_stats.sent_pkts > 0)
        return true;
    return !bye_ssrcs_.empty() && (our_stats.sent_pkts > 0 || rtcp_reports_sent_ > 0);
}

// One consistent snapshot of what we sent; the flag is taken with it so a packet sent while the
// report is built counts toward the next one.
void rtcp_impl::take_sender_snapshot(report_plan &plan)
{
    std::lock_guard<std::mutex> lock(sender_mutex_);
    plan.sent = our_stats;
    plan.sender_report = our_role_ == RTCP_ROLE::SENDER && our_stats.sent_rtp_packet;
    if (plan.sender_report)
        our_stats.sent_rtp_packet = false;
}

// With any APP hook installed, the hooks alone supply APP content and the queues wait. The choice is
// read once: the buffer is sized for one and must be filled with the same one.
size_t rtcp_impl::collect_app_content(report_plan &plan)
{
    size_t app_size = 0;
    plan.use_app_hooks = hooked_app_;
    if (!plan.use_app_hooks) {
        for (const auto &queue : app_packets_)
            if (!queue.second.empty())
                app_size += get_app_packet_size(queue.second.front().payload_len);
        return app_size;
    }

    std::lock_guard<std::mutex> app_lock(send_app_mutex_);
    for (auto &hook : outgoing_app_hooks_) {
        outgoing_app app;
        app.payload = hook.second(app.subtype, app.payload_len);
        if (app.payload_len == 0)
            continue;
        std::memcpy(app.name, hook.first.data(), hook.first.size() < 4 ? hook.first.size() : 4);
        app_size += get_app_packet_size(app.payload_len);
        plan.hooked.push_back(std::move(app));
    }
    return app_size;
}

// A source gets a block when it sent RTP since the last one. While on probation only its first packet
// is counted (RFC 3550 A.1 starts counting at the packet that ends probation), so once its highest
// sequence number has moved past that packet a block would report the packets in between as lost.
bool rtcp_impl::reportable(const rtcp_participant &participant)
{
    const receiver_statistics &stats = participant.stats;
    return stats.received_rtp_packet && (participant.probation == 0 || stats.max_seq == stats.base_seq);
}

// Sizes the compound; participants_mutex_ and packet_mutex_ held.
void rtcp_impl::plan_report(report_plan &plan)
{
    plan.reports = 0;
    for (const auto &participant : participants_)
        if (reportable(*participant.second))
            plan.reports++;
    size_t app_size = collect_app_content(plan);
    plan.bye = !bye_ssrcs_.empty();

    size_t size = 0;
    if (plan.sender_report) {
        size += get_sr_packet_size(rce_flags_, plan.reports);
        LOG_DEBUG("Sending SR. Compound packet size: %li", static_cast<long>(size));
    } else {
        size += get_rr_packet_size(rce_flags_, plan.reports);
        LOG_DEBUG("Sending RR. Compound packet size: %li", static_cast<long>(size));
    }
    size += get_sdes_packet_size(ourItems_);
    LOG_DEBUG("Sending SDES. Compound packet size: %li", static_cast<long>(size));
    if (app_size) {
        size += app_size;
        LOG_DEBUG("Sending APP. Compound packet size: %li", static_cast<long>(size));
    }
    if (!pending_fb_.empty()) {
        size += plan_feedback(plan.feedback);
        LOG_DEBUG("Sending feedback. Compound packet size: %li", static_cast<long>(size));
    }
    if (plan.bye) {
        size += get_bye_packet_size(bye_ssrcs_);
        LOG_DEBUG("Sending BYE. Compound packet size: %li", static_cast<long>(size));
    }

    const size_t mtu = mtu_size_;
    if (size > mtu) {
        LOG_WARN("Generate RTCP packet is too large %lli/%lli, reports should be circled, but not implemented!",
                 static_cast<long long>(size), static_cast<long long>(mtu));
    }
    plan.size = size;
}

// SR or RR header, sender information and one block per source heard since the last report;
// participants_mutex_ held.
rtp_error_t rtcp_impl::write_report_with_blocks(uint8_t *frame, size_t &ptr, report_plan &plan, uint32_t ssrc)
{
    const size_t blocks = static_cast<size_t>(REPORT_BLOCK_SIZE) * plan.reports;
    const uint8_t count = static_cast<uint8_t>(plan.reports);

    if (plan.sender_report) {
        // The sampling time is read before the clock: a sender stamping a frame in between would
        // otherwise make it newer than the report's own time.
        uint64_t sampling = rtp_ptr_ ? rtp_ptr_->get_sampling_ntp() : 0;
        uint64_t ntp = clock::ntp::now();
        uint32_t rtp_ts = rtp_ptr_ ? rtcp_stats::rtp_ts_at(rtp_ptr_->get_rtp_ts(), sampling, ntp, clock_rate_) : 0;

        if (!construct_rtcp_header(frame, ptr, RTCP_HEADER_SIZE + SSRC_CSRC_SIZE + SENDER_INFO_SIZE + blocks, count,
                                   frame::RTCP_FT_SR) ||
            !construct_ssrc(frame, ptr, ssrc) ||
            !construct_sender_info(frame, ptr, ntp, rtp_ts, plan.sent.sent_pkts,
                                   static_cast<uint32_t>(plan.sent.sent_bytes))) {
            LOG_ERROR("Failed to construct SR");
            std::lock_guard<std::mutex> lock(sender_mutex_);
            our_stats.sent_rtp_packet = true;
            return RTP_GENERIC_ERROR;
        }
    } else if (!construct_rtcp_header(frame, ptr, RTCP_HEADER_SIZE + SSRC_CSRC_SIZE + blocks, count,
                                      frame::RTCP_FT_RR) ||
               !construct_ssrc(frame, ptr, ssrc)) {
        LOG_ERROR("Failed to construct RR");
        return RTP_GENERIC_ERROR;
    }

    for (auto &participant : participants_) {
        receiver_statistics &stats = participant.second->stats;
        if (!reportable(*participant.second))
            continue;

        rtcp_stats::report_block_values block = rtcp_stats::next_report_block(stats);
        if (stats.lsr)
            plan.dlsr_stamps.push_back({ptr + REPORT_BLOCK_SIZE - 4, stats.sr_ts});
        construct_report_block(frame, ptr, participant.first, block.fraction, block.lost, block.cycles, block.max_seq,
                               block.jitter, stats.lsr, 0);
        stats.received_rtp_packet = false;
    }
    return RTP_OK;
}

// SDES with our items, the APP packets chosen by plan_report, feedback, and the pending BYE;
// packet_mutex_ held.
rtp_error_t rtcp_impl::write_sdes_app_bye(uint8_t *frame, size_t &ptr, report_plan &plan, uint32_t ssrc)
{
    frame::rtcp_sdes_chunk chunk;
    chunk.ssrc = ssrc;
    chunk.items = ourItems_;
    if (!construct_rtcp_header(frame, ptr, get_sdes_packet_size(ourItems_), 1, frame::RTCP_FT_SDES) ||
        !construct_sdes_chunk(frame, ptr, chunk)) {
        LOG_ERROR("Failed to add SDES packet");
        return RTP_GENERIC_ERROR;
    }

    if (plan.use_app_hooks) {
        for (auto &app : plan.hooked) {
            if (!construct_app_block(frame, ptr, app.subtype & 0x1f, ssrc, app.name, std::move(app.payload),
                                     app.payload_len)) {
                LOG_ERROR("Failed to construct APP packet");
                return RTP_GENERIC_ERROR;
            }
        }
    } else {
        for (auto &queue : app_packets_) {
            if (queue.second.empty())
                continue;
            rtcp_app_packet app = std::move(queue.second.front());
            queue.second.pop_front();
            if (!construct_app_block(frame, ptr, app.subtype & 0x1f, ssrc, app.name, std::move(app.payload),
                                     app.payload_len)) {
                LOG_ERROR("Failed to construct APP packet");
                return RTP_GENERIC_ERROR;
            }
        }
    }

    if (!write_feedback(frame, ptr, plan.feedback, ssrc)) {
        LOG_ERROR("Failed to construct feedback packet");
        return RTP_GENERIC_ERROR;
    }

    if (plan.bye) {
        std::vector<uint32_t> ssrcs;
        ssrcs.swap(bye_ssrcs_);
        if (!construct_rtcp_header(frame, ptr, get_bye_packet_size(ssrcs), static_cast<uint8_t>(ssrcs.size() & 0x1f),
                                   frame::RTCP_FT_BYE) ||
            !construct_bye_packet(frame, ptr, ssrcs)) {
            LOG_ERROR("Failed to construct BYE");
            return RTP_GENERIC_ERROR;
        }
    }
    return RTP_OK;
}

void rtcp_impl::update_avg_rtcp_size(uint64_t packet_size)
{
    // RFC 3550 section 6.3.3: avg = 1/16 * size + 15/16 * avg.
    // The size's share is taken in whole bytes, as the interval figures have always been computed.
    avg_rtcp_size_ =
        static_cast<uint64_t>(packet_size / 16 + avg_rtcp_size_ * 0.9375); // NOLINT(bugprone-integer-division)
}

void rtcp_impl::stamp_dlsr(uint8_t *frame, const std::vector<dlsr_stamp> &dlsr_stamps)
{
    const clock::hrc::hrc_t now = clock::hrc::now();
    for (const dlsr_stamp &stamp : dlsr_stamps) {
        int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now - stamp.sr_arrival).count();
        write_u32_be(frame + stamp.offset, rtcp_stats::dlsr_from_us(us > 0 ? static_cast<uint64_t>(us) : 0));
    }
}

// The DLSR fields are stamped last: before the SRTCP tag that covers them, else right before the send.
rtp_error_t rtcp_impl::send_rtcp_packet_to_participants(uint8_t *frame, uint32_t frame_size, bool encrypt,
                                                        const std::vector<dlsr_stamp> &dlsr_stamps)
{
    if (!frame) {
        LOG_ERROR("No frame given for sending");
        return RTP_GENERIC_ERROR;
    }
    std::unique_ptr<uint8_t[]> owned(frame);

    const bool protect = encrypt && srtcp_;
    if (protect) {
        stamp_dlsr(frame, dlsr_stamps);
        rtp_error_t ret =
            srtcp_->handle_rtcp_encryption(rce_flags_, rtcp_pkt_sent_count_, ssrc_->load(), frame, frame_size);
        if (ret != RTP_OK) {
            LOG_DEBUG("Encryption failed. Not sending packet");
            return ret;
        }
    }

    if (!report_sender_) {
        LOG_ERROR("Tried to send RTCP packet when socket does not exist!");
        return RTP_OK;
    }

    rtp_error_t ret;
    {
        std::lock_guard<std::mutex> lock(participants_mutex_);
        if (!protect)
            stamp_dlsr(frame, dlsr_stamps);
        ret = report_sender_->sendto(socket_address_, socket_address_ipv6_, frame, frame_size, 0);
        if (ret != RTP_OK)
            LOG_ERROR("Sending rtcp packet with sendto() failed!");
    }
    if (ret == RTP_OK)
        rtcp_reports_sent_++;
    update_avg_rtcp_size(frame_size);
    return ret;
}

// ---- outgoing content ----

rtp_error_t rtcp_impl::send_sdes_packet(const std::vector<frame::rtcp_sdes_item> &items)
{
    if (items.empty()) {
        LOG_ERROR("Cannot send an empty SDES packet!");
        return RTP_INVALID_VALUE;
    }

    std::lock_guard<std::mutex> lock(packet_mutex_);

    std::vector<frame::rtcp_sdes_item> kept;
    bool have_cname = false;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].type == 0) {
            LOG_WARN("Invalid item type 0 found at index %lu, removing item", static_cast<unsigned long>(i));
            continue;
        }
        if (items[i].type == 1 && !have_cname) {
            LOG_DEBUG("Found CName in sdes items, not adding pregenerated");
            have_cname = true;
        }
        kept.push_back(items[i]);
    }

    ourItems_.clear();
    // A CNAME too long to be stored leaves no item of our own to prepend.
    if (!have_cname && cnameItem_.type == 1)
        ourItems_.push_back(cnameItem_);
    ourItems_.insert(ourItems_.end(), kept.begin(), kept.end());
    return RTP_OK;
}

rtp_error_t rtcp_impl::send_bye_packet(std::vector<uint32_t> ssrcs)
{
    if (ssrcs.empty())
        LOG_WARN("Source Count in RTCP BYE packet is 0. Not sending.");

    std::lock_guard<std::mutex> lock(packet_mutex_);
    bye_ssrcs_ = std::move(ssrcs);
    return RTP_OK;
}

rtp_error_t rtcp_impl::send_app_packet(const char *name, uint8_t subtype, uint32_t payload_len, const uint8_t *payload)
{
    if (!name || (payload_len && !payload)) {
        LOG_ERROR("APP packet needs a name and %u bytes of payload", payload_len);
        return RTP_INVALID_VALUE;
    }
    // The queue's key is the wire name, so a name the 4-byte field cannot hold whole is refused
    // rather than merged with every other name that shares its first 4 bytes.
    size_t name_len = strnlen(name, APP_NAME_SIZE + 1);
    if (name_len == 0 || name_len > APP_NAME_SIZE) {
        LOG_ERROR("APP packet name must have 1 to %u characters", static_cast<unsigned>(APP_NAME_SIZE));
        return RTP_INVALID_VALUE;
    }

    std::lock_guard<std::mutex> lock(packet_mutex_);

    std::unique_ptr<uint8_t[]> copy(new uint8_t[payload_len ? payload_len : 1]);
    if (payload_len)
        std::memcpy(copy.get(), payload, payload_len);

    std::string key(name, name_len);
    auto &queue = app_packets_[key];
    if (!queue.empty()) {
        LOG_DEBUG("Adding a new APP packet for sending when %llu packets are waiting to be sent",
                  static_cast<unsigned long long>(queue.size()));
    }
    queue.emplace_back(name, subtype, payload_len, std::move(copy));
    return RTP_OK;
}

rtp_error_t rtcp_impl::install_send_app_hook(std::string app_name, app_sending_fn app_sending_func)
{
    if (!app_sending_func || app_name.empty() || app_name.size() > APP_NAME_SIZE)
        return RTP_INVALID_VALUE;

    hooked_app_ = true;
    std::lock_guard<std::mutex> lock(send_app_mutex_);
    outgoing_app_hooks_.emplace(std::move(app_name), std::move(app_sending_func));
    return RTP_OK;
}

rtp_error_t rtcp_impl::remove_send_app_hook(const std::string &app_name)
{
    std::lock_guard<std::mutex> lock(send_app_mutex_);
    if (outgoing_app_hooks_.find(app_name) == outgoing_app_hooks_.end())
        return RTP_INVALID_VALUE;
    outgoing_app_hooks_.erase(app_name);
    return RTP_OK;
}

} // namespace quorix
