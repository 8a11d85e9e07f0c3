#include "formats/media.hh"

#include "debug.hh"

#include <cstring>
#include <iterator>
#include <vector>

namespace quorix {
namespace formats {

media::media(std::shared_ptr<socket> socket, std::shared_ptr<rtp> rtp_ctx, int rce_flags)
    : socket_(std::move(socket)), rtp_ctx_(std::move(rtp_ctx)), rce_flags_(rce_flags),
      fqueue_(new frame_queue(socket_, rtp_ctx_, rce_flags))
{
}

media::~media()
{
    fqueue_.reset();
    for (auto &entry : minfo_.frames)
        drop_frame(entry.second);
    minfo_.frames.clear();
}

rtp_error_t media::push_frame(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *data, size_t data_len, int rtp_flags,
                              uint32_t ssrc)
{
    if (!data || data_len == 0)
        return RTP_INVALID_VALUE;
    return push_media_frame(addr, addr6, data, data_len, rtp_flags, ssrc);
}

rtp_error_t media::push_frame(sockaddr_in &addr, sockaddr_in6 &addr6, std::unique_ptr<uint8_t[]> data, size_t data_len,
                              int rtp_flags, uint32_t ssrc)
{
    if (!data || data_len == 0)
        return RTP_INVALID_VALUE;
    // Sending is complete when this returns, so the data can go with it.
    return push_media_frame(addr, addr6, data.get(), data_len, rtp_flags, ssrc);
}

rtp_error_t media::push_media_frame(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *data, size_t data_len,
                                    int rtp_flags, uint32_t ssrc)
{
    (void)rtp_flags;

    rtp_error_t ret = fqueue_->init_transaction(data, false);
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

void media::drop_frame(media_info &info)
{
    for (auto &f : info.fragments)
        frame::dealloc_frame(f.second);
    info.fragments.clear();
}

void media::collect_stale(media_frame_info *minfo)
{
    auto now = minfo->now();
    auto limit = std::chrono::milliseconds(minfo->max_delay_ms);
    for (auto it = minfo->frames.begin(); it != minfo->frames.end();) {
        if (now - it->second.first_seen > limit) {
            LOG_DEBUG("Dropping incomplete frame %u: %zu packets after %zu ms", it->first, it->second.npkts,
                      minfo->max_delay_ms);
            drop_frame(it->second);
            it = minfo->frames.erase(it);
        } else {
            ++it;
        }
    }
}

// Packets of one fragmented frame share its RTP timestamp; the one with the marker bit ends it.
// A frame is complete when the marker packet and every sequence number between the earliest
// packet and it have arrived.
rtp_error_t media::packet_handler(void *arg, int rce_flags, uint8_t *read_ptr, size_t size, frame::rtp_frame **out)
{
    (void)read_ptr;
    (void)size;

    if (!(rce_flags & RCE_FRAGMENT_GENERIC))
        return RTP_PKT_READY;
    if (!out || !*out)
        return RTP_GENERIC_ERROR;

    auto *minfo = arg ? static_cast<media_frame_info *>(arg) : &minfo_;
    if (rtp_ctx_)
        minfo->max_delay_ms = rtp_ctx_->get_pkt_max_delay();

    frame::rtp_frame *frame = *out;
    uint32_t ts = frame->header.timestamp;
    uint16_t seq = frame->header.seq;

    collect_stale(minfo);

    auto it = minfo->frames.find(ts);
    if (it == minfo->frames.end()) {
        if (frame->header.marker)
            return RTP_PKT_READY;

        media_info &info = minfo->frames[ts];
        info.npkts = 1;
        info.s_seq = seq;
        info.e_seq = UINT32_MAX;
        info.size = frame->payload_len;
        info.fragments[0] = frame;
        info.first_seen = minfo->now();
        *out = nullptr;
        return RTP_OK;
    }

    media_info &info = it->second;
    // Keys are distances from the first-arrived packet, which has key 0.
    uint16_t ref = static_cast<uint16_t>(info.fragments.empty() ? seq : 0);
    if (!info.fragments.empty()) {
        auto first = info.fragments.begin();
        ref = static_cast<uint16_t>(first->second->header.seq - first->first);
    }
    int32_t key = seq_diff(seq, ref);

    if (info.fragments.count(key)) {
        LOG_DEBUG("Duplicate packet %u of frame %u, discarding", seq, ts);
        frame::dealloc_frame(frame);
        *out = nullptr;
        return RTP_OK;
    }

    info.fragments[key] = frame;
    info.npkts++;
    info.size += frame->payload_len;
    *out = nullptr;

    if (seq_diff(seq, static_cast<uint16_t>(info.s_seq)) < 0)
        info.s_seq = seq;
    if (frame->header.marker)
        info.e_seq = seq;

    if (info.e_seq == UINT32_MAX)
        return RTP_OK;

    // Only packets between the earliest one and the marker count: a packet after the marker (the
    // next frame, when frames share a timestamp) must not stand in for a lost one.
    int32_t start = seq_diff(static_cast<uint16_t>(info.s_seq), ref);
    int32_t end = seq_diff(static_cast<uint16_t>(info.e_seq), ref);
    if (end < start)
        return RTP_OK;
    auto first = info.fragments.lower_bound(start);
    auto last = info.fragments.upper_bound(end);
    // Keys are unique, so a full count means no sequence number of the range is missing.
    if (static_cast<size_t>(std::distance(first, last)) != static_cast<size_t>(end - start) + 1)
        return RTP_OK;

    size_t frame_size = 0;
    for (auto f = first; f != last; ++f)
        frame_size += f->second->payload_len;

    frame::rtp_frame *complete = frame::alloc_rtp_frame(frame_size);
    if (!complete) {
        drop_frame(info);
        minfo->frames.erase(it);
        return RTP_MEMORY_ERROR;
    }
    complete->header = frame->header;

    size_t off = 0;
    for (auto f = first; f != last; ++f) {
        if (f->second->payload_len) {
            std::memcpy(complete->payload + off, f->second->payload, f->second->payload_len);
            off += f->second->payload_len;
        }
        frame::dealloc_frame(f->second);
    }
    complete->payload_len = off;
    for (auto f = info.fragments.begin(); f != first; ++f)
        frame::dealloc_frame(f->second);
    info.fragments.erase(info.fragments.begin(), last);
    *out = complete;

    if (info.fragments.empty()) {
        minfo->frames.erase(it);
        return RTP_PKT_READY;
    }

    // Packets after the marker start the next frame of this timestamp; keys stay relative to the
    // same reference, so they simply remain.
    info.npkts = info.fragments.size();
    info.size = 0;
    info.s_seq = info.fragments.begin()->second->header.seq;
    info.e_seq = UINT32_MAX;
    for (auto &f : info.fragments) {
        info.size += f.second->payload_len;
        if (f.second->header.marker && info.e_seq == UINT32_MAX)
            info.e_seq = f.second->header.seq;
    }
    return RTP_PKT_READY;
}

} // namespace formats
} // namespace quorix
