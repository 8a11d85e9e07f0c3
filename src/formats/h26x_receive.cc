// SPDX-License-Identifier: BSD-2-Clause
// Reception side of the H.26x driver: duplicate and late packet filtering, aggregation split,
// fragment join, dependency enforcement and garbage collection. Fragments live in the shared
// reassembly window; each FU start is a run boundary before, each FU end one after, so a run
// from a start to an end is a whole NAL unit and is joined the moment its last piece arrives.

#include "formats/h26x.hh"

#include "debug.hh"
#include "packet_record.hh"
#include "recovery/clock_ms.hh"
#include "rtp.hh"

#include <cstring>
#include <new>

namespace quorix {
namespace formats {

namespace {

using steady = std::chrono::steady_clock;

uint64_t elapsed_ms(steady::time_point since)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - since).count());
}

// The coarse monotonic clock costs a fifth of steady::now() and lags it by less than a tick (at most
// 10 ms): enough to rule out, on every packet, a collection that is certainly not due yet; the exact
// clock still decides the others.
constexpr int64_t COARSE_CLOCK_MARGIN_MS = 20;

} // namespace

bool duplicate_history::seen_before(uint32_t ext, uint32_t ts)
{
    if (ext_.empty()) {
        ext_.resize(DUPLICATE_HISTORY_SIZE);
        ts_.resize(DUPLICATE_HISTORY_SIZE);
        // Slot i only ever stores numbers that are i modulo the size; i + 1 is none of them.
        for (uint32_t i = 0; i < DUPLICATE_HISTORY_SIZE; ++i)
            ext_[i] = i + 1;
    }
    const uint32_t i = ext & (DUPLICATE_HISTORY_SIZE - 1);
    if (ext_[i] == ext && ts_[i] == ts)
        return true;
    ext_[i] = ext;
    ts_[i] = ts;
    return false;
}

// The start code put in front of received units is its last get_start_code_len() bytes.
static const uint8_t start_code[4] = {0x00, 0x00, 0x00, 0x01};

frame::rtp_frame *h26x::allocate_rtp_frame_with_startcode(bool add_start_code, const frame::rtp_header &header,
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

rtp_error_t h26x::deliver_single_unit(int rce_flags, frame::rtp_frame **out)
{
    const bool add = rtp_ctx_->get_payload() != RTP_FORMAT_ATLAS && !(rce_flags & RCE_NO_H26X_PREPEND_SC);
    const size_t sc = add ? get_start_code_len() : 0;
    frame::rtp_frame *f = frame_from_packet(**out, sc);
    *out = f;
    if (!f)
        return RTP_MEMORY_ERROR;
    std::memcpy(f->payload, start_code + sizeof(start_code) - sc, sc);
    return RTP_PKT_READY;
}

rtp_error_t h26x::frame_getter(frame::rtp_frame **frame)
{
    if (queued_.empty())
        return RTP_NOT_FOUND;

    *frame = queued_.front();
    queued_.pop_front();
    return RTP_PKT_READY;
}

bool h26x::is_duplicate_frame(uint32_t timestamp, uint16_t seq_num, uint32_t ext)
{
    (void)seq_num;
    if (!history_.seen_before(ext, timestamp))
        return false;
    LOG_WARN_LIMITED("duplicate ts and seq num received, discarding frame");
    return true;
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
    const uint32_t ext = seqs_.extend(seq);

    if (is_duplicate_frame(ts, seq, ext)) {
        *out = nullptr;
        return RTP_GENERIC_ERROR;
    }

    const FRAG_TYPE frag_type = get_fragment_type(f);

    if (dropped_ts_.contains(ts)) {
        LOG_DEBUG_LIMITED("Received an RTP packet belonging to an old, dropped access unit! Timestamp: %u, seq: %u", ts,
                          seq);
        *out = nullptr;
        return RTP_GENERIC_ERROR;
    }

    switch (frag_type) {
    case FT_AGGR:
        return handle_aggregation_packet(out, get_payload_header_size(), rce_flags);
    case FT_STAP_B:
        return handle_aggregation_packet(out, static_cast<uint8_t>(get_payload_header_size() + 2), rce_flags);
    case FT_NOT_FRAG:
        note_key_unit(rce_flags, f->payload, f->payload_len, ts);
        return deliver_single_unit(rce_flags, out);
    case FT_INVALID:
        LOG_WARN_LIMITED("invalid frame received!");
        *out = nullptr;
        return RTP_GENERIC_ERROR;
    default:
        break;
    }

    return handle_fragment(out, rce_flags, frag_type, ext);
}

// A key picture that arrives whole in one packet (alone or aggregated) gives later inter units their
// reference as much as a fragmented one does.
void h26x::note_key_unit(int rce_flags, const uint8_t *header, size_t len, uint32_t ts)
{
    if (!(rce_flags & RCE_H26X_DEPENDENCY_ENFORCEMENT) || !discard_until_key_frame_ || len < get_nal_header_size())
        return;
    if (classify_nal_header(header) != NT_INTRA)
        return;
    LOG_INFO_LIMITED("Found a key frame at ts %lu", static_cast<unsigned long>(ts));
    discard_until_key_frame_ = false;
}

NAL_TYPE h26x::fragment_nal_class(uint8_t *fu_payload)
{
    uint8_t header[2] = {0, 0};
    get_nal_header_from_fu_headers(0, fu_payload, header);
    return classify_nal_header(header);
}

reassembly_unit *h26x::initialize_new_access_unit(uint32_t ts)
{
    reassembly_unit *au = window_.open_unit(ts, steady::now());
    if (au)
        return au;
    // As many access units as the window has slots are open: the oldest goes first.
    const size_t bytes = drop_access_unit(window_.oldest()->ts);
    if (bytes)
        LOG_DEBUG_LIMITED("Garbage collection cleaned %d bytes!", static_cast<int>(bytes));
    return window_.open_unit(ts, steady::now());
}

/*
 * Frees the window slot of `ext` for the fragment `f`. A slot still holding a fragment of another
 * access unit under the same sequence number loses it (that unit misses it now); one holding a
 * fragment a whole window older gives up that fragment's access unit, as the collector would: it
 * has fallen too far behind to complete, and its numbers are being reused. A fragment a window or
 * more behind the slot's is itself given up.
 */
bool h26x::make_room(frame::rtp_frame *f, uint32_t ext, uint32_t fragment_ts)
{
    window_.allocate();
    packet_slot &slot = window_.slot_of(ext);
    const bool seen = (slot.flags & SLOT_SEEN) != 0;
    if (seen && ext_diff(ext, slot.ext) < 0) {
        LOG_DEBUG_LIMITED("Received an RTP packet belonging to an old, dropped access unit! Timestamp: %u, seq: %u",
                          fragment_ts, f->header.seq);
        if (window_.unit(fragment_ts))
            (void)drop_access_unit(fragment_ts);
        else
            remember_dropped(fragment_ts);
        return false;
    }
    if (!slot.data)
        return true;

    const uint32_t other_ts = slot.ts;
    if (slot.ext == ext) {
        LOG_WARN_LIMITED("Found an existing fragment with same sequence number %u! Fragment ts: %lu, current ts: %lu",
                         f->header.seq, static_cast<unsigned long>(other_ts), static_cast<unsigned long>(fragment_ts));
        window_.take(slot);
    } else {
        const size_t bytes = drop_access_unit(other_ts);
        LOG_DEBUG_LIMITED("Garbage collection cleaned %d bytes!", static_cast<int>(bytes));
    }

    // This very access unit may have been the one given up.
    return !dropped_ts_.contains(fragment_ts);
}

rtp_error_t h26x::handle_fragment(frame::rtp_frame **out, int rce_flags, FRAG_TYPE frag_type, uint32_t ext)
{
    frame::rtp_frame *f = *out;
    const uint32_t fragment_ts = f->header.timestamp;

    window_.set_bounds(rtp_ctx_->get_reassembly_window(), rtp_ctx_->get_reassembly_bytes());
    packet_slot *same = window_.find(ext);
    if (same && same->ts == fragment_ts && window_.unit(fragment_ts)) {
        LOG_DEBUG_LIMITED("Detected duplicate fragment, dropping! Fragment ts: %lu, Seq: %u",
                          static_cast<unsigned long>(fragment_ts), f->header.seq);
        *out = nullptr;
        return RTP_GENERIC_ERROR;
    }
    if (!make_room(f, ext, fragment_ts)) {
        *out = nullptr;
        return RTP_GENERIC_ERROR;
    }

    reassembly_unit *au = window_.unit(fragment_ts);
    if (!au)
        au = initialize_new_access_unit(fragment_ts);
    au->first_elements.offer(ext, *f);

    const uint8_t flags = frag_type == FT_START ? SLOT_BOUNDARY_BEFORE : frag_type == FT_END ? SLOT_BOUNDARY_AFTER : 0;
    reassembly_window::run run{};
    // A start fragment begins the unit's block: start code and NAL header, then the data of each
    // fragment in turn; fragments out of order wait in the store.
    uint8_t prefix[UNIT_PREFIX_MAX];
    const size_t prefix_len = frag_type == FT_START ? unit_prefix(rce_flags, f->payload, prefix) : 0;
    const bool held = window_.hold_in_place(*au, ext, *f, fu_headers_size(), prefix, prefix_len, frag_type == FT_START,
                                            flags, &run) ||
                      window_.hold(*au, ext, *f, flags, &run);
    *out = nullptr; // borrowed: the window holds its own copy
    if (!held) {
        if (!au->held)
            (void)drop_access_unit(fragment_ts);
        return RTP_MEMORY_ERROR;
    }

    // The fragment counts against the bound before it completes a unit: one larger than the bound
    // is never held whole, so its access unit goes.
    enforce_byte_bound(fragment_ts);
    if (!window_.held(ext))
        return RTP_OK;
    rtp_error_t ret = scan_access_unit(out, f->header, rce_flags, *au, run);
    if (ret == RTP_GENERIC_ERROR)
        return ret; // the access unit was dropped for a missing reference

    garbage_collect_lost_frames(rtp_ctx_->get_frame_lifetime());
    return ret;
}

/*
 * The run that the new fragment joined is a whole NAL unit when it begins with a start fragment
 * and ends with an end fragment: runs never cross a start, an end, a gap or another timestamp.
 */
rtp_error_t h26x::scan_access_unit(frame::rtp_frame **out, const frame::rtp_header &header, int rce_flags,
                                   reassembly_unit &au, reassembly_window::run run)
{
    packet_slot &first = window_.slot_of(run.first);
    packet_slot &last = window_.slot_of(run.last);
    if (!(first.flags & SLOT_BOUNDARY_BEFORE) || !(last.flags & SLOT_BOUNDARY_AFTER)) {
        *out = nullptr;
        return RTP_OK;
    }

    if (!passes_dependency_check(rce_flags, run_nal_class(first), au.ts)) {
        *out = nullptr;
        return RTP_GENERIC_ERROR;
    }

    if (reconstruction(out, header, rce_flags, run) != RTP_PKT_READY) {
        *out = nullptr;
        return RTP_OK;
    }
    return RTP_PKT_READY;
}

// With enforcement on and no reference yet, an inter unit takes its access unit with it.
bool h26x::passes_dependency_check(int rce_flags, NAL_TYPE nal_type, uint32_t ts)
{
    if (!(rce_flags & RCE_H26X_DEPENDENCY_ENFORCEMENT) || !discard_until_key_frame_)
        return true;
    if (nal_type == NT_INTER) {
        reassembly_unit *au = window_.unit(ts);
        LOG_WARN_LIMITED("Dropping h26x access unit because of missing reference. Timestamp: %lu. Seq: %u - %u",
                         static_cast<unsigned long>(ts), static_cast<uint16_t>(au->lo), static_cast<uint16_t>(au->hi));
        (void)drop_access_unit(ts, true);
        return false;
    }
    if (nal_type == NT_INTRA) {
        LOG_INFO_LIMITED("Found a key frame at ts %lu", static_cast<unsigned long>(ts));
        discard_until_key_frame_ = false;
    }
    return true;
}

size_t h26x::unit_prefix(int rce_flags, uint8_t *fu_payload, uint8_t *prefix)
{
    const bool add = !(rce_flags & RCE_NO_H26X_PREPEND_SC) && rtp_ctx_->get_payload() != RTP_FORMAT_ATLAS;
    const size_t sc = add ? get_start_code_len() : 0;
    std::memcpy(prefix, start_code + sizeof(start_code) - sc, sc);
    get_nal_header_from_fu_headers(sc, fu_payload, prefix);
    return sc + get_nal_header_size();
}

// The first fragment's data lies in place behind the unit's NAL header, or stored behind its FU
// headers.
NAL_TYPE h26x::run_nal_class(const packet_slot &first)
{
    size_t len = 0;
    if (const uint8_t *prefix = window_.assembly_prefix(first, &len))
        return classify_nal_header(prefix + len - get_nal_header_size());
    return fragment_nal_class(first.data);
}

/*
 * Hands out the run as one frame: optional start code, the NAL header rebuilt from the start
 * fragment's payload and FU headers, then every fragment's data, written there as the fragments
 * came unless they came out of order. The frame carries `header`, that of the packet just received.
 */
rtp_error_t h26x::reconstruction(frame::rtp_frame **out, const frame::rtp_header &header, int rce_flags,
                                 reassembly_window::run run)
{
    packet_slot &first = window_.slot_of(run.first);
    reassembly_unit *au = window_.unit_at(first.unit);
    uint8_t prefix[UNIT_PREFIX_MAX];
    size_t prefix_len = 0;
    if (!(first.flags & SLOT_IN_PLACE))
        prefix_len = unit_prefix(rce_flags, first.data, prefix);

    frame::rtp_frame *complete = frame::alloc_rtp_frame();
    if (!complete)
        return RTP_MEMORY_ERROR;
    size_t len = 0;
    complete->payload = window_.join(run, fu_headers_size(), prefix, prefix_len, &len);
    if (!complete->payload) {
        (void)frame::dealloc_frame(complete);
        return RTP_MEMORY_ERROR;
    }
    complete->payload_lender = window_.owner_of(complete->payload);
    complete->payload_len = len;
    complete->header = header;
    if (au)
        au->first_elements.give_to(run.first, *complete);
    *out = complete;
    return RTP_PKT_READY;
}

// The earliest dropped timestamp is forgotten first: the numerically smallest would be a brand-new
// one right after the timestamp wraps.
void h26x::remember_dropped(uint32_t ts)
{
    dropped_ts_.insert(ts);
}

size_t h26x::drop_access_unit(uint32_t ts, bool missing_reference)
{
    reassembly_unit *au = window_.unit(ts);
    if (!au) {
        LOG_ERROR_LIMITED("Tried to drop a non-existing frame");
        return 0;
    }

    // An access unit whose fragments were all joined lost nothing that later pictures refer to, so
    // the collector removing it must not hold back the inter units that follow.
    const bool lost_fragments = au->held != 0;

    size_t packets = 0;
    size_t bytes = window_.close_unit(*au, &packets);
    bytes += packets * DROPPED_FRAGMENT_OVERHEAD;

    remember_dropped(ts);
    if (lost_fragments)
        discard_until_key_frame_ = true;
    // A complete unit is only lost to the application when it had no reference.
    if ((lost_fragments || missing_reference) && given_up_)
        given_up_(given_up_arg_, ts);
    return bytes;
}

// Access units are kept in order of their first fragment, so the expired ones are at the front.
void h26x::garbage_collect_lost_frames(size_t timout)
{
    if (coarse_steady_ms() - last_garbage_collection_coarse_ms_ <
        GARBAGE_COLLECTION_INTERVAL_MS - COARSE_CLOCK_MARGIN_MS)
        return;
    if (elapsed_ms(last_garbage_collection_) < static_cast<uint64_t>(GARBAGE_COLLECTION_INTERVAL_MS))
        return;

    size_t total = 0;
    for (reassembly_unit *au = window_.oldest(); au && elapsed_ms(au->first_seen) > timout; au = window_.oldest())
        total += drop_access_unit(au->ts);

    if (total)
        LOG_DEBUG_LIMITED("Garbage collection cleaned %d bytes!", static_cast<int>(total));

    last_garbage_collection_ = steady::now();
    last_garbage_collection_coarse_ms_ = coarse_steady_ms();
}

// Held bytes beyond the bound give up the oldest access units, as the collector would.
void h26x::enforce_byte_bound(uint32_t keep_ts)
{
    (void)keep_ts;
    size_t total = 0;
    while (window_.over_byte_bound() && window_.oldest())
        total += drop_access_unit(window_.oldest()->ts);
    if (total)
        LOG_DEBUG_LIMITED("Garbage collection cleaned %d bytes!", static_cast<int>(total));
}

/*
 * Aggregation packet: [payload header][size][unit][size][unit]..., sizes big-endian 16 bits
 * (H.264 STAP-A/B RFC 6184 5.7.1, H.265 AP RFC 7798 4.4.2, H.266 AP RFC 9328 4.3.2). Every size
 * field and the unit it announces must lie inside the payload before anything is queued, so a
 * lying size drops the whole packet.
 */
rtp_error_t h26x::handle_aggregation_packet(frame::rtp_frame **out, uint8_t payload_header_size, int rce_flags)
{
    frame::rtp_frame *f = *out;
    const size_t len = f->payload_len;

    for (size_t pos = payload_header_size; pos < len;) {
        const size_t unit = len - pos < 2 ? len : (static_cast<size_t>(f->payload[pos]) << 8) | f->payload[pos + 1];
        if (len - pos < 2 || unit > len - pos - 2) {
            LOG_ERROR_LIMITED("The received aggregation packet claims to be larger than packet!");
            *out = nullptr;
            return RTP_GENERIC_ERROR;
        }
        pos += unit + 2;
    }

    const bool add_start_code = !(rce_flags & RCE_NO_H26X_PREPEND_SC);
    for (size_t pos = payload_header_size; pos < len;) {
        const size_t unit = (static_cast<size_t>(f->payload[pos]) << 8) | f->payload[pos + 1];
        const uint8_t *data = f->payload + pos + 2;
        pos += unit + 2;
        note_key_unit(rce_flags, data, unit, f->header.timestamp);

        size_t fptr = 0;
        frame::rtp_frame *nf = allocate_rtp_frame_with_startcode(add_start_code, f->header, unit, fptr);
        if (!nf)
            continue;
        if (unit)
            std::memcpy(nf->payload + fptr, data, unit);
        queued_.push_back(nf);
    }

    *out = nullptr;
    return RTP_MULTIPLE_PKTS_READY;
}

} // namespace formats
} // namespace quorix
