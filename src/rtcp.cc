// RTCP instance: construction, configuration, start and stop, and the participant table with the
// reception statistics of RTP packets (RFC 3550 sections 6.2-6.4, appendix A).

#include "rtcp.hh"

#include "debug.hh"
#include "global.hh"
#include "rtcp_reader.hh"
#include "rtp.hh"
#include "socket.hh"
#include "socketfactory.hh"

#include <quorix/clock.hh>

#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>

namespace quorix {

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

rtcp_app_packet::rtcp_app_packet(rtcp_app_packet &&other) noexcept
    : name(other.name), subtype(other.subtype), payload_len(other.payload_len), payload(std::move(other.payload))
{
    other.name = nullptr;
    other.payload_len = 0;
}

rtcp_app_packet &rtcp_app_packet::operator=(rtcp_app_packet &&other) noexcept
{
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

rtcp::rtcp(std::shared_ptr<rtp> rtp, std::shared_ptr<std::atomic<uint32_t>> ssrc,
           std::shared_ptr<std::atomic<uint32_t>> remote_ssrc, std::string cname, std::shared_ptr<socketfactory> sfp,
           int rce_flags)
    : rtcp(std::move(rtp), std::move(ssrc), std::move(remote_ssrc), std::move(cname), std::move(sfp), nullptr,
           rce_flags)
{
}

rtcp::rtcp(std::shared_ptr<rtp> rtp, std::shared_ptr<std::atomic<uint32_t>> ssrc,
           std::shared_ptr<std::atomic<uint32_t>> remote_ssrc, std::string cname, std::shared_ptr<socketfactory> sfp,
           std::shared_ptr<srtcp> srtcp, int rce_flags)
    : srtcp_(std::move(srtcp)), rce_flags_(rce_flags), rtp_ptr_(std::move(rtp)), ssrc_(std::move(ssrc)),
      remote_ssrc_(std::move(remote_ssrc)), sfp_(std::move(sfp)), local_port_(0), dst_port_(0), ipv6_(false),
      socket_address_(), socket_address_ipv6_(), rtcp_bandwidth_(0), reduced_minimum_(0),
      interval_ms_(DEFAULT_RTCP_INTERVAL_MS), avg_rtcp_size_(64), rtcp_pkt_sent_count_(0), mtu_size_(MAX_IPV4_PAYLOAD),
      active_(false), members_(1), our_role_(RECEIVER), clock_rate_(0), cname_(), hooked_app_(false),
      sender_hook_(nullptr), receiver_hook_(nullptr), sdes_hook_(nullptr), app_hook_(nullptr)
{
    if (!ssrc_)
        ssrc_ = std::make_shared<std::atomic<uint32_t>>(0);
    if (!remote_ssrc_)
        remote_ssrc_ = std::make_shared<std::atomic<uint32_t>>(0);
    if (rtp_ptr_)
        clock_rate_ = rtp_ptr_->get_clock_rate();
    zero_stats(&our_stats);

    if (cname.length() < 256) {
        std::memcpy(cname_, cname.data(), cname.length() < sizeof(cname_) ? cname.length() : sizeof(cname_));
        cnameItem_.type = 1;
        cnameItem_.length = static_cast<uint8_t>(cname.length());
        cnameItem_.data = reinterpret_cast<uint8_t *>(cname_);
        ourItems_.push_back(cnameItem_);
    } else {
        LOG_ERROR("Our CName is too long");
    }
}

rtcp::~rtcp()
{
    if (active_)
        stop();
    cleanup_participants();
}

rtp_error_t rtcp::set_network_addresses(std::string local_addr, std::string remote_addr, uint16_t local_port,
                                        uint16_t dst_port, bool ipv6)
{
    local_addr_ = std::move(local_addr);
    remote_addr_ = std::move(remote_addr);
    local_port_ = local_port;
    dst_port_ = dst_port;
    ipv6_ = ipv6;
    return RTP_OK;
}

void rtcp::set_socket(std::shared_ptr<socket> socket)
{
    rtcp_socket_ = std::move(socket);
}

std::shared_ptr<socket> rtcp::get_socket() const
{
    return rtcp_socket_;
}

// RFC 3550 section 6.2: RTCP gets 5 % of the session bandwidth; the reduced minimum interval of
// section 6.2 is 360 / session bandwidth in kbit/s seconds.
void rtcp::set_session_bandwidth(uint32_t kbps)
{
    if (kbps == 0) {
        LOG_WARN("Bandwidth must be a positive number");
        return;
    }
    rtcp_bandwidth_ = kbps * 0.05;
    uint32_t interval = 360000 / kbps;
    reduced_minimum_ = interval;
    if (interval > DEFAULT_RTCP_INTERVAL_MS)
        interval = DEFAULT_RTCP_INTERVAL_MS;
    interval_ms_ = interval;
}

void rtcp::set_payload_size(size_t mtu_size)
{
    mtu_size_ = mtu_size;
}

void rtcp::set_ts_info(uint64_t clock_start, uint32_t clock_rate, uint32_t rtp_ts_start)
{
    (void)clock_start;
    (void)rtp_ts_start;
    clock_rate_ = clock_rate;
}

uint32_t rtcp::get_rtcp_interval_ms() const
{
    return interval_ms_;
}

rtp_error_t rtcp::start()
{
    active_ = true;

    // Without a configured session bandwidth the interval would divide by zero: use the format's.
    if (rtcp_bandwidth_ <= 0) {
        rtp_format_t fmt = rtp_ptr_ ? rtp_ptr_->get_payload() : RTP_FORMAT_GENERIC;
        set_session_bandwidth(rtcp_stats::get_default_bandwidth_kbps(fmt));
    }

    if (!(rce_flags_ & RCE_RTCP_MUX)) {
        if (sfp_)
            rtcp_reader_ = sfp_->get_rtcp_reader(local_port_);

        if (!rtcp_socket_) {
            LOG_ERROR("No RTCP socket set, cannot start RTCP");
            active_ = false;
            return RTP_GENERIC_ERROR;
        }

        timeval tv = {3, 0};
        rtp_error_t ret = rtcp_socket_->setsockopt(SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        if (ret != RTP_OK)
            return ret;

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

    if (ipv6_)
        socket_address_ipv6_ = socket::create_ip6_sockaddr(remote_addr_, dst_port_);
    else
        socket_address_ = socket::create_sockaddr(AF_INET, remote_addr_, dst_port_);

    report_generator_.reset(new std::thread(&rtcp::rtcp_runner, this));

    if (rtcp_reader_)
        rtcp_reader_->start();

    return RTP_OK;
}

rtp_error_t rtcp::stop()
{
    LOG_DEBUG("Stopping RTCP");

    send_bye_packet({ssrc_->load()});
    rtp_error_t ret = generate_report();
    if (ret != RTP_OK)
        LOG_DEBUG("Failed to send RTCP report with BYE packet!");

    if (!active_) {
        cleanup_participants();
        return RTP_OK;
    }

    {
        std::lock_guard<std::mutex> lock(runner_mutex_);
        active_ = false;
    }
    runner_cv_.notify_all();

    if (report_generator_ && report_generator_->joinable()) {
        LOG_DEBUG("Waiting for RTCP loop to exit");
        report_generator_->join();
    }

    if (!(rce_flags_ & RCE_RTCP_MUX) && rtcp_reader_) {
        if (rtcp_reader_->clear_rtcp_from_reader(remote_ssrc_) == 1 && sfp_)
            sfp_->clear_port(local_port_, rtcp_socket_);
        rtcp_reader_.reset();
    }

    return ret;
}

// ---- participants ----

rtp_error_t rtcp::add_initial_participant(uint32_t clock_rate)
{
    std::unique_ptr<rtcp_participant> participant(new rtcp_participant());
    zero_stats(&participant->stats);
    participant->role = RECEIVER;
    participant->stats.clock_rate = clock_rate;

    {
        std::lock_guard<std::mutex> lock(participants_mutex_);
        initial_participants_.push_back(std::move(participant));
    }
    members_++;
    return RTP_OK;
}

rtp_error_t rtcp::add_participant(uint32_t ssrc)
{
    std::lock_guard<std::mutex> lock(participants_mutex_);

    if (participants_.size() >= MAX_SUPPORTED_PARTICIPANTS) {
        LOG_ERROR("Maximum number of RTCP participants reached.");
        return RTP_GENERIC_ERROR;
    }

    std::unique_ptr<rtcp_participant> participant;
    if (initial_participants_.empty()) {
        participant.reset(new rtcp_participant());
        zero_stats(&participant->stats);
    } else {
        participant = std::move(initial_participants_.back());
        initial_participants_.pop_back();
    }
    participant->sr_frame = nullptr;
    participant->rr_frame = nullptr;
    participant->sdes_frame = nullptr;
    participant->app_frame = nullptr;
    participants_[ssrc] = std::move(participant);
    return RTP_OK;
}

bool rtcp::is_participant(uint32_t ssrc) const
{
    std::lock_guard<std::mutex> lock(participants_mutex_);
    return participants_.find(ssrc) != participants_.end();
}

rtp_error_t rtcp::init_new_participant(const frame::rtp_frame *frame)
{
    uint32_t ssrc = frame->header.ssrc;
    rtp_error_t ret;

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
    auto it = participants_.find(ssrc);
    if (it == participants_.end())
        return RTP_NOT_FOUND;
    it->second->probation = MIN_SEQUENTIAL;
    it->second->stats.initial_rtp = frame->header.timestamp;
    it->second->stats.initial_ntp = clock::ntp::now();
    return RTP_OK;
}

// A source first heard through RTCP (an SR, RR, SDES or APP before its media) sits in the table with
// zeroed statistics. Its first RTP packet must start it like a new source: validated against a
// sequence base of 0 it would be dropped as a jump, or counted with thousands of phantom losses, and
// its jitter would be measured from the NTP epoch. initial_ntp is set for every source that sent RTP.
bool rtcp::init_rtp_of_known_participant(const frame::rtp_frame *frame)
{
    std::lock_guard<std::mutex> lock(participants_mutex_);
    auto it = participants_.find(frame->header.ssrc);
    if (it == participants_.end() || it->second->stats.initial_ntp != 0)
        return false;

    rtcp_participant &participant = *it->second;
    rtcp_stats::init_seq(participant.stats, frame->header.seq);
    participant.probation = MIN_SEQUENTIAL;
    participant.stats.initial_rtp = frame->header.timestamp;
    participant.stats.initial_ntp = clock::ntp::now();
    if (participant.stats.clock_rate == 0)
        participant.stats.clock_rate = clock_rate_;
    return true;
}

rtp_error_t rtcp::init_participant_seq(uint32_t ssrc, uint16_t base_seq)
{
    std::lock_guard<std::mutex> lock(participants_mutex_);
    auto it = participants_.find(ssrc);
    if (it == participants_.end())
        return RTP_NOT_FOUND;
    rtcp_stats::init_seq(it->second->stats, base_seq);
    return RTP_OK;
}

// The whole validation runs under one hold of the lock, so no other thread sees the restart half done.
rtp_error_t rtcp::update_participant_seq(uint32_t ssrc, uint16_t seq)
{
    std::lock_guard<std::mutex> lock(participants_mutex_);
    auto it = participants_.find(ssrc);
    if (it == participants_.end()) {
        LOG_ERROR("Did not find participant SSRC when updating seq");
        return RTP_GENERIC_ERROR;
    }
    return rtcp_stats::update_seq(*it->second, seq);
}

void rtcp::update_session_statistics(const frame::rtp_frame *frame)
{
    std::lock_guard<std::mutex> lock(participants_mutex_);
    auto it = participants_.find(frame->header.ssrc);
    if (it == participants_.end())
        return;
    receiver_statistics &stats = it->second->stats;
    rtcp_stats::count_packet(stats, frame->header.timestamp, frame->payload_len,
                             clock::ntp::diff_now(stats.initial_ntp));
}

rtp_error_t rtcp::recv_packet_handler_common(void *arg, int rce_flags, uint8_t *ptr, size_t size,
                                             frame::rtp_frame **out)
{
    (void)rce_flags;
    (void)ptr;
    (void)size;

    rtcp *self = static_cast<rtcp *>(arg);
    if (!self || !out || !*out)
        return RTP_INVALID_VALUE;

    frame::rtp_frame *frame = *out;
    uint32_t ssrc = frame->header.ssrc;
    uint16_t seq = frame->header.seq;

    if (!self->is_participant(ssrc)) {
        if (self->init_new_participant(frame) != RTP_OK) {
            LOG_ERROR("Failed to initiate new participant");
            return RTP_GENERIC_ERROR;
        }
    } else if (!self->init_rtp_of_known_participant(frame)) {
        rtp_error_t ret = self->update_participant_seq(ssrc, seq);
        // A source on probation is not counted yet, but its media still goes on to the payload
        // format: holding it back would cost every new stream its first frame.
        if (ret == RTP_NOT_READY)
            return RTP_PKT_NOT_HANDLED;
        if (ret != RTP_OK) {
            LOG_ERROR("Failed to update participant with seq %u", seq);
            return ret;
        }
    }

    self->update_session_statistics(frame);
    return RTP_PKT_NOT_HANDLED;
}

// Everything after the fixed RTP header counts as payload octets (RFC 3550 section 6.4.1).
rtp_error_t rtcp::send_packet_handler_vec(void *arg, buf_vec &buffers)
{
    rtcp *self = static_cast<rtcp *>(arg);
    if (!self)
        return RTP_INVALID_VALUE;

    int64_t size = -static_cast<int64_t>(RTP_HDR_SIZE);
    for (const auto &buffer : buffers)
        size += static_cast<int64_t>(buffer.first);
    if (size < 0)
        return RTP_INVALID_VALUE;
    return self->update_sender_stats(static_cast<size_t>(size));
}

rtp_error_t rtcp::update_sender_stats(size_t pkt_size)
{
    std::lock_guard<std::mutex> lock(sender_mutex_);
    if (our_role_ == RECEIVER)
        our_role_ = SENDER;
    our_stats.sent_pkts++;
    our_stats.sent_bytes += static_cast<uint32_t>(pkt_size);
    our_stats.sent_rtp_packet = true;
    return RTP_OK;
}

void rtcp::sender_update_stats(const frame::rtp_frame *frame)
{
    if (!frame)
        return;
    std::lock_guard<std::mutex> lock(sender_mutex_);
    our_stats.sent_pkts++;
    our_stats.sent_bytes += static_cast<uint32_t>(frame->payload_len);
    our_stats.sent_rtp_packet = true;
}

rtp_error_t rtcp::reset_rtcp_state(uint32_t ssrc)
{
    std::lock_guard<std::mutex> lock(participants_mutex_);
    if (participants_.find(ssrc) != participants_.end())
        return RTP_SSRC_COLLISION;
    std::lock_guard<std::mutex> sender_lock(sender_mutex_);
    zero_stats(&our_stats);
    return RTP_OK;
}

std::vector<uint32_t> rtcp::get_participants() const
{
    std::vector<uint32_t> ssrcs;
    std::lock_guard<std::mutex> lock(participants_mutex_);
    for (const auto &participant : participants_)
        ssrcs.push_back(participant.first);
    return ssrcs;
}

rtp_error_t rtcp::remove_timeout_ssrc(uint32_t ssrc)
{
    LOG_INFO("Destroying timed out source, ssrc: %lu", static_cast<unsigned long>(ssrc));

    std::unique_ptr<rtcp_participant> participant;
    {
        std::lock_guard<std::mutex> lock(participants_mutex_);
        auto it = participants_.find(ssrc);
        if (it != participants_.end()) {
            participant = std::move(it->second);
            participants_.erase(it);
        }
        if (members_ > 0)
            members_--;
    }
    free_participant(std::move(participant));
    return RTP_OK;
}

void rtcp::free_participant(std::unique_ptr<rtcp_participant> participant)
{
    if (!participant)
        return;

    delete participant->sr_frame;
    delete participant->rr_frame;
    if (participant->sdes_frame) {
        for (auto &chunk : participant->sdes_frame->chunks)
            for (auto &item : chunk.items)
                delete[] item.data;
        delete participant->sdes_frame;
    }
    if (participant->app_frame) {
        delete[] participant->app_frame->payload;
        delete participant->app_frame;
    }
}

void rtcp::cleanup_participants()
{
    LOG_DEBUG("Removing all RTCP participants");

    std::map<uint32_t, std::unique_ptr<rtcp_participant>> table;
    std::vector<std::unique_ptr<rtcp_participant>> initial;
    {
        std::lock_guard<std::mutex> lock(participants_mutex_);
        table.swap(participants_);
        initial.swap(initial_participants_);
    }
    for (auto &participant : table)
        free_participant(std::move(participant.second));
    for (auto &participant : initial)
        free_participant(std::move(participant));
}

void rtcp::zero_stats(sender_statistics *stats)
{
    stats->sent_pkts = 0;
    stats->sent_bytes = 0;
    stats->sent_rtp_packet = false;
}

void rtcp::zero_stats(receiver_statistics *stats)
{
    *stats = receiver_statistics();
}

} // namespace quorix
