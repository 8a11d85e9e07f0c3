// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Which stream of a socket the RTX packets of a payload type belong to, so they are turned back into
// the original packets before the SSRC demultiplexing sees them. A peer's RTX SSRC is its own
// choice (GStreamer draws one at random), so the payload type is what names the stream; the media
// SSRC is the stream's remote SSRC when the application set one, else the one its media arrives with.

#include <quorix/util.hh>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

namespace quorix {

class rtx_routes {
public:
    enum class outcome {
        not_rtx, // not of a registered RTX payload type: handled as before
        mapped,  // now the original packet of its stream
        refused, // of a registered type but malformed, or no media seen yet to map it to
    };

    // rtx_pt 96-127; RTP_INVALID_VALUE when another stream's route holds it. A stream's second
    // call replaces its route.
    // refused, if given, counts the route's packets that could not be mapped.
    rtp_error_t add(uint8_t rtx_pt, uint8_t media_pt, const std::shared_ptr<std::atomic<uint32_t>> &remote_ssrc,
                    std::shared_ptr<std::atomic<uint32_t>> refused = nullptr);
    // Every route of the stream whose remote SSRC cell this is.
    void remove(const std::shared_ptr<std::atomic<uint32_t>> &remote_ssrc);
    bool empty() const { return active_.empty(); }

    // An RTP datagram of a registered RTX payload type becomes its original in place: *packet then
    // points two bytes further and *size is two less. explicit_keys: the remote SSRCs applications set.
    outcome map(uint8_t **packet, size_t *size, const std::unordered_set<uint32_t> &explicit_keys);
    // A media datagram reached the handler set keyed set_key: remember its SSRC for the RTX of that stream.
    void note_media(uint32_t set_key, const uint8_t *packet, size_t size);

    uint64_t get_refused_packets() const { return refused_; }

private:
    struct route {
        std::shared_ptr<std::atomic<uint32_t>> remote_ssrc; // null: payload type free
        std::shared_ptr<std::atomic<uint32_t>> refused;     // the stream's own count, may be null
        uint8_t media_pt = 0;
        uint32_t media_ssrc = 0; // SSRC of the stream's media seen last; 0 none yet
        bool seen_media = false;
    };

    void refuse(const route &r);

    std::array<route, 128> routes_;
    std::vector<uint8_t> active_; // payload types in use, so a datagram costs a short loop at most
    std::atomic<uint64_t> refused_{0};
};

} // namespace quorix
