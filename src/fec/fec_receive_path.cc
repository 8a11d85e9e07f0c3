// SPDX-License-Identifier: BSD-2-Clause
#include "fec/fec_receive_path.hh"

#include "byte_order.hh"
#include "debug.hh"
#include "rtp.hh"

#include <cstring>

namespace quorix {

void fec_receive_path::configure(const fec_receive_settings &settings)
{
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = settings;
    auto deliver = [this](const uint8_t *pkt, size_t len) { keep_rebuilt(pkt, len); };
    ulpfec_ = settings.ulpfec_pt ? std::make_unique<ulpfec_decoder>(settings.max_packet, counters_, deliver) : nullptr;
    st_ = settings.st2022_1 ? std::make_unique<st2022_1_decoder>(settings.max_packet, counters_, deliver) : nullptr;
    scratch_.assign(settings.max_packet, 0);
    rebuilt_.resize(FEC_REBUILT_SLOTS);
    for (auto &slot : rebuilt_)
        slot.bytes.assign(settings.max_packet, 0);
    rebuilt_count_ = rebuilt_taken_ = 0;
    active_.store(ulpfec_ || st_, std::memory_order_relaxed);
}

void fec_receive_path::set_not_media(std::function<void(uint32_t ssrc, uint16_t seq)> fn)
{
    std::lock_guard<std::mutex> lock(mutex_);
    not_media_ = std::move(fn);
}

// A group's FEC packets leave one after another: what lies between two of one group is FEC too.
// (Where a group's media ends no single FEC packet tells: spread masks need not cover the last.)
void fec_receive_path::add_ulpfec(const uint8_t *body, size_t len, const frame::rtp_header &header)
{
    const uint16_t seq = header.seq;
    fec_received_.fetch_add(1, std::memory_order_relaxed);
    if (ulpfec_->add_fec(body, len, seq) != RTP_OK)
        return;
    const uint16_t base = ulpfec_->last_base();
    const int gap = seq_diff(seq, last_fec_seq_);
    if (not_media_ && has_last_fec_ && base == last_fec_base_ && gap > 1 && gap <= static_cast<int>(FEC_MAX_GROUP)) {
        for (uint16_t s = static_cast<uint16_t>(last_fec_seq_ + 1); s != seq; ++s)
            not_media_(header.ssrc, s);
    }
    has_last_fec_ = true;
    last_fec_base_ = base;
    last_fec_seq_ = seq;
}

uint64_t fec_receive_path::refused() const
{
    return counters_.masks_refused.load(std::memory_order_relaxed) +
           counters_.lengths_refused.load(std::memory_order_relaxed) +
           counters_.oversize_refused.load(std::memory_order_relaxed) +
           counters_.red_refused.load(std::memory_order_relaxed) +
           counters_.corrupt_rebuilds.load(std::memory_order_relaxed);
}

// Called from inside the decoders, whose buffer is reused by the next rebuild.
void fec_receive_path::keep_rebuilt(const uint8_t *pkt, size_t len)
{
    if (rebuilt_count_ == rebuilt_.size() || len > rebuilt_[rebuilt_count_].bytes.size()) {
        rebuilt_dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    rebuilt_slot &slot = rebuilt_[rebuilt_count_++];
    std::memcpy(slot.bytes.data(), pkt, len);
    slot.len = len;
}

bool fec_receive_path::next_rebuilt(uint8_t **pkt, size_t *len)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (rebuilt_taken_ == rebuilt_count_) {
        rebuilt_taken_ = rebuilt_count_ = 0;
        return false;
    }
    rebuilt_slot &slot = rebuilt_[rebuilt_taken_++];
    *pkt = slot.bytes.data();
    *len = slot.len;
    return true;
}

bool fec_receive_path::is_duplicate(uint16_t seq) const
{
    return (ulpfec_ && ulpfec_->holds(seq)) || (st_ && st_->holds(seq));
}

void fec_receive_path::add_media(const uint8_t *pkt, size_t len)
{
    if (ulpfec_)
        ulpfec_->add_media(pkt, len);
    if (st_)
        st_->add_media(pkt, len);
}

// A FEC packet goes on to loss recovery as the end of what it protects: no packet of the frame is
// to be waited for after it.
void fec_receive_path::mark_fec(frame::rtp_frame *frame, bool *fec_only)
{
    *fec_only = true;
    frame->header.marker = 1;
}

// A RED packet becomes its primary block in place (the frame's payload points into the block);
// a primary block of the ULPFEC type is a FEC body.
rtp_error_t fec_receive_path::unwrap_red(frame::rtp_frame *frame, bool *fec_only)
{
    red_payload red;
    if (red_parse(frame->payload, frame->payload_len, red, counters_) != RTP_OK)
        return RTP_GENERIC_ERROR;
    const red_block &primary = red.blocks[red.count - 1];
    if (primary.pt == settings_.ulpfec_pt && ulpfec_) {
        mark_fec(frame, fec_only);
        add_ulpfec(primary.data, primary.len, frame->header);
        return RTP_OK;
    }
    frame->header.payload = primary.pt & 0x7f;
    frame->payload = const_cast<uint8_t *>(primary.data);
    frame->payload_len = primary.len;
    frame->padding_len = 0;
    frame->header.padding = 0;
    return RTP_PKT_MODIFIED;
}

rtp_error_t fec_receive_path::handle(frame::rtp_frame *frame, bool *fec_only)
{
    *fec_only = false;
    if (!frame || !frame->dgram || frame->payload < frame->dgram)
        return RTP_PKT_MODIFIED;
    std::lock_guard<std::mutex> lock(mutex_);
    const uint8_t pt = frame->header.payload;
    // Bytes before the payload: fixed header, CSRCs, extension (before RED's block header).
    const size_t header = static_cast<size_t>(frame->payload - frame->dgram);
    if (settings_.red_pt && pt == settings_.red_pt) {
        rtp_error_t ret = unwrap_red(frame, fec_only);
        if (ret != RTP_PKT_MODIFIED)
            return ret;
    } else if (ulpfec_ && pt == settings_.ulpfec_pt) {
        mark_fec(frame, fec_only);
        add_ulpfec(frame->payload, frame->payload_len, frame->header);
        return RTP_OK;
    }
    if (is_duplicate(frame->header.seq)) {
        duplicates_.fetch_add(1, std::memory_order_relaxed);
        return RTP_GENERIC_ERROR;
    }
    // The clear packet as the sender built it: header, payload, padding (RED's block has none).
    const size_t len = header + frame->payload_len + frame->padding_len;
    if (header > frame->dgram_size || len > scratch_.size())
        return RTP_PKT_MODIFIED;
    std::memcpy(scratch_.data(), frame->dgram, header);
    scratch_[1] = static_cast<uint8_t>((frame->header.marker ? 0x80 : 0) | frame->header.payload);
    if (!frame->header.padding)
        scratch_[0] &= static_cast<uint8_t>(~0x20);
    std::memcpy(scratch_.data() + header, frame->payload, frame->payload_len + frame->padding_len);
    add_media(scratch_.data(), len);
    return RTP_PKT_MODIFIED;
}

bool fec_receive_path::add_st2022_1(const uint8_t *pkt, size_t len)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!st_)
        return false;
    fec_received_.fetch_add(1, std::memory_order_relaxed);
    (void)st_->add_fec(pkt, len);
    return rebuilt_taken_ != rebuilt_count_;
}

} // namespace quorix
