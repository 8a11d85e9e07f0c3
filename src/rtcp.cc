// SPDX-License-Identifier: BSD-2-Clause
// RTCP instance: construction, configuration, start and stop, and the participant table with the
// reception statistics of RTP packets (RFC 3550 sections 6.2-6.4, appendix A).

#include "rtcp.hh"

#include "debug.hh"
#include "global.hh"
#include "rtcp_reader.hh"
#include "rtp.hh"
#include "socket.hh"
#include "socketfactory.hh"

#include <memory>
#include <quorix/clock.hh>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>

namespace quorix {

// The name becomes an owned field of exactly four bytes, padded with zeros and without a
// terminator when all four are used: "AB" is stored as 'A', 'B', 0, 0. A null name gives four zero
// bytes.
rtcp_app_packet::rtcp_app_packet(const char *name_in, uint8_t subtype_in, uint32_t payload_len_in,
                                 std::unique_ptr<uint8_t[]> payload_in)
    : name(nullptr), subtype(subtype_in), payload_len(payload_len_in), payload(std::move(payload_in))
{
    char *copy = new char[4];
    std::memset(copy, 0, 4);
    if (name_in)
        std::memcpy(copy, name_in, strnlen(name_in, 4));
    name = copy;
}

rtcp_app_packet::~rtcp_app_packet()
{
    delete[] name;
}

// Takes over both buffers. The source's name must become null, or both destructors would free the
// same array.
rtcp_app_packet::rtcp_app_packet(rtcp_app_packet &&other) noexcept
    : name(other.name), subtype(other.subtype), payload_len(other.payload_len), payload(std::move(other.payload))
{
    other.name = nullptr;
    other.payload_len = 0;
}

rtcp_app_packet &rtcp_app_packet::operator=(rtcp_app_packet &&other) noexcept
{
    // Without this test a self-move would free the name and then go on using it.
    if (this != &other) {
        delete[] name;
        name = other.name;
        subtype = other.subtype;
        payload_len = other.payload_len;
        payload = std::move(other.payload);
        other.name = nullptr;
        other.payload_len = 0;
    }
    return *this;
}

rtcp_impl::rtcp_impl(std::shared_ptr<rtp> rtp, std::shared_ptr<std::atomic<uint32_t>> ssrc,
                     std::shared_ptr<std::atomic<uint32_t>> remote_ssrc, std::string cname,
                     std::shared_ptr<socketfactory> sfp, std::shared_ptr<srtcp> srtcp, int rce_flags)
    : srtcp_(std::move(srtcp)), rce_flags_(rce_flags), rtp_ptr_(std::move(rtp)), ssrc_(std::move(ssrc)),
      remote_ssrc_(std::move(remote_ssrc)), sfp_(std::move(sfp)), local_port_(0), dst_port_(0), ipv6_(false),
      socket_address_(), socket_address_ipv6_(), rtcp_bandwidth_(0), reduced_minimum_(0),
      interval_ms_(DEFAULT_RTCP_INTERVAL_MS), avg_rtcp_size_(64), rtcp_pkt_sent_count_(0), mtu_size_(MAX_IPV4_PAYLOAD),
      active_(false), members_(1), our_role_(RTCP_ROLE::RECEIVER), clock_rate_(0), cname_(), hooked_app_(false),
      sender_hook_(nullptr), receiver_hook_(nullptr), sdes_hook_(nullptr), app_hook_(nullptr)
{
    // A counter that was not supplied is replaced by one of our own at 0, so later code can load
    // either SSRC without a null test.
    if (!ssrc_)
        ssrc_ = std::make_shared<std::atomic<uint32_t>>(0);
    if (!remote_ssrc_)
        remote_ssrc_ = std::make_shared<std::atomic<uint32_t>>(0);
    if (rtp_ptr_)
        clock_rate_ = rtp_ptr_->get_clock_rate();
    zero_stats(&our_stats);

    // An SDES item's length field is one octet, so 255 characters is the longest name it can
    // describe. A longer name is logged and no item is added, but construction goes on.
    if (cname.length() < 256) {
        std::memcpy(cname_, cname.data(), cname.length() < sizeof(cname_) ? cname.length() : sizeof(cname_));
        cnameItem_.type = 1;
        cnameItem_.length = static_cast<uint8_t>(cname.length());
        // The item points into this object's own buffer rather than at the argument, which is gone
        // once the constructor returns. The copy pushed into ourItems_ shares that pointer.
        cnameItem_.data = reinterpret_cast<uint8_t *>(cname_);
        ourItems_.push_back(cnameItem_);
    } else {
        LOG_ERROR("Our CName is too long");
    }
}

rtcp_impl::~rtcp_impl()
{
    // An active instance has to join its timer thread before the participant table and the other
    // members go away.
    if (active_)
        stop();
    cleanup_participants();
}

rtp_error_t rtcp_impl::set_network_addresses(std::string local_addr, std::string remote_addr, uint16_t local_port,
                                             uint16_t dst_port, bool ipv6)
{
    // The values are only kept here; start() binds with them and turns the remote address into a
    // socket address, so they must be set before it runs.
    local_addr_ = std::move(local_addr);
    remote_addr_ = std::move(remote_addr);
    local_port_ = local_port;
    dst_port_ = dst_port;
    ipv6_ = ipv6;
    return RTP_OK;
}

void rtcp_impl::set_socket(std::shared_ptr<socket> socket)
{
    report_sender_ = socket;
    rtcp_socket_ = std::move(socket);
}

std::shared_ptr<socket> rtcp_impl::get_socket() const
{
    return rtcp_socket_;
}

// RFC 3550 section 6.2: RTCP gets 5 % of the session bandwidth; the reduced minimum interval of
// section 6.2 is 360 / session bandwidth in kbit/s seconds.
void rtcp_impl::set_session_bandwidth(uint32_t kbps)
{
    // Refused before the division below; the earlier bandwidth and interval stay in force.
    if (kbps == 0) {
        LOG_WARN("Bandwidth must be a positive number");
        return;
    }
    // For 1000 kbit/s this gives 50 kbit/s for RTCP and an interval of 360000 / 1000 = 360 ms.
    // reduced_minimum_ keeps the uncapped figure, while interval_ms_ is limited to
    // DEFAULT_RTCP_INTERVAL_MS for slow sessions.
    rtcp_bandwidth_ = kbps * 0.05;
    uint32_t interval = 360000 / kbps;
    reduced_minimum_ = interval;
    if (interval > DEFAULT_RTCP_INTERVAL_MS)
        interval = DEFAULT_RTCP_INTERVAL_MS;
    interval_ms_ = interval;
}

void rtcp_impl::set_payload_size(size_t mtu_size)
{
    mtu_size_ = mtu_size;
}

void rtcp_impl::set_ts_info(uint64_t clock_start, uint32_t clock_rate, uint32_t rtp_ts_start)
{
    (void)clock_start;
    (void)rtp_ts_start;
    // Sources first heard through RTP after this call get the new rate; those already in the table
    // keep theirs unless it is still 0 when their first RTP packet arrives.
    clock_rate_ = clock_rate;
}

uint32_t rtcp_impl::get_rtcp_interval_ms() const
{
    return interval_ms_;
}

rtp_error_t rtcp_impl::start()
{
    active_ = true;

    // Without a configured session bandwidth the interval would divide by zero: use the format's.
    if (rtcp_bandwidth_ <= 0) {
        rtp_format_t fmt = rtp_ptr_ ? rtp_ptr_->get_payload() : RTP_FORMAT_GENERIC;
        set_session_bandwidth(rtcp_stats::get_default_bandwidth_kbps(fmt));
    }

    // With RCE_RTCP_MUX this whole block is skipped: no reader is fetched, no RTCP socket is
    // required and nothing is bound here.
    if (!(rce_flags_ & RCE_RTCP_MUX)) {
        if (sfp_)
            rtcp_reader_ = sfp_->get_rtcp_reader(local_port_);

        if (!rtcp_socket_) {
            LOG_ERROR("No RTCP socket set, cannot start RTCP");
            active_ = false;
            return RTP_GENERIC_ERROR;
        }

        // Three seconds, so that a blocking receive on this socket returns now and then even when
        // no RTCP arrives.
        timeval tv = {3, 0};
        rtp_error_t ret = rtcp_socket_->setsockopt(SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        if (ret != RTP_OK)
            return ret;

        // Without a socket factory the socket is used as it was handed in, with no bind here.
        if (sfp_) {
            if (!local_addr_.empty()) {
                LOG_INFO("Binding RTCP to port %s:%d", local_addr_.c_str(), local_port_);
                ret = sfp_->bind_socket(rtcp_socket_, local_port_, local_addr_);
                if (ret != RTP_OK) {
                    log_platform_error("bind(2) failed");
                    return ret;
                }
            } else {
                LOG_WARN("No local address provided, binding RTCP to INADDR_ANY");
                LOG_INFO("Binding RTCP to port %s:%d", local_addr_.c_str(), local_port_);
                ret = sfp_->bind_socket_anyip(rtcp_socket_, local_port_);
                if (ret != RTP_OK) {
                    log_platform_error("bind(2) to any failed");
                    return ret;
                }
            }
        }
    }

    // Only the address of the chosen family is filled in, and this happens before the report
    // thread starts, so the thread does not run alongside the setup.
    if (ipv6_)
        socket_address_ipv6_ = socket::create_ip6_sockaddr(remote_addr_, dst_port_);
    else
        socket_address_ = socket::create_sockaddr(AF_INET, remote_addr_, dst_port_);

    started_ = true;
    report_generator_ = std::make_unique<std::thread>(&rtcp_impl::rtcp_runner, this);

    // Null when RTCP is multiplexed or there is no socket factory.
    if (rtcp_reader_)
        rtcp_reader_->start();

    return RTP_OK;
}

rtp_error_t rtcp_impl::stop()
{
    LOG_DEBUG("Stopping RTCP");

    // The timer thread stops before the BYE goes out: a periodic report sent after it would make the
    // peer add us again as a new participant (RFC 3550 section 6.6: the BYE is our last packet).
    const bool was_active = active_;
    if (was_active) {
        {
            // The flag changes under the runner's mutex, so a thread that tests it under the same
            // mutex cannot slip into its wait between the change and the notification.
            std::lock_guard<std::mutex> lock(runner_mutex_);
            active_ = false;
        }
        runner_cv_.notify_all();
        if (report_generator_ && report_generator_->joinable()) {
            LOG_DEBUG("Waiting for RTCP loop to exit");
            report_generator_->join();
        }
    }

    // The BYE for our own SSRC is prepared first, then a last report is generated on the caller's
    // thread, the timer thread having been joined already.
    send_bye_packet({ssrc_->load()});
    rtp_error_t ret = generate_report();
    if (ret != RTP_OK)
        LOG_DEBUG("Failed to send RTCP report with BYE packet!");

    // An instance that was not running has no reader to detach. It drops its participants at once
    // and reports success whatever became of the BYE; after a normal stop the table is left to the
    // destructor.
    if (!was_active) {
        cleanup_participants();
        return RTP_OK;
    }

    if (!(rce_flags_ & RCE_RTCP_MUX) && rtcp_reader_) {
        if (rtcp_reader_->clear_rtcp_from_reader(remote_ssrc_) == 1 && sfp_)
            sfp_->clear_port(local_port_, rtcp_socket_);
        rtcp_reader_.reset();
    }

    return ret;
}

// ---- participants ----

rtp_error_t rtcp_impl::add_initial_participant(uint32_t clock_rate)
{
    // Prepares an entry whose SSRC is not known yet. It waits in initial_participants_, carrying
    // its clock rate, until add_participant() gives it a number.
    std::unique_ptr<rtcp_participant> participant(new rtcp_participant());
    zero_stats(&participant->stats);
    participant->role = RTCP_ROLE::RECEIVER;
    participant->stats.clock_rate = clock_rate;

    {
        std::lock_guard<std::mutex> lock(participants_mutex_);
        initial_participants_.push_back(std::move(participant));
    }
    members_++;
    return RTP_OK;
}

rtp_error_t rtcp_impl::add_participant(uint32_t ssrc)
{
    std::lock_guard<std::mutex> lock(participants_mutex_);

    // The media and the RTCP of a new source arrive on different threads, and both may have found it
    // unknown: the second keeps what the first made (replacing it would drop its stored packets).
    if (participants_.find(ssrc) != participants_.end())
        return RTP_OK;
    if (participants_.size() >= MAX_SUPPORTED_PARTICIPANTS) {
        LOG_ERROR_LIMITED("Maximum number of RTCP participants reached.");
        return RTP_GENERIC_ERROR;
    }

    std::unique_ptr<rtcp_participant> participant;
    if (initial_participants_.empty()) {
        participant = std::make_unique<rtcp_participant>();
        zero_stats(&participant->stats);
    } else {
        participant = std::move(initial_participants_.back());
        initial_participants_.pop_back();
    }
    participants_.emplace(ssrc, std::move(participant));
    forget_departed(ssrc); // back after leaving: a new source, shown once
    return RTP_OK;
}

bool rtcp_impl::is_participant(uint32_t ssrc) const
{
    // The answer may be out of date once the lock is released, which is why count_known_source()
    // looks the source up again.
    std::lock_guard<std::mutex> lock(participants_mutex_);
    return participants_.find(ssrc) != participants_.end();
}

rtp_error_t rtcp_impl::init_new_participant(const frame::rtp_frame *frame)
{
    uint32_t ssrc = frame->header.ssrc;
    rtp_error_t ret;

    // The prepared entry is the one add_participant() picks up below, which is how the clock rate
    // reaches the new source. Each step takes participants_mutex_ itself, so the mutex cannot be
    // held across the calls.
    add_initial_participant(clock_rate_);

    {
        std::lock_guard<std::mutex> lock(participants_mutex_);
        ms_since_last_rep_[ssrc] = 0;
    }

    if ((ret = add_participant(ssrc)) != RTP_OK)
        return ret;
    if ((ret = init_participant_seq(ssrc, frame->header.seq)) != RTP_OK)
        return ret;

    std::lock_guard<std::mutex> lock(participants_mutex_);
    // The lock was released between the steps, so the entry is looked up again and may be gone.
    auto it = participants_.find(ssrc);
    if (it == participants_.end())
        return RTP_NOT_FOUND;
    it->second->probation = MIN_SEQUENTIAL;
    // These three tie the source's first RTP timestamp to wall-clock and steady time. A nonzero
    // initial_ntp also marks the source as one that has sent RTP, which count_known_source()
    // relies on.
    it->second->stats.initial_rtp = frame->header.timestamp;
    it->second->stats.initial_ntp = clock::ntp::now();
    it->second->stats.initial_arrival = std::chrono::steady_clock::now();
    return RTP_OK;
}

// A source first heard through RTCP (an SR, RR, SDES or APP before its media) sits in the table with
// zeroed statistics. Its first RTP packet must start it like a new source: validated against a
// sequence base of 0 it would be dropped as a jump, or counted with thousands of phantom losses, and
// its jitter would be measured from the NTP epoch. initial_ntp is set for every source that sent RTP.
void rtcp_impl::start_rtp_of_known_participant(rtcp_participant &participant, const frame::rtp_frame *frame)
{
    rtcp_stats::init_seq(participant.stats, frame->header.seq);
    participant.probation = MIN_SEQUENTIAL;
    participant.stats.initial_rtp = frame->header.timestamp;
    participant.stats.initial_ntp = clock::ntp::now();
    participant.stats.initial_arrival = std::chrono::steady_clock::now();
    // An entry made from RTCP alone may have no rate, and without one get_stats() would report its
    // jitter as 0 ms.
    if (participant.stats.clock_rate == 0)
        participant.stats.clock_rate = clock_rate_;
}

rtp_error_t rtcp_impl::init_participant_seq(uint32_t ssrc, uint16_t base_seq)
{
    std::lock_guard<std::mutex> lock(participants_mutex_);
    auto it = participants_.find(ssrc);
    if (it == participants_.end())
        return RTP_NOT_FOUND;
    rtcp_stats::init_seq(it->second->stats, base_seq);
    return RTP_OK;
}

// RFC 3550 section 6.3.5: a source is timed out only when it has sent neither RTP nor RTCP, so every
// arrival of either kind ends its silence. Called with participants_mutex_ held; the entry exists
// from the source's first packet, so the media path normally only writes a number.
void rtcp_impl::mark_heard(uint32_t ssrc)
{
    auto silence = ms_since_last_rep_.find(ssrc);
    if (silence != ms_since_last_rep_.end())
        silence->second = 0;
    else
        ms_since_last_rep_.emplace(ssrc, 0);
}

// participants_mutex_ held.
void rtcp_impl::count_arrival(rtcp_participant &participant, const frame::rtp_frame *frame)
{
    mark_heard(frame->header.ssrc);
    receiver_statistics &stats = participant.stats;
    rtcp_stats::count_delivered(stats, frame->payload_len);
    auto since_first = std::chrono::steady_clock::now() - stats.initial_arrival;
    uint64_t us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since_first).count());
    rtcp_stats::count_packet(stats, frame->header.timestamp, frame->payload_len, us);
}

void rtcp_impl::update_session_statistics(const frame::rtp_frame *frame)
{
    std::lock_guard<std::mutex> lock(participants_mutex_);
    auto it = participants_.find(frame->header.ssrc);
    // Used right after init_new_participant(). If the source was removed in between, the packet
    // goes uncounted.
    if (it != participants_.end())
        count_arrival(*it->second, frame);
}

// Validation and counting under one hold of the lock: no reader of the statistics sees a highest
// sequence number that has moved without its packet counted, nor a restart half done.
rtp_error_t rtcp_impl::count_known_source(const frame::rtp_frame *frame)
{
    const uint32_t ssrc = frame->header.ssrc;
    const uint16_t seq = frame->header.seq;

    std::lock_guard<std::mutex> lock(participants_mutex_);
    auto it = participants_.find(ssrc);
    if (it == participants_.end()) {
        // Its BYE removed the source while this packet was on its way: the statistics miss one
        // packet, the media must not.
        LOG_ERROR_LIMITED("Did not find participant SSRC when updating seq");
        return RTP_PKT_NOT_HANDLED;
    }
    rtcp_participant &participant = *it->second;

    if (participant.stats.initial_ntp == 0) {
        start_rtp_of_known_participant(participant, frame);
    } else {
        rtp_error_t ret =
            rtcp_stats::update_seq(participant, seq, (rce_flags_ & RCE_NACK) ? NACK_MAX_MISORDER : MAX_MISORDER);
        if (ret != RTP_OK)
            mark_heard(ssrc);
        // A source on probation is not in RFC 3550's counts yet, but its media still goes on to the
        // payload format: holding it back would cost every new stream its first frame.
        if (ret == RTP_NOT_READY) {
            rtcp_stats::count_delivered(participant.stats, frame->payload_len);
            return RTP_PKT_NOT_HANDLED;
        }
        if (ret != RTP_OK) {
            LOG_ERROR_LIMITED("Failed to update participant with seq %u", seq);
            return ret;
        }
    }
    count_arrival(participant, frame);
    return RTP_PKT_NOT_HANDLED;
}

rtp_error_t rtcp_impl::recv_packet_handler_common(void *arg, int rce_flags, uint8_t *ptr, size_t size,
                                                  frame::rtp_frame **out)
{
    (void)rce_flags;
    (void)ptr;
    (void)size;

    rtcp_impl *self = static_cast<rtcp_impl *>(arg);
    if (!self || !out || !*out)
        return RTP_INVALID_VALUE;

    frame::rtp_frame *frame = *out;
    if (self->is_participant(frame->header.ssrc))
        return self->count_known_source(frame);

    if (self->init_new_participant(frame) != RTP_OK) {
        LOG_ERROR_LIMITED("Failed to initiate new participant");
        return RTP_GENERIC_ERROR;
    }
    self->update_session_statistics(frame);
    return RTP_PKT_NOT_HANDLED;
}

// Everything after the fixed RTP header counts as payload octets (RFC 3550 section 6.4.1).
rtp_error_t rtcp_impl::send_packet_handler_vec(void *arg, buf_vec &buffers)
{
    rtcp_impl *self = static_cast<rtcp_impl *>(arg);
    if (!self)
        return RTP_INVALID_VALUE;

    // Starts below zero by the size of the fixed header, so the sum is the payload count. Buffers
    // of 12 and 1200 bytes give 1200; a total shorter than the header stays negative and is
    // rejected.
    int64_t size = -static_cast<int64_t>(RTP_HDR_SIZE);
    for (const auto &buffer : buffers)
        size += static_cast<int64_t>(buffer.first);
    if (size < 0)
        return RTP_INVALID_VALUE;
    return self->update_sender_stats(static_cast<size_t>(size));
}

rtp_error_t rtcp_impl::update_sender_stats(size_t pkt_size)
{
    std::lock_guard<std::mutex> lock(sender_mutex_);
    if (our_role_ == RTCP_ROLE::RECEIVER)
        our_role_ = RTCP_ROLE::SENDER;
    our_stats.sent_pkts++;
    our_stats.sent_bytes += pkt_size;
    our_stats.sent_rtp_packet = true;
    return RTP_OK;
}

void rtcp_impl::sender_update_stats(const frame::rtp_frame *frame)
{
    if (!frame)
        return;
    std::lock_guard<std::mutex> lock(sender_mutex_);
    our_stats.sent_pkts++;
    our_stats.sent_bytes += frame->payload_len;
    our_stats.sent_rtp_packet = true;
}

rtp_error_t rtcp_impl::reset_rtcp_state(uint32_t ssrc)
{
    std::lock_guard<std::mutex> lock(participants_mutex_);
    // An SSRC that a participant already uses is refused, and our counts are left untouched.
    if (participants_.find(ssrc) != participants_.end())
        return RTP_SSRC_COLLISION;
    // Taken second, with participants_mutex_ already held. Code that needs both must keep this
    // order to avoid a deadlock.
    std::lock_guard<std::mutex> sender_lock(sender_mutex_);
    zero_stats(&our_stats);
    return RTP_OK;
}

std::vector<uint32_t> rtcp_impl::get_participants() const
{
    std::vector<uint32_t> ssrcs;
    // The list is a snapshot in ascending SSRC order; sources may come and go once the lock is
    // released.
    std::lock_guard<std::mutex> lock(participants_mutex_);
    for (const auto &participant : participants_)
        ssrcs.push_back(participant.first);
    return ssrcs;
}

rtp_error_t rtcp_impl::remove_timeout_ssrc(uint32_t ssrc)
{
    LOG_INFO("Destroying timed out source, ssrc: %lu", static_cast<unsigned long>(ssrc));

    std::unique_ptr<rtcp_participant> participant;
    {
        std::lock_guard<std::mutex> lock(participants_mutex_);
        auto it = participants_.find(ssrc);
        if (it != participants_.end()) {
            participant = std::move(it->second);
            participants_.erase(it);
            keep_departed(ssrc, *participant, true);
        }
        if (members_ > 0)
            members_--;
    }
    return RTP_OK;
}

// participants_mutex_ held. The figures of a source that left stay readable until the stream goes:
// the final loss and round trip matter most once the peer has hung up.
void rtcp_impl::keep_departed(uint32_t ssrc, const rtcp_participant &participant, bool timed_out)
{
    forget_departed(ssrc);
    if (departed_.size() >= MAX_DEPARTED_SOURCES)
        departed_.pop_front();
    source_stats last = rtcp_stats::source_figures(ssrc, participant.stats);
    last.left = true;
    last.timed_out = timed_out;
    last.left_ntp = clock::ntp::now();
    departed_.push_back(last);
}

// participants_mutex_ held.
void rtcp_impl::forget_departed(uint32_t ssrc)
{
    auto it =
        std::find_if(departed_.begin(), departed_.end(), [ssrc](const source_stats &s) { return s.ssrc == ssrc; });
    if (it != departed_.end())
        departed_.erase(it);
}

// The participants, with their stored packets, are freed after the lock is released.
void rtcp_impl::cleanup_participants()
{
    LOG_DEBUG("Removing all RTCP participants");

    std::map<uint32_t, std::unique_ptr<rtcp_participant>> table;
    std::vector<std::unique_ptr<rtcp_participant>> initial;
    {
        std::lock_guard<std::mutex> lock(participants_mutex_);
        table.swap(participants_);
        initial.swap(initial_participants_);
    }
}

void rtcp_impl::zero_stats(sender_statistics *stats)
{
    stats->sent_pkts = 0;
    stats->sent_bytes = 0;
    stats->sent_rtp_packet = false;
}

void rtcp_impl::zero_stats(receiver_statistics *stats)
{
    *stats = receiver_statistics();
}

} // namespace quorix

namespace quorix {

// Both tables are copied under their locks, so the record is one instant of each.
stream_stats rtcp_impl::get_stats() const
{
    stream_stats out;
    out.ssrc = ssrc_->load();
    {
        std::lock_guard<std::mutex> lock(sender_mutex_);
        out.packets_sent = our_stats.sent_pkts;
        out.octets_sent = our_stats.sent_bytes;
    }
    out.rtcp_reports_sent = rtcp_reports_sent_;
    out.recovery.nacks_sent = nacks_sent_;
    out.recovery.nacks_received = nacks_received_;
    out.recovery.plis_sent = plis_sent_;
    out.recovery.plis_received = plis_received_;
    out.recovery.firs_sent = firs_sent_;
    out.recovery.firs_received = firs_received_;
    out.recovery.feedback_rejected = feedback_rejected_;

    std::lock_guard<std::mutex> lock(participants_mutex_);
    out.sources.reserve(participants_.size() + departed_.size());
    for (const auto &participant : participants_)
        out.sources.push_back(rtcp_stats::source_figures(participant.first, participant.second->stats));
    out.sources.insert(out.sources.end(), departed_.begin(), departed_.end());
    std::sort(out.sources.begin(), out.sources.end(),
              [](const source_stats &a, const source_stats &b) { return a.ssrc < b.ssrc; });
    return out;
}

} // namespace quorix
