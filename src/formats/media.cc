// SPDX-License-Identifier: BSD-2-Clause
#include "formats/media.hh"

#include "debug.hh"
#include "packet_record.hh"
#include "recovery/clock_ms.hh"

#include <cstring>
#include <iterator>
#include <new>
#include <vector>

namespace quorix {
namespace formats {

media::media(std::shared_ptr<datagram_sender> sender, std::shared_ptr<rtp> rtp_ctx, int rce_flags)
    : sender_(std::move(sender)), rtp_ctx_(std::move(rtp_ctx)), rce_flags_(rce_flags),
      fqueue_(new frame_queue(sender_, rtp_ctx_, rce_flags))
{
}

media::~media()
{
    fqueue_.reset();
    for (; !minfo_.ready.empty(); minfo_.ready.pop_front())
        (void)frame::dealloc_frame(minfo_.ready.front());
}

bool frame_fifo::push_back(frame::rtp_frame *f)
{
    if (count_ == ring_.size()) {
        std::vector<frame::rtp_frame *> grown;
        try {
            grown.resize(ring_.empty() ? 4 : 2 * ring_.size());
        } catch (const std::bad_alloc &) {
            return false;
        }
        for (size_t i = 0; i < count_; ++i)
            grown[i] = ring_[(head_ + i) & (ring_.size() - 1)];
        ring_.swap(grown);
        head_ = 0;
    }
    ring_[(head_ + count_) & (ring_.size() - 1)] = f;
    ++count_;
    return true;
}

rtp_error_t media::push_frame(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *data, size_t data_len, int rtp_flags,
                              uint32_t ssrc, const frame_times &times)
{
    if (!data || data_len == 0)
        return RTP_INVALID_VALUE;
    return push_media_frame(addr, addr6, data, data_len, rtp_flags, ssrc, times);
}

rtp_error_t media::push_frame(sockaddr_in &addr, sockaddr_in6 &addr6, std::unique_ptr<uint8_t[]> data, size_t data_len,
                              int rtp_flags, uint32_t ssrc, const frame_times &times)
{
    if (!data || data_len == 0)
        return RTP_INVALID_VALUE;
    // Sending is complete when this returns, so the data can go with it.
    return push_media_frame(addr, addr6, data.get(), data_len, rtp_flags, ssrc, times);
}

rtp_error_t media::push_media_frame(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *data, size_t data_len,
                                    int rtp_flags, uint32_t ssrc, const frame_times &times)
{
    (void)rtp_flags;

    rtp_error_t ret = fqueue_->init_transaction(data, false, times);
    if (ret != RTP_OK) {
        LOG_ERROR("Invalid frame queue or failed to initialize transaction!");
        return ret;
    }

    size_t payload_size = rtp_ctx_->get_payload_size();
    bool fragment = (rce_flags_ & RCE_FRAGMENT_GENERIC) != 0;

    if (!fragment || data_len <= payload_size) {
        if (data_len > payload_size) {
            LOG_WARN("Packet is larger (%zu bytes) than maximum payload size (%zu bytes)", data_len, payload_size);
            LOG_WARN("Consider using RCE_FRAGMENT_GENERIC!");
        }
        ret = fqueue_->enqueue_message(data, data_len, fragment);
        if (ret != RTP_OK) {
            LOG_ERROR("Failed to enqueue message: %d", ret);
            fqueue_->deinit_transaction();
            return ret;
        }
        return fqueue_->flush_queue(addr, addr6, ssrc);
    }

    if (payload_size == 0) {
        fqueue_->deinit_transaction();
        return RTP_INVALID_VALUE;
    }

    size_t offset = 0;
    size_t left = data_len;
    while (left > payload_size) {
        ret = fqueue_->enqueue_message(data + offset, payload_size, false);
        if (ret != RTP_OK) {
            LOG_ERROR("Failed to enqueue packet when fragmenting generic frame");
            fqueue_->deinit_transaction();
            return ret;
        }
        offset += payload_size;
        left -= payload_size;
    }
    ret = fqueue_->enqueue_message(data + offset, left, true);
    if (ret != RTP_OK) {
        LOG_ERROR("Failed to enqueue packet when fragmenting generic frame");
        fqueue_->deinit_transaction();
        return ret;
    }
    return fqueue_->flush_queue(addr, addr6, ssrc);
}

media_frame_info *media::get_media_frame_info()
{
    return &minfo_;
}

void media::set_fps(ssize_t numerator, ssize_t denominator)
{
    fqueue_->set_fps(numerator, denominator);
}

rtp_error_t media::frame_getter(frame::rtp_frame **frame)
{
    if (minfo_.ready.empty())
        return RTP_NOT_FOUND;
    *frame = minfo_.ready.front();
    minfo_.ready.pop_front();
    return RTP_PKT_READY;
}

void media::drop_unit(media_frame_info *minfo, reassembly_unit &u)
{
    LOG_DEBUG_LIMITED("Dropping incomplete frame %u: %zu packets after %zu ms", u.ts, static_cast<size_t>(u.held),
                      minfo->max_delay_ms);
    const uint32_t ts = u.ts;
    const bool lost = u.held != 0;
    (void)minfo->window.close_unit(u);
    if (lost && minfo->hooks.given_up)
        minfo->hooks.given_up(minfo->hooks.owner, ts);
}

void media::queue_ready(media_frame_info *minfo, frame::rtp_frame *f)
{
    const frame_hooks &h = minfo->hooks;
    if ((h.completed && !h.completed(h.owner, f)) || !minfo->ready.push_back(f))
        (void)frame::dealloc_frame(f);
}

// Timestamps are kept in order of their first packet, so the expired ones are at the front. The
// precise clock is read once per tick of the coarse one, and only while a frame is open.
void media::collect_stale(media_frame_info *minfo)
{
    if (!minfo->window.oldest())
        return;
    if (minfo->now == &std::chrono::steady_clock::now) {
        const int64_t tick = coarse_steady_ms();
        if (tick == minfo->last_expiry_check_ms)
            return;
        minfo->last_expiry_check_ms = tick;
    }
    const auto now = minfo->now();
    const auto limit = std::chrono::milliseconds(minfo->max_delay_ms);
    for (reassembly_unit *u = minfo->window.oldest(); u && now - u->first_seen > limit; u = minfo->window.oldest())
        drop_unit(minfo, *u);
}

// A slot still holding a packet of the same number but another timestamp loses it; one holding a
// packet a whole window older gives up that packet's frame. A packet a window or more behind the
// slot's is itself too late (false).
bool media::make_room(media_frame_info *minfo, uint32_t ext)
{
    packet_slot &slot = minfo->window.slot_of(ext);
    if ((slot.flags & SLOT_SEEN) && ext_diff(ext, slot.ext) < 0)
        return false;
    if (!slot.data)
        return true;
    if (slot.ext == ext) {
        reassembly_unit *u = minfo->window.unit_at(slot.unit);
        minfo->window.take(slot);
        if (u && !u->held)
            (void)minfo->window.close_unit(*u);
    } else {
        drop_unit(minfo, *minfo->window.unit_at(slot.unit));
    }
    return true;
}

reassembly_unit *media::unit_for(media_frame_info *minfo, uint32_t ts)
{
    reassembly_unit *u = minfo->window.unit(ts);
    if (u)
        return u;
    u = minfo->window.open_unit(ts, minfo->now());
    if (u)
        return u;
    drop_unit(minfo, *minfo->window.oldest());
    return minfo->window.open_unit(ts, minfo->now());
}

/*
 * A frame starts right after a marker or after a packet of another timestamp. When the packet
 * before is missing, a packet two before that has another timestamp and no marker says the missing
 * one still belongs to that earlier frame. Nothing received before a run means it is the first
 * frame of the stream.
 */
bool media::start_known(media_frame_info *minfo, uint32_t first, uint32_t ts)
{
    if (packet_slot *s = minfo->window.find(first)) {
        if (s->flags & (SLOT_BOUNDARY_BEFORE | SLOT_NOT_START))
            return (s->flags & SLOT_BOUNDARY_BEFORE) != 0;
    }
    if (packet_slot *p = minfo->window.find(first - 1))
        return (p->flags & SLOT_BOUNDARY_AFTER) || p->ts != ts;
    if (packet_slot *q = minfo->window.find(first - 2)) {
        if (!(q->flags & SLOT_BOUNDARY_AFTER) && q->ts != ts)
            return true;
    }
    return minfo->first_packet_starts && first == minfo->seqs.lowest();
}

// Joins the run starting at `first` into one frame if it ends in a marker and its start is known.
// `header` is the record the frame carries; null takes the marker packet's.
void media::try_complete(media_frame_info *minfo, uint32_t first, const frame::rtp_header *header)
{
    reassembly_window &w = minfo->window;
    packet_slot *head = w.held(first);
    if (!head)
        return;
    const uint32_t last = w.other_end(first);
    packet_slot &tail = w.slot_of(last);
    if (!(tail.flags & SLOT_BOUNDARY_AFTER) || !start_known(minfo, first, head->ts))
        return;

    frame::rtp_frame *complete = frame::alloc_rtp_frame();
    if (!complete)
        return;
    complete->header = header ? *header : tail.header;
    reassembly_unit *u = w.unit_at(head->unit);
    const frame_hooks &h = minfo->hooks;
    complete->payload = h.join ? h.join(h.owner, w, {first, last}, &complete->payload_len)
                               : w.join({first, last}, 0, nullptr, 0, &complete->payload_len);
    if (!complete->payload) {
        (void)frame::dealloc_frame(complete);
        if (h.join && !u->held)
            (void)w.close_unit(*u);
        return;
    }
    u->first_elements.give_to(first, *complete);
    complete->payload_lender = w.owner_of(complete->payload);
    if (!u->held)
        (void)w.close_unit(*u);
    queue_ready(minfo, complete);
}

// A whole frame in one packet never enters the window: copied once (or built once by the format),
// only remembered as a frame boundary, and handed out at once unless frames wait before it. Nothing
// of its timestamp is held and its neighbours are not, so it completes no other run.
rtp_error_t media::deliver_whole(media_frame_info *minfo, const frame::rtp_frame &pkt, uint32_t ext, uint8_t flags,
                                 frame::rtp_frame **out)
{
    const frame_hooks &h = minfo->hooks;
    frame::rtp_frame *whole = h.whole ? h.whole(h.owner, pkt) : frame_from_packet(pkt);
    if (!whole && !h.whole)
        return RTP_MEMORY_ERROR;
    minfo->window.remember(ext, pkt.header.timestamp, flags);
    if (!whole)
        return RTP_OK;
    if (minfo->ready.empty()) {
        if (h.completed && !h.completed(h.owner, whole)) {
            (void)frame::dealloc_frame(whole);
            return RTP_OK;
        }
        *out = whole;
        return RTP_PKT_READY;
    }
    queue_ready(minfo, whole);
    return hand_out(minfo, out);
}

rtp_error_t media::hand_out(media_frame_info *minfo, frame::rtp_frame **out)
{
    *out = nullptr;
    if (minfo->ready.empty())
        return RTP_OK;
    if (minfo->ready.size() > 1)
        return RTP_MULTIPLE_PKTS_READY;
    *out = minfo->ready.front();
    minfo->ready.pop_front();
    return RTP_PKT_READY;
}

// Packets of one fragmented frame share its RTP timestamp; the one with the marker bit ends it.
// A frame is delivered when every packet from its first (right after a known frame boundary) to
// its marker is held, whatever the arrival order; a packet can complete the frame after it too.
rtp_error_t media::packet_handler(void *arg, int rce_flags, uint8_t *read_ptr, size_t size, frame::rtp_frame **out)
{
    (void)read_ptr;
    (void)size;

    if (!(rce_flags & RCE_FRAGMENT_GENERIC))
        return RTP_PKT_READY;
    if (!out || !*out)
        return RTP_GENERIC_ERROR;
    return reassemble(arg ? static_cast<media_frame_info *>(arg) : &minfo_, out, frame_start::unknown);
}

rtp_error_t media::reassemble(media_frame_info *minfo, frame::rtp_frame **out, frame_start start)
{
    if (rtp_ctx_) {
        minfo->max_delay_ms = rtp_ctx_->get_frame_lifetime();
        minfo->window.set_bounds(rtp_ctx_->get_reassembly_window(), rtp_ctx_->get_reassembly_bytes());
    }
    if (minfo->window.open_units() != 0)
        collect_stale(minfo);

    frame::rtp_frame *frame = *out;
    const uint32_t ts = frame->header.timestamp;
    const uint16_t seq = frame->header.seq;
    const bool marker = frame->header.marker;
    const uint32_t ext = minfo->seqs.extend(seq);
    reassembly_window &w = minfo->window;
    w.allocate();

    packet_slot *seen = w.find(ext);
    *out = nullptr; // the packet is borrowed: whatever is kept of it is copied below, once
    if ((seen && seen->ts == ts) || !make_room(minfo, ext)) {
        LOG_DEBUG_LIMITED("Duplicate packet %u of frame %u, discarding", seq, ts);
        return RTP_OK;
    }

    const uint8_t start_flag = start == frame_start::yes  ? SLOT_BOUNDARY_BEFORE
                               : start == frame_start::no ? SLOT_NOT_START
                                                          : 0;
    const uint8_t flags = static_cast<uint8_t>((marker ? SLOT_BOUNDARY_AFTER : 0) | start_flag);
    // Nothing is held while no unit is open: the common case asks the window nothing more.
    const bool alone = w.open_units() == 0 || (!w.unit(ts) && !w.held(ext - 1) && !w.held(ext + 1));
    const bool begins = start == frame_start::unknown ? start_known(minfo, ext, ts) : start == frame_start::yes;
    if (marker && alone && begins) {
        return deliver_whole(minfo, *frame, ext, flags, out);
    } else {
        reassembly_unit *u = unit_for(minfo, ts);
        u->first_elements.offer(ext, *frame);
        reassembly_window::run run{};
        // Only a packet known to begin a frame begins its block: one after a gap may be anywhere in it.
        if (!(minfo->in_place && w.hold_in_place(*u, ext, *frame, 0, nullptr, 0, begins, flags, &run)) &&
            !w.hold(*u, ext, *frame, flags, &run)) {
            if (!u->held)
                (void)w.close_unit(*u);
            return RTP_MEMORY_ERROR;
        }
        // The packet counts against the bound before it completes anything: a frame larger than
        // the bound is never held whole, so it goes rather than being delivered.
        while (w.over_byte_bound() && w.oldest())
            drop_unit(minfo, *w.oldest());
        try_complete(minfo, run.first, &frame->header);
    }

    // This packet may also be the boundary that the run after it was waiting for.
    packet_slot *next = w.held(ext + 1);
    if (next && (marker || next->ts != ts))
        try_complete(minfo, ext + 1, nullptr);
    if (!marker && !w.find(ext + 1)) {
        packet_slot *after = w.held(ext + 2);
        if (after && after->ts != ts)
            try_complete(minfo, ext + 2, nullptr);
    }
    return hand_out(minfo, out);
}

} // namespace formats
} // namespace quorix
