// SPDX-License-Identifier: BSD-2-Clause
#include "formats/h26x.hh"

#include "debug.hh"
#include "frame_queue.hh"
#include "rtp.hh"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

namespace quorix {
namespace formats {

h26x::h26x(std::shared_ptr<datagram_sender> sender, const std::shared_ptr<rtp> &rtp, int rce_flags,
           const h26x_layout &layout)
    : media(std::move(sender), rtp, rce_flags), layout_(layout), rtp_ctx_(rtp),
      last_garbage_collection_(std::chrono::steady_clock::now()), discard_until_key_frame_(true)
{
}

h26x::~h26x()
{
    for (auto *f : queued_)
        (void)frame::dealloc_frame(f);
    queued_.clear();
}

/*
 * Start-code scan: the first 00 00 01 whose first zero lies at or after `offset`, as a byte-by-byte
 * look would find it. The C library's memchr (vectorised) finds the 01 bytes, which compressed
 * video has few of; only at those are the two bytes before compared.
 */
ssize_t h26x::find_h26x_start_code(uint8_t *data, size_t len, size_t offset, uint8_t &start_len)
{
    if (!data || len < offset || len == 0) {
        LOG_WARN("Invalid parameter found for start code lookup");
        return -1;
    }

    for (size_t e = offset + 2; e < len; ++e) {
        const void *one = std::memchr(data + e, 0x01, len - e);
        if (!one)
            return -1;
        e = static_cast<size_t>(static_cast<const uint8_t *>(one) - data);
        if (data[e - 1] == 0x00 && data[e - 2] == 0x00) {
            start_len = (e >= offset + 3 && data[e - 3] == 0x00) ? 4 : 3;
            return static_cast<ssize_t>(e + 1);
        }
    }
    return -1;
}

void h26x::scl(uint8_t *data, size_t data_len, size_t packet_size, std::vector<nal_info> &nals, bool &can_be_aggregated)
{
    uint8_t start_len = 0;
    ssize_t offset = find_h26x_start_code(data, data_len, 0, start_len);

    // A payload size below the aggregation header leaves no room to aggregate anything.
    const size_t hdr = get_payload_header_size();
    packet_size = (packet_size > hdr) ? packet_size - hdr : 0;

    while (offset >= 0) {
        nal_info info;
        info.offset = static_cast<size_t>(offset);
        info.prefix_len = start_len;
        nals.push_back(info);
        offset = find_h26x_start_code(data, data_len, static_cast<size_t>(offset), start_len);
    }

    for (size_t i = 0; i < nals.size(); ++i) {
        if (i + 1 < nals.size())
            nals[i].size = nals[i + 1].offset - nals[i].offset - nals[i + 1].prefix_len;
        else
            nals[i].size = data_len - nals[i].offset;
    }

    // Each aggregated unit costs its size plus its 16-bit size field.
    size_t aggregate_size = 0;
    size_t marked = 0;
    for (auto &n : nals) {
        if (packet_size >= n.size + aggregate_size + 2) {
            n.aggregate = true;
            aggregate_size += n.size + 2;
            ++marked;
        }
    }

    can_be_aggregated = marked > 1;
}

// Fills nals_ with the frame's units; returns whether more than one of them fits an aggregation packet.
bool h26x::split_frame(uint8_t *data, size_t data_len, size_t payload_size, int rtp_flags)
{
    nals_.clear();
    if ((rtp_flags & RTP_NO_H26X_SCL) || rtp_ctx_->get_payload() == RTP_FORMAT_ATLAS) {
        nal_info whole;
        whole.size = data_len;
        nals_.push_back(whole);
        return false;
    }
    bool should_aggregate = false;
    scl(data, data_len, payload_size, nals_, should_aggregate);
    return should_aggregate;
}

// The aggregation packet holds the leading run of marked units. A run of fewer than two cannot
// form one, so those units go out on their own instead of being lost. Returns the run's length,
// 0 when no aggregation packet is built.
size_t h26x::mark_aggregated(bool should_aggregate, int rtp_flags)
{
    if (!should_aggregate || (rtp_flags & RTP_H26X_DO_NOT_AGGR))
        return 0;
    size_t run = 0;
    while (run < nals_.size() && nals_[run].aggregate)
        ++run;
    if (run < 2)
        return 0;
    for (size_t i = 0; i < run; ++i)
        nals_[i].was_aggregated = true;
    return run;
}

/*
 * A pushed frame is one access unit: its last packet, and no other, carries the marker bit
 * (RFC 6184 5.1, RFC 7798 4.1, RFC 9328), so that a receiver can hand the picture on at once.
 */
rtp_error_t h26x::push_media_frame(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *data, size_t data_len,
                                   int rtp_flags, uint32_t ssrc, const frame_times &times)
{
    if (!data || data_len == 0)
        return RTP_INVALID_VALUE;

    rtp_error_t ret = fqueue_->init_transaction(data, false, times);
    if (ret != RTP_OK) {
        LOG_ERROR("Invalid frame queue or failed to initialize transaction!");
        return ret;
    }

    const size_t payload_size = rtp_ctx_->get_payload_size();
    const bool should_aggregate = split_frame(data, data_len, payload_size, rtp_flags);
    if (nals_.empty()) {
        LOG_ERROR("Did not find any NAL units in frame. Cannot send.");
        (void)fqueue_->deinit_transaction();
        return RTP_INVALID_VALUE;
    }

    const size_t run = mark_aggregated(should_aggregate, rtp_flags);
    size_t last_alone = nals_.size();
    for (size_t i = 0; i < nals_.size(); ++i) {
        if (!nals_[i].was_aggregated)
            last_alone = i;
    }

    // A unit that failed to leave fails the frame, but the units after it are still sent.
    rtp_error_t result = RTP_OK;
    if (run)
        result = send_aggregation(addr, addr6, data, run, ssrc, last_alone == nals_.size());

    for (size_t i = 0; i < nals_.size(); ++i) {
        if (nals_[i].was_aggregated)
            continue;
        bool built = true;
        ret = send_unit(addr, addr6, data, nals_[i], payload_size, ssrc, times, i == last_alone, built);
        if (!built)
            return ret; // units already flushed stay sent
        if (result == RTP_OK)
            result = ret;
    }
    return result;
}

rtp_error_t h26x::send_aggregation(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *data, size_t run, uint32_t ssrc,
                                   bool end_of_frame)
{
    for (size_t i = 0; i < run; ++i) {
        rtp_error_t ret = add_aggregate_packet(data + nals_[i].offset, nals_[i].size);
        if (ret != RTP_OK) {
            clear_aggregation_info();
            (void)fqueue_->deinit_transaction();
            return ret;
        }
    }
    (void)finalize_aggregation_pkt();
    rtp_error_t ret = fqueue_->flush_queue(addr, addr6, ssrc, end_of_frame);
    clear_aggregation_info();
    return ret;
}

// One unit in a transaction of its own (same timestamp): one packet, or its FUs. `built` turns
// false when the packets could not be made, and then nothing of the unit is sent.
rtp_error_t h26x::send_unit(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *data, const nal_info &unit,
                            size_t payload_size, uint32_t ssrc, const frame_times &times, bool end_of_frame,
                            bool &built)
{
    rtp_error_t ret = fqueue_->init_transaction(data + unit.offset, true, times);
    if (ret != RTP_OK) {
        LOG_ERROR("Invalid frame queue or failed to initialize transaction!");
        built = false;
        return ret;
    }

    if (payload_size < unit.size)
        ret = fu_division(data + unit.offset, unit.size, payload_size);
    else
        ret = single_nal_unit(data + unit.offset, unit.size);
    if (ret != RTP_OK) {
        clear_aggregation_info();
        (void)fqueue_->deinit_transaction();
        built = false;
        return ret;
    }
    return fqueue_->flush_queue(addr, addr6, ssrc, end_of_frame);
}

rtp_error_t h26x::single_nal_unit(uint8_t *data, size_t data_len)
{
    rtp_error_t ret = fqueue_->enqueue_message(data, data_len);
    if (ret != RTP_OK)
        LOG_ERROR("Failed to enqueue single h26x NAL Unit packet!");
    return ret;
}

void h26x::initialize_fu_headers(uint8_t nal_type, uint8_t *fu_headers)
{
    fu_headers[0] = static_cast<uint8_t>(nal_type | 0x80);
    fu_headers[1] = nal_type;
    fu_headers[2] = static_cast<uint8_t>(nal_type | 0x40);
}

/*
 * The transaction's media header area while a unit is fragmented:
 *   [0, payload header size)   the codec's payload header (the FU indicator for H.264)
 *   then three FU header bytes: the start, middle and end variants
 */
rtp_error_t h26x::fu_division(uint8_t *data, size_t data_len, size_t payload_size)
{
    auto *h = static_cast<uint8_t *>(fqueue_->get_media_headers());
    if (!h)
        return RTP_INVALID_VALUE;
    uint8_t *fu_headers = h + get_payload_header_size();
    write_fu_payload_header(data, h);

    initialize_fu_headers(get_nal_type(data), fu_headers);

    buf_vec *buffers = fqueue_->get_buffer_vector();
    buffers->clear();
    buffers->emplace_back(get_payload_header_size(), h);
    buffers->emplace_back(get_fu_header_size(), &fu_headers[0]);
    buffers->emplace_back(payload_size, nullptr);

    return divide_frame_to_fus(data, data_len, payload_size, *buffers, fu_headers);
}

/*
 * buffers: [0] payload header (or FU indicator), [1] FU header, [2] the piece of the unit.
 * The unit's own NAL header is not carried; the receiver rebuilds it from the two headers.
 */
rtp_error_t h26x::divide_frame_to_fus(uint8_t *data, size_t &data_left, size_t payload_size, buf_vec &buffers,
                                      uint8_t *fu_headers)
{
    if (payload_size >= data_left) {
        LOG_ERROR("Cannot use FU division for packets smaller than payload size");
        return RTP_GENERIC_ERROR;
    }

    const size_t headers = static_cast<size_t>(get_payload_header_size()) + get_fu_header_size();
    if (payload_size <= headers) {
        // Without room for unit data every fragment would be empty and the loop would not end.
        LOG_ERROR("Payload size %zu leaves no room for fragment data", payload_size);
        return RTP_INVALID_VALUE;
    }
    const size_t fu_payload_size = payload_size - headers;

    size_t data_pos = get_nal_header_size();
    data_left -= get_nal_header_size();

    while (data_left > fu_payload_size) {
        buffers.at(2).first = fu_payload_size;
        buffers.at(2).second = data + data_pos;

        rtp_error_t ret = fqueue_->enqueue_message(buffers);
        if (ret != RTP_OK) {
            LOG_ERROR("Queueing the FU packet failed!");
            return ret;
        }

        data_pos += fu_payload_size;
        data_left -= fu_payload_size;
        buffers.at(1).second = &fu_headers[1];
    }

    buffers.at(1).second = &fu_headers[2];
    buffers.at(2).first = data_left;
    buffers.at(2).second = data + data_pos;

    rtp_error_t ret = fqueue_->enqueue_message(buffers);
    if (ret != RTP_OK)
        LOG_ERROR("Failed to send the last fragment of an H26x frame!");
    return ret;
}

/*
 * H.264: (p[0] & 0xE0) | (p[1] & 0x1F); H.265 and V3C: (p[0] & 0x81) | ((p[2] & 0x3F) << 1), p[1];
 * H.266: p[0], (p[1] & 0x07) | (p[2] << 3), where p[payload header size] is the FU header.
 */
void h26x::get_nal_header_from_fu_headers(size_t fptr, uint8_t *frame_payload, uint8_t *complete_payload)
{
    const uint8_t field = static_cast<uint8_t>(layout_.type_mask << layout_.type_shift);
    const uint8_t type = frame_payload[layout_.payload_header_size] & layout_.type_mask;
    std::memcpy(complete_payload + fptr, frame_payload, layout_.nal_header_size);
    uint8_t &b = complete_payload[fptr + layout_.type_byte];
    b = static_cast<uint8_t>((b & ~field) | (type << layout_.type_shift));
}

rtp_error_t h26x::add_aggregate_packet(uint8_t *data, size_t data_len)
{
    aggr_pkt_info_.nalus.emplace_back(data_len, data);
    return RTP_OK;
}

void h26x::clear_aggregation_info()
{
    aggr_pkt_info_.clear();
}

/*
 * Aggregation packet: the codec's header, then for each unit its size (16 bits, big-endian) and
 * the unit with its own NAL header (RFC 6184 5.7.1, RFC 7798 4.4.2).
 */
rtp_error_t h26x::finalize_aggregation_pkt()
{
    auto &info = aggr_pkt_info_;
    if (info.nalus.size() <= 1)
        return RTP_INVALID_VALUE;
    const size_t header_len = write_aggregation_header(info.nalus, info.header);
    if (header_len == 0)
        return RTP_NOT_SUPPORTED;
    const aggregation_limits limits = get_aggregation_limits();

    info.aggr_pkt.emplace_back(header_len, info.header);
    for (auto &n : info.nalus) {
        if (n.first >= limits.max_unit_size) {
            LOG_ERROR("%s", limits.too_large);
            continue;
        }
        uint8_t *data = n.second;
        const size_t len = n.first;
        auto *field = reinterpret_cast<uint8_t *>(&n.first);
        field[0] = static_cast<uint8_t>(len >> 8);
        field[1] = static_cast<uint8_t>(len & 0xFF);
        info.aggr_pkt.emplace_back(2, field);
        info.aggr_pkt.emplace_back(len, data);
    }

    rtp_error_t ret = fqueue_->enqueue_message(info.aggr_pkt);
    if (ret != RTP_OK)
        LOG_ERROR("%s", limits.enqueue_failed);
    return ret;
}

size_t h26x::write_aggregation_header(const buf_vec &units, uint8_t *header) const
{
    (void)units;
    (void)header;
    return 0;
}

aggregation_limits h26x::get_aggregation_limits() const
{
    return {65535, "NALU too large", "Failed to enqueue buffers of an aggregation packet!"};
}

FRAG_TYPE h26x::fu_kind(uint8_t fu_header)
{
    const bool start = (fu_header & 0x80) != 0;
    const bool end = (fu_header & 0x40) != 0;
    if (start && end)
        return FT_INVALID;
    if (start)
        return FT_START;
    if (end)
        return FT_END;
    return FT_MIDDLE;
}

} // namespace formats
} // namespace quorix
