// SPDX-License-Identifier: BSD-2-Clause
#include "formats/framed_video.hh"

#include "debug.hh"

#include <algorithm>
#include <new>

namespace quorix {
namespace formats {

// Cuts outgoing frames into packets that each open with a codec descriptor, and strips that
// descriptor from incoming packets before joining them. On reception packet_handler notes each
// frame start in a small ring, then runs the reassembly, whose hooks lead back into this object: a
// completed frame is checked against the ring, and a frame given up shuts the gate until the next
// key frame. On sending, begin_frame sees the whole frame before send_pieces asks for the
// descriptor of each piece and queues them as one transaction.
framed_video::framed_video(std::shared_ptr<datagram_sender> sender, std::shared_ptr<rtp> rtp_ctx, int rce_flags)
    : media(std::move(sender), std::move(rtp_ctx), rce_flags)
{
    // The hooks hold a plain pointer, so this object must stay at one address while minfo_ is in
    // use.
    minfo_.hooks.owner = this;
    minfo_.hooks.completed = &framed_video::frame_completed;
    minfo_.hooks.given_up = &framed_video::frame_given_up;
}

bool framed_video::refuse(const char *why, size_t len)
{
    LOG_WARN_LIMITED("Refusing a %zu-byte payload: %s", len, why);
    refused_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

rtp_error_t framed_video::packet_handler(void *args, int rce_flags, uint8_t *read_ptr, size_t size,
                                         frame::rtp_frame **out)
{
    (void)args;
    (void)rce_flags;
    (void)read_ptr;
    (void)size;
    if (!out || !*out)
        return RTP_GENERIC_ERROR;

    frame::rtp_frame *pkt = *out;
    packet_view view;
    if (!pkt->payload || !read_descriptor(pkt->payload, pkt->payload_len, view)) {
        *out = nullptr;
        return RTP_GENERIC_ERROR;
    }
    // Noted before reassembly, because this very packet may complete the frame and the check then
    // looks its start up.
    if (view.start == frame_start::yes)
        note_start(pkt->header.timestamp, view.key);

    // The record is borrowed for this call only: it points at the descriptor's payload while the
    // reassembly copies it, then at the datagram again.
    uint8_t *const payload = pkt->payload;
    const size_t len = pkt->payload_len;
    pkt->payload = view.data;
    pkt->payload_len = view.len;
    rtp_error_t ret = reassemble(&minfo_, out, view.start);
    // Restored through pkt, as reassemble receives `out` and may have changed what it points at.
    pkt->payload = payload;
    pkt->payload_len = len;
    return ret;
}

void framed_video::note_start(uint32_t ts, bool key)
{
    // Overwrites the oldest record once all 16 are taken.
    starts_[next_start_] = {ts, true, key};
    next_start_ = (next_start_ + 1) % starts_.size();
}

bool framed_video::started_as_key(uint32_t ts) const
{
    for (const frame_start_record &r : starts_)
        if (r.valid && r.ts == ts)
            return r.key;
    // A start that was overwritten or never noted counts as no key frame, so the gate stays shut.
    return false;
}

bool framed_video::frame_completed(void *owner, frame::rtp_frame *f)
{
    return static_cast<framed_video *>(owner)->passes_dependency_check(*f);
}

// With enforcement on and no reference yet, only a key frame is handed out; the frames before it
// are given up, so the sender hears of them (PLI) as of lost ones.
bool framed_video::passes_dependency_check(const frame::rtp_frame &f)
{
    if (!(rce_flags_ & RCE_H26X_DEPENDENCY_ENFORCEMENT) || !discard_until_key_frame_)
        return true;
    if (started_as_key(f.header.timestamp)) {
        LOG_INFO_LIMITED("Found a key frame at ts %lu", static_cast<unsigned long>(f.header.timestamp));
        discard_until_key_frame_ = false;
        return true;
    }
    LOG_WARN_LIMITED("Dropping frame %lu: its reference is missing", static_cast<unsigned long>(f.header.timestamp));
    // The gate stays shut here, so each further frame is reported too until a key frame completes.
    if (given_up_)
        given_up_(given_up_arg_, f.header.timestamp);
    return false;
}

void framed_video::frame_given_up(void *owner, uint32_t ts)
{
    auto *self = static_cast<framed_video *>(owner);
    // Set even without a callback registered, and whatever kind of frame was lost.
    self->discard_until_key_frame_ = true;
    if (self->given_up_)
        self->given_up_(self->given_up_arg_, ts);
}

rtp_error_t framed_video::push_media_frame(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *data, size_t data_len,
                                           int rtp_flags, uint32_t ssrc, const frame_times &times)
{
    (void)rtp_flags;
    begin_frame(data, data_len);
    return send_pieces(addr, addr6, data, data_len, ssrc, times);
}

rtp_error_t framed_video::send_pieces(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *data, size_t data_len,
                                      uint32_t ssrc, const frame_times &times)
{
    const size_t payload_size = rtp_ctx_->get_payload_size();
    const size_t desc = max_descriptor();
    // Equality is refused as well: room would be 0 and the division below would fail.
    if (payload_size <= desc) {
        LOG_ERROR("Payload size %zu leaves no room beside a %zu-byte descriptor", payload_size, desc);
        return RTP_INVALID_VALUE;
    }
    const size_t room = payload_size - desc;
    // Rounds up: 2000 bytes with room 997 give 2996 / 997 = 3 pieces of 997, 997 and 6 bytes.
    const size_t pieces = (data_len + room - 1) / room;
    try {
        // Sized before the loop because the queued buffers point into this storage, which a later
        // resize could move.
        if (descriptors_.size() < pieces * desc)
            descriptors_.resize(pieces * desc);
    } catch (const std::bad_alloc &) {
        return RTP_MEMORY_ERROR;
    }

    rtp_error_t ret = fqueue_->init_transaction(data, false, times);
    if (ret != RTP_OK)
        return ret;
    buf_vec *buffers = fqueue_->get_buffer_vector();
    for (size_t i = 0, offset = 0; i < pieces && ret == RTP_OK; ++i, offset += room) {
        uint8_t *d = descriptors_.data() + i * desc;
        // A frame that fits one packet has both flags set.
        const size_t n = write_descriptor({i == 0, i + 1 == pieces}, d);
        buffers->clear();
        buffers->emplace_back(n, d);
        buffers->emplace_back(std::min(room, data_len - offset), data + offset);
        ret = fqueue_->enqueue_message(*buffers);
    }
    if (ret != RTP_OK) {
        LOG_ERROR("Failed to queue a packet of a %zu-byte frame", data_len);
        (void)fqueue_->deinit_transaction();
        return ret;
    }
    return fqueue_->flush_queue(addr, addr6, ssrc, true);
}

} // namespace formats
} // namespace quorix
