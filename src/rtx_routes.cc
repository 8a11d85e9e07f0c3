// SPDX-License-Identifier: BSD-2-Clause
#include "rtx_routes.hh"

#include "byte_order.hh"
#include "debug.hh"
#include "rtx.hh"

#include <algorithm>

namespace quorix {
namespace {

// Keeps a table indexed by RTX payload type and uses it to turn retransmission packets back into
// the media packets they carry. Media datagrams pass through note_media, which stores their SSRC
// in each route whose remote SSRC cell holds the set's key. map later uses that SSRC, unless the
// application chose one, to rebuild the original. An RTX packet that comes before either is known
// gets refused and counted.
bool is_rtp(const uint8_t *p, size_t size)
{
    return size >= rtx::RTP_HEADER_SIZE && (p[0] >> 6) == 2;
}

} // namespace

rtp_error_t rtx_routes::add(uint8_t rtx_pt, uint8_t media_pt, const std::shared_ptr<std::atomic<uint32_t>> &remote_ssrc,
                            std::shared_ptr<std::atomic<uint32_t>> refused)
{
    // The range check also keeps the index inside the 128 entries of the table.
    if (!remote_ssrc || rtx_pt < 96 || rtx_pt > 127)
        return RTP_INVALID_VALUE;
    route &r = routes_[rtx_pt];
    if (r.remote_ssrc && r.remote_ssrc != remote_ssrc) {
        LOG_ERROR("RTX payload type %u is already used by another stream on this port", rtx_pt);
        return RTP_INVALID_VALUE;
    }
    // Clears this stream's older route first, even one on the same payload type, so active_ holds
    // no duplicates.
    remove(remote_ssrc);
    // With room reserved before the route is written, push_back cannot fail and leave a route that
    // active_ does not list.
    active_.reserve(routes_.size());
    routes_[rtx_pt] = route{remote_ssrc, std::move(refused), media_pt, 0, false};
    active_.push_back(rtx_pt);
    return RTP_OK;
}

void rtx_routes::remove(const std::shared_ptr<std::atomic<uint32_t>> &remote_ssrc)
{
    for (uint8_t pt : active_) {
        if (routes_[pt].remote_ssrc == remote_ssrc)
            routes_[pt] = route{};
    }
    active_.erase(
        std::remove_if(active_.begin(), active_.end(), [this](uint8_t pt) { return !routes_[pt].remote_ssrc; }),
        active_.end());
}

void rtx_routes::refuse(const route &r)
{
    ++refused_;
    if (r.refused)
        ++*r.refused;
}

rtx_routes::outcome rtx_routes::map(uint8_t **packet, size_t *size, const std::unordered_set<uint32_t> &explicit_keys)
{
    uint8_t *p = *packet;
    // Multiplexed RTCP has types 200-204 in byte 1, which RTX types 96-127 never give.
    if (!is_rtp(p, *size))
        return outcome::not_rtx;
    // The mask strips the marker bit: 0xE1 gives payload type 97.
    const route &r = routes_[p[1] & 0x7F];
    if (!r.remote_ssrc)
        return outcome::not_rtx;

    uint32_t key = r.remote_ssrc->load();
    bool chosen = explicit_keys.count(key) != 0;
    if (!chosen && !r.seen_media) {
        LOG_DEBUG_LIMITED("RTX packet before any media of its stream, dropped");
        refuse(r);
        return outcome::refused;
    }
    // The caller's pointer and size change only on success, so a refused packet is left described
    // as it came.
    uint8_t *original = nullptr;
    size_t original_size = 0;
    if (rtx::unwrap(p, *size, chosen ? key : r.media_ssrc, r.media_pt, &original, &original_size) != RTP_OK) {
        LOG_DEBUG_LIMITED("Malformed RTX packet of %zu bytes, dropped", *size);
        refuse(r);
        return outcome::refused;
    }
    *packet = original;
    *size = original_size;
    return outcome::mapped;
}

void rtx_routes::note_media(uint32_t set_key, const uint8_t *packet, size_t size)
{
    if (!is_rtp(packet, size))
        return;
    for (uint8_t pt : active_) {
        route &r = routes_[pt];
        if (r.remote_ssrc->load() == set_key) {
            // Bytes 8 to 11 of the RTP header, covered by the size check in is_rtp. Later media
            // overwrites the value, so a changed SSRC is followed.
            r.media_ssrc = read_u32_be(packet + 8);
            r.seen_media = true;
        }
    }
}

} // namespace quorix
