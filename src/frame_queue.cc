// SPDX-License-Identifier: BSD-2-Clause
#include "frame_queue.hh"
#include "fec/fec_send_path.hh"
#include "srtp/tag_size.hh"

#include "debug.hh"
#include "rtp.hh"

#include <quorix/clock.hh>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <thread>

namespace quorix {

namespace {

size_t media_header_size(rtp_format_t fmt)
{
    switch (fmt) {
    case RTP_FORMAT_H264:
        return 4;
    case RTP_FORMAT_H265:
    case RTP_FORMAT_H266:
    case RTP_FORMAT_ATLAS:
        return 5;
    default:
        return 0;
    }
}

pacing_clock default_clock()
{
    return pacing_clock{[] { return std::chrono::steady_clock::now(); },
                        [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
}

} // namespace

uint8_t *payload_store::take(size_t len)
{
    while (block_ < blocks_.size() && blocks_[block_].size - used_ < len) {
        ++block_;
        used_ = 0;
    }
    if (block_ == blocks_.size()) {
        size_t size = std::max(BLOCK_SIZE, len);
        std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]);
        if (!bytes)
            return nullptr;
        blocks_.push_back({std::move(bytes), size});
    }
    uint8_t *p = blocks_[block_].bytes.get() + used_;
    used_ += len;
    return p;
}

void payload_store::rewind()
{
    block_ = 0;
    used_ = 0;
}

frame_queue::frame_queue(std::shared_ptr<datagram_sender> sender, std::shared_ptr<rtp> rtp, int rce_flags)
    : active_(nullptr), max_mcount_(MAX_QUEUED_MSGS), rtp_(std::move(rtp)), sender_(std::move(sender)),
      rce_flags_(rce_flags), fps_(false), frame_interval_(0), next_frame_time_(), frame_start_(), force_sync_(false),
      clock_(default_clock())
{
}

frame_queue::~frame_queue()
{
    if (active_)
        deinit_transaction();
}

rtp_error_t frame_queue::init_transaction(bool use_old_rtp_ts, const frame_times &times)
{
    if (active_)
        deinit_transaction();

    if (!header_store_)
        header_store_ = std::make_unique<rtp_header_bytes[]>(max_mcount_);
    if ((rce_flags_ & RCE_SRTP_AUTHENTICATE_RTP) && !tag_store_)
        tag_store_ = std::make_unique<uint8_t[]>(max_mcount_ * srtp_tag_size(rce_flags_));

    active_ = new transaction();
    active_->packets.swap(spare_packet_list_);
    active_->rtp_headers = header_store_.get();
    active_->media_headers = media_header_size(rtp_->get_payload()) ? media_header_store_.data() : nullptr;
    media_header_store_.fill(0);
    if (rce_flags_ & RCE_SRTP_AUTHENTICATE_RTP)
        active_->rtp_auth_tags = tag_store_.get();

    rtp_->fill_header(active_->rtp_common.data(), use_old_rtp_ts, times);
    prepare_extension_store();
    if (!use_old_rtp_ts)
        frame_first_pending_ = true;
    active_->sampling_ntp = times.has_ntp ? times.ntp : 0;
    active_->ext_app = times.ext;
    active_->ext_app_count = times.ext_count;
    // Further units of a frame share its timestamp and its place in the frame-rate rhythm.
    if (!use_old_rtp_ts)
        frame_paced_ = false;
    active_->buffers.clear();
    return RTP_OK;
}

rtp_error_t frame_queue::init_transaction(uint8_t *data, bool use_old_rtp_ts, const frame_times &times)
{
    if (!data)
        return RTP_INVALID_VALUE;

    if (init_transaction(use_old_rtp_ts, times) != RTP_OK) {
        LOG_ERROR("Failed to initialize transaction");
        return RTP_GENERIC_ERROR;
    }
    active_->data_raw = data;
    return RTP_OK;
}

rtp_error_t frame_queue::init_transaction(std::unique_ptr<uint8_t[]> data, bool use_old_rtp_ts,
                                          const frame_times &times)
{
    if (!data)
        return RTP_INVALID_VALUE;

    if (init_transaction(use_old_rtp_ts, times) != RTP_OK) {
        LOG_ERROR("Failed to initialize transaction");
        return RTP_GENERIC_ERROR;
    }
    active_->data_smart = std::move(data);
    return RTP_OK;
}

rtp_error_t frame_queue::deinit_transaction()
{
    if (!active_) {
        LOG_WARN("Trying to deinit transaction, no active transaction!");
        return RTP_INVALID_VALUE;
    }
    // Header and tag tables, the payload copies and the packets' buffer lists belong to the queue and
    // are reused, so that a frame like those before it allocates nothing; owned data goes here.
    for (auto &packet : active_->packets) {
        packet.clear();
        spare_packets_.push_back(std::move(packet));
    }
    active_->packets.clear();
    spare_packet_list_.swap(active_->packets);
    delete active_;
    active_ = nullptr;
    payload_store_.rewind();
    return RTP_OK;
}

void frame_queue::update_rtp_header()
{
    if (!active_ || active_->rtphdr_ptr >= static_cast<size_t>(max_mcount_))
        return;
    rtp_header_bytes &hdr = active_->rtp_headers[active_->rtphdr_ptr];
    hdr = active_->rtp_common;
    rtp_->update_sequence(hdr.data());
}

buf_vec *frame_queue::get_buffer_vector()
{
    if (!active_) {
        LOG_ERROR("No active transaction");
        return nullptr;
    }
    return &active_->buffers;
}

void *frame_queue::get_media_headers()
{
    return active_ ? active_->media_headers : nullptr;
}

uint8_t *frame_queue::get_active_dataptr()
{
    if (!active_)
        return nullptr;
    if (active_->data_smart)
        return active_->data_smart.get();
    return active_->data_raw;
}

rtp_error_t frame_queue::refuse_oversized_frame()
{
    if (!active_->refused) {
        // A frame too large for the limit is the caller's to split; no amount of memory would help.
        LOG_ERROR("Frame needs more than %zd packets, the most one frame may have (about %zu bytes at this MTU), "
                  "dropping it",
                  max_mcount_, static_cast<size_t>(max_mcount_) * rtp_->get_payload_size());
    }
    active_->refused = true;
    return RTP_INVALID_VALUE;
}

// An empty buffer list for the next packet, one of an earlier frame where there is one.
buf_vec frame_queue::take_packet(size_t buffers)
{
    buf_vec packet;
    if (!spare_packets_.empty()) {
        packet = std::move(spare_packets_.back());
        spare_packets_.pop_back();
    }
    packet.reserve(buffers + 1); // room for an authentication tag
    return packet;
}

void frame_queue::prepare_extension_store()
{
    const size_t stride = rtp_->has_extensions() ? sizeof(rtp_header_bytes) + rtp_->max_extension_block() : 0;
    if (stride == ext_stride_)
        return;
    ext_store_ = stride ? std::make_unique<uint8_t[]>(stride * max_mcount_) : nullptr;
    ext_slots_ = stride ? std::make_unique<ext_slot[]>(max_mcount_) : nullptr;
    ext_stride_ = stride;
}

// Puts the packet's extension block after a copy of its fixed header, X bit set; a packet that
// carries no element keeps the plain header.
rtp_error_t frame_queue::add_extension_block(size_t index, buf_vec::value_type &header)
{
    ext_slot &slot = ext_slots_[index];
    slot.block = nullptr;
    uint8_t *out = ext_store_.get() + index * ext_stride_;
    hdrext::ext_packet_values values;
    values.first_in_frame = frame_first_pending_;
    values.sampling_ntp = active_->sampling_ntp;
    values.app = active_->ext_app;
    values.app_count = active_->ext_app_count;
    size_t written = 0;
    rtp_error_t ret = hdrext::ext_writer(rtp_->extensions())
                          .write(values, out + header.first, ext_stride_ - header.first, &written, &slot.offsets);
    if (ret != RTP_OK) {
        active_->refused = true;
        return ret;
    }
    frame_first_pending_ = false;
    if (written == 0)
        return RTP_OK;
    std::memcpy(out, header.second, header.first);
    out[0] |= 0x10;
    slot.block = out + header.first;
    header = {header.first + written, out};
    return RTP_OK;
}

// The transport-wide number and send time are the packet's own as it leaves, so they are written last.
void frame_queue::stamp_extensions(size_t index)
{
    // The pacer stamps at the real send time instead.
    if (!ext_stride_ || !ext_slots_[index].block || (rce_flags_ & RCE_CONGESTION_CONTROL))
        return;
    const ext_slot &slot = ext_slots_[index];
    if (!slot.offsets.transport_seq && !slot.offsets.abs_send_time)
        return;
    size_t size = 0;
    for (const auto &buf : active_->packets[index])
        size += buf.first;
    const uint16_t seq =
        slot.offsets.transport_seq ? rtp_->next_transport_seq(ext_store_.get() + index * ext_stride_, size) : 0;
    hdrext::stamp(slot.block, slot.offsets, seq, slot.offsets.abs_send_time ? clock::ntp::now() : 0);
}

// Writes the next packet's RTP header into the open transaction's header table.
rtp_error_t frame_queue::take_rtp_header(buf_vec::value_type &header)
{
    if (!active_) {
        LOG_ERROR("No active transaction");
        return RTP_INVALID_VALUE;
    }
    if (active_->refused || active_->rtphdr_ptr >= static_cast<size_t>(max_mcount_))
        return refuse_oversized_frame();

    update_rtp_header();
    const size_t index = active_->rtphdr_ptr++;
    rtp_header_bytes &hdr = active_->rtp_headers[index];
    header = {hdr.size(), hdr.data()};
    return ext_stride_ ? add_extension_block(index, header) : RTP_OK;
}

rtp_error_t frame_queue::enqueue_message(uint8_t *message, size_t len, bool set_m_bit)
{
    if (!message || len == 0) {
        LOG_ERROR("Tried to enqueue invalid message");
        return RTP_INVALID_VALUE;
    }
    buf_vec::value_type header;
    rtp_error_t ret = take_rtp_header(header);
    if (ret != RTP_OK)
        return ret;
    if (set_m_bit)
        header.second[1] |= 0x80;

    buf_vec packet = take_packet(3);
    packet.push_back(header);
    // Bytes the queue owns may be encrypted where they are; the caller's may not.
    if (encrypts_payload() && !active_->data_smart) {
        const buf_vec::value_type part(len, message);
        ret = add_payload_copy(packet, &part, 1);
        if (ret != RTP_OK)
            return ret;
    } else {
        packet.emplace_back(len, message);
    }
    return enqueue_finalize(packet);
}

rtp_error_t frame_queue::enqueue_message(uint8_t *message, size_t len)
{
    return enqueue_message(message, len, false);
}

rtp_error_t frame_queue::enqueue_message(buf_vec &buffers)
{
    if (buffers.empty()) {
        LOG_ERROR("Tried to enqueue an empty buffer");
        return RTP_INVALID_VALUE;
    }
    buf_vec::value_type header;
    rtp_error_t ret = take_rtp_header(header);
    if (ret != RTP_OK)
        return ret;

    buf_vec packet = take_packet(buffers.size() + 2);
    packet.push_back(header);

    // Payload headers are shared by the packets of a frame and the data may be the caller's, so
    // SRTP gets its own copy of any list: one contiguous payload.
    if (encrypts_payload()) {
        ret = add_payload_copy(packet, buffers.data(), buffers.size());
        if (ret != RTP_OK)
            return ret;
    } else {
        packet.insert(packet.end(), buffers.begin(), buffers.end());
    }
    return enqueue_finalize(packet);
}

// SRTP encrypts the payload buffers in place on their way out (the null cipher leaves them alone).
bool frame_queue::encrypts_payload() const
{
    return (rce_flags_ & RCE_SRTP) && !(rce_flags_ & RCE_SRTP_NULL_CIPHER);
}

rtp_error_t frame_queue::add_payload_copy(buf_vec &packet, const buf_vec::value_type *parts, size_t count)
{
    size_t total = 0;
    for (size_t i = 0; i < count; ++i)
        total += parts[i].first;
    uint8_t *copy = payload_store_.take(total);
    if (!copy) {
        LOG_ERROR("No memory for the SRTP copy of a payload");
        return RTP_MEMORY_ERROR;
    }
    size_t off = 0;
    for (size_t i = 0; i < count; ++i) {
        if (parts[i].first)
            std::memcpy(copy + off, parts[i].second, parts[i].first);
        off += parts[i].first;
    }
    packet.emplace_back(total, copy);
    return RTP_OK;
}

rtp_error_t frame_queue::enqueue_finalize(buf_vec &packet)
{
    if (rce_flags_ & RCE_SRTP_AUTHENTICATE_RTP) {
        const size_t tag = srtp_tag_size(rce_flags_);
        packet.emplace_back(tag, active_->rtp_auth_tags + active_->rtpauth_ptr * tag);
        ++active_->rtpauth_ptr;
    }
    active_->packets.push_back(std::move(packet));
    rtp_->inc_sequence();
    rtp_->inc_sent_pkts();
    return RTP_OK;
}

std::chrono::nanoseconds frame_queue::fragment_gap(size_t packet_count) const
{
    if (packet_count == 0)
        return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds((8 * frame_interval_.count()) / (10 * static_cast<int64_t>(packet_count)));
}

rtp_error_t frame_queue::flush_queue(sockaddr_in &addr, sockaddr_in6 &addr6, uint32_t ssrc)
{
    return flush_with_marker(addr, addr6, ssrc, active_ && active_->packets.size() > 1, true);
}

rtp_error_t frame_queue::flush_queue(sockaddr_in &addr, sockaddr_in6 &addr6, uint32_t ssrc, bool end_of_frame)
{
    return flush_with_marker(addr, addr6, ssrc, end_of_frame, end_of_frame);
}

/*
 * Frame-rate pacing: a frame leaves at its push or at the earliest time the rhythm allows,
 * whichever is later, and sets the next earliest time one interval on. A late frame re-anchors
 * the rhythm instead of letting the frames after it catch up in a burst.
 */
void frame_queue::pace_frame()
{
    auto now = clock_.now();
    if (!force_sync_ && now < next_frame_time_) {
        clock_.sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(next_frame_time_ - now));
        now = clock_.now();
    }
    force_sync_ = false;
    frame_start_ = now;
    next_frame_time_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(frame_interval_);
}

rtp_error_t frame_queue::send_paced_fragments(sockaddr_in &addr, sockaddr_in6 &addr6, uint32_t ssrc)
{
    auto gap = fragment_gap(active_->packets.size());
    for (size_t i = 0; i < active_->packets.size(); ++i) {
        auto target = frame_start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(gap * i);
        auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(target - clock_.now());
        if (remaining.count() > 0)
            clock_.sleep_for(remaining);
        stamp_extensions(i);
        if (sender_->sendto(ssrc, addr, addr6, active_->packets[i], 0) != RTP_OK) {
            LOG_ERROR_LIMITED("Failed to send packet: %li", static_cast<long>(errno));
            deinit_transaction();
            return RTP_SEND_ERROR;
        }
    }
    deinit_transaction();
    return RTP_OK;
}

rtp_error_t frame_queue::flush_with_marker(sockaddr_in &addr, sockaddr_in6 &addr6, uint32_t ssrc, bool marker,
                                           bool frame_end)
{
    if (!active_ || active_->packets.empty()) {
        LOG_ERROR("Cannot send an empty packet!");
        if (active_)
            deinit_transaction();
        return RTP_INVALID_VALUE;
    }

    if (active_->refused) {
        // Part of a frame is worse than none: the receiver could not tell it is incomplete.
        LOG_ERROR("Frame was refused, nothing of it is sent");
        deinit_transaction();
        return RTP_INVALID_VALUE;
    }

    // The last packet's leading buffer is its header, with or without an extension block.
    if (marker)
        active_->packets.back()[0].second[1] |= 0x80;

    // Pacing needs an interval; the first frame after set_fps only sets the rhythm, so its
    // packets are not spread either.
    const bool paced = (rce_flags_ & RCE_FRAME_RATE) && fps_;
    const bool spread = (rce_flags_ & RCE_PACE_FRAGMENT_SENDING) && fps_ && !force_sync_;
    if (paced && !frame_paced_)
        pace_frame();
    else
        frame_start_ = clock_.now();
    frame_paced_ = true;
    if (spread)
        return send_paced_fragments(addr, addr6, ssrc);

    // A stream that spreads its fragments keeps them apart even on the frames it sends at once.
    for (size_t i = 0; ext_stride_ && i < active_->packets.size(); ++i)
        stamp_extensions(i);
    // FEC over the packets as they leave, before SRTP; the stream refuses it with spread fragments.
    fec_send_path *fec = rtp_->fec_path();
    if (fec && fec->active())
        fec->protect(active_->packets, frame_end, spare_packets_, *rtp_);
    const send_coalescing coalescing =
        (rce_flags_ & RCE_PACE_FRAGMENT_SENDING) ? send_coalescing::none : send_coalescing::allowed;
    if (sender_->sendto(ssrc, addr, addr6, active_->packets, 0, nullptr, coalescing) != RTP_OK) {
        LOG_ERROR_LIMITED("Failed to flush the message queue: %li", static_cast<long>(errno));
        deinit_transaction();
        return RTP_SEND_ERROR;
    }
    if (fec && fec->active())
        fec->after_send();
    deinit_transaction();
    return RTP_OK;
}

void frame_queue::set_fps(ssize_t numerator, ssize_t denominator)
{
    fps_ = numerator > 0 && denominator > 0;
    if (fps_) {
        // denominator/numerator seconds exactly, so 30000/1001 paces at 29.97 fps and rates
        // below one frame per second work too.
        __int128 ns = static_cast<__int128>(denominator) * 1000000000 / numerator;
        if (ns > std::numeric_limits<int64_t>::max())
            ns = std::numeric_limits<int64_t>::max();
        frame_interval_ = std::chrono::nanoseconds(static_cast<int64_t>(ns));
    }
    force_sync_ = true;
}

} // namespace quorix
