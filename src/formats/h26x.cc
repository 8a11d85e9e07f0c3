#include "formats/h26x.hh"

#include "debug.hh"
#include "frame_queue.hh"
#include "rtp.hh"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

namespace quorix {
namespace formats {

namespace {

// Windows are read as little-endian words: byte 0 of a window is the byte at the lowest address.
template <typename word> inline word load_le(const uint8_t *p)
{
    word v;
    std::memcpy(&v, p, sizeof(v));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    if constexpr (sizeof(word) == 8)
        v = __builtin_bswap64(v);
    else
        v = __builtin_bswap32(v);
#endif
    return v;
}

inline bool has_zero_byte(uint32_t w)
{
    return ((w - 0x01010101u) & ~w & 0x80808080u) != 0;
}

inline bool has_zero_byte(uint64_t w)
{
    return ((w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull) != 0;
}

// The fragment steps are helpers of the receive handler and log under its name.
constexpr const char *kHandler = "packet_handler";

inline uint8_t byte_of(uint32_t w, int i)
{
    return static_cast<uint8_t>(w >> (8 * i));
}

// Classifies one window c0..c3: 4 for 00 00 00 01; 5 for 00 00 01 at c0..c2; 4 with
// `additional_byte` for XX 00 00 01 (XX non-zero); 0 otherwise.
uint8_t determine_start_prefix_precense(uint32_t value, bool &additional_byte)
{
    const uint8_t c0 = byte_of(value, 0), c1 = byte_of(value, 1), c2 = byte_of(value, 2), c3 = byte_of(value, 3);

    if (c0 == 0 && c1 == 0 && c2 == 0 && c3 == 1)
        return 4;
    if (c0 == 0 && c1 == 0 && c2 == 1)
        return 5;
    if (c0 != 0 && c1 == 0 && c2 == 0 && c3 == 1) {
        additional_byte = true;
        return 4;
    }
    return 0;
}

// The windows end before the last (len - pos) < 4 bytes, so a short unit at the very end of a
// frame would stay glued to the one before it: look at those bytes one by one. Every start code
// whose 01 byte lies before `pos` has been tested by the windows already.
ssize_t scan_tail(const uint8_t *data, size_t len, size_t offset, size_t pos, uint8_t &start_len)
{
    for (size_t e = std::max(pos, offset + 2); e < len; ++e) {
        if (data[e] == 0x01 && data[e - 1] == 0x00 && data[e - 2] == 0x00) {
            start_len = (e >= offset + 3 && data[e - 3] == 0x00) ? 4 : 3;
            return static_cast<ssize_t>(e + 1);
        }
    }
    return -1;
}

} // namespace

h26x::h26x(std::shared_ptr<socket> socket, std::shared_ptr<rtp> rtp, int rce_flags, const h26x_layout &layout)
    : media(socket, rtp, rce_flags), layout_(layout), rtp_ctx_(rtp), last_garbage_collection_(clock::hrc::now()),
      discard_until_key_frame_(true)
{
}

h26x::~h26x()
{
    for (auto *f : queued_)
        (void)frame::dealloc_frame(f);
    queued_.clear();

    for (auto &kv : fragments_) {
        if (kv.second)
            (void)frame::dealloc_frame(kv.second);
    }
    fragments_.clear();
}

/*
 * Start-code scan. Four-byte windows at offset + k * range, eight-byte skips while no zero byte
 * is in sight; the bytes after the last whole window are looked at one by one.
 */
ssize_t h26x::find_h26x_start_code(uint8_t *data, size_t len, size_t offset, uint8_t &start_len)
{
    if (!data || len < offset || len == 0) {
        LOG_WARN("Invalid parameter found for start code lookup");
        return -1;
    }

    const uint8_t r = get_start_code_range();
    size_t pos = offset;
    uint32_t prev_value32 = 0xFFFFFFFFu;
    uint32_t cur_value32 = 0xFFFFFFFFu;
    bool prev_had_zero = false;
    bool cur_has_zero = false;

    while (pos + 4 <= len) {
        if (!prev_had_zero) {
            while (!cur_has_zero && pos + 8 <= len) {
                if (!has_zero_byte(load_le<uint64_t>(data + pos)))
                    pos += 8;
                else
                    cur_has_zero = true;
            }
        }
        if (pos + 4 > len)
            break; // a skip ended within three bytes of the end

        cur_value32 = load_le<uint32_t>(data + pos);
        cur_has_zero = has_zero_byte(cur_value32);

        if (prev_had_zero || cur_has_zero) {
            const uint8_t c0 = byte_of(cur_value32, 0), c1 = byte_of(cur_value32, 1), c2 = byte_of(cur_value32, 2);
            const uint8_t p1 = byte_of(prev_value32, 1), p2 = byte_of(prev_value32, 2), p3 = byte_of(prev_value32, 3);

            if (prev_had_zero && c0 == 1 && p2 == 0 && p3 == 0) {
                start_len = (p1 == 0) ? 4 : 3;
                return static_cast<ssize_t>(pos + 1);
            }

            bool additional_byte = false;
            const uint8_t kind = determine_start_prefix_precense(cur_value32, additional_byte);
            if (kind == 4) {
                start_len = additional_byte ? 3 : 4;
                return static_cast<ssize_t>(pos + 4);
            }
            if (kind == 5) {
                start_len = (p3 == 0) ? 4 : 3;
                return static_cast<ssize_t>(pos + 3);
            }

            if (p2 == 0 && p3 == 0 && c0 == 0 && c1 == 1) {
                start_len = 4;
                return static_cast<ssize_t>(pos + 2);
            }
            if (p3 == 0 && c0 == 0 && c1 == 0 && c2 == 1) {
                start_len = 4;
                return static_cast<ssize_t>(pos + 3);
            }
            if (p3 == 0 && c0 == 0 && c1 == 1) {
                start_len = 3;
                return static_cast<ssize_t>(pos + 2);
            }
        }

        if (r >= 4) {
            pos += 4;
            prev_value32 = cur_value32;
            prev_had_zero = cur_has_zero;
        } else {
            pos += r;
            prev_value32 = (prev_value32 >> (8 * r)) | (cur_value32 << (8 * (4 - r)));
            prev_had_zero = has_zero_byte(prev_value32);
        }
    }

    return scan_tail(data, len, offset, pos, start_len);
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
                                   int rtp_flags, uint32_t ssrc)
{
    if (!data || data_len == 0)
        return RTP_INVALID_VALUE;

    rtp_error_t ret = fqueue_->init_transaction(data, false);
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
        ret = send_unit(addr, addr6, data, nals_[i], payload_size, ssrc, i == last_alone, built);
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
                            size_t payload_size, uint32_t ssrc, bool end_of_frame, bool &built)
{
    rtp_error_t ret = fqueue_->init_transaction(data + unit.offset, true);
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

/* ------------------------------------------------------------------------------------------- */
/* Reception                                                                                   */
/* ------------------------------------------------------------------------------------------- */

// The start code put in front of received units is its last get_start_code_len() bytes.
static const uint8_t start_code[4] = {0x00, 0x00, 0x00, 0x01};

frame::rtp_frame *h26x::allocate_rtp_frame_with_startcode(bool add_start_code, frame::rtp_header &header,
                                                          size_t payload_size_without_startcode, size_t &fptr)
{
    const size_t sc = add_start_code ? get_start_code_len() : 0;
    frame::rtp_frame *f = frame::alloc_rtp_frame(payload_size_without_startcode + sc);
    if (!f)
        return nullptr;

    f->header = header;
    if (add_start_code) {
        std::memcpy(f->payload, start_code + sizeof(start_code) - sc, sc);
        fptr += sc;
    }
    return f;
}

void h26x::prepend_start_code(int rce_flags, frame::rtp_frame **out)
{
    if (rtp_ctx_->get_payload() == RTP_FORMAT_ATLAS || (rce_flags & RCE_NO_H26X_PREPEND_SC))
        return;

    const size_t sc = get_start_code_len();
    frame::rtp_frame *f = *out;
    uint8_t *pl = new (std::nothrow) uint8_t[f->payload_len + sc];
    if (!pl)
        return;
    std::memcpy(pl, start_code + sizeof(start_code) - sc, sc);
    if (f->payload_len)
        std::memcpy(pl + sc, f->payload, f->payload_len);

    delete[] f->payload;
    f->payload = pl;
    f->payload_len += sc;
}

rtp_error_t h26x::frame_getter(frame::rtp_frame **frame)
{
    if (queued_.empty())
        return RTP_NOT_FOUND;

    *frame = queued_.front();
    queued_.pop_front();
    return RTP_PKT_READY;
}

uint16_t h26x::next_seq_num(uint16_t seq)
{
    return static_cast<uint16_t>(seq + 1);
}

bool h26x::is_duplicate_frame(uint32_t timestamp, uint16_t seq_num)
{
    auto it = received_info_.find(timestamp);
    if (it != received_info_.end() && std::find(it->second.begin(), it->second.end(), seq_num) != it->second.end()) {
        LOG_WARN("duplicate ts and seq num received, discarding frame");
        return true;
    }

    received_info_[timestamp].push_back(seq_num);
    received_frames_.push_back({timestamp, seq_num});

    if (received_frames_.size() > RECEIVED_FRAMES) {
        received_info_.erase(received_frames_.front().ts);
        received_frames_.pop_front();
    }
    return false;
}

rtp_error_t h26x::packet_handler(void *args, int rce_flags, uint8_t *read_ptr, size_t size, frame::rtp_frame **out)
{
    (void)args;
    (void)read_ptr;
    (void)size;

    if (!out || !*out)
        return RTP_INVALID_VALUE;

    frame::rtp_frame *f = *out;
    const uint32_t ts = f->header.timestamp;
    const uint16_t seq = f->header.seq;

    if (is_duplicate_frame(ts, seq)) {
        (void)frame::dealloc_frame(f);
        *out = nullptr;
        return RTP_GENERIC_ERROR;
    }

    const FRAG_TYPE frag_type = get_fragment_type(f);

    if (dropped_ts_.find(ts) != dropped_ts_.end()) {
        LOG_DEBUG("Received an RTP packet belonging to an old, dropped access unit! Timestamp: %u, seq: %u", ts, seq);
        (void)frame::dealloc_frame(f);
        *out = nullptr;
        return RTP_GENERIC_ERROR;
    }

    switch (frag_type) {
    case FT_AGGR:
        return handle_aggregation_packet(out, get_payload_header_size(), rce_flags);
    case FT_STAP_B:
        return handle_aggregation_packet(out, static_cast<uint8_t>(get_payload_header_size() + 2), rce_flags);
    case FT_NOT_FRAG:
        prepend_start_code(rce_flags, out);
        return RTP_PKT_READY;
    case FT_INVALID:
        LOG_WARN("invalid frame received!");
        (void)frame::dealloc_frame(f);
        *out = nullptr;
        return RTP_GENERIC_ERROR;
    default:
        break;
    }

    return handle_fragment(out, rce_flags, frag_type);
}

void h26x::initialize_new_access_unit(uint32_t ts)
{
    access_unit_info &au = access_units_[ts];
    au.sframe_time = clock::hrc::now();
    au.total_size = 0;
    au.received_packet_seqs.clear();
    au.incomplete_packet_seqs.clear();
    au.fragments_info.clear();
}

rtp_error_t h26x::handle_fragment(frame::rtp_frame **out, int rce_flags, FRAG_TYPE frag_type)
{
    frame::rtp_frame *f = *out;
    const uint32_t fragment_ts = f->header.timestamp;
    const uint16_t fragment_seq = f->header.seq;
    const NAL_TYPE nal_type = get_nal_type(f);

    auto au_it = access_units_.find(fragment_ts);
    if (au_it == access_units_.end()) {
        initialize_new_access_unit(fragment_ts);
        au_it = access_units_.find(fragment_ts);
    } else if (au_it->second.received_packet_seqs.count(fragment_seq)) {
        quorix_debug(QUORIX_LEVEL_DEBUG, kHandler, "Detected duplicate fragment, dropping! Fragment ts: %lu, Seq: %u",
                     static_cast<unsigned long>(fragment_ts), fragment_seq);
        (void)frame::dealloc_frame(f);
        *out = nullptr;
        return RTP_GENERIC_ERROR;
    }

    access_unit_info &au = au_it->second;
    const uint8_t sizeof_fu_headers = static_cast<uint8_t>(get_payload_header_size() + get_fu_header_size());

    au.received_packet_seqs.insert(fragment_seq);
    au.incomplete_packet_seqs.insert(fragment_seq);
    au.fragments_info[fragment_seq] = frag_info{};
    au.total_size += f->payload_len - sizeof_fu_headers;

    auto held = fragments_.find(fragment_seq);
    if (held != fragments_.end() && held->second) {
        const uint32_t other_ts = held->second->header.timestamp;
        quorix_debug(QUORIX_LEVEL_WARNING, kHandler,
                     "Found an existing fragment with same sequence number %u! Fragment ts: %lu, current ts: %lu",
                     fragment_seq, static_cast<unsigned long>(other_ts), static_cast<unsigned long>(fragment_ts));
        free_fragment(fragment_seq);
        // The other access unit has lost this fragment: forget it there too, or its join would take
        // this access unit's fragment as its own and its drop would release it.
        auto other = access_units_.find(other_ts);
        if (other != access_units_.end())
            other->second.incomplete_packet_seqs.erase(fragment_seq);
    }

    fragments_[fragment_seq] = f;
    if (frag_type == FT_START)
        au.fragments_info[fragment_seq].start = true;
    else if (frag_type == FT_END)
        au.fragments_info[fragment_seq].end = true;

    rtp_error_t ret = scan_access_unit(out, rce_flags, fragment_ts, nal_type, sizeof_fu_headers);
    if (ret == RTP_GENERIC_ERROR)
        return ret; // the access unit was dropped for a missing reference

    garbage_collect_lost_frames(rtp_ctx_->get_pkt_max_delay());
    return ret;
}

/*
 * Walks the fragments not yet joined in RTP order. The set is ordered numerically, so when it
 * straddles the 65535 -> 0 wrap the numbers "before" the smallest one (those at the top of the
 * range) are visited first; an access unit spans far less than half the sequence space.
 */
rtp_error_t h26x::scan_access_unit(frame::rtp_frame **out, int rce_flags, uint32_t fragment_ts, NAL_TYPE nal_type,
                                   uint8_t sizeof_fu_headers)
{
    access_unit_info &au = access_units_.at(fragment_ts);
    std::vector<uint16_t> order(au.incomplete_packet_seqs.begin(), au.incomplete_packet_seqs.end());

    const uint16_t lowest = order.front();
    auto wrapped = std::find_if(order.begin(), order.end(), [lowest](uint16_t s) { return seq_diff(s, lowest) < 0; });
    std::rotate(order.begin(), wrapped, order.end());

    // The packet just received gives the joined unit its RTP header; once a join has consumed
    // it, later joins of the same call take the header of their own start fragment.
    frame::rtp_frame *received = *out;
    const uint16_t received_seq = received->header.seq;
    std::vector<frame::rtp_frame *> done;

    std::map<uint16_t, nal> reconstructed_fragments;
    bool continuous = false;
    uint16_t next = 0;
    uint16_t start = order.front();

    for (uint16_t c : order) {
        const frag_info info = au.fragments_info[c];

        if (info.start) {
            start = c;
            reconstructed_fragments[c] = nal{};
        }

        // A gap breaks the unit being collected until its missing fragments arrive: joining across
        // it would fail and give up fragments that are merely late.
        auto entry = reconstructed_fragments.find(start);
        continuous = entry != reconstructed_fragments.end() && (info.start || (continuous && c == next));
        if (continuous)
            entry->second.seqs.insert(c);

        next = next_seq_num(c);

        if (!info.end || !continuous || entry == reconstructed_fragments.end())
            continue;

        size_t nal_size = 0;
        for (uint16_t s : entry->second.seqs) {
            auto fit = fragments_.find(s);
            if (fit != fragments_.end() && fit->second)
                nal_size += fit->second->payload_len - sizeof_fu_headers;
            au.fragments_info[s].reconstructed = true;
        }

        if ((rce_flags & RCE_H26X_DEPENDENCY_ENFORCEMENT) && discard_until_key_frame_) {
            if (nal_type == NT_INTER) {
                const uint16_t lo = *au.received_packet_seqs.begin();
                const uint16_t hi = *au.received_packet_seqs.rbegin();
                quorix_debug(QUORIX_LEVEL_WARNING, kHandler,
                             "Dropping h26x access unit because of missing reference. Timestamp: %lu. Seq: %u - %u",
                             static_cast<unsigned long>(fragment_ts), lo, hi);
                for (auto *f : done)
                    (void)frame::dealloc_frame(f);
                (void)drop_access_unit(fragment_ts);
                *out = nullptr;
                return RTP_GENERIC_ERROR;
            }
            if (nal_type == NT_INTRA) {
                quorix_debug(QUORIX_LEVEL_INFO, kHandler, "Found a key frame at ts %lu",
                             static_cast<unsigned long>(fragment_ts));
                discard_until_key_frame_ = false;
            }
        }

        auto rit = fragments_.find(received_seq);
        const bool received_held = rit != fragments_.end() && rit->second == received;
        frame::rtp_frame *joined = received_held ? received : nullptr;
        if (reconstruction(&joined, nal_size, rce_flags, start, c, sizeof_fu_headers) == RTP_PKT_READY)
            done.push_back(joined);

        entry->second.complete = true;
    }

    // A fragment collected into a failed join but never consumed by it stays in the incomplete
    // set, so dropping the access unit still releases it.
    for (auto &kv : reconstructed_fragments) {
        if (!kv.second.complete)
            continue;
        for (uint16_t s : kv.second.seqs) {
            auto fit = fragments_.find(s);
            if (fit == fragments_.end() || !fit->second || fit->second->header.timestamp != fragment_ts)
                au.incomplete_packet_seqs.erase(s);
        }
    }

    *out = nullptr;
    if (done.empty())
        return RTP_OK;
    if (done.size() == 1) {
        *out = done.front();
        return RTP_PKT_READY;
    }
    for (auto *f : done)
        queued_.push_back(f);
    return RTP_MULTIPLE_PKTS_READY;
}

/*
 * Joins the fragments s_seq..e_seq (mod 65536) into one frame: optional start code, the NAL
 * header rebuilt from the start fragment's payload and FU headers, then every fragment's data.
 * On entry *out is the frame whose RTP header the joined unit carries (null: the start
 * fragment's); on success it is the joined frame.
 */
rtp_error_t h26x::reconstruction(frame::rtp_frame **out, size_t nal_size, int rce_flags, uint16_t s_seq, uint16_t e_seq,
                                 uint8_t sizeof_fu_headers)
{
    auto first = fragments_.find(s_seq);
    if (first == fragments_.end() || !first->second) {
        LOG_ERROR("Missing fragment in reconstruction. Seq range: %u - %u. Missing seq %u", s_seq, e_seq, s_seq);
        return RTP_GENERIC_ERROR;
    }

    const bool start_code = !(rce_flags & RCE_NO_H26X_PREPEND_SC) && rtp_ctx_->get_payload() != RTP_FORMAT_ATLAS;

    frame::rtp_frame *header_src = *out ? *out : first->second;
    size_t fptr = 0;
    frame::rtp_frame *complete = allocate_rtp_frame_with_startcode(
        start_code, header_src->header, static_cast<size_t>(get_nal_header_size()) + nal_size, fptr);
    if (!complete)
        return RTP_MEMORY_ERROR;

    get_nal_header_from_fu_headers(fptr, first->second->payload, complete->payload);
    fptr += get_nal_header_size();

    const uint16_t stop = next_seq_num(e_seq);
    for (uint16_t i = s_seq; i != stop; i = next_seq_num(i)) {
        auto it = fragments_.find(i);
        const bool held = it != fragments_.end() && it->second;
        if (!held || it->second->payload_len - sizeof_fu_headers > complete->payload_len - fptr) {
            LOG_ERROR("Missing fragment in reconstruction. Seq range: %u - %u. Missing seq %u", s_seq, e_seq, i);
            (void)frame::dealloc_frame(complete);
            return RTP_GENERIC_ERROR;
        }

        const size_t piece = it->second->payload_len - sizeof_fu_headers;
        if (piece)
            std::memcpy(complete->payload + fptr, it->second->payload + sizeof_fu_headers, piece);
        fptr += piece;
        free_fragment(i);
    }

    *out = complete;
    return RTP_PKT_READY;
}

void h26x::free_fragment(uint16_t sequence_number)
{
    auto it = fragments_.find(sequence_number);
    if (it == fragments_.end() || !it->second) {
        LOG_ERROR("Tried to free an already freed fragment with seq: %u", sequence_number);
        return;
    }
    (void)frame::dealloc_frame(it->second);
    fragments_.erase(it);
}

size_t h26x::drop_access_unit(uint32_t ts)
{
    auto it = access_units_.find(ts);
    if (it == access_units_.end()) {
        LOG_ERROR("Tried to drop a non-existing frame");
        return 0;
    }

    // An access unit whose fragments were all joined lost nothing that later pictures refer to, so
    // the collector removing it must not hold back the inter units that follow.
    const bool lost_fragments = !it->second.incomplete_packet_seqs.empty();

    size_t bytes = 0;
    for (uint16_t s : it->second.incomplete_packet_seqs) {
        auto f = fragments_.find(s);
        if (f != fragments_.end() && f->second) {
            bytes += f->second->payload_len + DROPPED_FRAGMENT_OVERHEAD;
            free_fragment(s);
        }
    }

    dropped_ts_[ts] = it->second.sframe_time;
    dropped_in_order_.insert(ts);
    if (dropped_ts_.size() > DROPPED_TS_MEMORY) {
        const uint32_t oldest = *dropped_in_order_.begin();
        dropped_ts_.erase(oldest);
        dropped_in_order_.erase(dropped_in_order_.begin());
    }

    access_units_.erase(it);
    if (lost_fragments)
        discard_until_key_frame_ = true;
    return bytes;
}

void h26x::garbage_collect_lost_frames(size_t timout)
{
    if (clock::hrc::diff_now(last_garbage_collection_) < static_cast<uint64_t>(GARBAGE_COLLECTION_INTERVAL_MS))
        return;

    std::vector<uint32_t> expired;
    for (auto &kv : access_units_) {
        if (clock::hrc::diff_now(kv.second.sframe_time) > timout)
            expired.push_back(kv.first);
    }

    size_t total = 0;
    for (uint32_t ts : expired)
        total += drop_access_unit(ts);

    if (total)
        LOG_DEBUG("Garbage collection cleaned %d bytes!", static_cast<int>(total));

    last_garbage_collection_ = clock::hrc::now();
}

/*
 * Aggregation packet: [payload header][size][unit][size][unit]..., sizes big-endian 16 bits.
 * Every size field and the unit it announces must lie inside the payload before anything is
 * queued, so a lying size drops the whole packet.
 */
rtp_error_t h26x::handle_aggregation_packet(frame::rtp_frame **out, uint8_t payload_header_size, int rce_flags)
{
    frame::rtp_frame *f = *out;
    std::vector<std::pair<size_t, size_t>> units; // (offset, size)

    size_t pos = payload_header_size;
    while (pos < f->payload_len) {
        if (f->payload_len - pos < 2) {
            LOG_ERROR("The received aggregation packet claims to be larger than packet!");
            (void)frame::dealloc_frame(f);
            *out = nullptr;
            return RTP_GENERIC_ERROR;
        }
        const size_t unit = (static_cast<size_t>(f->payload[pos]) << 8) | f->payload[pos + 1];
        if (unit > f->payload_len - pos - 2) {
            LOG_ERROR("The received aggregation packet claims to be larger than packet!");
            (void)frame::dealloc_frame(f);
            *out = nullptr;
            return RTP_GENERIC_ERROR;
        }
        units.emplace_back(pos + 2, unit);
        pos += unit + 2;
    }

    const bool add_start_code = !(rce_flags & RCE_NO_H26X_PREPEND_SC);
    for (auto &u : units) {
        size_t fptr = 0;
        frame::rtp_frame *nf = allocate_rtp_frame_with_startcode(add_start_code, f->header, u.second, fptr);
        if (!nf)
            continue;
        if (u.second)
            std::memcpy(nf->payload + fptr, f->payload + u.first, u.second);
        queued_.push_back(nf);
    }

    (void)frame::dealloc_frame(f);
    *out = nullptr;
    return RTP_MULTIPLE_PKTS_READY;
}

} // namespace formats
} // namespace quorix
