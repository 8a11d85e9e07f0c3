// SPDX-License-Identifier: BSD-2-Clause
// RTCP feedback with RCE_NACK: reception of Generic NACK, PLI and FIR about our stream (to the
// feedback sink, the key-picture hook and the feedback hook), and the sending side of the
// feedback_sender seam, in early compounds or with the next regular report.
//
// Early feedback (RFC 4585 section 3.5.2, simplified): feedback goes out at once in a minimal
// compound (RR without blocks, SDES, feedback) unless an early compound already went out within the
// last early spacing, the RTCP bandwidth's own interval (members * average compound size / RTCP
// bandwidth, without the 5 s or reduced minimum of the regular reports: RFC 4585 section 3.4); then it
// waits for the next regular report, which carries whatever is pending. Early compounds alone thus
// stay within the RTCP bandwidth, beside the regular reports.

#include "rtcp.hh"

#include "debug.hh"
#include "rtcp_packets.hh"

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace quorix {

uint64_t rtcp_impl::feedback_now_ms() const
{
    if (fb_clock_)
        return fb_clock_();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// ---- reception ----

// A malformed packet is refused (counted, the walk stops as for any malformed packet); feedback about
// another source or of a message type we do not speak is ignored and the walk goes on.
rtp_error_t rtcp_impl::handle_feedback_packet(uint8_t *buffer, size_t &read_ptr, size_t packet_end,
                                              frame::rtcp_header &header)
{
    auto fb = std::make_unique<frame::rtcp_fb_packet>();
    size_t dropped = 0;
    rtp_error_t ret =
        parse_feedback_packet(buffer, read_ptr, packet_end, header, MAX_NACK_FCIS_RECEIVED, *fb, &dropped);
    if (ret == RTP_NOT_SUPPORTED) {
        LOG_DEBUG_LIMITED("Ignoring feedback packet of type %u, FMT %u", header.pkt_type, header.fmt);
        return RTP_OK;
    }
    if (ret != RTP_OK) {
        feedback_rejected_++;
        return ret;
    }
    if (dropped) {
        LOG_WARN_LIMITED("Feedback packet with more than %zu entries: %zu refused", MAX_NACK_FCIS_RECEIVED, dropped);
        feedback_rejected_ += static_cast<uint32_t>(dropped);
    }

    const bool fir = header.pkt_type == frame::RTCP_FT_PSFB && header.fmt == frame::RTCP_PSFB_FIR;
    if (fir) {
        if (!take_fir_entries(*fb))
            return RTP_OK;
        firs_received_++;
    } else if (fb->media_ssrc != ssrc_->load()) {
        LOG_DEBUG_LIMITED("Feedback about SSRC %u, not ours", fb->media_ssrc);
        feedback_rejected_++;
        return RTP_OK;
    } else if (header.pkt_type == frame::RTCP_FT_RTPFB) {
        nacks_received_++;
    } else {
        plis_received_++;
    }

    deliver_feedback(std::move(fb));
    return RTP_OK;
}

// Keeps the FIR entries that ask us; each entry for another sender is counted as refused. False when
// none is ours.
bool rtcp_impl::take_fir_entries(frame::rtcp_fb_packet &fb)
{
    const uint32_t own = ssrc_->load();
    size_t kept = 0;
    for (const auto &item : fb.items) {
        if (item.fir.ssrc == own)
            fb.items[kept++] = item;
        else
            feedback_rejected_++;
    }
    fb.items.resize(kept);
    if (kept == 0)
        LOG_DEBUG_LIMITED("FIR without an entry for our SSRC");
    return kept != 0;
}

// Under fb_mutex_: the sink, then the key-picture hook, then the feedback hook, which takes the record.
void rtcp_impl::deliver_feedback(std::unique_ptr<frame::rtcp_fb_packet> fb)
{
    std::lock_guard<std::mutex> lock(fb_mutex_);

    if (fb->header.pkt_type == frame::RTCP_FT_RTPFB) {
        nack_expanded_.clear();
        for (const auto &item : fb->items) {
            uint16_t seqs[NACK_FCI_SEQS];
            nack_fci fci;
            fci.pid = item.nack.pid;
            fci.blp = item.nack.blp;
            size_t n = expand_nack_fci(fci, seqs);
            nack_expanded_.insert(nack_expanded_.end(), seqs, seqs + n);
        }
        if (fb_sink_)
            fb_sink_->on_nack(fb->sender_ssrc, fb->media_ssrc, nack_expanded_.data(), nack_expanded_.size());
    } else if (fb->header.fmt == frame::RTCP_PSFB_PLI) {
        notify_key_picture_request(fb->sender_ssrc, false);
    } else {
        // RFC 5104 section 4.3.1.2: a FIR repeating the last sequence number of its sender is a
        // retransmission of the same request. A request the rate limit swallowed is not remembered,
        // so its repetition gets through.
        const uint8_t seq = fb->items.front().fir.seq;
        auto it = fir_seq_in_.find(fb->sender_ssrc);
        if (it == fir_seq_in_.end() || it->second != seq) {
            if (notify_key_picture_request(fb->sender_ssrc, true)) {
                if (it != fir_seq_in_.end())
                    it->second = seq;
                else if (fir_seq_in_.size() < MAX_SUPPORTED_PARTICIPANTS)
                    fir_seq_in_.emplace(fb->sender_ssrc, seq);
            }
        }
    }

    if (fb_hook_)
        fb_hook_(fb.release());
    else if (fb_hook_f_)
        fb_hook_f_(std::shared_ptr<frame::rtcp_fb_packet>(fb.release()));
    else if (fb_hook_u_)
        fb_hook_u_(std::move(fb));
}

// fb_mutex_ held. A flood of requests reaches the application at most once per
// KEY_PICTURE_ACCEPT_MIN_MS; true when this one did.
bool rtcp_impl::notify_key_picture_request(uint32_t sender_ssrc, bool full_intra)
{
    const uint64_t now = feedback_now_ms();
    if (accepted_key_ && now - last_key_accept_ms_ < KEY_PICTURE_ACCEPT_MIN_MS) {
        LOG_DEBUG_LIMITED("Key picture request of %u within %u ms of the last one, ignored", sender_ssrc,
                          KEY_PICTURE_ACCEPT_MIN_MS);
        return false;
    }
    accepted_key_ = true;
    last_key_accept_ms_ = now;
    if (fb_sink_)
        fb_sink_->on_key_picture_request(sender_ssrc, ssrc_->load(), full_intra);
    if (key_picture_hook_)
        key_picture_hook_(key_picture_arg_, sender_ssrc, full_intra);
    return true;
}

void rtcp_impl::set_feedback_sink(feedback_sink *sink)
{
    std::lock_guard<std::mutex> lock(fb_mutex_);
    fb_sink_ = sink;
}

void rtcp_impl::install_key_picture_request_hook(void *arg, void (*hook)(void *arg, uint32_t ssrc, bool full_intra))
{
    std::lock_guard<std::mutex> lock(fb_mutex_);
    key_picture_arg_ = hook ? arg : nullptr;
    key_picture_hook_ = hook;
}

rtp_error_t rtcp_impl::install_feedback_hook(void (*hook)(frame::rtcp_fb_packet *))
{
    if (!hook)
        return RTP_INVALID_VALUE;
    std::lock_guard<std::mutex> lock(fb_mutex_);
    fb_hook_ = hook;
    fb_hook_f_ = nullptr;
    fb_hook_u_ = nullptr;
    return RTP_OK;
}

rtp_error_t rtcp_impl::install_feedback_hook(std::function<void(std::shared_ptr<frame::rtcp_fb_packet>)> hook)
{
    if (!hook)
        return RTP_INVALID_VALUE;
    std::lock_guard<std::mutex> lock(fb_mutex_);
    fb_hook_ = nullptr;
    fb_hook_f_ = std::move(hook);
    fb_hook_u_ = nullptr;
    return RTP_OK;
}

rtp_error_t rtcp_impl::install_feedback_hook(std::function<void(std::unique_ptr<frame::rtcp_fb_packet>)> hook)
{
    if (!hook)
        return RTP_INVALID_VALUE;
    std::lock_guard<std::mutex> lock(fb_mutex_);
    fb_hook_ = nullptr;
    fb_hook_f_ = nullptr;
    fb_hook_u_ = std::move(hook);
    return RTP_OK;
}

// ---- sending ----

rtp_error_t rtcp_impl::send_nack(uint32_t media_ssrc, const uint16_t *seqs, size_t count)
{
    if (count == 0 || !seqs)
        return RTP_INVALID_VALUE;
    return queue_feedback(media_ssrc, seqs, count, false, false);
}

rtp_error_t rtcp_impl::send_pli(uint32_t media_ssrc)
{
    return queue_feedback(media_ssrc, nullptr, 0, true, false);
}

rtp_error_t rtcp_impl::send_fir(uint32_t media_ssrc)
{
    return queue_feedback(media_ssrc, nullptr, 0, false, true);
}

// The source that sent us RTP and is the stream's remote SSRC, else the first that sent RTP, else
// the configured remote SSRC not heard yet. The stream marks an unconfigured remote SSRC as its own
// SSRC + 1.
uint32_t rtcp_impl::media_source_to_ask() const
{
    const uint32_t remote = remote_ssrc_->load();
    uint32_t first = 0;
    {
        std::lock_guard<std::mutex> lock(participants_mutex_);
        for (const auto &participant : participants_) {
            if (participant.second->stats.initial_ntp == 0)
                continue;
            if (participant.first == remote)
                return remote;
            if (first == 0)
                first = participant.first;
        }
    }
    if (first != 0)
        return first;
    return remote == static_cast<uint32_t>(ssrc_->load() + 1) ? 0 : remote;
}

rtp_error_t rtcp_impl::request_key_picture()
{
    if (!(rce_flags_ & RCE_NACK)) {
        LOG_ERROR("Key picture requests need RCE_NACK");
        return RTP_INVALID_VALUE;
    }
    uint32_t media = media_source_to_ask();
    if (media == 0) {
        LOG_DEBUG("No remote source known to ask for a key picture");
        return RTP_NOT_READY;
    }
    {
        std::lock_guard<std::mutex> lock(packet_mutex_);
        const uint64_t now = feedback_now_ms();
        if (requested_key_ && now - last_key_request_ms_ < KEY_PICTURE_REQUEST_MIN_MS)
            return RTP_NOT_READY;
        requested_key_ = true;
        last_key_request_ms_ = now;
    }
    return send_pli(media);
}

void rtcp_impl::unit_given_up(void *arg, uint32_t ts)
{
    rtp_error_t ret = static_cast<rtcp_impl *>(arg)->request_key_picture();
    LOG_DEBUG("Access unit %u given up, key picture %s", ts, ret == RTP_OK ? "requested" : "not requested now");
}

// packet_mutex_ held. Null when MAX_SUPPORTED_PARTICIPANTS sources already have feedback waiting.
pending_feedback *rtcp_impl::pending_for(uint32_t media_ssrc)
{
    for (auto &pending : pending_fb_)
        if (pending.media_ssrc == media_ssrc)
            return &pending;
    if (pending_fb_.size() >= MAX_SUPPORTED_PARTICIPANTS)
        return nullptr;
    pending_fb_.emplace_back();
    pending_fb_.back().media_ssrc = media_ssrc;
    return &pending_fb_.back();
}

rtp_error_t rtcp_impl::queue_feedback(uint32_t media_ssrc, const uint16_t *seqs, size_t count, bool pli, bool fir)
{
    if (!(rce_flags_ & RCE_NACK)) {
        LOG_ERROR("RTCP feedback needs RCE_NACK");
        return RTP_INVALID_VALUE;
    }
    if (media_ssrc == 0)
        return RTP_INVALID_VALUE;

    std::lock_guard<std::mutex> lock(packet_mutex_);
    pending_feedback *pending = pending_for(media_ssrc);
    if (!pending) {
        LOG_WARN("Feedback waits for %zu sources already, not queued for %u", pending_fb_.size(), media_ssrc);
        return RTP_INVALID_VALUE;
    }
    pending->nack_seqs.insert(pending->nack_seqs.end(), seqs, seqs + count);
    if (pending->nack_seqs.size() > MAX_PENDING_NACK_SEQS) {
        // The newest losses are the ones still worth asking for.
        size_t excess = pending->nack_seqs.size() - MAX_PENDING_NACK_SEQS;
        pending->nack_seqs.erase(pending->nack_seqs.begin(),
                                 pending->nack_seqs.begin() + static_cast<std::ptrdiff_t>(excess));
    }
    pending->pli = pending->pli || pli;
    pending->fir = pending->fir || fir;
    return send_early_feedback();
}

bool rtcp_impl::early_feedback_allowed(uint64_t now_ms) const
{
    const uint64_t spacing =
        rtcp_stats::early_feedback_spacing_ms(members_, rtcp_bandwidth_, static_cast<double>(avg_rtcp_size_.load()));
    return !sent_early_ || now_ms - last_early_ms_ >= spacing;
}

uint32_t rtcp_stats::early_feedback_spacing_ms(size_t members, double rtcp_bw_kbps, double avg_rtcp_size)
{
    if (!(rtcp_bw_kbps > 0))
        return DEFAULT_RTCP_INTERVAL_MS;
    const double t =
        report_interval(static_cast<int>(members), 1, rtcp_bw_kbps, true, avg_rtcp_size, 0, true, false, 0.0);
    const double ms = std::ceil(t * 1000.0);
    return ms < DEFAULT_RTCP_INTERVAL_MS ? static_cast<uint32_t>(ms) : DEFAULT_RTCP_INTERVAL_MS;
}

// Moves everything pending into planned (packet_mutex_ held) and returns the bytes it takes.
size_t rtcp_impl::plan_feedback(std::vector<planned_feedback> &planned)
{
    size_t size = 0;
    for (auto &pending : pending_fb_) {
        planned_feedback out;
        out.media_ssrc = pending.media_ssrc;
        if (!pending.nack_seqs.empty()) {
            out.fcis.resize(MAX_NACK_FCIS_SENT);
            size_t dropped = 0;
            size_t n = pack_nack_fcis(pending.nack_seqs.data(), pending.nack_seqs.size(), out.fcis.data(),
                                      MAX_NACK_FCIS_SENT, &dropped);
            out.fcis.resize(n);
            if (dropped)
                LOG_WARN("NACK for %u holds %zu FCIs at most: %zu lost packets not asked for", out.media_ssrc,
                         MAX_NACK_FCIS_SENT, dropped);
            size += get_nack_packet_size(n);
        }
        out.pli = pending.pli;
        if (out.pli)
            size += get_pli_packet_size();
        out.fir = pending.fir;
        if (out.fir) {
            if (fir_seq_out_.size() >= MAX_SUPPORTED_PARTICIPANTS && !fir_seq_out_.count(out.media_ssrc))
                fir_seq_out_.clear();
            out.fir_seq = fir_seq_out_[out.media_ssrc]++;
            size += get_fir_packet_size(1);
        }
        planned.push_back(std::move(out));
    }
    pending_fb_.clear();
    return size;
}

// After SDES (and APP) of a compound (RFC 4585 section 3.1).
bool rtcp_impl::write_feedback(uint8_t *frame, size_t &ptr, const std::vector<planned_feedback> &planned, uint32_t ssrc)
{
    for (const auto &fb : planned) {
        if (!fb.fcis.empty() && !construct_nack_packet(frame, ptr, ssrc, fb.media_ssrc, fb.fcis.data(), fb.fcis.size()))
            return false;
        if (fb.pli && !construct_pli_packet(frame, ptr, ssrc, fb.media_ssrc))
            return false;
        if (fb.fir) {
            frame::rtcp_fir entry;
            entry.ssrc = fb.media_ssrc;
            entry.seq = fb.fir_seq;
            if (!construct_fir_packet(frame, ptr, ssrc, &entry, 1))
                return false;
        }
    }
    return true;
}

void rtcp_impl::count_feedback_sent(const std::vector<planned_feedback> &planned)
{
    for (const auto &fb : planned) {
        if (!fb.fcis.empty())
            nacks_sent_++;
        if (fb.pli)
            plis_sent_++;
        if (fb.fir)
            firs_sent_++;
    }
}

/* Early compound (RFC 4585 section 3.1, minimal compound feedback packet):
 *
 *   RR without report blocks (8) | SDES, our chunk | NACK / PLI / FIR ... [| SRTCP trailer room]
 *
 * packet_mutex_ held. Before start, or while the rule forbids an early compound, the feedback stays
 * pending for the next regular report. */
size_t rtcp_impl::minimal_head_size() const
{
    return get_rr_packet_size(rce_flags_, 0) + get_sdes_packet_size(ourItems_);
}

bool rtcp_impl::write_minimal_head(uint8_t *buf, size_t &ptr) const
{
    const uint32_t ssrc = ssrc_->load();
    frame::rtcp_sdes_chunk chunk;
    chunk.ssrc = ssrc;
    chunk.items = ourItems_;
    return construct_rtcp_header(buf, ptr, RTCP_HEADER_SIZE + SSRC_CSRC_SIZE, 0, frame::RTCP_FT_RR) &&
           construct_ssrc(buf, ptr, ssrc) &&
           construct_rtcp_header(buf, ptr, get_sdes_packet_size(ourItems_), 1, frame::RTCP_FT_SDES) &&
           construct_sdes_chunk(buf, ptr, chunk);
}

rtp_error_t rtcp_impl::send_early_feedback()
{
    if (!started_ || !active_)
        return RTP_OK;
    const uint64_t now = feedback_now_ms();
    if (!early_feedback_allowed(now)) {
        LOG_DEBUG("Early feedback sent %llu ms ago, waiting for the next report",
                  static_cast<unsigned long long>(now - last_early_ms_));
        return RTP_OK;
    }

    std::vector<planned_feedback> planned;
    const size_t fb_size = plan_feedback(planned);
    const size_t size = minimal_head_size() + fb_size;
    std::unique_ptr<uint8_t[]> frame(new (std::nothrow) uint8_t[size]());
    if (!frame) {
        LOG_ERROR("Failed to allocate RTCP feedback packet of %zu bytes", size);
        return RTP_MEMORY_ERROR;
    }

    size_t ptr = 0;
    if (!write_minimal_head(frame.get(), ptr) || !write_feedback(frame.get(), ptr, planned, ssrc_->load())) {
        LOG_ERROR("Failed to construct RTCP feedback packet");
        return RTP_GENERIC_ERROR;
    }

    rtcp_pkt_sent_count_++;
    sent_early_ = true;
    last_early_ms_ = now;
    LOG_DEBUG("Sending early RTCP feedback compound, Total size: %zu", size);
    rtp_error_t ret = send_rtcp_packet_to_participants(frame.release(), static_cast<uint32_t>(size), true);
    if (ret == RTP_OK)
        count_feedback_sent(planned);
    return ret;
}

} // namespace quorix
